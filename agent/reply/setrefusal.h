// The answer of a context to a set command it has no handler for.
#pragma once

#include "platform/wintypes.h"

// Always FALSE, logging why: "Invalid parameter" for a null payload, "parse failed" for a payload
// that is not JSON, "Unrecognized cmd" otherwise.
BOOL RefuseSetCommand(const char* payload);
