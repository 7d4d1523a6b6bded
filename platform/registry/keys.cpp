// The key functions of the registry: open, create, close, delete, enumerate, describe.
#include <algorithm>
#include <cwchar>

#include "platform/base/textconv.h"
#include "platform/registry/keyhandle.h"
#include "platform/registry/regtext.h"

using plat::reg::KeyRef;

namespace {

// A null name becomes an empty string, which the open path takes as the key itself. The narrow
// overload decodes UTF-8, so the W and A functions share one wide path from here on.
std::wstring Arg(LPCWSTR text) { return text ? std::wstring(text) : std::wstring(); }
std::wstring Arg(LPCSTR text) { return text ? plat::Utf8ToWideLossy(text) : std::wstring(); }

// Splits the 64-bit time into its two halves: 0x0000000100000002 gives a low part of 2 and a high
// part of 1. The cast to unsigned comes first so that the shift brings in zeros.
FILETIME ToFileTime(int64_t value) {
  const auto v = static_cast<uint64_t>(value);
  return FILETIME{static_cast<DWORD>(v & 0xffffffffu), static_cast<DWORD>(v >> 32)};
}

// Shared by all open and create functions. The result is nulled before any work, so after a
// failure a RegKey filled through `out()` has nothing to close; `disposition` is written only on
// success.
LSTATUS Open(HKEY key, const std::wstring& subKey, REGSAM desired, bool create, PHKEY result, LPDWORD disposition) {
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  KeyRef ref;
  bool created = false;
  LSTATUS err = plat::reg::OpenSubKey(key, subKey, desired, create, ref, &created);
  if (err != ERROR_SUCCESS) return err;
  *result = plat::reg::NewHandle(std::move(ref));
  if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  return ERROR_SUCCESS;
}

// Removes one key (which must have no subkeys) or, with `tree`, a key and all it holds.
LSTATUS DeleteKey(HKEY key, const std::wstring& subKey, REGSAM view, bool tree) {
  // The hive roots and the keys behind the predefined handles stay.
  if (subKey.empty() && reinterpret_cast<intptr_t>(key) < 0) return ERROR_ACCESS_DENIED;
  KeyRef ref;
  // Only the view bits of the caller's request count, and both at once are refused by OpenSubKey.
  // With `create` false, a missing key is an error instead of being made just to be deleted.
  LSTATUS err = plat::reg::OpenSubKey(key, subKey, KEY_ALL_ACCESS | (view & KEY_WOW64_RES), false, ref, nullptr);
  if (err != ERROR_SUCCESS) return err;
  // The path counts the hive root as its first component, so one component means a root. This
  // catches what the check above can't: an ordinary handle opened on HKEY_LOCAL_MACHINE with an
  // empty subkey.
  if (ref.path.size() <= 1) return ERROR_ACCESS_DENIED;
  if (!tree) {
    // The system refuses to delete a key that still has subkeys, and says so as a denied access.
    bool any = false;
    if ((err = ref.store->HasSubKeys(ref.id, any)) != ERROR_SUCCESS) return err;
    if (any) return ERROR_ACCESS_DENIED;
  }
  // False removes the key itself too. Without `tree` the key has just been found to have no
  // subkeys, so the same call serves both cases.
  return ref.store->DeleteTree(ref.id, false);
}

}  // namespace

extern "C" {

LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD, REGSAM desired, PHKEY result) {
  return Open(key, Arg(subKey), desired, false, result, nullptr);
}

LSTATUS RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD, REGSAM desired, PHKEY result) {
  return Open(key, Arg(subKey), desired, false, result, nullptr);
}

// MapAccess turns MAXIMUM_ALLOWED into KEY_ALL_ACCESS, so handles from the functions without a
// `desired` argument pass the checks for every key right.
LSTATUS RegOpenKeyW(HKEY key, LPCWSTR subKey, PHKEY result) {
  return Open(key, Arg(subKey), MAXIMUM_ALLOWED, false, result, nullptr);
}

