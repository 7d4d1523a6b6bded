// Cutting a file into numbered parts of a fixed size for an upload in parts. The parts go into a
// new folder beside the source, named "<source name without extension>.000", ".001", ...; they are
// written by at most two threads at a time, each with its own view of the source.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/core/md5.h"
#include "platform/wintypes.h"

// Splits `source` into parts of `partSize` bytes (the last one shorter). On success `folder`
// (MAX_PATH characters; `folderChars` is not read) receives the parts folder and `count` the number
// of parts; on failure no parts folder is left. A 0-byte source gives an empty folder and 0 parts.
// With `digests`, it also receives each part's MD5, taken while the part was written.
bool SplitFile(const wchar_t* source, int64_t partSize, wchar_t* folder, DWORD folderChars, uint32_t* count,
               std::vector<std::array<unsigned char, 16>>* digests = nullptr);

// Copies `bytes` bytes from the source's current position into a new file `target`; the source is
// closed on every path. The body of a writer thread. With `digest`, the MD5 of the bytes written
// goes there (16 bytes) when the copy succeeds.
bool WriteToFile(FILE* source, const wchar_t* target, int64_t bytes, unsigned char* digest = nullptr);
// The same, copying `piece` bytes at a time (WriteToFile copies 4 KiB at a time).
bool CopyToFile(FILE* source, const wchar_t* target, int64_t bytes, unsigned char* digest, size_t piece);

// Deletes the files of a parts folder and the folder. False only when a path does not fit.
bool RemovePartFolder(const wchar_t* folder);

// The parts SplitFile would cut from `source` (the archive), written while the archive itself is
// being made instead of from the finished file: the bytes from `partSize` on arrive once, front to
// back, and go straight into their parts (the folder is made at the first of them). Each finished
// part is read back and digested on a thread of its own while the next ones are written (the bytes
// are still in the file cache; digesting them on the way held the writing to one digest's pace).
// The first part stays in the archive file, whose writer patches its header at the end; Finish
// copies it out. Whatever is not finished is removed again.
class PartWriter {
 public:
  PartWriter(std::wstring source, int64_t partSize) : source_(std::move(source)), partSize_(partSize) {}
  ~PartWriter();
  PartWriter(const PartWriter&) = delete;
  PartWriter& operator=(const PartWriter&) = delete;

  int64_t partSize() const { return partSize_; }
  // Bytes at `offset` (at least partSize, and where the last ones ended). False once anything failed.
  bool Append(uint64_t offset, const void* data, size_t bytes);
  // Closes the part being written; false when it could not be completed.
  bool Close();
  // Whether any byte past the first part came: the archive is larger than one part.
  bool holdsParts() const { return !folder_.empty(); }
  // The first part copied from the finished archive, and SplitFile's answers: the folder, the
  // number of parts and their digests. Logs as SplitFile does.
  bool Finish(wchar_t* folder, uint32_t* count, std::vector<std::array<unsigned char, 16>>* digests);

 private:
  bool OpenPart(uint32_t index);
  // Starts digesting the part just closed; with every digester busy, waits for the oldest first.
  bool DigestClosedPart();
  // Waits for every digester; false when any of them failed.
  bool JoinDigesters();

  struct PartDigest {
    std::thread thread;
    std::array<unsigned char, 16> digest{};
    bool ok = false;
    uint32_t index = 0;
  };
  // Records a finished digest under its part.
  void Keep(const PartDigest& done);

  std::wstring source_;
  int64_t partSize_;
  std::wstring folder_;  // empty until the first byte past the first part
  FILE* part_ = nullptr;
  uint32_t index_ = 0;  // the part being written
  uint64_t next_ = 0;   // where the next byte belongs; 0 before the first
  bool failed_ = false;
  bool finished_ = false;
  std::vector<std::array<unsigned char, 16>> digests_;  // [0] stays empty until Finish
  std::deque<std::unique_ptr<PartDigest>> digesters_;   // oldest first
};
