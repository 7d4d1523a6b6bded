// The machine's default web browser and mail client with their versions (through registry.dll), and
// the user who works at the machine.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include <algorithm>
#include <string>
#include <vector>

#include "agent/core/textconv.h"
#include "platform/netinfo/netbrowse.h"
#include "platform/sysinfo/accounts.h"
#include "platform/sysinfo/names.h"
#include "standins/registry/registry_helper.h"
#include "sysinfo/sysprobe/internal.h"

namespace sysprobe {

namespace {

// Reads the default programs and their versions from HKEY_LOCAL_MACHINE, and finds a user name for
// the machine. Both version exports go through DefaultAppVersion, which first asks the matching
// name export and reads a version only if the name is the expected one; ParseVersionParts then
// splits the text. The user name comes from the console session, else from the local account with
// the latest logon, else from the calling thread's account. Text results are cut or refused
// according to the caller's buffer.
constexpr const char* kMailKey = "SOFTWARE|Clients|Mail";
constexpr const char* kMailVersionKey = "SOFTWARE|Microsoft|Outlook Express|Version Info";
constexpr const char* kHttpCommandKey = "SOFTWARE|Classes|http|shell|open|command";
constexpr const char* kBrowserVersionKey = "SOFTWARE|Microsoft|Internet Explorer|Version Vector";

// The programs searched for in the command, in order; the first found names the browser.
struct KnownBrowser {
  // Must be lower case, because BrowserNameOf lowers the command before searching it.
  const char* program;
  // The Internet Explorer entry must agree with the known name in SysPrbGetDefBrowserVersion, or
  // its version would no longer be read.
  const char* name;
};
constexpr KnownBrowser kBrowsers[] = {
    {"iexplore.exe", "Internet Explorer"}, {"msn6.exe", "MSN Explorer"},        {"opera.exe", "Opera Explorer"},
    {"netscape.exe", "Netscape Explorer"}, {"netscp.exe", "Netscape Explorer"}, {"firefox.exe", "Mozilla Firefox"},
};

// The account the calling thread runs as (the service's: the system account).
std::string ProcessAccount() {
  char name[1024] = {};
  DWORD size = sizeof(name);
  // Failure gives an empty string, so the caller needs no separate error path.
  if (!GetUserNameA(name, &size)) return {};
  return name;
}

}  // namespace

void ParseVersionParts(const char* text, char separator, SYSPRB_APP_VERSION& version, bool logMissingSeparator) {
  uint16_t* parts[] = {&version.part1, &version.part2, &version.part3, &version.part4};
  const char* at = text;
  for (int i = 0; i < 4; ++i) {
    // A token of up to 19 characters before the separator; an empty one matches nothing.
    size_t length = 0;
    while (at[length] != '\0' && at[length] != separator && length < 19) ++length;
    // An empty piece keeps its place but sets no bit: 5,,7 gives part1 5, part3 7 and flags 5
    // (bits 0 and 2).
    if (length > 0) {
      const std::string token(at, length);
      *parts[i] = static_cast<uint16_t>(std::atoi(token.c_str()));
      // The bit tells a part that was present with value 0 from one that was absent.
      version.flags = static_cast<uint16_t>(version.flags | (1u << i));
    }
    // The search starts at the token's beginning and ignores the 19-character limit, so an
    // overlong token is cut but the next part still starts after the separator.
    const char* next = std::strchr(at, separator);
    if (next == nullptr) {
      if (logMissingSeparator) SYSPRB_LOGA(LOG_LEVEL_INFO, "NULL == pChar, hence returning");
      return;
    }
    at = next + 1;
  }
}

// Matches a program name anywhere in the command, so the path, quotes and arguments around it do
// not matter. An unlisted program gives an empty string.
std::string BrowserNameOf(const std::string& command) {
  std::string lower = command;
  // Lowers only A to Z, independent of the locale: A (65) becomes a (97). Other bytes pass
  // unchanged.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  for (const KnownBrowser& b : kBrowsers) {
    if (lower.find(b.program) != std::string::npos) {
      SYSPRB_LOGA(LOG_LEVEL_INFO, "Default Browser is: %s", b.name);
      return b.name;
    }
    SYSPRB_LOGA(LOG_LEVEL_INFO, "%s , Not found", b.program);
  }
  return {};
}

