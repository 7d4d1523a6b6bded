/*
 * Answers a console's preference queries from an INI file beside the module, which is read again
 * on each query, so an edit takes effect without a reload. The query entries check their
 * arguments, fetch text through Setting and convert it to the caller's layout inside NoThrow,
 * which turns a failed number conversion into FALSE. Two static variables serve only as handles:
 * their addresses are handed out by the open and get calls and compared again by the calls that
 * take them back.
 */
#include "standins/adminprefs/adminprefs.h"

#include <cstring>
#include <string>

#include "standins/common/module_file.h"

namespace {

// The one database a caller opens: any non-null value that CloseDatabase gets back.
int gDatabase;

// The function's own address tells FileBesideModule which loaded module to look beside, whatever
// program loaded it.
bool Setting(const wchar_t* key, std::wstring& value) {
  std::wstring ini;
  return standins::FileBesideModule(reinterpret_cast<const void*>(&Setting), adminprefs::kSettingsFile, ini) &&
         standins::ReadModuleSetting(ini, adminprefs::kSection, key, value);
}

}  // namespace

ADMINPREFS_API BOOL GetKvxBuildInfo(KVX_BUILD_INFO* info, DWORD* error) {
  return standins::NoThrow([&] {
    std::wstring text;
    // At most MAX_PATH - 1 characters pass, so the zeroing below always leaves a terminator after
    // the copy, which writes none itself.
    if (info == nullptr || error == nullptr || !Setting(L"BuildInfo", text) || text.size() >= MAX_PATH) return false;
    *error = 0;
    std::memset(info->buildInfo, 0, sizeof(info->buildInfo));
    text.copy(info->buildInfo, text.size());
    return true;
  });
}

ADMINPREFS_API BOOL ReadVZKVXFeatureByID(DWORD featureId, BYTE* record, DWORD* error) {
  return standins::NoThrow([&] {
    std::wstring value;
    if (record == nullptr || error == nullptr || featureId != adminprefs::kStatusFeature ||
        !Setting(L"Status", value)) {
      return false;
    }
    size_t used = 0;
    // stoul stops at the first character that is no digit, so `used` has to reach the end: "2"
    // gives the byte 2, while "2x" and "256" are refused.
    const unsigned long n = std::stoul(value, &used);
    if (used != value.size() || n > 255) return false;
    *error = 0;
    record[0] = static_cast<BYTE>(n);
    return true;
  });
}

ADMINPREFS_API BOOL GetGenericData(DWORD kind, WCHAR* buffer, DWORD bytes, DWORD* error) {
  return standins::NoThrow([&] {
    std::wstring url;
    if (buffer == nullptr || error == nullptr || kind != adminprefs::kBuildUrlKind || !Setting(L"BuildUrl", url) ||
        url.size() >= bytes / 2) {
      return false;
    }
    *error = 0;
    url.copy(buffer, url.size());
    buffer[url.size()] = L'\0';
    return true;
  });
}

ADMINPREFS_API HANDLE OpenDatabase() { return &gDatabase; }

ADMINPREFS_API BOOL GetDataByType(HANDLE database, DWORD id, DWORD subId, DWORD type, DWORD size, BYTE* out) {
  return standins::NoThrow([&] {
    std::wstring text;
    // CopyNarrow insists on room for a terminator, hence the extra byte. Only `size` bytes go out,
    // so with size 8 a text of exactly 8 bytes still fits, unterminated.
    std::string bytes(size + 1, '\0');
    if (database != &gDatabase || id != 1 || subId != 1 || type != 3 || out == nullptr || !Setting(L"ConnInfo", text) ||
        !standins::CopyNarrow(text, bytes.data(), bytes.size())) {
      return false;
    }
    std::memcpy(out, bytes.data(), size);
    return true;
  });
}

ADMINPREFS_API BOOL CloseDatabase(HANDLE database) { return database == &gDatabase ? TRUE : FALSE; }

namespace {

int gItemContext;

// The fallback stands in for a missing key only; a key that is present but empty gives an empty
// text.
std::wstring SettingOr(const wchar_t* key, const wchar_t* fallback) {
  std::wstring value;
  return Setting(key, value) ? value : std::wstring(fallback);
}

// A text as UTF-16LE from `at`, cut at `end`; its terminator only when there is room.
void PutItemText(BYTE* item, size_t at, size_t end, const std::wstring& text) {
  // A unit is written only when both its bytes fit, so a field never spills into the next: the
  // server field, bytes 2 to 521, takes at most 260 units. The terminator is never written here
  // and comes from the zeroed item.
  for (wchar_t c : text) {
    if (at + 1 >= end) return;
    const unsigned unit = static_cast<unsigned>(c) <= 0xFFFF ? static_cast<unsigned>(c) : 0xFFFDu;
    item[at++] = static_cast<BYTE>(unit & 0xFF);
    item[at++] = static_cast<BYTE>(unit >> 8);
  }
}

}  // namespace

ADMINPREFS_API BOOL GetACAdminSetting(DWORD item, DWORD sub, DWORD flags, BYTE** data, void** context) {
  return standins::NoThrow([&] {
    if (item != adminprefs::kProxyItem || sub != 0 || flags != 0 || data == nullptr || context == nullptr) return false;
    auto* bytes = new BYTE[adminprefs::kProxyItemBytes]();
    bytes[0] = static_cast<BYTE>(std::stoul(SettingOr(L"ProxyUse", L"0")));
    bytes[1] = static_cast<BYTE>(std::stoul(SettingOr(L"ProxyType", L"0")));
    const unsigned long port = std::stoul(SettingOr(L"ProxyPort", L"0"));
    // Low byte first: port 8080 is 0x1F90 and is stored as 0x90, 0x1F.
    bytes[adminprefs::kProxyPortAt] = static_cast<BYTE>(port & 0xFF);
    bytes[adminprefs::kProxyPortAt + 1] = static_cast<BYTE>((port >> 8) & 0xFF);
    PutItemText(bytes, adminprefs::kProxyServerAt, adminprefs::kProxyPortAt, SettingOr(L"ProxyServer", L""));
    PutItemText(bytes, adminprefs::kProxyUserAt, adminprefs::kProxyPasswordAt, SettingOr(L"ProxyUser", L""));
    PutItemText(bytes, adminprefs::kProxyPasswordAt, adminprefs::kProxyItemBytes, SettingOr(L"ProxyPassword", L""));
    *data = bytes;
    *context = &gItemContext;
    return true;
  });
}

ADMINPREFS_API BOOL FreeACAdminSetting(DWORD item, DWORD, BYTE* data, void* context) {
  // The context must be the one GetACAdminSetting handed out. The item was made with new[] in this
  // module, so it has to be released here and not by the caller's own allocator.
  if (item != adminprefs::kProxyItem || data == nullptr || context != &gItemContext) return FALSE;
  delete[] data;
  return TRUE;
}
