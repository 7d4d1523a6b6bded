// Logging of tlssock: every line carries the module name "tlssock.dll".
#pragma once

#include "support/tracelog/tracelog.h"

#define TLSLOG_ERROR(...) TRACE_LOGA(LOG_LEVEL_ERROR, "tlssock.dll", __VA_ARGS__)
#define TLSLOG_INFO(...) TRACE_LOGA(LOG_LEVEL_INFO, "tlssock.dll", __VA_ARGS__)
#define TLSLOG_DEBUG(...) TRACE_LOGA(LOG_LEVEL_DEBUG, "tlssock.dll", __VA_ARGS__)
// Under another function's name: a step of an operation logs under the operation's.
#define TLSLOG_AS(function, level, format, ...)                                             \
  WriteToLogExA((level), "tlssock.dll", (function), TraceLogSourceName(__FILE__), __LINE__, \
                (format)__VA_OPT__(, ) __VA_ARGS__)
