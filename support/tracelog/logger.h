// The process's own side of the log: the open stream, the log and backup paths, the size limit and
// the one lock under which options are set and lines are written, rotated and flushed.
#pragma once

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string_view>

#include "platform/wintypes.h"

namespace tracelog {

class Logger {
 public:
  // The longest log or backup path, in characters, without the terminator.
  static constexpr size_t kMaxPath = MAX_PATH - 1;

  constexpr Logger() = default;
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Opens `logFile` in append mode and, once it is open, replaces the old stream and takes the log
  // path, the backup path, the level mask and the size limit. Nothing changes on failure.
  bool SetOptions(const wchar_t* logFile, const wchar_t* backupFile, DWORD levelMask, DWORD sizeLimit);

  // Appends one line (UTF-16LE bytes) and flushes it, rotating first when the file has reached the
  // size limit. The line is dropped when there is no stream, its position cannot be read or the
  // rotation fails.
  //
  // The stream's position is kept rather than asked for every line (a system call each). It is
  // asked when the stream is new, after its first write (an append lands at the end of whatever
  // the file held), after a failed write, every kAskEvery lines (another process may append to the
  // same file) and before every rotation (another process may have cut the file short), so that
  // the file rotates where the asked position says.
  void Write(std::string_view bytes);

  // Whether a stream is open; read without the lock, so only a hint that spares formatting a line
  // that could not be written anyway.
  bool HasStream() const { return hasStream_.load(std::memory_order_relaxed); }

  // Closes the stream when the library is unloaded.
  void Close();

 private:
  static constexpr unsigned kAskEvery = 16;

  // The stream's write position, a 32-bit value as the system keeps it.
  bool CurrentSize(DWORD& size);
  bool AskPosition();
  // What the stream's position is after writing `bytes` (or failing to).
  void Wrote(size_t bytes, bool whole);
  bool Rotate();
  FILE* OpenAppend(const wchar_t* path);
  void SetStream(FILE* stream);

  std::mutex lock_;
  FILE* stream_ = nullptr;
  std::atomic<bool> hasStream_{false};
  wchar_t logPath_[kMaxPath + 1] = {};
  wchar_t backupPath_[kMaxPath + 1] = {};
  DWORD sizeLimit_ = 512000;
  // The kept position, valid while positionKnown_; whether the stream has been written to, and
  // the lines written since the position was last asked.
  long position_ = 0;
  bool positionKnown_ = false;
  bool written_ = false;
  unsigned linesSinceAsked_ = 0;
};

Logger& TheLogger();

}  // namespace tracelog
