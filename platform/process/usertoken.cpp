/*
 * Stands in for the system's logon tokens: it makes them for a session's user, copies them,
 * answers queries about them and starts programs under them. Functions that take a token handle
 * pass it through Resolve, which turns a logon's token or the process's own token into the same
 * kind of object: session, user and elevation. These objects do not change, so a duplicate or a
 * linked token is a new object behind a new handle. Identity crosses processes in the AGENT_LOGON_
 * variables, which CreateProcessAsUserW writes and OwnIdentity reads back in the child.
 */
#include "platform/process/usertoken.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <cwchar>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/handles.h"
#include "platform/base/textconv.h"
#include "platform/process/token_object.h"
#include "platform/process/toolhelp.h"
#include "platform/registry/registry.h"
#include "platform/sysinfo/accounts.h"

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace {

// The fields are const, so one token can be read from several places without a lock; another
// elevation needs a new object.
class UserToken : public plat::Object {
 public:
  UserToken(ULONG session, std::wstring user, bool elevated)
      : session(session), user(std::move(user)), elevated(elevated) {}
  const ULONG session;
  // The logon's user, fixed when the token was made (as a token keeps its user).
  const std::wstring user;
  // The full token of an administrator; the token of the logon is the filtered one.
  const bool elevated;
};

// Gives "" when the query fails or returns no name. The name is copied before WTSFreeMemory takes
// the buffer back.
std::wstring SessionUser(ULONG session) {
  WCHAR* user = nullptr;
  DWORD bytes = 0;
  if (!WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, session, WTSUserName, &user, &bytes)) return {};
  std::wstring name = user != nullptr ? user : L"";
  WTSFreeMemory(user);
  return name;
}

// A local user whose privilege level is the administrator's (the accounts' keys of the machine).
bool IsAdministrator(const std::wstring& user) {
  // The name becomes part of a registry path: an empty one would address the Users key itself, and
  // a backslash would lead to a deeper key.
  if (user.empty() || user.find(L'\\') != std::wstring::npos) return false;
  const std::wstring key = L"SYSTEM\\SimulatedMachine\\Accounts\\Users\\" + user;
  DWORD privilege = USER_PRIV_USER;
  DWORD bytes = sizeof(privilege);
  // The type filter makes a value that is not a DWORD fail like a missing one, and both count as
  // no administrator.
  if (RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"Privilege", RRF_RT_REG_DWORD, nullptr, &privilege, &bytes) !=
      ERROR_SUCCESS) {
    return false;
  }
  return privilege == USER_PRIV_ADMIN;
}

// The calling process's identity, read once: what CreateProcessAsUserW told it (inherited by its
// own children through the environment), else the machine's administrator with the full token in
// the services' session.
const UserToken& OwnIdentity() {
  // The initializer of a local static runs once, even with several threads, so later changes to
  // the environment have no effect. The object is never deleted, which keeps the returned
  // reference valid while the process shuts down.
  static const UserToken* own = [] {
    const char* user = std::getenv("AGENT_LOGON_USER");
    // Without a user the other two variables are not looked at.
    if (user == nullptr) return new UserToken(0, L"Administrator", true);
    std::wstring name;
    // A name that is not valid UTF-8 becomes empty, which IsAdministrator answers with false.
    if (!plat::Utf8ToWide(user, name)) name.clear();
    const char* session = std::getenv("AGENT_LOGON_SESSION");
    const char* elevated = std::getenv("AGENT_LOGON_ELEVATED");
    // A missing session, or one without digits, gives session 0; only the exact text "1" means the
    // full token.
    return new UserToken(session != nullptr ? static_cast<ULONG>(std::strtoul(session, nullptr, 10)) : 0, name,
                         elevated != nullptr && std::strcmp(elevated, "1") == 0);
  }();
  return *own;
}

