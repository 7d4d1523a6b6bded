/*
 * Looks up an installed program's Path value under the machine-wide App Paths registry keys. The
 * key name joins a base name, taken from the advanced settings or else the default, with a version
 * suffix. GetUpdateManagerPath tries the suffixes in the order of kVersions and stops at the first
 * key whose value can be read.
 */
#include <cstdio>
#include <cwchar>
#include <string>

#include "agent/core/advsetting.h"
#include "agent/core/security.h"
#include "platform/registry/registry.h"

namespace {

struct ManagerVersion {
  unsigned major, minor;
};

// Newest line first: an entry of the 10.5x line wins over an older one left behind.
constexpr ManagerVersion kVersions[] = {{10, 50}, {10, 51}, {10, 52}, {10, 3}, {10, 4},
                                        {10, 5},  {10, 6},  {10, 7},  {10, 8}};

constexpr wchar_t kAppPaths[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\";

}  // namespace

bool GetUpdateManagerPath(bool* found, wchar_t* path, uint32_t pathChars) {
  if (found == nullptr) return false;
  *found = false;
  std::wstring name;
  if (!ReadAdvancedSetting(kUpdateManagerNameSetting, name)) name = kDefaultUpdateManagerName;
  for (const auto& v : kVersions) {
    wchar_t suffix[32];
    // The minor number is padded to two digits: 10 and 3 give "1003.exe", 10 and 50 give
    // "1050.exe".
    std::swprintf(suffix, 32, L"%u%02u.exe", v.major, v.minor);
    const std::wstring keyName = kAppPaths + name + suffix;
    RegKey key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyName.c_str(), 0, KEY_QUERY_VALUE, key.out()) != ERROR_SUCCESS) continue;
    wchar_t value[MAX_PATH] = {};
    DWORD bytes = sizeof(value);
    DWORD type = 0;
    const LSTATUS status =
        RegQueryValueExW(key.get(), L"Path", nullptr, &type, reinterpret_cast<LPBYTE>(value), &bytes);
    if (status != ERROR_SUCCESS) continue;
    // Registry strings may be stored without a terminator, so one is forced before the copy.
    value[MAX_PATH - 1] = L'\0';
    if (path != nullptr && pathChars > 0) {
      std::wcsncpy(path, value, pathChars - 1);
      path[pathChars - 1] = L'\0';
    }
    *found = true;
    return true;
  }
  return false;
}