LSTATUS RegOpenKeyA(HKEY key, LPCSTR subKey, PHKEY result) {
  return Open(key, Arg(subKey), MAXIMUM_ALLOWED, false, result, nullptr);
}

// The class, options and security arguments are ignored. A null subkey is refused here, while
// RegCreateKeyW takes it as the key itself.
LSTATUS RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD, LPWSTR, DWORD, REGSAM desired, const SECURITY_ATTRIBUTES*,
                        PHKEY result, LPDWORD disposition) {
  if (subKey == nullptr) return ERROR_INVALID_PARAMETER;
  return Open(key, subKey, desired, true, result, disposition);
}

LSTATUS RegCreateKeyExA(HKEY key, LPCSTR subKey, DWORD, LPSTR, DWORD, REGSAM desired, const SECURITY_ATTRIBUTES*,
                        PHKEY result, LPDWORD disposition) {
  if (subKey == nullptr) return ERROR_INVALID_PARAMETER;
  return Open(key, Arg(subKey), desired, true, result, disposition);
}

LSTATUS RegCreateKeyW(HKEY key, LPCWSTR subKey, PHKEY result) {
  return Open(key, Arg(subKey), MAXIMUM_ALLOWED, true, result, nullptr);
}

LSTATUS RegCreateKeyA(HKEY key, LPCSTR subKey, PHKEY result) {
  return Open(key, Arg(subKey), MAXIMUM_ALLOWED, true, result, nullptr);
}

LSTATUS RegCloseKey(HKEY key) { return plat::reg::CloseKeyHandle(key); }

// The held handle is closed before the new one is stored, so `key` must not be the handle already
// held: it would be kept after its release.
void RegKey::reset(HKEY key) {
  if (key_ != nullptr) RegCloseKey(key_);
  key_ = key;
}

LSTATUS RegFlushKey(HKEY key) {
  // Every change is committed when its call returns; flushing only confirms the key is there.
  KeyRef ref;
  LSTATUS err = plat::reg::Resolve(key, 0, ref);
  return err != ERROR_SUCCESS ? err : ref.store->CheckKey(ref.id);
}

LSTATUS RegDeleteKeyW(HKEY key, LPCWSTR subKey) {
  // Only null is refused. An empty string goes on to DeleteKey, where it names the key behind an
  // opened handle.
  if (subKey == nullptr) return ERROR_INVALID_PARAMETER;
  return DeleteKey(key, subKey, 0, false);
}

LSTATUS RegDeleteKeyA(HKEY key, LPCSTR subKey) {
  if (subKey == nullptr) return ERROR_INVALID_PARAMETER;
  return DeleteKey(key, Arg(subKey), 0, false);
}

LSTATUS RegDeleteKeyExW(HKEY key, LPCWSTR subKey, REGSAM desired, DWORD) {
  if (subKey == nullptr) return ERROR_INVALID_PARAMETER;
  return DeleteKey(key, subKey, desired, false);
}

LSTATUS RegDeleteTreeW(HKEY key, LPCWSTR subKey) {
  if (subKey != nullptr) return DeleteKey(key, subKey, 0, true);
  // Without a subkey the key stays and loses its values and subkeys.
  KeyRef ref;
  // The handle itself must grant all three rights, since no subkey is opened here. One opened with
  // KEY_READ lacks DELETE and gets ERROR_ACCESS_DENIED.
  LSTATUS err = plat::reg::Resolve(key, DELETE | KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE, ref);
  return err != ERROR_SUCCESS ? err : ref.store->DeleteTree(ref.id, true);
}

DWORD SHDeleteKeyW(HKEY key, LPCWSTR subKey) {
  // Refusing the empty name as well means this function can't delete the key that `key` itself
  // stands for.
  if (subKey == nullptr || *subKey == L'\0') return ERROR_INVALID_PARAMETER;
  return static_cast<DWORD>(DeleteKey(key, subKey, 0, true));
}

