// Logging of msgchannel: every line carries the module name "msgchannel.dll".
#pragma once

#include "support/tracelog/tracelog.h"

#define MSGLOG_ERROR(...) TRACE_LOGA(LOG_LEVEL_ERROR, "msgchannel.dll", __VA_ARGS__)
#define MSGLOG_DEBUG(...) TRACE_LOGA(LOG_LEVEL_DEBUG, "msgchannel.dll", __VA_ARGS__)
