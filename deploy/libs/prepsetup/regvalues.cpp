// The registry readers of the checks.
#include <atomic>

#include "deploy/libs/prepsetup/prepsetup_internal.h"
#include "platform/registry/registry.h"

namespace prepsetup {
namespace {

// The opener of the wide reader: the registry's, unless a test put another in its place.
std::atomic<KeyOpenerW> g_openerW{nullptr};

LONG OpenKeyW(HKEY hive, const WCHAR* key, DWORD options, REGSAM access, HKEY* result) {
  const KeyOpenerW opener = g_openerW.load();
  return opener != nullptr ? opener(hive, key, options, access, result)
                           : RegOpenKeyExW(hive, key, options, access, result);
}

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

void SetKeyOpenerForTest(KeyOpenerW opener) { g_openerW.store(opener); }

LONG GetRegValueExW(HKEY hive, const WCHAR* key, const WCHAR* value, BYTE* buffer, DWORD bytes) {
  return ReadValue(hive, key, value, buffer, bytes, OpenKeyW, RegQueryValueExW);
}

LONG GetRegValueExA(HKEY hive, const char* key, const char* value, BYTE* buffer, DWORD bytes) {
  return ReadValue(hive, key, value, buffer, bytes, RegOpenKeyExA, RegQueryValueExA);
}

}  // namespace prepsetup
