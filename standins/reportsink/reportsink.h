// reportsink.dll stand-in: the protection product's report module as the inventory pass meets it.
// Each change set handed to AddAssetDataDeltaReport is read through the shared layout and appended
// as one JSON line (the change set's field names, change kinds and marks; an absent list or detail
// is null) to reportsink.jsonl beside the module.
//
// reportsink.ini beside the module, section [ReportSink], steers it:
//   Init=null   InitKVXReports answers null
//   Add=fail    AddAssetDataDeltaReport files nothing and answers 0
#pragma once

#include "inventory/assetdelta.h"
#include "platform/wintypes.h"

#define REPORTSINK_API extern "C" __attribute__((visibility("default")))

namespace reportsink {
constexpr const wchar_t* kSettingsFile = L"reportsink.ini";
constexpr const wchar_t* kSection = L"ReportSink";
constexpr const wchar_t* kOutputFile = L"reportsink.jsonl";
}  // namespace reportsink

REPORTSINK_API void* InitKVXReports();
REPORTSINK_API BYTE AddAssetDataDeltaReport(void* report, ASSET_DATA_DELTA* delta);
REPORTSINK_API void DeInitKVXReports(void* report);