// The size counts bytes, including the terminator. Once the arguments are accepted, name is
// emptied, so every later failure leaves an empty string.
bool GetLoggedInUserName(char* name, DWORD size) {
  SYSPRB_LOGA(LOG_LEVEL_INFO, "Start.");
  if (name == nullptr || size == 0) {
    SYSPRB_LOGA(LOG_LEVEL_INFO, "Invalid i/p param.");
    return false;
  }
  name[0] = '\0';
  SYSPRB_LOGA(LOG_LEVEL_INFO, "Calling WTSGetActiveConsoleSessionId()");
  const DWORD session = WTSGetActiveConsoleSessionId();
  // This value means that no session is attached to the console at the moment.
  if (session == 0xFFFFFFFFu) {
    SYSPRB_LOGA(LOG_LEVEL_INFO, "WTSGetActiveConsoleSessionId() failed.");
    SYSPRB_LOGA(LOG_LEVEL_INFO, "0xFFFFFFFF == dwSessionId");
    return false;
  }
  SYSPRB_LOGA(LOG_LEVEL_INFO, "dwSessionId (%lu).", static_cast<unsigned long>(session));
  SYSPRB_LOGA(LOG_LEVEL_INFO, "Calling WTSQuerySessionInformation(WTSUserName)");
  char* user = nullptr;
  DWORD bytes = 0;
  // An empty name counts as failure, as for a console where nobody is logged on. The null test
  // must precede the look at the first character.
  if (!WTSQuerySessionInformationA(WTS_CURRENT_SERVER_HANDLE, session, WTSUserName, &user, &bytes) || user == nullptr ||
      user[0] == '\0') {
    SYSPRB_LOGA(LOG_LEVEL_INFO, "WTSQuerySessionInformation(WTSUserName) failed. (Error code: %lu).",
                static_cast<unsigned long>(GetLastError()));
    if (user != nullptr) WTSFreeMemory(user);
    return false;
  }
  const size_t length = std::strlen(user);
  // The terminator needs a byte too: a size of 5 accepts four characters, and five are refused
  // rather than cut.
  if (length >= size) {
    SYSPRB_LOGA(LOG_LEVEL_INFO, "StringCchCopy(pszUserName) failed.(Error code: %lu).",
                static_cast<unsigned long>(ERROR_INSUFFICIENT_BUFFER));
    WTSFreeMemory(user);
    return false;
  }
  std::memcpy(name, user, length + 1);
  SYSPRB_LOGA(LOG_LEVEL_INFO, "Username : (%s).", name);
  WTSFreeMemory(user);
  return true;
}

namespace {

// An account may belong to several local groups, so it is met once per membership; the user id
// keeps it to one entry.
bool IsUserAlreadyAdded(DWORD userId, const std::vector<LocalUser>& list) {
  return std::any_of(list.begin(), list.end(), [&](const LocalUser& u) { return u.userId == userId; });
}

void FillLocalUser(LocalUser& entry, const USER_INFO_3& account) {
  if (account.usri3_name != nullptr && !ConvertWideCharToUTF8(account.usri3_name, entry.name)) {
    SYSPRB_LOG(LOG_LEVEL_WARN, L"ConvertWideCharToUTF8 Failed for user : %s ", account.usri3_name);
    entry.name.clear();
  }
  // Shifts guest, user and administrator (0, 1, 2) to 1, 2, 3, which leaves 0 for any other value.
  entry.privilege = account.usri3_priv <= 2 ? account.usri3_priv + 1 : 0;
  entry.enabled = (account.usri3_flags & UF_ACCOUNTDISABLE) ? 0 : 1;
  // Seconds since 1970 become milliseconds; widening comes first because 1700000000 * 1000 does
  // not fit 32 bits. Zero means an unknown logon and becomes -1, which LatestLogon never prefers.
  entry.lastLogonMs = account.usri3_last_logon == 0 ? -1 : static_cast<int64_t>(account.usri3_last_logon) * 1000;
  entry.userId = account.usri3_user_id;
}

}  // namespace