LSTATUS RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, LPDWORD nameChars, LPDWORD, LPWSTR keyClass,
                      LPDWORD classChars, FILETIME* lastWriteTime) {
  if (name == nullptr || nameChars == nullptr) return ERROR_INVALID_PARAMETER;
  KeyRef ref;
  LSTATUS err = plat::reg::Resolve(key, KEY_ENUMERATE_SUB_KEYS, ref);
  if (err != ERROR_SUCCESS) return err;
  std::string found;
  int64_t written = 0;
  if ((err = ref.store->EnumKey(ref.id, index, found, written)) != ERROR_SUCCESS) return err;
  const std::wstring wide = plat::Utf8ToWideLossy(found);
  // The capacity includes the terminator but the returned length doesn't: "Classes" needs 8 and
  // reports 7. Callers must therefore restore `nameChars` before each call of a loop. On
  // ERROR_MORE_DATA nothing is written, not even the needed size; RegQueryInfoKeyW gives the
  // longest name.
  if (wide.size() + 1 > *nameChars) return ERROR_MORE_DATA;
  std::wmemcpy(name, wide.c_str(), wide.size() + 1);
  *nameChars = static_cast<DWORD>(wide.size());
  if (keyClass && classChars && *classChars > 0) keyClass[0] = L'\0';
  if (classChars) *classChars = 0;
  if (lastWriteTime) *lastWriteTime = ToFileTime(written);
  return ERROR_SUCCESS;
}

LSTATUS RegQueryInfoKeyW(HKEY key, LPWSTR keyClass, LPDWORD classChars, LPDWORD, LPDWORD subKeys,
                         LPDWORD maxSubKeyChars, LPDWORD maxClassChars, LPDWORD values, LPDWORD maxValueNameChars,
                         LPDWORD maxValueBytes, LPDWORD securityDescriptorBytes, FILETIME* lastWriteTime) {
  KeyRef ref;
  LSTATUS err = plat::reg::Resolve(key, KEY_QUERY_VALUE, ref);
  if (err != ERROR_SUCCESS) return err;
  std::vector<std::string> keyNames;
  std::vector<plat::reg::ValueData> valueList;
  int64_t written = 0;
  if ((err = ref.store->ListKey(ref.id, keyNames, valueList, written)) != ERROR_SUCCESS) return err;
  DWORD longestKey = 0, longestName = 0, largest = 0;
  for (const auto& k : keyNames) {
    // Lengths are counted after conversion, in WCHARs without the terminator, because stored UTF-8
    // can be longer: "é" is two bytes but one WCHAR. A buffer for RegEnumKeyExW needs one more.
    longestKey = std::max(longestKey, static_cast<DWORD>(plat::Utf8ToWideLossy(k).size()));
  }
  for (const auto& v : valueList) {
    longestName = std::max(longestName, static_cast<DWORD>(plat::Utf8ToWideLossy(v.name).size()));
    // Strings are stored in 2-byte units but handed out as 4-byte WCHARs, so the stored size would
    // be too small for a buffer. "ab" with its terminator takes 6 bytes in the store and counts as
    // 12 here.
    const size_t bytes =
        plat::reg::IsStringType(v.type) ? plat::reg::UnitsToWide(v.bytes).size() * sizeof(WCHAR) : v.bytes.size();
    largest = std::max(largest, static_cast<DWORD>(bytes));
  }
  if (keyClass && classChars && *classChars > 0) keyClass[0] = L'\0';
  if (classChars) *classChars = 0;
  if (subKeys) *subKeys = static_cast<DWORD>(keyNames.size());
  if (maxSubKeyChars) *maxSubKeyChars = longestKey;
  if (maxClassChars) *maxClassChars = 0;
  if (values) *values = static_cast<DWORD>(valueList.size());
  if (maxValueNameChars) *maxValueNameChars = longestName;
  if (maxValueBytes) *maxValueBytes = largest;
  if (securityDescriptorBytes) *securityDescriptorBytes = 0;  // keys carry no security descriptor here
  if (lastWriteTime) *lastWriteTime = ToFileTime(written);
  return ERROR_SUCCESS;
}

}  // extern "C"
