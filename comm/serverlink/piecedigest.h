// A part's MD5 taken from its bytes as they pass by on their way to the part's file, so that the
// file never has to be read back for its digest. The digest runs on a helper thread of its own: the
// caller hands a piece over and goes on receiving or writing the next one.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/core/md5.h"

// 32 lower-case hexadecimal digits ("%02x" per byte).
std::string Md5Hex(const unsigned char digest[16]);

class PieceDigest {
 public:
  PieceDigest();
  ~PieceDigest();
  PieceDigest(const PieceDigest&) = delete;
  PieceDigest& operator=(const PieceDigest&) = delete;

  // The next bytes, in the order of the file.
  void Add(const char* bytes, size_t size);
  // Waits until every byte added is digested; the digest as text. Nothing may be added afterwards.
  std::string FinishHex();

 private:
  void Run();
  void Stop();  // lets the helper digest what it was handed, and ends it
  // Hands the gathered block to the helper; `gathering_` starts again empty.
  void HandOver();
  void Digest(std::vector<char>& block);

  CMd5 md5_;
  Md5Context context_{};
  std::vector<char> gathering_;  // the caller's side: bytes not handed over yet
  size_t gathered_ = 0;          // how many of gathering_'s bytes are filled
  std::mutex mutex_;
  std::condition_variable wake_;  // the helper: a block is queued, or it is time to end
  std::condition_variable room_;  // the caller: the queue has room again
  // Blocks handed over and not digested yet, oldest at queueHead_. At most kMostQueued: when the
  // helper falls behind, the caller waits rather than holding a whole part in memory. A fixed ring
  // rather than a deque, whose out-of-line code would leave the library among its exports.
  static constexpr size_t kMostQueued = 16;
  std::array<std::vector<char>, kMostQueued> queue_;
  size_t queueHead_ = 0;
  size_t queued_ = 0;
  std::vector<std::vector<char>> spare_;  // digested blocks, reused for gathering
  bool closing_ = false;
  std::thread worker_;  // not joinable when no thread could be started: the caller digests
};
