#include "support/srvinfo/apppaths.h"

#include <cstdlib>
#include <cwchar>
#include <cwctype>
#include <new>

#include "agent/core/osversion.h"
#include "platform/base/textconv.h"

namespace srvinfo {
namespace {

constexpr DWORD kNameChars = MAX_PATH;
constexpr size_t kMaxNumberChars = 9;

constexpr Version kSupportedConsoleVersions[] = {
    {3, 50}, {4, 0},  {4, 1},  {4, 2},  {4, 5},  {4, 6},  {5, 0},  {5, 1},  {5, 2},  {5, 3},  {6, 0},
    {6, 1},  {6, 2},  {6, 3},  {6, 4},  {7, 0},  {7, 1},  {7, 2},  {7, 3},  {7, 4},  {7, 5},  {7, 6},
    {7, 60}, {10, 0}, {10, 1}, {10, 2}, {10, 3}, {10, 4}, {10, 5}, {10, 6}, {10, 7}, {10, 8}, {10, 9},
};
// The last pair is 0.0, so a version of 0.0 counts as upgradable.
constexpr Version kUpgradableConsoleVersions[] = {
    {4, 0},  {4, 1},  {4, 2},  {4, 5},  {4, 6},  {5, 0},  {5, 1},  {5, 2},  {5, 3},  {6, 0},  {6, 1},
    {6, 2},  {6, 3},  {6, 4},  {7, 0},  {7, 1},  {7, 2},  {7, 3},  {7, 4},  {7, 5},  {7, 6},  {7, 60},
    {10, 0}, {10, 1}, {10, 2}, {10, 3}, {10, 4}, {10, 5}, {10, 6}, {10, 7}, {10, 8}, {10, 9}, {0, 0},
};
static_assert(std::size(kSupportedConsoleVersions) == 33 && std::size(kUpgradableConsoleVersions) == 33);

template <size_t N>
bool InTable(const Version (&table)[N], Version version) {
  for (const Version& v : table) {
    if (Compare(v, version) == 0) return true;
  }
  return false;
}

// Calls `onName` for every subkey of App Paths in the view of `access`. False when the key cannot
// be opened, the enumeration fails, or `onName` refuses a name.
template <class OnName>
bool ForEachAppPath(REGSAM access, OnName onName) {
  AdjustWow64AccessMask(&access);
  RegKey key;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kAppPathsKey, 0, access, key.out()) != ERROR_SUCCESS) return false;
  for (DWORD index = 0;; ++index) {
    WCHAR name[kNameChars];
    DWORD chars = kNameChars;
    const LSTATUS err = RegEnumKeyExW(key.get(), index, name, &chars, nullptr, nullptr, nullptr, nullptr);
    if (err == ERROR_NO_MORE_ITEMS) return true;
    if (err != ERROR_SUCCESS || !onName(name)) return false;
  }
}

bool IsSingleSubKeyName(const std::wstring& name) {
  return !name.empty() && name.size() < kNameChars && name.find(L'\\') == std::wstring::npos;
}

}  // namespace

int Compare(Version a, Version b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  return 0;
}

NameMatch VersionFromSubKey(const wchar_t* name, const wchar_t* program, Version& version) {
  std::wstring base(name);
  const size_t dot = base.rfind(L'.');
  if (dot != std::wstring::npos) base.resize(dot);
  for (wchar_t& c : base) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
  const size_t at = base.find(program);
  if (at == std::wstring::npos) return NameMatch::None;
  const std::wstring rest = base.substr(at + std::wcslen(program));
  if (rest.size() > kMaxNumberChars) return NameMatch::Invalid;
  const unsigned long n = std::wcstoul(rest.c_str(), nullptr, 10);  // the leading digits; none gives 0
  if (n == 0) {
    version = Version{3, 0};
    return NameMatch::Version;
  }
  // A major beyond one byte is no version of these products.
  if (n / 100 > 255) return NameMatch::Invalid;
  version = Version{static_cast<BYTE>(n / 100), static_cast<BYTE>(n % 100)};
  return NameMatch::Version;
}

bool GetClientAgentVersionsFromAppPaths(AGENT_VERSION_LIST* list, int* error) {
  if (list == nullptr || error == nullptr) return false;
  *error = 0;
  list->count = 0;
  REGSAM views[2] = {KEY_WOW64_32KEY | KEY_ENUMERATE_SUB_KEYS, KEY_WOW64_64KEY | KEY_ENUMERATE_SUB_KEYS};
  const int passes = Is64BitOS() ? 2 : 1;
  for (int pass = 0; pass < passes; ++pass) {
    bool invalid = false;
    const bool ok = ForEachAppPath(views[pass], [&](const wchar_t* name) {
      Version v{};
      switch (VersionFromSubKey(name, kAgentProgram, v)) {
        case NameMatch::Invalid:
          invalid = true;
          return false;
        case NameMatch::Version:
          // The callers' lists hold 27 versions; further ones are left out.
          if (list->count < kMaxAgentVersions) {
            list->versions[list->count][0] = v.major;
            list->versions[list->count][1] = v.minor;
            ++list->count;
          }
          return true;
        case NameMatch::None:
          return true;
      }
      return true;
    });
    if (!ok || invalid) return false;
  }
  return true;
}