// The token a handle stands for: a logon's token, or the process's own token when opened with
// `access` (ERROR_ACCESS_DENIED without it, ERROR_INVALID_HANDLE for any other handle).
std::shared_ptr<const UserToken> Resolve(HANDLE token, DWORD access) {
  auto object = plat::LookupHandle(token);
  // A logon's token records no access rights, so `access` matters only for the process's own token
  // below.
  if (auto user = std::dynamic_pointer_cast<UserToken>(object)) return user;
  if (auto own = std::dynamic_pointer_cast<plat::ProcessToken>(object)) {
    // Every requested bit must be present: a handle opened with TOKEN_QUERY alone fails a request
    // for TOKEN_DUPLICATE. A request for 0 passes with any handle, and so does a handle opened
    // with MAXIMUM_ALLOWED.
    if ((own->access & access) != access && (own->access & MAXIMUM_ALLOWED) == 0) {
      SetLastError(ERROR_ACCESS_DENIED);
      return nullptr;
    }
    // Copied, because the shared pointer deletes its object in the end and must not own the static
    // one.
    const UserToken& identity = OwnIdentity();
    return std::make_shared<UserToken>(identity.session, identity.user, identity.elevated);
  }
  // A handle that finds no object ends here too, since both casts of a null pointer give null.
  SetLastError(ERROR_INVALID_HANDLE);
  return nullptr;
}

// An administrator's token (full or filtered) is linked to the other one.
bool IsLinked(const UserToken& token) { return token.elevated || IsAdministrator(token.user); }

