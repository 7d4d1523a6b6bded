// Logging of agentreply: every line carries the library's file name as its module.
#pragma once

#include "support/tracelog/tracelog.h"

#define REPLY_LOG_ERROR(...) TRACE_LOGA(LOG_LEVEL_ERROR, "agentreply.dll", __VA_ARGS__)
#define REPLY_LOG_INFO(...) TRACE_LOGA(LOG_LEVEL_INFO, "agentreply.dll", __VA_ARGS__)
#define REPLY_LOG_WARN(...) TRACE_LOGA(LOG_LEVEL_WARN, "agentreply.dll", __VA_ARGS__)
#define REPLY_LOG_DEBUG(...) TRACE_LOGA(LOG_LEVEL_DEBUG, "agentreply.dll", __VA_ARGS__)
