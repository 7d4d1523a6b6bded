// The library's own text log: narrow lines in "serverlink.log" of the agent's event-log folder,
// one backup generation ("serverlink.bak") once the log reaches 5 MiB. Only error and information
// lines are written. A line:
//   "DD-MM hh:mm:ss.mmm:TTTTTTTT serverlink.dll [LEVEL] message [file function:line]\r\n"
#pragma once

#include <cstdint>
#include <string>

namespace serverlink {

inline constexpr uint32_t kLogError = 1;
inline constexpr uint32_t kLogInfo = 2;
inline constexpr uint32_t kLogWarn = 4;
inline constexpr uint32_t kLogDebug = 8;
inline constexpr uint64_t kLogRotateBytes = 5242880;
inline constexpr const char* kModuleName = "serverlink.dll";

// The paths in force for the process (empty: lines are dropped).
void SetLogPaths(const std::wstring& logPath, const std::wstring& backupPath);
void ClearLogPaths();

// Writes one line. The format follows the system's narrow printf ("%s" narrow, "%S" wide). False
// for a null argument or a line that could not be written; true, writing nothing, for a level
// without the error or information bit. `function` may be a compiler's full signature: the line
// carries its qualified name only.
bool WriteLog(const wchar_t* logPath, uint32_t level, const char* module, const char* function, const char* sourceFile,
              unsigned line, const char* format, ...);

// The qualified name within a compiler's function signature ("bool A::B(int)" gives "A::B").
std::string FunctionName(const char* signature);

}  // namespace serverlink

#define SL_LOG(level, format, ...)                                                                             \
  ::serverlink::WriteLog(nullptr, (level), ::serverlink::kModuleName, __PRETTY_FUNCTION__, __FILE__, __LINE__, \
                         (format)__VA_OPT__(, ) __VA_ARGS__)
#define SL_ERROR(format, ...) SL_LOG(::serverlink::kLogError, format __VA_OPT__(, ) __VA_ARGS__)
#define SL_INFO(format, ...) SL_LOG(::serverlink::kLogInfo, format __VA_OPT__(, ) __VA_ARGS__)
// Under another function's name (the request logger writes under its caller's).
#define SL_LOG_AS(function, level, format, ...)                                                       \
  ::serverlink::WriteLog(nullptr, (level), ::serverlink::kModuleName, (function), __FILE__, __LINE__, \
                         (format)__VA_OPT__(, ) __VA_ARGS__)
