// Log lines of the client database. They carry fixed function and source names, which support
// matches against its knowledge of these lines, rather than the compiler's: the exports log under
// the names the system has always logged them with (RPGetDataByType for CLGetDataByType, ...).
#pragma once

#include "support/tracelog/tracelog.h"

#define CLIENTDB_LOG(level, function, source, format, ...)                                \
  WriteToLogExA(static_cast<INT>(level), "agentutil.dll", (function), (source), __LINE__, \
                (format)__VA_OPT__(, ) __VA_ARGS__)

inline constexpr const char* kDbFuncSource = ".\\dbfunc";
inline constexpr const char* kRpServDbSource = ".\\rpservdb";

// "Entry." and "Exit." of a step or export that logs.
class DbTrace {
 public:
  DbTrace(const char* function, const char* source) : function_(function), source_(source) {
    CLIENTDB_LOG(LOG_LEVEL_DEBUG, function_, source_, "Entry.");
  }
  ~DbTrace() { CLIENTDB_LOG(LOG_LEVEL_DEBUG, function_, source_, "Exit."); }
  DbTrace(const DbTrace&) = delete;
  DbTrace& operator=(const DbTrace&) = delete;

 private:
  const char* function_;
  const char* source_;
};
