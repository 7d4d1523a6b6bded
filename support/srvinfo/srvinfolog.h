// srvinfo's own log: the line format of the agent's logging library, with error and information
// lines only, one backup once the file reaches 10485760 bytes. Its file lies in the event-log folder
// beside the library ("eventlog\srvinfo.log"), which is not created here: without it nothing is
// logged.
#pragma once

#include <string>

#include "platform/wintypes.h"
#include "support/tracelog/tracelog.h"

namespace srvinfo {

inline constexpr DWORD kLogMask = LOG_LEVEL_ERROR | LOG_LEVEL_INFO;
inline constexpr long long kLogSizeLimit = 10485760;

// Writes one line to `logFile` (null: the library's own log). The format is the system's wide
// printf ("%s" a wide text, "%S" a narrow one). True for a line the mask drops; false for a null
// argument or a log that cannot be opened or written.
bool WriteSrvInfoLog(const wchar_t* logFile, DWORD level, const char* module, const char* function,
                     const char* sourceFile, DWORD line, const wchar_t* format, ...);

// The library's own log file and its backup.
bool DefaultLogPaths(std::wstring& log, std::wstring& backup);

}  // namespace srvinfo

#define SRVINFO_LOG(level, format, ...)                                                                         \
  ::srvinfo::WriteSrvInfoLog(nullptr, (level), "srvinfo.dll", __func__, TraceLogSourceName(__FILE__), __LINE__, \
                             (format)__VA_OPT__(, ) __VA_ARGS__)