bool GetConsoleInstallationsFromAppPaths(CONSOLE_LIST* list, int* error) {
  if (list == nullptr || error == nullptr) return false;
  *error = 0;
  list->count = 0;
  list->first = nullptr;
  REGSAM access = KEY_ENUMERATE_SUB_KEYS;
  if (Is64BitOS()) access |= KEY_WOW64_32KEY;
  CONSOLE_INFO* first = nullptr;
  CONSOLE_INFO* last = nullptr;
  unsigned count = 0;
  const bool ok = ForEachAppPath(access, [&](const wchar_t* name) {
    Version v{};
    const NameMatch match = VersionFromSubKey(name, kConsoleProgram, v);
    if (match == NameMatch::None) return true;
    if (match == NameMatch::Invalid || count == 255) return false;
    auto* node = new (std::nothrow) CONSOLE_INFO{};
    if (node == nullptr) return false;
    node->major = v.major;
    node->minor = v.minor;
    std::wcsncpy(node->subKey, name, MAX_PATH - 1);
    (last != nullptr ? last->next : first) = node;
    last = node;
    ++count;
    return true;
  });
  if (!ok) {
    FreeConsoleList(first);
    return false;
  }
  list->count = static_cast<BYTE>(count);
  list->first = first;
  return true;
}

void FreeConsoleList(CONSOLE_INFO* first) {
  while (first != nullptr) {
    CONSOLE_INFO* next = first->next;
    delete first;
    first = next;
  }
}

bool GetRegAppPath(const wchar_t* subKey, wchar_t* buffer, DWORD chars, int* error, bool otherView) {
  if (subKey == nullptr || buffer == nullptr || error == nullptr || chars == 0) return false;
  RegKey key;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, subKey, 0, KEY_QUERY_VALUE, key.out()) != ERROR_SUCCESS) {
    if (!otherView) return false;
    REGSAM access = KEY_QUERY_VALUE | (Is64BitOS() ? KEY_WOW64_32KEY : KEY_WOW64_64KEY);
    AdjustWow64AccessMask(&access);
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, subKey, 0, access, key.out()) != ERROR_SUCCESS) return false;
  }
  DWORD type = 0;
  DWORD bytes = chars * sizeof(WCHAR);
  if (RegQueryValueExW(key.get(), L"Path", nullptr, &type, reinterpret_cast<BYTE*>(buffer), &bytes) != ERROR_SUCCESS ||
      (type != REG_SZ && type != REG_EXPAND_SZ)) {
    return false;
  }
  // A value that fills the buffer without its terminator is a path cut short, not a folder.
  const DWORD got = bytes / sizeof(WCHAR);
  if (got == chars && buffer[chars - 1] != L'\0') return false;
  buffer[got < chars ? got : chars - 1] = L'\0';
  wchar_t* slash = std::wcsrchr(buffer, L'\\');
  if (slash == nullptr) return false;
  *slash = L'\0';
  return true;
}

bool GetAppPathFolder(const std::wstring& subKeyName, std::wstring& folder) {
  if (!IsSingleSubKeyName(subKeyName)) return false;
  const std::wstring subKey = std::wstring(kAppPathsKey) + L"\\" + subKeyName;
  WCHAR buffer[MAX_PATH];
  int error = 0;
  if (!GetRegAppPath(subKey.c_str(), buffer, MAX_PATH, &error, false)) return false;
  folder = buffer;
  return true;
}

bool IsAppPathRegistered(const std::wstring& subKeyName) {
  if (!IsSingleSubKeyName(subKeyName)) return false;
  const std::wstring subKey = std::wstring(kAppPathsKey) + L"\\" + subKeyName;
  RegKey key;
  return RegOpenKeyExW(HKEY_LOCAL_MACHINE, subKey.c_str(), 0, KEY_QUERY_VALUE, key.out()) == ERROR_SUCCESS;
}

void AdjustWow64AccessMask(REGSAM* mask) {
  if (mask == nullptr) return;
  bool xpOrLater = false;
  if (!IsWindowsXPOrGreater(&xpOrLater) || !xpOrLater) *mask &= ~static_cast<REGSAM>(KEY_WOW64_32KEY | KEY_WOW64_64KEY);
}

bool IsSupportedConsoleVersion(Version version) { return InTable(kSupportedConsoleVersions, version); }
bool IsUpgradableConsoleVersion(Version version) { return InTable(kUpgradableConsoleVersions, version); }

}  // namespace srvinfo
