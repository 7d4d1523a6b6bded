// tallykit.dll: the protection product's report module. The agent only loads it from the product's
// folder and releases it again; this stand-in has one entry so that it is a module with exports.
#pragma once

#include "platform/wintypes.h"

extern "C" __attribute__((visibility("default"))) DWORD TallyKitVersion();