// Reaches accounts through the local groups, so one that belongs to no group is not listed.
// Entries are appended to list. Only a failed group listing returns false; groups or members that
// cannot be read are passed over.
bool GetAllSysUsersInfoList(std::vector<LocalUser>& list) {
  BYTE* groupsBlock = nullptr;
  DWORD groupCount = 0;
  DWORD groupTotal = 0;
  // Level 1 fixes the record type of the cast below, and MAX_PREFERRED_LENGTH asks for all groups
  // at once, so no resume handle is needed.
  const DWORD rc = NetLocalGroupEnum(nullptr, 1, &groupsBlock, MAX_PREFERRED_LENGTH, &groupCount, &groupTotal, nullptr);
  if (rc != NERR_Success) {
    SYSPRB_LOGA(LOG_LEVEL_ERROR, "NetLocalGroupEnum failed. Error : %d", static_cast<int>(rc));
    return false;
  }
  const auto* groups = reinterpret_cast<const LOCALGROUP_INFO_1*>(groupsBlock);
  for (DWORD g = 0; g < groupCount; ++g) {
    BYTE* membersBlock = nullptr;
    DWORD memberCount = 0;
    DWORD memberTotal = 0;
    if (NetLocalGroupGetMembers(nullptr, groups[g].lgrpi1_name, 1, &membersBlock, MAX_PREFERRED_LENGTH, &memberCount,
                                &memberTotal, nullptr) != NERR_Success ||
        memberCount == 0) {
      // A group without members also comes this way, with a call that succeeded, so its block may
      // still need freeing.
      if (membersBlock != nullptr) NetApiBufferFree(membersBlock);
      continue;
    }
    if (memberCount != memberTotal) SYSPRB_LOGA(LOG_LEVEL_INFO, "dwMemTotalEntries != dwMemEntryCount");
    const auto* members = reinterpret_cast<const LOCALGROUP_MEMBERS_INFO_1*>(membersBlock);
    for (DWORD m = 0; m < memberCount; ++m) {
      BYTE* accountBlock = nullptr;
      // A member need not be a user account here, for instance when it is a nested group; such a
      // member is skipped.
      if (NetUserGetInfo(nullptr, members[m].lgrmi1_name, 3, &accountBlock) != NERR_Success) continue;
      const auto* account = reinterpret_cast<const USER_INFO_3*>(accountBlock);
      // The id is known only after the account was read, so the duplicate test cannot come
      // earlier.
      if (!IsUserAlreadyAdded(account->usri3_user_id, list)) {
        list.emplace_back();
        FillLocalUser(list.back(), *account);
      }
      const DWORD freed = NetApiBufferFree(accountBlock);
      if (freed != NERR_Success) {
        SYSPRB_LOGA(LOG_LEVEL_ERROR, "NetApiBufferFree failed. Error : %lu", static_cast<unsigned long>(freed));
      }
    }
    // Freed only after the member loop, which takes the account names from this block.
    NetApiBufferFree(membersBlock);
  }
  NetApiBufferFree(groupsBlock);
  SYSPRB_LOGA(LOG_LEVEL_DEBUG, "Exit.");
  return true;
}

// The result points into list and is valid only while list lives unchanged. Equal times keep the
// earlier entry, and if no logon time is known the first entry is returned: times of -1, 5000 and
// 5000 give the second.
const LocalUser* LatestLogon(const std::vector<LocalUser>& list) {
  if (list.empty()) return nullptr;
  const LocalUser* best = &list.front();
  int64_t bestTime = 0;
  for (const LocalUser& u : list) {
    if (u.lastLogonMs > bestTime) {
      best = &u;
      bestTime = u.lastLogonMs;
    }
  }
  return best;
}

}  // namespace sysprobe

using namespace sysprobe;

namespace {

// The version of the default program when it is the one whose version the registry keeps (`known`);
// any other program has no version to tell and answers true with zeros.
struct DefaultAppVersionSource {
  // Takes the buffer's capacity through length and returns the number of characters written there.
  SYSPRB_BOOL (*name)(WCHAR* name, int* length);
  const char* nameFailed;
  // Compared without regard to case with what the name function delivers.
  const WCHAR* known;
  const char* key;
  const char* value;
  char separator;
  bool logMissingSeparator;
};

SYSPRB_BOOL DefaultAppVersion(const DefaultAppVersionSource& source, SYSPRB_APP_VERSION* version) {
  if (version == nullptr) {
    SYSPRB_LOGA(LOG_LEVEL_ERROR, "NULL Parameter Received");
    return false;
  }
  // Needed before any return of true: a program other than the known one reports flags 0, and the
  // parser only adds bits.
  std::memset(version, 0, sizeof(*version));
  WCHAR name[500] = {};
  int length = 500;
  if (!source.name(name, &length)) {
    SYSPRB_LOGA(LOG_LEVEL_ERROR, "%s", source.nameFailed);
    return false;
  }
  if (wcscasecmp(name, source.known) != 0) return true;
  char value[100] = {};
  if (!GetRegValue(HKEY_LOCAL_MACHINE, source.key, source.value, value, sizeof(value))) {
    SYSPRB_LOGA(LOG_LEVEL_ERROR, "GetRegValue Failed (%lu)", static_cast<unsigned long>(GetLastError()));
    return false;
  }
  ParseVersionParts(value, source.separator, *version, source.logMissingSeparator);
  return true;
}

}  // namespace

