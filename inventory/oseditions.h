// The edition text of an edition number (PRODUCT_*), as the OS name carries it; null for a number
// without one.
#pragma once

#include "platform/wintypes.h"

namespace inventory {

const wchar_t* EditionText(DWORD productType, DWORD major, DWORD minor);

}  // namespace inventory
