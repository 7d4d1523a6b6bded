// tracelog: the agent's diagnostic text log.
//
// Each process that loads the library has its own log file, backup file and size limit, set by
// SetEventLoggerOptions; until then nothing is written. The level mask is one value for every
// process of the system root: a change made in one process applies at once in all of them.
//
// Lines are UTF-16LE text without a byte-order mark, ending in CR LF:
//   "DD-MM hh:mm:ss.mmm:TTTTTTTT       module [LEVEL] message [file function:line]"
// When the file has reached the size limit it becomes the one backup and a new file is started.
//
// On this platform there are no ordinals: importers bind every export by its name, either at link
// time or with GetProcAddress.
#pragma once

#include "platform/wintypes.h"

#define TRACELOG_API extern "C" __attribute__((visibility("default")))

// Level bits. A call passes one of them; the mask is any combination. The initial mask is 3.
#define LOG_LEVEL_ERROR 1u
#define LOG_LEVEL_INFO 2u
#define LOG_LEVEL_WARN 4u
#define LOG_LEVEL_DEBUG 8u

// Opens `logFile` for appending and, when it opened, takes it as the process's log with the backup
// path, the level mask (for every process) and the size limit in bytes. False, with nothing changed,
// for a null path, a path longer than 259 characters, a limit of 0 or a file that cannot be opened.
TRACELOG_API BOOL SetEventLoggerOptions(const WCHAR* logFile, const WCHAR* backupFile, DWORD levelMask,
                                        DWORD sizeLimit);

// Writes one line when `level` shares a bit with the mask. `module`, `function` and `sourceFile` are
// narrow texts in the ANSI code page; the source file is written from after its last backslash. The
// message format is printf-style: narrow in the A form, wide in the W form (a "%s" in the W form
// takes a wide text). False only for a null argument or a name that cannot be converted; a line
// that cannot be written (no log set, a format the library refuses) is dropped and the result is
// true.
TRACELOG_API BOOL WriteToLogExA(INT level, const char* module, const char* function, const char* sourceFile, DWORD line,
                                const char* format, ...);
TRACELOG_API BOOL WriteToLogExW(INT level, const char* module, const char* function, const char* sourceFile, DWORD line,
                                const WCHAR* format, ...);

// Changes only the level mask, for every process of the system root. Always true.
TRACELOG_API BOOL ResetLogLevelAndLogSize(DWORD levelMask);

// An extension of this library: where the level mask lives (bound now if no call has bound it
// yet), so that the macros below test a level in the caller and a masked-out line costs no call
// into the library. Never null; read without a fence, as the library reads it.
TRACELOG_API const volatile LONG* GetTraceLogLevelMask();

// Whether a line of `level` passes the mask now. Each module asks once where the mask lives.
inline bool TraceLogLevelPasses(INT level) {
  static const volatile LONG* const mask = GetTraceLogLevelMask();
  return (static_cast<DWORD>(level) & static_cast<DWORD>(__atomic_load_n(mask, __ATOMIC_RELAXED))) != 0;
}

// The write calls of the macros: every argument is evaluated as for a call, then a line whose
// level is masked out answers true as the library would, without the call. The library keeps its
// answer for null texts (false at any level).
template <class... Args>
inline BOOL TraceLogLineW(INT level, const char* module, const char* function, const char* sourceFile, DWORD line,
                          const WCHAR* format, const Args&... args) {
  if (module != nullptr && function != nullptr && sourceFile != nullptr && format != nullptr &&
      !TraceLogLevelPasses(level)) {
    return TRUE;
  }
  return WriteToLogExW(level, module, function, sourceFile, line, format, args...);
}
template <class... Args>
inline BOOL TraceLogLineA(INT level, const char* module, const char* function, const char* sourceFile, DWORD line,
                          const char* format, const Args&... args) {
  if (module != nullptr && function != nullptr && sourceFile != nullptr && format != nullptr &&
      !TraceLogLevelPasses(level)) {
    return TRUE;
  }
  return WriteToLogExA(level, module, function, sourceFile, line, format, args...);
}

// The source file's name within its path, worked out at compile time so that a log call costs no
// more than the call itself. The build here names sources with forward slashes, which the log
// would keep whole; the name alone is what the log's source column holds.
consteval const char* TraceLogSourceName(const char* path) {
  const char* name = path;
  for (const char* p = path; *p != '\0'; ++p) {
    if (*p == '/' || *p == '\\') name = p + 1;
  }
  return name;
}

// The one way the agent's libraries log: the caller gives the level, its module's file name
// ("agentengine.dll") and the message; the macro supplies the function, source file and line.
//   TRACE_LOG(LOG_LEVEL_INFO, "agentutil.dll", L"opened %s", path);        // wide format
//   TRACE_LOGA(LOG_LEVEL_ERROR, "agentutil.dll", "rc=%d", rc);             // narrow format
#define TRACE_LOG(level, module, format, ...) \
  TraceLogLineW((level), (module), __func__, TraceLogSourceName(__FILE__), __LINE__, (format)__VA_OPT__(, ) __VA_ARGS__)
#define TRACE_LOGA(level, module, format, ...) \
  TraceLogLineA((level), (module), __func__, TraceLogSourceName(__FILE__), __LINE__, (format)__VA_OPT__(, ) __VA_ARGS__)
