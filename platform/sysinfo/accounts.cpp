// Local accounts and the console session (accounts.h), from the layer's keys of the registry store.
#include "platform/sysinfo/accounts.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "platform/base/textconv.h"
#include "platform/registry/registry.h"

namespace {

// Answers account and session queries from the registry store, which is read anew on each call,
// with nothing cached between calls. The Net functions turn away other machines through IsLocal,
// collect names and texts with Subkeys and RawText, then lay them out with MakeBlock and Store as
// one allocation that begins with the records. The WTS functions build the list with Sessions and
// either copy it out or search it with FindSession. Buffers handed to callers come from calloc, so
// whatever releases them has to end in free, as WTSFreeMemory does.
constexpr const wchar_t* kConsoleKey = L"SYSTEM\\SimulatedMachine\\Console";
constexpr const wchar_t* kUsersKey = L"SYSTEM\\SimulatedMachine\\Accounts\\Users";
constexpr const wchar_t* kGroupsKey = L"SYSTEM\\SimulatedMachine\\Accounts\\Groups";
constexpr const wchar_t* kSessionsKey = L"SYSTEM\\SimulatedMachine\\Sessions";
// Also the lower bound for remote sessions: Sessions skips keys whose id is not above it, so
// changing it changes which remote ids are accepted.
constexpr DWORD kConsoleSession = 1;

// Null, an empty text and the computer's own name count as local. The name is compared without
// regard to case and after leading backslashes are dropped, so \\HOST and host are the same
// machine.
bool IsLocal(const WCHAR* server) {
  if (server == nullptr || server[0] == L'\0') return true;
  const wchar_t* bare = server;
  while (*bare == L'\\') ++bare;
  WCHAR name[MAX_COMPUTERNAME_LENGTH + 2] = {};
  DWORD size = MAX_COMPUTERNAME_LENGTH + 2;
  return GetComputerNameW(name, &size) && wcscasecmp(bare, name) == 0;
}

std::wstring Child(const wchar_t* parent, const std::wstring& name) { return std::wstring(parent) + L"\\" + name; }

// A key that cannot be opened gives an empty list, so callers treat a missing key and one without
// subkeys alike.
std::vector<std::wstring> Subkeys(const wchar_t* path) {
  std::vector<std::wstring> names;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return names;
  // The first result other than success ends the loop, normally the end of the list.
  for (DWORD i = 0;; ++i) {
    WCHAR name[256];
    // Capacity on the way in, name length on the way out, so it is set again on each pass. Left at
    // 3 after "Bob", it would make a longer next name fail and cut the list short.
    DWORD chars = 256;
    if (RegEnumKeyExW(key, i, name, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    names.emplace_back(name, chars);
  }
  RegCloseKey(key);
  return names;
}

bool KeyExists(const std::wstring& path) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

// The fallback also replaces a value of another type, because the type filter makes the read fail.
DWORD DwordOr(const std::wstring& key, const wchar_t* name, DWORD fallback) {
  DWORD value = 0;
  DWORD size = sizeof(value);
  return RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), name, RRF_RT_REG_DWORD, nullptr, &value, &size) == ERROR_SUCCESS
             ? value
             : fallback;
}

// A text or multi-text value as raw characters (with its terminators), empty when missing.
std::wstring RawText(const std::wstring& key, const wchar_t* name, DWORD type) {
  // The first read only asks for the size in bytes; the second fetches the data.
  DWORD size = 0;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), name, type, nullptr, nullptr, &size) != ERROR_SUCCESS) return {};
  // The zero-filled spare characters guarantee two terminators at the end, which the walk over a
  // multi-text value relies on. "Bob" stored with its terminator is 4 characters and gets a buffer
  // of 6. The string's length counts this padding, so callers wanting plain text cut it with
  // c_str().
  std::wstring buffer(size / sizeof(WCHAR) + 2, L'\0');
  size = static_cast<DWORD>(buffer.size() * sizeof(WCHAR));
  if (RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), name, type, nullptr, buffer.data(), &size) != ERROR_SUCCESS) {
    return {};
  }
  return buffer;
}

// Finds the stored name of a user, ignoring case; empty when there is no such user.
std::wstring FindUser(const WCHAR* user) {
  // Returns the store's spelling rather than the caller's, so the result can be used to build the
  // key's path.
  for (const std::wstring& name : Subkeys(kUsersKey)) {
    if (wcscasecmp(name.c_str(), user) == 0) return name;
  }
  return {};
}

