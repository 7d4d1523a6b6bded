// The inventory pass: system facts, hardware, USB storage and programs collected, compared with the
// asset database, and the changes handed to the report module. Passes of one process run one at a
// time (a second waits for the first).
#pragma once

#include <cstdint>

#include "platform/wintypes.h"

namespace inventory {

// Flags: 0x4 switches the program marks on, 0x2 the general marks (for the rest of the process).
// True when the pass ran to its end, whether or not anything changed.
bool RunInventoryPass(uint8_t flags);

}  // namespace inventory

// The library's export.
extern "C" BYTE InitAssetEnumeration(BYTE flags);
