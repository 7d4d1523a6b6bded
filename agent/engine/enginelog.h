// Logging of agentengine: every line carries the library's file name as its module.
#pragma once

#include "support/tracelog/tracelog.h"

#define ENGINE_LOG_ERROR(...) TRACE_LOGA(LOG_LEVEL_ERROR, "agentengine.dll", __VA_ARGS__)
#define ENGINE_LOG_INFO(...) TRACE_LOGA(LOG_LEVEL_INFO, "agentengine.dll", __VA_ARGS__)
#define ENGINE_LOG_WARN(...) TRACE_LOGA(LOG_LEVEL_WARN, "agentengine.dll", __VA_ARGS__)
#define ENGINE_LOG_DEBUG(...) TRACE_LOGA(LOG_LEVEL_DEBUG, "agentengine.dll", __VA_ARGS__)