// One block holding `count` records followed by the texts they point at, as the system hands out.
template <typename Record>
BYTE* MakeBlock(const std::vector<std::wstring>& texts, size_t count, WCHAR** firstText) {
  // Each text needs its characters and a terminator. The list must hold every text that is later
  // stored, since Store checks no bounds.
  size_t chars = 0;
  for (const auto& t : texts) chars += t.size() + 1;
  // Room for one record is kept even when count is 0, so an empty list still yields a block the
  // caller can free. The zero fill leaves record fields that nobody sets at 0 or null.
  auto* block = static_cast<BYTE*>(std::calloc(1, sizeof(Record) * (count == 0 ? 1 : count) + chars * sizeof(WCHAR)));
  if (block != nullptr) *firstText = reinterpret_cast<WCHAR*>(block + sizeof(Record) * (count == 0 ? 1 : count));
  return block;
}

// Copies the text with its terminator and moves the shared cursor past it; "Bob" advances it by 4.
// The returned pointer lies inside the block and must not be freed by itself.
WCHAR* Store(WCHAR*& at, const std::wstring& text) {
  WCHAR* start = at;
  std::memcpy(at, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
  at += text.size() + 1;
  return start;
}

// One terminal-services session as the store describes it.
struct Session {
  DWORD id = 0;
  std::wstring station;
  WTS_CONNECTSTATE_CLASS state = WTSDisconnected;
  WORD protocol = 0;
  std::wstring user;
};

// Session 0 of the services, the console's, then the remote ones, in id order.
std::vector<Session> Sessions() {
  std::vector<Session> list;
  // Added unconditionally, so the list is never empty and starts with id 0.
  list.push_back({0, L"Services", WTSDisconnected, 0, L""});
  if (KeyExists(kConsoleKey)) {
    // Going through c_str() drops the padding of RawText. Without it an empty name would still
    // have a length, and a console without a user would be reported as active instead of
    // connected.
    std::wstring user = RawText(kConsoleKey, L"UserName", RRF_RT_REG_SZ).c_str();
    const WTS_CONNECTSTATE_CLASS state = user.empty() ? WTSConnected : WTSActive;
    list.push_back({kConsoleSession, L"Console", state, 0, std::move(user)});
  }
  std::vector<Session> remote;
  for (const std::wstring& name : Subkeys(kSessionsKey)) {
    wchar_t* end = nullptr;
    // The end pointer shows where the digits stopped: "12" is read to its terminator and accepted,
    // "12a" stops at the letter and is skipped.
    const unsigned long id = std::wcstoul(name.c_str(), &end, 10);
    // A session's id is its key's whole decimal name; ids 0 and 1 are the services' and the console's.
    if (name.empty() || *end != L'\0' || id <= kConsoleSession || id > 0xFFFFu) continue;
    // Built from the key's name as stored, not from the parsed number, so a name with leading
    // zeros still leads to its own values.
    const std::wstring key = Child(kSessionsKey, name);
    Session s;
    s.id = static_cast<DWORD>(id);
    s.station = L"RDP-Tcp#" + std::to_wstring(id);
    s.state = static_cast<WTS_CONNECTSTATE_CLASS>(DwordOr(key, L"State", WTSActive));
    s.protocol = static_cast<WORD>(DwordOr(key, L"Protocol", 2));
    s.user = RawText(key, L"UserName", RRF_RT_REG_SZ).c_str();
    remote.push_back(std::move(s));
  }
  // Key order need not be numeric: as text, "10" comes before "2". The remote ids are all above
  // the console's, so appending them sorted keeps the whole list in id order.
  std::sort(remote.begin(), remote.end(), [](const Session& a, const Session& b) { return a.id < b.id; });
  list.insert(list.end(), remote.begin(), remote.end());
  return list;
}

bool FindSession(DWORD id, Session& found) {
  for (Session& s : Sessions()) {
    if (s.id == id) {
      // The list is a temporary that ends with this call, so the entry can be moved out. When no
      // id matches, found is left untouched.
      found = std::move(s);
      return true;
    }
  }
  return false;
}

// The user name or domain (the machine's own name: local accounts) of a session.
bool SessionText(const Session& session, WTS_INFO_CLASS infoClass, std::wstring& text) {
  if (infoClass == WTSUserName) {
    text = session.user;
  } else if (infoClass == WTSDomainName) {
    WCHAR name[MAX_COMPUTERNAME_LENGTH + 2] = {};
    DWORD size = MAX_COMPUTERNAME_LENGTH + 2;
    if (GetComputerNameW(name, &size)) text = name;
  } else {
    // The error is set here, so callers only pass the failure on.
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  return true;
}

}  // namespace

extern "C" {

DWORD NetLocalGroupEnum(const WCHAR* server, DWORD level, BYTE** buffer, DWORD, DWORD* entries, DWORD* total,
                        DWORD_PTR* resume) {
  if (buffer == nullptr || entries == nullptr || total == nullptr) return ERROR_INVALID_PARAMETER;
  if (!IsLocal(server)) return ERROR_BAD_NETPATH;
  if (level != 1) return ERROR_INVALID_LEVEL;
  const std::vector<std::wstring> groups = Subkeys(kGroupsKey);
  // Two texts per group: the name of group i is at 2 * i and its comment at 2 * i + 1. A group
  // without a comment gets an empty text, not a null pointer.
  std::vector<std::wstring> texts;
  for (const auto& g : groups) {
    texts.push_back(g);
    texts.push_back(RawText(Child(kGroupsKey, g), L"Comment", RRF_RT_REG_SZ).c_str());
  }
  WCHAR* at = nullptr;
  BYTE* block = MakeBlock<LOCALGROUP_INFO_1>(texts, groups.size(), &at);
  if (block == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  auto* records = reinterpret_cast<LOCALGROUP_INFO_1*>(block);
  for (size_t i = 0; i < groups.size(); ++i) {
    records[i].lgrpi1_name = Store(at, texts[2 * i]);
    records[i].lgrpi1_comment = Store(at, texts[2 * i + 1]);
  }
  *buffer = block;
  *entries = *total = static_cast<DWORD>(groups.size());
  // Everything is returned in one call whatever length the caller prefers, so there is no position
  // to continue from.
  if (resume != nullptr) *resume = 0;
  return NERR_Success;
}

DWORD NetLocalGroupGetMembers(const WCHAR* server, const WCHAR* group, DWORD level, BYTE** buffer, DWORD,
                              DWORD* entries, DWORD* total, DWORD_PTR* resume) {
  if (buffer == nullptr || entries == nullptr || total == nullptr || group == nullptr) return ERROR_INVALID_PARAMETER;
  if (!IsLocal(server)) return ERROR_BAD_NETPATH;
  if (level != 1) return ERROR_INVALID_LEVEL;
  const std::wstring key = Child(kGroupsKey, group);
  // Checked separately because a missing Members value reads as an empty list: an existing group
  // without members succeeds with 0 entries.
  if (!KeyExists(key)) return NERR_GroupNotFound;
  std::vector<std::wstring> members;
  const std::wstring raw = RawText(key, L"Members", RRF_RT_REG_MULTI_SZ);
  // Each step skips a name and its terminator, and an empty name ends the list. For "Bob", "Ann"
  // the pointer visits offsets 0, 4 and 8, where it finds the closing null.
  for (const wchar_t* p = raw.c_str(); !raw.empty() && *p != L'\0'; p += std::wcslen(p) + 1) members.emplace_back(p);
  WCHAR* at = nullptr;
  BYTE* block = MakeBlock<LOCALGROUP_MEMBERS_INFO_1>(members, members.size(), &at);
  if (block == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  auto* records = reinterpret_cast<LOCALGROUP_MEMBERS_INFO_1*>(block);
  for (size_t i = 0; i < members.size(); ++i) {
    // Only names found among the local users are users; any other member is reported as a
    // well-known group. The SID pointer stays null from the zero fill.
    records[i].lgrmi1_sidusage = FindUser(members[i].c_str()).empty() ? SidTypeWellKnownGroup : SidTypeUser;
    records[i].lgrmi1_name = Store(at, members[i]);
  }
  *buffer = block;
  *entries = *total = static_cast<DWORD>(members.size());
  if (resume != nullptr) *resume = 0;
  return NERR_Success;
}

DWORD NetUserGetInfo(const WCHAR* server, const WCHAR* user, DWORD level, BYTE** buffer) {
  if (buffer == nullptr || user == nullptr) return ERROR_INVALID_PARAMETER;
  if (!IsLocal(server)) return ERROR_BAD_NETPATH;
  if (level != 3) return ERROR_INVALID_LEVEL;
  const std::wstring name = FindUser(user);
  if (name.empty()) return NERR_UserNotFound;
  const std::wstring key = Child(kUsersKey, name);
  WCHAR* at = nullptr;
  // The second, empty text reserves the single terminator that the unused text fields share.
  BYTE* block = MakeBlock<USER_INFO_3>({name, L""}, 1, &at);
  if (block == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  auto* info = reinterpret_cast<USER_INFO_3*>(block);
  info->usri3_name = Store(at, name);
  // These fields all point at the same empty text, so callers can read them without a null check.
  // The password and logon hours pointers are not set and stay null.
  WCHAR* empty = Store(at, L"");
  info->usri3_home_dir = info->usri3_comment = info->usri3_script_path = info->usri3_full_name = empty;
  info->usri3_usr_comment = info->usri3_parms = info->usri3_workstations = info->usri3_logon_server = empty;
  info->usri3_profile = info->usri3_home_dir_drive = empty;
  info->usri3_priv = DwordOr(key, L"Privilege", USER_PRIV_USER);
  info->usri3_flags = DwordOr(key, L"Flags", 0);
  info->usri3_last_logon = DwordOr(key, L"LastLogon", 0);
  info->usri3_user_id = DwordOr(key, L"Rid", 0);
  info->usri3_primary_group_id = 513;      // DOMAIN_GROUP_RID_USERS
  info->usri3_acct_expires = 0xFFFFFFFFu;  // TIMEQ_FOREVER
  info->usri3_max_storage = 0xFFFFFFFFu;   // USER_MAXSTORAGE_UNLIMITED
  *buffer = block;
  return NERR_Success;
}

// Tests the same key as Sessions, so an id returned here also appears in the enumeration.
DWORD WTSGetActiveConsoleSessionId() { return KeyExists(kConsoleKey) ? kConsoleSession : 0xFFFFFFFFu; }

BOOL WTSEnumerateSessionsW(HANDLE server, DWORD, DWORD version, WTS_SESSION_INFOW** sessions, DWORD* count) {
  if (sessions == nullptr || count == nullptr || version != 1) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (server != WTS_CURRENT_SERVER_HANDLE) {
    SetLastError(ERROR_BAD_NETPATH);
    return FALSE;
  }
  const std::vector<Session> list = Sessions();
  std::vector<std::wstring> texts;
  for (const Session& s : list) texts.push_back(s.station);
  WCHAR* at = nullptr;
  BYTE* block = MakeBlock<WTS_SESSION_INFOW>(texts, list.size(), &at);
  if (block == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  // The records lie at the start of the block, so the pointer given to the caller is the one to
  // free.
  auto* records = reinterpret_cast<WTS_SESSION_INFOW*>(block);
  for (size_t i = 0; i < list.size(); ++i) {
    records[i].SessionId = list[i].id;
    records[i].pWinStationName = Store(at, list[i].station);
    records[i].State = list[i].state;
  }
  *sessions = records;
  *count = static_cast<DWORD>(list.size());
  return TRUE;
}

BOOL WTSQuerySessionInformationW(HANDLE server, DWORD session, WTS_INFO_CLASS infoClass, WCHAR** buffer, DWORD* bytes) {
  if (buffer == nullptr || bytes == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  Session found;
  // Another server and an unknown id give the same error; for another server the store is not read
  // at all.
  if (server != WTS_CURRENT_SERVER_HANDLE || !FindSession(session, found)) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  if (infoClass == WTSClientProtocolType) {
    // The caller receives a 16-bit number behind the text pointer type and has to cast it back.
    auto* value = static_cast<WORD*>(std::calloc(1, sizeof(WORD)));
    if (value == nullptr) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return FALSE;
    }
    *value = found.protocol;
    *buffer = reinterpret_cast<WCHAR*>(value);
    *bytes = sizeof(WORD);
    return TRUE;
  }
  std::wstring text;
  if (!SessionText(found, infoClass, text)) return FALSE;
  // The zeroed extra character is the terminator, so only the text itself is copied. The reported
  // byte count includes it: 4 characters for "Bob".
  auto* out = static_cast<WCHAR*>(std::calloc(text.size() + 1, sizeof(WCHAR)));
  if (out == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  std::memcpy(out, text.c_str(), text.size() * sizeof(WCHAR));
  *buffer = out;
  *bytes = static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR));
  return TRUE;
}

BOOL WTSQuerySessionInformationA(HANDLE server, DWORD session, WTS_INFO_CLASS infoClass, char** buffer, DWORD* bytes) {
  if (buffer == nullptr || bytes == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  Session found;
  if (server != WTS_CURRENT_SERVER_HANDLE || !FindSession(session, found)) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  std::wstring text;
  if (!SessionText(found, infoClass, text)) return FALSE;
  // The length -1 makes the count include the terminator, so it serves as both allocation size and
  // reported size.
  const int needed = WideCharToMultiByte(CP_ACP, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
  // If the conversion fails, the caller still gets one zero byte, an empty text of size 1.
  char* out = static_cast<char*>(std::calloc(1, static_cast<size_t>(needed > 0 ? needed : 1)));
  if (out == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  if (needed > 0) WideCharToMultiByte(CP_ACP, 0, text.c_str(), -1, out, needed, nullptr, nullptr);
  *buffer = out;
  *bytes = static_cast<DWORD>(needed > 0 ? needed : 1);
  return TRUE;
}

// Pairs with the calloc calls above; a null pointer is accepted, as free ignores it.
void WTSFreeMemory(void* memory) { std::free(memory); }

}  // extern "C"
