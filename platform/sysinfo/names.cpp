// The machine's names and the caller's account (names.h), read from the registry store.
#include "platform/sysinfo/names.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>

#include "platform/base/textconv.h"
#include "platform/registry/registry.h"
#include "platform/sysinfo/accounts.h"

namespace {

constexpr const wchar_t* kActiveComputerNameKey =
    L"SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ActiveComputerName";
constexpr const wchar_t* kComputerNameKey = L"SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName";
constexpr const wchar_t* kLanguageKey = L"SYSTEM\\CurrentControlSet\\Control\\Nls\\Language";
constexpr const wchar_t* kMachineFactsKey = L"SYSTEM\\SimulatedMachine";
constexpr const wchar_t* kSystemAccount = L"SYSTEM";

// Asks twice: the first call, with no data pointer, yields only the size in bytes, the second
// fetches the text. The flags accept REG_SZ alone and pick the 64-bit view of the registry. On
// failure value is left as it was, so callers supply their own fallback.
bool ReadText(const wchar_t* key, const wchar_t* name, std::wstring& value) {
  DWORD size = 0;
  const DWORD flags = RRF_RT_REG_SZ | RRF_SUBKEY_WOW6464KEY;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, key, name, flags, nullptr, nullptr, &size) != ERROR_SUCCESS) return false;
  // One character more than reported, so the text always ends inside the buffer; a value reported
  // as 5 characters gets room for 6. Assigning from c_str() below then cuts at the first zero,
  // which keeps terminators and padding out of the length.
  std::wstring buffer(size / sizeof(WCHAR) + 1, L'\0');
  size = static_cast<DWORD>(buffer.size() * sizeof(WCHAR));
  if (RegGetValueW(HKEY_LOCAL_MACHINE, key, name, flags, nullptr, buffer.data(), &size) != ERROR_SUCCESS) return false;
  value.assign(buffer.c_str());
  return true;
}

std::wstring ComputerName() {
  std::wstring name;
  // An empty active name counts as missing, so the second key is tried in both cases. If that
  // fails too the result is empty, which CopyName turns into ERROR_FILE_NOT_FOUND.
  if (!ReadText(kActiveComputerNameKey, L"ComputerName", name) || name.empty()) {
    if (!ReadText(kComputerNameKey, L"ComputerName", name)) name.clear();
  }
  return name;
}

