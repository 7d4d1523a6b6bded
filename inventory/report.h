// Handing a change set to the protection product's report module, and finding that product's folder.
#pragma once

#include "inventory/assetdelta.h"
#include "platform/wintypes.h"

namespace inventory {

constexpr DWORD kPathChars = 260;  // MAX_PATH

// The report module's entries, looked up by name.
using InitKVXReportsFn = void* (*)();
using AddAssetDataDeltaReportFn = BYTE (*)(void* report, ASSET_DATA_DELTA* delta);
using DeInitKVXReportsFn = void (*)(void* report);

// Loads REPORTSINK.DLL from the product folder, hands it the change set (init, add, de-init) and
// unloads it; true when the module filed the change set.
bool AddAssetReport(ASSET_DATA_DELTA* delta);

// The protection product's folder with a trailing backslash, in a buffer of 260 characters: the
// "Path" value of Scanner.exe's App Paths entry, spelt as the process's own folder when it names it.
bool CFGetNorvalePathW(WCHAR* path);

}  // namespace inventory
