#include "support/tracelog/logger.h"

#include <cwchar>

#include "platform/base/files.h"
#include "support/tracelog/level_mask.h"

namespace tracelog {
namespace {

constinit Logger g_logger;

// Closes the stream when the library is unloaded (or the process ends), as the system's library
// does on its detach notification.
__attribute__((destructor)) void CloseOnUnload() { g_logger.Close(); }

bool FitsPath(const wchar_t* path) { return std::wcslen(path) <= Logger::kMaxPath; }

}  // namespace

Logger& TheLogger() { return g_logger; }

FILE* Logger::OpenAppend(const wchar_t* path) { return _wfopen(path, L"ab"); }

void Logger::SetStream(FILE* stream) {
  stream_ = stream;
  positionKnown_ = false;
  written_ = false;
  hasStream_.store(stream != nullptr, std::memory_order_relaxed);
}

bool Logger::SetOptions(const wchar_t* logFile, const wchar_t* backupFile, DWORD levelMask, DWORD sizeLimit) {
  // A path that would not fit the buffers is refused outright rather than cut to another file.
  if (logFile == nullptr || backupFile == nullptr || sizeLimit == 0 || !FitsPath(logFile) || !FitsPath(backupFile)) {
    return false;
  }
  std::lock_guard<std::mutex> hold(lock_);
  FILE* stream = OpenAppend(logFile);
  if (stream == nullptr) return false;
  if (stream_ != nullptr) std::fclose(stream_);
  SetStream(stream);
  std::wcscpy(logPath_, logFile);
  WriteNoFence(&BoundLevelMask(), static_cast<LONG>(levelMask));
  sizeLimit_ = sizeLimit;
  std::wcscpy(backupPath_, backupFile);
  return true;
}

bool Logger::AskPosition() {
  // The platform's append stream reports 0 until its first write, as the system's runtime does, so
  // a file already over the limit when it is opened takes one more line before it is rotated.
  const long position = std::ftell(stream_);
  if (position < 0) return false;
  position_ = position;
  positionKnown_ = true;
  linesSinceAsked_ = 0;
  return true;
}

bool Logger::CurrentSize(DWORD& size) {
  if (!positionKnown_ || linesSinceAsked_ >= kAskEvery) {
    if (!AskPosition()) return false;
  } else if (sizeLimit_ != 0 && static_cast<DWORD>(position_) >= sizeLimit_) {
    // Only the asked position rotates the file: someone else may have cut it short.
    if (!AskPosition()) return false;
  }
  size = static_cast<DWORD>(position_);
  return true;
}

void Logger::Wrote(size_t bytes, bool whole) {
  // The first write of an append stream moves its position to the file's end, wherever that is.
  if (whole && written_ && positionKnown_) {
    position_ += static_cast<long>(bytes);
    ++linesSinceAsked_;
  } else {
    positionKnown_ = false;
  }
  written_ = true;
}

bool Logger::Rotate() {
  std::fclose(stream_);
  SetStream(nullptr);
  // Whether the old backup goes away and the log becomes the backup is not checked: when either
  // fails, the log is reopened as it is, keeps growing, and the next line tries again.
  if (GetFileAttributesW(backupPath_) != INVALID_FILE_ATTRIBUTES) DeleteFileW(backupPath_);
  MoveFileW(logPath_, backupPath_);
  if (FILE* fresh = OpenAppend(logPath_)) {
    SetStream(fresh);
    return true;
  }
  MoveFileW(backupPath_, logPath_);
  SetStream(OpenAppend(logPath_));
  return false;
}

void Logger::Write(std::string_view bytes) {
  std::lock_guard<std::mutex> hold(lock_);
  if (stream_ == nullptr) return;
  DWORD size = 0;
  if (!CurrentSize(size)) return;
  if (sizeLimit_ != 0 && size >= sizeLimit_ && !Rotate()) return;
  const bool whole = std::fwrite(bytes.data(), 1, bytes.size(), stream_) == bytes.size();
  Wrote(bytes.size(), std::fflush(stream_) == 0 && whole);
}

void Logger::Close() {
  std::lock_guard<std::mutex> hold(lock_);
  if (stream_ != nullptr) std::fclose(stream_);
  SetStream(nullptr);
}

}  // namespace tracelog
