// Logging of netscan: every line carries the module name "netscan.dll".
#pragma once

#include "platform/base/scope_guard.h"
#include "support/tracelog/tracelog.h"

#define NSLOG_ERROR(...) TRACE_LOGA(LOG_LEVEL_ERROR, "netscan.dll", __VA_ARGS__)
#define NSLOG_INFO(...) TRACE_LOGA(LOG_LEVEL_INFO, "netscan.dll", __VA_ARGS__)
#define NSLOG_DEBUG(...) TRACE_LOGA(LOG_LEVEL_DEBUG, "netscan.dll", __VA_ARGS__)
#define NSLOG_ERRORW(...) TRACE_LOG(LOG_LEVEL_ERROR, "netscan.dll", __VA_ARGS__)

// "Entry" now and "Exit" when the calling export's scope ends, under the export's own name.
#define NSLOG_ENTRY_EXIT()                                                                                   \
  NSLOG_DEBUG("Entry");                                                                                      \
  ScopeGuard nslogExit([function = __func__] {                                                               \
    WriteToLogExA(LOG_LEVEL_DEBUG, "netscan.dll", function, TraceLogSourceName(__FILE__), __LINE__, "Exit"); \
  })
