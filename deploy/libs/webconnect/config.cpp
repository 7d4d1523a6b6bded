// The management console's proxy settings, from its administration-settings module.
#include <cstring>
#include <string>

#include "deploy/libs/webconnect/inetconfig.h"
#include "deploy/libs/webconnect/webconnect_internal.h"
#include "platform/base/files.h"
#include "platform/base/module.h"
#include "platform/registry/registry.h"
#include "support/editioninfo/editioninfo.h"

namespace {

constexpr const wchar_t* kConsoleAppPaths = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\hubsvc.exe";
constexpr DWORD kProxyItem = 22;

// Item 22's fields.
constexpr size_t kItemServer = 2;
constexpr size_t kItemPort = 522;
// Each text runs up to the next offset used as its end: the user name has 1039 - 527 = 512 bytes,
// so 255 characters and a terminator.
constexpr size_t kItemUser = 527;
constexpr size_t kItemPassword = 1039;
constexpr size_t kItemEnd = 1559;

using GetSettingFn = BOOL (*)(DWORD item, DWORD sub, DWORD flags, BYTE** data, void** context);
using FreeSettingFn = BOOL (*)(DWORD item, DWORD sub, BYTE* data, void* context);

// The console's folder from its versioned App Paths entry, in its long form when it has one.
bool ConsoleFolder(std::wstring& folder) {
  WCHAR key[MAX_PATH] = {};
  if (!GetRegAppPathByVersionW(kConsoleAppPaths, key, MAX_PATH)) return false;
  WCHAR path[261] = {};
  // One element less than path holds (520 of 522 bytes), so the last one stays zero.
  DWORD bytes = 520;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, key, L"Path", RRF_RT_REG_SZ, nullptr, path, &bytes) != ERROR_SUCCESS) {
    return false;
  }
  WCHAR longPath[MAX_PATH] = {};
  const DWORD n = GetLongPathNameW(path, longPath, MAX_PATH);
  // GetLongPathNameW gives 0 on failure and the needed size when the buffer is too small; both
  // keep the registry's path.
  folder = n > 0 && n < MAX_PATH ? longPath : path;
  // GetInetConfig calls back() on the folder, which needs a non-empty string.
  return !folder.empty();
}

// A UTF-16 text of item 22 (at an odd offset for the user name) copied into a record field; false
// when it has no terminator before its field's end or is longer than the record allows.
bool CopyItemText(const BYTE* item, size_t begin, size_t end, BYTE* field) {
  // Counts bytes in steps of two up to a zero pair; reading single bytes avoids an unaligned WCHAR
  // access at odd offsets. "ab" gives 4.
  size_t length = 0;
  while (begin + length + 1 < end && (item[begin + length] != 0 || item[begin + length + 1] != 0)) length += 2;
  if (begin + length + 1 >= end || length / 2 > webconnect::kRecordTextChars) return false;
  // Only the characters are copied, so the terminator comes from this clearing.
  std::memset(field, 0, INET_CONFIG_TEXT_BYTES);
  std::memcpy(field, item + begin, length);
  return true;
}

bool FillFromItem(const BYTE* item, InetConfigRecord& record) {
  record.bytes[INET_CONFIG_USE_PROXY] = item[0];
  // With the proxy off the other fields stay zero, as GetInetConfig cleared them, and the call
  // still succeeds.
  if (item[0] != 1) return true;
  record.bytes[INET_CONFIG_TYPE] = item[1];
  record.bytes[INET_CONFIG_PORT] = item[kItemPort];
  record.bytes[INET_CONFIG_PORT + 1] = item[kItemPort + 1];
  return CopyItemText(item, kItemServer, kItemPort, record.bytes + INET_CONFIG_SERVER) &&
         CopyItemText(item, kItemUser, kItemPassword, record.bytes + INET_CONFIG_USER) &&
         CopyItemText(item, kItemPassword, kItemEnd, record.bytes + INET_CONFIG_PASSWORD);
}

}  // namespace

// TRUE means the console's settings were read, even if they say "no proxy"; on FALSE a non-null
// record is all zeros.
WEBCONNECT_API BOOL GetInetConfig(InetConfigRecord* record) {
  if (record == nullptr) return FALSE;
  std::memset(record->bytes, 0, sizeof record->bytes);
  std::wstring folder;
  if (!ConsoleFolder(folder)) return FALSE;
  if (folder.back() != L'\\') folder += L'\\';
  HMODULE module = LoadLibraryExW((folder + L"adminprefs.dll").c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (module == nullptr) return FALSE;
  auto get = reinterpret_cast<GetSettingFn>(GetProcAddress(module, "GetACAdminSetting"));
  auto release = reinterpret_cast<FreeSettingFn>(GetProcAddress(module, "FreeACAdminSetting"));
  BYTE* item = nullptr;
  void* context = nullptr;
  // Both functions must exist before an item is fetched, or it could not be released again.
  if (get == nullptr || release == nullptr || !get(kProxyItem, 0, 0, &item, &context) || item == nullptr) {
    FreeLibrary(module);
    return FALSE;
  }
  const bool filled = FillFromItem(item, *record);
  // The release function lives in the module, so it has to run before FreeLibrary.
  release(kProxyItem, 0, item, context);
  FreeLibrary(module);
  // A later text can fail after the server was copied; a half-filled record is not handed out.
  if (!filled) std::memset(record->bytes, 0, sizeof record->bytes);
  return filled ? TRUE : FALSE;
}
