// The registry readers of the checks.
#include "deploy/libs/prepsetup/prepsetup_internal.h"
#include "platform/registry/registry.h"

namespace prepsetup {
namespace {

template <class Char, class Open, class Query>
LONG ReadValue(HKEY hive, const Char* key, const Char* value, BYTE* buffer, DWORD bytes, Open open, Query query) {
  if (key == nullptr || value == nullptr || buffer == nullptr) return -1;
  HKEY handle = nullptr;
  LONG err = open(hive, key, 0, KEY_QUERY_VALUE, &handle);
  if (err != ERROR_SUCCESS) return err;
  // The size is a 16-bit count, as the callers' buffers are.
  DWORD size = bytes & 0xFFFFu;
  err = query(handle, value, nullptr, nullptr, buffer, &size);
  RegCloseKey(handle);
  return err;
}

}  // namespace

LONG GetRegValueExW(HKEY hive, const WCHAR* key, const WCHAR* value, BYTE* buffer, DWORD bytes) {
  return ReadValue(hive, key, value, buffer, bytes, RegOpenKeyExW, RegQueryValueExW);
}

LONG GetRegValueExA(HKEY hive, const char* key, const char* value, BYTE* buffer, DWORD bytes) {
  return ReadValue(hive, key, value, buffer, bytes, RegOpenKeyExA, RegQueryValueExA);
}

}  // namespace prepsetup
