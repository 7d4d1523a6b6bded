// The pass's hand-over of its change set to the report module, and the product folder it lives in.
#include <cwchar>
#include <string>

#include "inventory/invlog.h"
#include "inventory/report.h"
#include "platform/base/files.h"
#include "platform/base/module.h"
#include "platform/base/textconv.h"
#include "platform/registry/registry.h"

namespace inventory {
namespace {

// Files a change set through a report DLL that is loaded only for the length of one call. The
// product folder comes from the scanner's App Paths key and is compared with the folder of the
// running program, in its given and its long form, to settle the spelling. AddAssetReport appends
// the module name to that folder, loads the DLL, resolves its three exports and runs them in the
// order init, add, deinit. A failure before the add step ends the call with false and nothing
// filed.
constexpr const wchar_t* kScannerAppPaths = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\Scanner.exe";
constexpr const wchar_t* kReportModule = L"REPORTSINK.DLL";
constexpr unsigned kInsufficientBuffer = 0x8007007Au;  // STRSAFE_E_INSUFFICIENT_BUFFER

bool SameIgnoringCase(const WCHAR* a, const WCHAR* b) { return CompareStringOrdinal(a, -1, b, -1, TRUE) == CSTR_EQUAL; }

// The folder of the running program, with its trailing backslash.
bool ProcessFolder(std::wstring& folder) {
  WCHAR path[kPathChars] = {};
  const DWORD length = GetModuleFileNameW(nullptr, path, kPathChars);
  // A path that does not fit is cut and reported as the full buffer size with
  // ERROR_INSUFFICIENT_BUFFER; its last backslash could name the wrong folder.
  if (length == 0 || (length == kPathChars && GetLastError() == ERROR_INSUFFICIENT_BUFFER)) return false;
  const WCHAR* slash = std::wcsrchr(path, L'\\');
  if (slash == nullptr) return false;
  // The + 1 keeps the backslash: in "C:\App\scan.exe" it stands at index 6, so 7 characters are
  // taken.
  folder.assign(path, static_cast<size_t>(slash - path) + 1);
  return true;
}

bool ProductFolderValue(std::wstring& value) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kScannerAppPaths, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return false;
  WCHAR data[kPathChars] = {};
  DWORD bytes = sizeof(data);
  DWORD type = 0;
  const LSTATUS status = RegQueryValueExW(key, L"Path", nullptr, &type, reinterpret_cast<BYTE*>(data), &bytes);
  RegCloseKey(key);
  if (status != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return false;
  data[kPathChars - 1] = L'\0';  // at most its first 259 characters
  value = data;
  return true;
}

}  // namespace

bool CFGetNorvalePathW(WCHAR* path) {
  if (path == nullptr) return false;
  std::wstring folder;
  std::wstring value;
  if (!ProcessFolder(folder) || !ProductFolderValue(value)) return false;
  std::wstring result = value;
  if (SameIgnoringCase(value.c_str(), folder.c_str())) {
    result = folder;
  } else {
    WCHAR longForm[kPathChars] = {};
    const DWORD length = GetLongPathNameW(folder.c_str(), longForm, kPathChars);
    // A result of kPathChars or more is the size needed, not a length written, so longForm holds
    // no usable path then.
    if (length == 0 || length >= kPathChars) return false;
    if (SameIgnoringCase(value.c_str(), longForm)) result = longForm;
  }
  if (result.size() >= kPathChars) return false;
  std::wmemcpy(path, result.c_str(), result.size() + 1);
  return true;
}

bool AddAssetReport(ASSET_DATA_DELTA* delta) {
  constexpr const char* kFn = "AddAssetReport()";
  INV_LOG(LOG_LEVEL_DEBUG, kFn, L"Entry.");
  WCHAR path[kPathChars] = {};
  if (!CFGetNorvalePathW(path)) {
    INV_LOG(LOG_LEVEL_ERROR, kFn, L"CFGetNorvalePathW() FAILED.");
    return false;
  }
  const size_t used = std::wcslen(path);
  // >= leaves room for the terminator that wcscat writes after the name's 14 characters.
  if (used + std::wcslen(kReportModule) >= kPathChars) {
    INV_LOG(LOG_LEVEL_ERROR, kFn, L"StringCchCatW(reportsink.dll) FAILED. (ErrorCode : 0x%X)", kInsufficientBuffer);
    return false;
  }
  std::wcscat(path, kReportModule);
  // With this flag and a full path, the DLL's own dependencies are looked for in its folder first,
  // not in that of the running program.
  HMODULE module = LoadLibraryExW(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (module == nullptr) {
    INV_LOG(LOG_LEVEL_ERROR, kFn, L"LoadLibraryW(reportsink.dll) FAILED. (ErrorCode : %lu)",
            static_cast<unsigned long>(GetLastError()));
    return false;
  }
  auto init = reinterpret_cast<InitKVXReportsFn>(GetProcAddress(module, "InitKVXReports"));
  auto deinit = reinterpret_cast<DeInitKVXReportsFn>(GetProcAddress(module, "DeInitKVXReports"));
  auto add = reinterpret_cast<AddAssetDataDeltaReportFn>(GetProcAddress(module, "AddAssetDataDeltaReport"));
  if (init == nullptr || deinit == nullptr || add == nullptr) {
    INV_LOG(LOG_LEVEL_ERROR, kFn, L"GetProcAddress FAILED.");
    FreeLibrary(module);
    return false;
  }
  void* report = init();
  if (report == nullptr) {
    INV_LOG(LOG_LEVEL_ERROR, kFn, L"pfnInitKVXReports() FAILED.");
    FreeLibrary(module);
    return false;
  }
  const bool filed = add(report, delta) != 0;
  if (!filed) INV_LOG(LOG_LEVEL_ERROR, kFn, L"pfnAddAssetDataDeltaReport() FAILED.");
  // Runs whether or not the delta was filed, and before FreeLibrary, because deinit is code inside
  // the module.
  deinit(report);
  FreeLibrary(module);
  return filed;
}

}  // namespace inventory
