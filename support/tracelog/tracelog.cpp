// The exports of tracelog.dll.
#include "support/tracelog/tracelog.h"

#include <cstdarg>
#include <string>

#include "agent/core/formattext.h"
#include "support/tracelog/level_mask.h"
#include "support/tracelog/line_stamp.h"
#include "support/tracelog/log_line.h"
#include "support/tracelog/logger.h"

namespace {

// Most messages are formatted in one pass into this much room.
constexpr size_t kMessageRoom = 1024;

// One set of buffers per thread, reused line after line, so that a written line costs no
// allocation once they have grown to the longest line of the thread.
struct LineBuffers {
  tracelog::LineStamp stamp;
  std::wstring module;
  std::wstring line;
  std::string narrowMessage;
  std::string bytes;
  // The first try at a message formats here: unlike a string grown to the room, it is not
  // cleared byte by byte for every line.
  wchar_t wideRoom[kMessageRoom + 1];
  char narrowRoom[kMessageRoom + 1];

  // A rare huge message should not pin its memory to the thread for good.
  void Trim() {
    constexpr size_t kKeep = 64 * 1024;
    if (line.capacity() > kKeep) std::wstring().swap(line);
    if (narrowMessage.capacity() > kKeep) std::string().swap(narrowMessage);
    if (bytes.capacity() > kKeep) std::string().swap(bytes);
  }
};

// Callers often log a failure and then return GetLastError(): writing the line must not change it.
class KeepLastError {
 public:
  KeepLastError() : saved_(GetLastError()) {}
  ~KeepLastError() { SetLastError(saved_); }
  KeepLastError(const KeepLastError&) = delete;
  KeepLastError& operator=(const KeepLastError&) = delete;

 private:
  DWORD saved_;
};

// Appends the formatted message: once into the room, and only a message that does not fit (or a
// format that fails) through the general path, which counts and formats again. False when the
// format or an argument fails.
template <class C>
bool AppendMessage(std::basic_string<C>& out, C (&room)[kMessageRoom + 1], const C* format, va_list args) {
  va_list pass;
  va_copy(pass, args);
  int n;
  if constexpr (sizeof(C) == sizeof(char)) {
    n = _vsnprintf_s(room, kMessageRoom + 1, _TRUNCATE, format, pass);
  } else {
    n = _vsnwprintf_s(room, kMessageRoom + 1, _TRUNCATE, format, pass);
  }
  va_end(pass);
  if (n >= 0) {
    out.append(room, static_cast<size_t>(n));
    return true;
  }
  return AppendFormattedV(out, format, args, kMessageRoom);
}

// Formats and writes one line whose level passed the mask: exactly one of the two formats is given.
BOOL WriteLine(uint32_t level, const char* module, const char* function, const char* sourceFile, DWORD sourceLine,
               const char* narrowFormat, const wchar_t* wideFormat, va_list args) {
  KeepLastError keep;
  try {
    tracelog::Logger& logger = tracelog::TheLogger();
    // Without a stream (options never set) the line could not be written: spare all the work.
    if (!logger.HasStream()) return TRUE;
    thread_local LineBuffers buffers;
    std::wstring& line = buffers.line;
    line.clear();
    buffers.stamp.Append(line);
    buffers.module.clear();
    tracelog::AppendAnsi(buffers.module, module);
    const char* fileName = tracelog::SourceFileName(sourceFile);

    tracelog::AppendModuleAndLevel(line, buffers.module, level);
    if (wideFormat != nullptr) {
      if (!AppendMessage(line, buffers.wideRoom, wideFormat, args)) return TRUE;
    } else {
      buffers.narrowMessage.clear();
      if (!AppendMessage(buffers.narrowMessage, buffers.narrowRoom, narrowFormat, args)) return TRUE;
      tracelog::AppendAnsi(line, buffers.narrowMessage);
    }
    tracelog::AppendTail(line, fileName, function, sourceLine);
    tracelog::EncodeUtf16le(line, buffers.bytes);
    logger.Write(buffers.bytes);
    buffers.Trim();
    return TRUE;
  } catch (...) {
    // Only an allocation can fail here; nothing crosses the export.
    return FALSE;
  }
}

}  // namespace

TRACELOG_API BOOL SetEventLoggerOptions(const WCHAR* logFile, const WCHAR* backupFile, DWORD levelMask,
                                        DWORD sizeLimit) {
  try {
    return tracelog::TheLogger().SetOptions(logFile, backupFile, levelMask, sizeLimit) ? TRUE : FALSE;
  } catch (...) {
    return FALSE;
  }
}

TRACELOG_API BOOL WriteToLogExA(INT level, const char* module, const char* function, const char* sourceFile, DWORD line,
                                const char* format, ...) {
  if (module == nullptr || function == nullptr || sourceFile == nullptr || format == nullptr) return FALSE;
  if (!tracelog::LevelPasses(static_cast<uint32_t>(level))) return TRUE;
  va_list args;
  va_start(args, format);
  const BOOL result =
      WriteLine(static_cast<uint32_t>(level), module, function, sourceFile, line, format, nullptr, args);
  va_end(args);
  return result;
}

TRACELOG_API BOOL WriteToLogExW(INT level, const char* module, const char* function, const char* sourceFile, DWORD line,
                                const WCHAR* format, ...) {
  if (module == nullptr || function == nullptr || sourceFile == nullptr || format == nullptr) return FALSE;
  if (!tracelog::LevelPasses(static_cast<uint32_t>(level))) return TRUE;
  va_list args;
  va_start(args, format);
  const BOOL result =
      WriteLine(static_cast<uint32_t>(level), module, function, sourceFile, line, nullptr, format, args);
  va_end(args);
  return result;
}

TRACELOG_API BOOL ResetLogLevelAndLogSize(DWORD levelMask) {
  WriteNoFence(&tracelog::BoundLevelMask(), static_cast<LONG>(levelMask));
  return TRUE;
}

TRACELOG_API const volatile LONG* GetTraceLogLevelMask() { return &tracelog::BoundLevelMask(); }