constexpr BYTE kWorldSid[] = {1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
constexpr BYTE kUsersSid[] = {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x21, 0x02, 0, 0};
constexpr BYTE kAdministratorsSid[] = {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 0x02, 0, 0};

// A SID is 8 bytes plus 4 for each sub-authority, whose count is in byte 1: a count of 2 makes 16
// bytes. The count and size are compared first, so memcmp runs only when both SIDs have the same
// length.
bool SameSid(const BYTE* sid, const BYTE* known, size_t size) {
  return sid[1] == known[1] && 8 + 4 * static_cast<size_t>(sid[1]) == size && std::memcmp(sid, known, size) == 0;
}

// Answers a query into the caller's buffer: the size needed, or ERROR_INSUFFICIENT_BUFFER.
BOOL Answer(const void* data, DWORD size, void* information, DWORD length, DWORD* returnLength) {
  // Set before the buffer is checked, so a caller can ask with a null buffer, allocate this many
  // bytes and ask again.
  if (returnLength != nullptr) *returnLength = size;
  if (information == nullptr || length < size) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(information, data, size);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

// The environment block given (wide or narrow) or the caller's, as wide texts.
std::vector<std::wstring> EnvironmentOf(const void* environment, bool wide) {
  std::vector<std::wstring> entries;
  if (environment == nullptr) {
    // A variable that does not convert from UTF-8 is left out, and the rest are kept.
    for (char** v = environ; v != nullptr && *v != nullptr; ++v) {
      std::wstring text;
      if (plat::Utf8ToWide(*v, text)) entries.push_back(text);
    }
  } else if (wide) {
    // A block is a row of terminated texts closed by an empty one. In "A=1", "B=2", "" the first
    // step is 3 + 1 = 4 characters to "B=2", the next lands on the empty text and ends the loop.
    for (const WCHAR* p = static_cast<const WCHAR*>(environment); *p != L'\0'; p += std::wcslen(p) + 1) {
      entries.emplace_back(p);
    }
  } else {
    for (const char* p = static_cast<const char*>(environment); *p != '\0'; p += std::strlen(p) + 1) {
      std::wstring text;
      if (plat::Utf8ToWide(p, text)) entries.push_back(text);
    }
  }
  return entries;
}

}  // namespace

// The output is null until the token exists, so a failed call leaves no stale handle. The token
// made is the filtered one even for an administrator; the full one is reached through
// TokenLinkedToken.
extern "C" BOOL WTSQueryUserToken(ULONG session, HANDLE* token) {
  if (token == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *token = nullptr;
  WCHAR* user = nullptr;
  DWORD bytes = 0;
  if (!WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, session, WTSUserName, &user, &bytes)) return FALSE;
  // A session can answer the query and still have no user, which is reported as ERROR_NO_TOKEN.
  // This is worked out before the buffer is freed.
  const bool loggedOn = user != nullptr && user[0] != L'\0';
  WTSFreeMemory(user);
  if (!loggedOn) {
    SetLastError(ERROR_NO_TOKEN);
    return FALSE;
  }
  *token = plat::InsertHandle(std::make_shared<UserToken>(session, SessionUser(session), false));
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

// Access, attributes, level and type have no effect on the copy. The process's own token must have
// been opened with TOKEN_DUPLICATE, and its copy is an ordinary UserToken that no longer checks
// rights.
extern "C" BOOL DuplicateTokenEx(HANDLE token, DWORD /*access*/, LPSECURITY_ATTRIBUTES /*attributes*/,
                                 SECURITY_IMPERSONATION_LEVEL /*level*/, TOKEN_TYPE /*type*/, HANDLE* newToken) {
  auto source = Resolve(token, TOKEN_DUPLICATE);
  if (!source) return FALSE;
  if (newToken == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *newToken = plat::InsertHandle(std::make_shared<UserToken>(source->session, source->user, source->elevated));
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

extern "C" BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS infoClass, void* information, DWORD length,
                                    DWORD* returnLength) {
  auto user = Resolve(token, TOKEN_QUERY);
  if (!user) return FALSE;
  // Zero first, so an unsupported class or a token without a link reports no size.
  if (returnLength != nullptr) *returnLength = 0;
  switch (infoClass) {
    case TokenLinkedToken: {
      // A user who is no administrator has only one token, so there is nothing to link to.
      if (!IsLinked(*user)) {
        SetLastError(ERROR_NO_SUCH_LOGON_SESSION);
        return FALSE;
      }
      if (returnLength != nullptr) *returnLength = sizeof(TOKEN_LINKED_TOKEN);
      // Checked before the handle is made, so a call with too small a buffer leaves no handle
      // open. Each successful call makes a new one, which the caller has to close.
      if (information == nullptr || length < sizeof(TOKEN_LINKED_TOKEN)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
      }
      static_cast<TOKEN_LINKED_TOKEN*>(information)->LinkedToken =
          plat::InsertHandle(std::make_shared<UserToken>(user->session, user->user, !user->elevated));
      SetLastError(ERROR_SUCCESS);
      return TRUE;
    }
    case TokenElevation: {
      const TOKEN_ELEVATION elevation{user->elevated ? 1u : 0u};
      return Answer(&elevation, sizeof(elevation), information, length, returnLength);
    }
    case TokenGroups: {
      struct Group {
        const BYTE* sid;
        DWORD size;
        DWORD attributes;
      };
      constexpr DWORD kEnabled = SE_GROUP_MANDATORY | SE_GROUP_ENABLED_BY_DEFAULT | SE_GROUP_ENABLED;
      std::vector<Group> groups = {{kWorldSid, sizeof(kWorldSid), kEnabled}, {kUsersSid, sizeof(kUsersSid), kEnabled}};
      // Three cases: the full token has the administrators group enabled, an administrator's
      // filtered token has it for denial only, and any other user's token does not have it.
      if (user->elevated) {
        groups.push_back({kAdministratorsSid, sizeof(kAdministratorsSid), kEnabled});
      } else if (IsAdministrator(user->user)) {
        groups.push_back({kAdministratorsSid, sizeof(kAdministratorsSid), SE_GROUP_USE_FOR_DENY_ONLY});
      }
      // One buffer holds the count, the array of groups and then the SIDs back to back. With all
      // three groups the SIDs take 12 + 16 + 16 = 44 bytes after the header.
      const size_t header = offsetof(TOKEN_GROUPS, Groups) + groups.size() * sizeof(SID_AND_ATTRIBUTES);
      size_t size = header;
      for (const Group& g : groups) size += g.size;
      if (returnLength != nullptr) *returnLength = static_cast<DWORD>(size);
      if (information == nullptr || length < size) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
      }
      auto* out = static_cast<TOKEN_GROUPS*>(information);
      BYTE* sids = static_cast<BYTE*>(information) + header;
      out->GroupCount = static_cast<DWORD>(groups.size());
      for (size_t i = 0; i < groups.size(); ++i) {
        std::memcpy(sids, groups[i].sid, groups[i].size);
        // Points into the caller's own buffer, so the result holds only while that buffer stays
        // where it is.
        out->Groups[i].Sid = sids;
        out->Groups[i].Attributes = groups[i].attributes;
        sids += groups[i].size;
      }
      SetLastError(ERROR_SUCCESS);
      return TRUE;
    }
    default:
      SetLastError(ERROR_NOT_SUPPORTED);
      return FALSE;
  }
}

extern "C" BOOL CheckTokenMembership(HANDLE token, void* sid, BOOL* isMember) {
  if (sid == nullptr || isMember == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::shared_ptr<const UserToken> user;
  // A null token means the calling process. It skips Resolve, so no handle and no access right is
  // needed.
  if (token == nullptr) {
    const UserToken& own = OwnIdentity();
    user = std::make_shared<UserToken>(own.session, own.user, own.elevated);
  } else {
    user = Resolve(token, TOKEN_QUERY);
  }
  if (!user) return FALSE;
  const BYTE* p = static_cast<const BYTE*>(sid);
  // Taken from the count in the caller's SID, which must therefore be well formed; SameSid
  // compares this size with the one the known SID's count gives.
  const size_t size = 8 + 4 * static_cast<size_t>(p[1]);
  // The filtered token holds the administrators group for denial only: it counts as no member.
  *isMember = SameSid(p, kWorldSid, size) || SameSid(p, kUsersSid, size) ||
                      (SameSid(p, kAdministratorsSid, size) && user->elevated)
                  ? TRUE
                  : FALSE;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

extern "C" BOOL CreateProcessAsUserW(HANDLE token, LPCWSTR applicationName, LPWSTR commandLine,
                                     LPSECURITY_ATTRIBUTES processAttributes, LPSECURITY_ATTRIBUTES threadAttributes,
                                     BOOL inheritHandles, DWORD creationFlags, LPVOID environment,
                                     LPCWSTR currentDirectory, LPSTARTUPINFOW startupInfo,
                                     LPPROCESS_INFORMATION processInformation) {
  // Asks for no right, so the process's own token will do however it was opened.
  auto user = Resolve(token, 0);
  if (!user) return FALSE;
  // The program runs as the host's user; it is told whose logon it stands for and whether with the
  // full token, so that a test sees which token started it.
  std::wstring block;
  for (const std::wstring& entry :
       EnvironmentOf(environment, environment != nullptr && (creationFlags & CREATE_UNICODE_ENVIRONMENT) != 0)) {
    // A process that was itself started this way carries these variables already; without this the
    // child would get two values for each.
    if (entry.rfind(L"AGENT_LOGON_", 0) == 0) continue;
    block += entry;
    block += L'\0';
  }
  // The terminator is added as a character; as a string literal it would count as empty and add
  // nothing.
  block += L"AGENT_LOGON_SESSION=" + std::to_wstring(user->session) + L'\0';
  block += L"AGENT_LOGON_USER=" + user->user + L'\0';
  block += std::wstring(L"AGENT_LOGON_ELEVATED=") + (user->elevated ? L"1" : L"0") + L'\0';
  block += L'\0';
  // The block built here is wide whatever the caller passed, so the Unicode flag is always added.
  return CreateProcessW(applicationName, commandLine, processAttributes, threadAttributes, inheritHandles,
                        creationFlags | CREATE_UNICODE_ENVIRONMENT, block.data(), currentDirectory, startupInfo,
                        processInformation);
}

extern "C" BOOL CreateEnvironmentBlock(void** environment, HANDLE token, BOOL /*inherit*/) {
  if (environment == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The token is only checked for being one. The variables are the calling process's own,
  // whichever user the token names.
  if (token != nullptr && !Resolve(token, 0)) return FALSE;
  std::wstring block;
  for (char** v = environ; v != nullptr && *v != nullptr; ++v) {
    std::wstring wide;
    if (!plat::Utf8ToWide(*v, wide)) continue;  // a host variable the system could not hold
    block += wide;
    block += L'\0';
  }
  block += L'\0';
  // Allocated as an array of WCHAR, to match the delete[] in DestroyEnvironmentBlock. The size
  // counts the terminators inside the block, which a string copy would stop at.
  auto* copy = new WCHAR[block.size()];
  std::memcpy(copy, block.data(), block.size() * sizeof(WCHAR));
  *environment = copy;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

// Takes only a block from CreateEnvironmentBlock; null does nothing, as delete[] ignores it.
extern "C" BOOL DestroyEnvironmentBlock(void* environment) {
  delete[] static_cast<WCHAR*>(environment);
  return TRUE;
}