std::string Narrow(const std::wstring& text) {
  // The length of -1 makes the count include the terminator: "SYSTEM" gives 7 bytes, and the
  // resize at the end brings the string back to 6. A count of 0 means the conversion failed and
  // yields an empty string.
  const int bytes = WideCharToMultiByte(CP_ACP, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return {};
  std::string out(static_cast<size_t>(bytes), '\0');
  WideCharToMultiByte(CP_ACP, 0, text.c_str(), -1, out.data(), bytes, nullptr, nullptr);
  out.resize(static_cast<size_t>(bytes) - 1);
  return out;
}

// Copies a text into a caller's buffer under GetComputerName's rule: *size in, the length out.
template <typename Char, typename Text>
BOOL CopyName(const Text& name, Char* buffer, DWORD* size, DWORD overflowError, bool countTerminator) {
  // A null buffer is accepted only with a capacity of 0. That pair is a plain size query and ends
  // in the overflow branch below, because a name that is not empty needs at least 2 characters.
  if (size == nullptr || (buffer == nullptr && *size != 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (name.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  const DWORD needed = static_cast<DWORD>(name.size() + 1);
  // For "SYSTEM" needed is 7, so a capacity of 6 fails, sets *size to 7 and leaves the buffer
  // untouched. A caller can allocate that many characters and call again.
  if (*size < needed) {
    *size = needed;
    SetLastError(overflowError);
    return FALSE;
  }
  // needed includes the terminator, so it is copied along. With "SYSTEM" the size reported
  // afterwards is 7 when countTerminator is set and 6 when it is not.
  std::memcpy(buffer, name.c_str(), needed * sizeof(Char));
  *size = countTerminator ? needed : needed - 1;
  return TRUE;
}

// The sessions in which a user has logged on.
DWORD LoggedOnUsers() {
  // Counts sessions, not distinct names: one user in two sessions adds 2. If the sessions cannot
  // be listed the answer is 0, the same as when nobody is logged on.
  WTS_SESSION_INFOW* sessions = nullptr;
  DWORD count = 0;
  if (!WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &sessions, &count)) return 0;
  DWORD users = 0;
  for (DWORD i = 0; i < count; ++i) {
    WCHAR* user = nullptr;
    DWORD bytes = 0;
    if (WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, sessions[i].SessionId, WTSUserName, &user, &bytes)) {
      // A session without a user answers with an empty name and is not counted. Each name is a
      // separate allocation and is released inside the loop, apart from the session list.
      if (user[0] != L'\0') ++users;
      WTSFreeMemory(user);
    }
  }
  WTSFreeMemory(sessions);
  return users;
}

}  // namespace

extern "C" {

BOOL GetComputerNameW(WCHAR* buffer, DWORD* size) {
  return CopyName<WCHAR>(ComputerName(), buffer, size, ERROR_BUFFER_OVERFLOW, false);
}

BOOL GetComputerNameA(char* buffer, DWORD* size) {
  // The name is converted before it is measured, so the sizes here count bytes of the code page,
  // not wide characters.
  return CopyName<char>(Narrow(ComputerName()), buffer, size, ERROR_BUFFER_OVERFLOW, false);
}

BOOL GetUserNameW(WCHAR* buffer, DWORD* size) {
  return CopyName<WCHAR>(std::wstring(kSystemAccount), buffer, size, ERROR_INSUFFICIENT_BUFFER, true);
}

BOOL GetUserNameA(char* buffer, DWORD* size) {
  return CopyName<char>(Narrow(kSystemAccount), buffer, size, ERROR_INSUFFICIENT_BUFFER, true);
}

int GetLocaleInfoA(DWORD locale, DWORD type, char* data, int size) {
  (void)locale;  // one machine-wide language: every locale of the machine answers with it
  if (size < 0 || (size > 0 && data == nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // Only the low word selects the item. Option flags in the high word are ignored, so 0x80000001
  // still asks for LOCALE_ILANGUAGE.
  if ((type & 0xFFFFu) != LOCALE_ILANGUAGE) {
    SetLastError(ERROR_INVALID_FLAGS);
    return 0;
  }
  std::wstring language;
  if (!ReadText(kLanguageKey, L"Default", language) || language.empty()) language = L"0409";
  const std::string text = Narrow(language);
  const int needed = static_cast<int>(text.size() + 1);
  // Must come before the capacity check, which would otherwise reject a size query as too small.
  // For "0409" the answer is 5.
  if (size == 0) return needed;
  if (size < needed) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(data, text.c_str(), static_cast<size_t>(needed));
  return needed;
}

DWORD NetWkstaGetInfo(const WCHAR* server, DWORD level, BYTE** buffer) {
  if (buffer == nullptr) return ERROR_INVALID_PARAMETER;
  if (server != nullptr && server[0] != L'\0') {
    // Only the local machine answers; its own name, with or without the leading "\\", is local.
    const wchar_t* bare = server;
    while (*bare == L'\\') ++bare;
    // The comparison ignores case. It runs before the level is checked, so a foreign server gives
    // ERROR_BAD_NETPATH whatever the level.
    if (wcscasecmp(bare, ComputerName().c_str()) != 0) return ERROR_BAD_NETPATH;
  }
  if (level != 100 && level != 102) return ERROR_INVALID_LEVEL;
  std::wstring group;
  if (!ReadText(kMachineFactsKey, L"Workgroup", group) || group.empty()) group = L"WORKGROUP";
  const std::wstring computer = ComputerName();
  // One block, as the system hands it out: the record, then its texts. Level 100 is the head of 102.
  const size_t record = level == 100 ? sizeof(WKSTA_INFO_100) : sizeof(WKSTA_INFO_102);
  // Both texts with their terminators, plus one character for the empty LAN root. A computer "PC"
  // in the group "FINANCE" takes 3 + 8 + 1 = 12 characters behind the record.
  const size_t bytes = record + (computer.size() + 1 + group.size() + 1 + 1) * sizeof(WCHAR);
  auto* block = static_cast<BYTE*>(std::calloc(1, bytes));
  if (block == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  auto* info = reinterpret_cast<WKSTA_INFO_102*>(block);
  auto* texts = reinterpret_cast<WCHAR*>(block + record);
  std::memcpy(texts, computer.c_str(), (computer.size() + 1) * sizeof(WCHAR));
  info->wki102_computername = texts;
  texts += computer.size() + 1;
  std::memcpy(texts, group.c_str(), (group.size() + 1) * sizeof(WCHAR));
  info->wki102_langroup = texts;
  texts += group.size() + 1;
  info->wki102_platform_id = 500;  // PLATFORM_ID_NT
  info->wki102_ver_major = 10;
  info->wki102_ver_minor = 0;
  // Only level 102 may write these fields. At level 100 the texts start right behind the shorter
  // record, where wki102_lanroot would lie, and the write would destroy the computer name.
  if (level == 102) {
    info->wki102_lanroot = texts;  // the zero left by calloc
    info->wki102_logged_on_users = LoggedOnUsers();
  }
  *buffer = block;
  return NERR_Success;
}

}  // extern "C"