SYSPRB_BOOL SysPrbGetDefMailClientName(WCHAR* name, int* length) {
  if (name == nullptr || length == nullptr) {
    SYSPRB_LOGA(LOG_LEVEL_ERROR, "NULL Parameter Received");
    return false;
  }
  char value[500] = {};
  // The caller's capacity also limits the read, within the 500 bytes of value: 1000 becomes 500,
  // while a negative length becomes 0 and is refused before the registry is read.
  const WORD bytes = static_cast<WORD>(std::clamp(*length, 0, 500));
  if (bytes == 0 || !GetRegValue(HKEY_LOCAL_MACHINE, kMailKey, nullptr, value, bytes)) {
    SYSPRB_LOGA(LOG_LEVEL_ERROR, "GetRegValue Failed (%lu)", static_cast<unsigned long>(GetLastError()));
    return false;
  }
  *length = WidenInto(value, name, *length);
  return true;
}

SYSPRB_BOOL SysPrbGetDefMailClientVersion(SYSPRB_APP_VERSION* version) {
  return DefaultAppVersion({SysPrbGetDefMailClientName, "SysPrbGetDefMailClientName Failed", L"Outlook Express",
                            kMailVersionKey, "Current", ',', false},
                           version);
}

// A browser missing from the table is no failure: the name comes back empty with length 0, and the
// version export then answers true with zeros.
SYSPRB_BOOL SysPrbGetDefBrowserName(WCHAR* name, int* length) {
  if (name == nullptr || length == nullptr) {
    SYSPRB_LOGA(LOG_LEVEL_ERROR, "NULL Parameter Received");
    return false;
  }
  char command[260] = {};
  if (!GetRegValue(HKEY_LOCAL_MACHINE, kHttpCommandKey, nullptr, command, sizeof(command))) {
    SYSPRB_LOGA(LOG_LEVEL_ERROR, "GetRegValue Failed (%u)", GetLastError());
    return false;
  }
  SYSPRB_LOGA(LOG_LEVEL_INFO, "Path to search is: %s", command);
  const std::string browser = BrowserNameOf(command).substr(0, 259);
  *length = WidenInto(browser.c_str(), name, *length);
  return true;
}

// Differs from the mail version in its dot separator and in logging when the separator runs out.
SYSPRB_BOOL SysPrbGetDefBrowserVersion(SYSPRB_APP_VERSION* version) {
  return DefaultAppVersion({SysPrbGetDefBrowserName, "SysPrbGetDefBrowserName Failed", L"Internet Explorer",
                            kBrowserVersionKey, "IE", '.', true},
                           version);
}

SYSPRB_BOOL SysPrbGetCurrUserName(char* name) {
  SYSPRB_LOG(LOG_LEVEL_DEBUG, L"Start.");
  if (name == nullptr) {
    SYSPRB_LOGA(LOG_LEVEL_ERROR, "NULL Parameter received");
    return false;
  }
  // The caller's buffer holds 255 bytes.
  constexpr size_t kCallerChars = 254;
  std::string user;
  char console[1024] = {};
  if (GetLoggedInUserName(console, sizeof(console))) {
    SYSPRB_LOGA(LOG_LEVEL_INFO, "GetLoggedInUserName Success");
    user = console;
  } else {
    SYSPRB_LOGA(LOG_LEVEL_INFO, "GetLoggedInUserName failed ");
    SYSPRB_LOGA(LOG_LEVEL_INFO, "Calling GetAllSysUsersInfoList ");
    // Must outlive latest, which points into it, until the name is copied to user.
    std::vector<LocalUser> list;
    const LocalUser* latest = nullptr;
    if (GetAllSysUsersInfoList(list)) {
      latest = LatestLogon(list);
    } else {
      SYSPRB_LOGA(LOG_LEVEL_ERROR, "GetAllSysUsersInfoList failed ");
    }
    // An empty list has no entry to report: the calling account stands in, as when it fails.
    user = latest != nullptr ? latest->name : ProcessAccount();
  }
  // Leaves room for the terminator: a name of 300 characters is cut to 254, and 255 bytes are
  // written.
  user.resize(std::min(user.size(), kCallerChars));
  std::memcpy(name, user.c_str(), user.size() + 1);
  SYSPRB_LOGA(LOG_LEVEL_DEBUG, "Exit...");
  return true;
}
