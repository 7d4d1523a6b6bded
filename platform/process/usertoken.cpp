#include "platform/process/usertoken.h"

#include <cstring>
#include <memory>
#include <cwchar>
#include <string>
#include <vector>

#include "platform/base/handles.h"
#include "platform/base/textconv.h"
#include "platform/registry/registry.h"
#include "platform/sysinfo/accounts.h"

extern char** environ;

namespace {

class UserToken : public plat::Object {
 public:
  UserToken(ULONG session, bool elevated) : session(session), elevated(elevated) {}
  const ULONG session;
  // The full token of an administrator; the token of the logon is the filtered one.
  const bool elevated;
};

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
  if (user.empty() || user.find(L'\\') != std::wstring::npos) return false;
  const std::wstring key = L"SYSTEM\\SimulatedMachine\\Accounts\\Users\\" + user;
  DWORD privilege = USER_PRIV_USER;
  DWORD bytes = sizeof(privilege);
  if (RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"Privilege", RRF_RT_REG_DWORD, nullptr, &privilege, &bytes) !=
      ERROR_SUCCESS) {
    return false;
  }
  return privilege == USER_PRIV_ADMIN;
}

// The environment block given (wide or narrow) or the caller's, as wide texts.
std::vector<std::wstring> EnvironmentOf(const void* environment, bool wide) {
  std::vector<std::wstring> entries;
  if (environment == nullptr) {
    for (char** v = environ; v != nullptr && *v != nullptr; ++v) {
      std::wstring text;
      if (plat::Utf8ToWide(*v, text)) entries.push_back(text);
    }
  } else if (wide) {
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

extern "C" BOOL WTSQueryUserToken(ULONG session, HANDLE* token) {
  if (token == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *token = nullptr;
  WCHAR* user = nullptr;
  DWORD bytes = 0;
  if (!WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, session, WTSUserName, &user, &bytes)) return FALSE;
  const bool loggedOn = user != nullptr && user[0] != L'\0';
  WTSFreeMemory(user);
  if (!loggedOn) {
    SetLastError(ERROR_NO_TOKEN);
    return FALSE;
  }
  *token = plat::InsertHandle(std::make_shared<UserToken>(session, false));
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

extern "C" BOOL DuplicateTokenEx(HANDLE token, DWORD /*access*/, LPSECURITY_ATTRIBUTES /*attributes*/,
                                 SECURITY_IMPERSONATION_LEVEL /*level*/, TOKEN_TYPE /*type*/, HANDLE* newToken) {
  auto source = plat::LookupHandleAs<UserToken>(token);
  if (!source) return FALSE;
  if (newToken == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *newToken = plat::InsertHandle(std::make_shared<UserToken>(source->session, source->elevated));
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

extern "C" BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS infoClass, void* information, DWORD length,
                                    DWORD* returnLength) {
  auto user = plat::LookupHandleAs<UserToken>(token);
  if (!user) return FALSE;
  if (returnLength != nullptr) *returnLength = 0;
  if (infoClass != TokenLinkedToken) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  // Only an administrator's filtered token is linked to a full one (and the full one back to it).
  const bool admin = IsAdministrator(SessionUser(user->session));
  if (!admin) {
    SetLastError(ERROR_NO_SUCH_LOGON_SESSION);
    return FALSE;
  }
  if (returnLength != nullptr) *returnLength = sizeof(TOKEN_LINKED_TOKEN);
  if (information == nullptr || length < sizeof(TOKEN_LINKED_TOKEN)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  static_cast<TOKEN_LINKED_TOKEN*>(information)->LinkedToken =
      plat::InsertHandle(std::make_shared<UserToken>(user->session, !user->elevated));
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

extern "C" BOOL CheckTokenMembership(HANDLE token, void* sid, BOOL* isMember) {
  if (sid == nullptr || isMember == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto user = plat::LookupHandleAs<UserToken>(token);
  if (!user) return FALSE;
  const BYTE* p = static_cast<const BYTE*>(sid);
  const bool world = p[1] == 1 && p[7] == 1;
  DWORD sub[2] = {};
  if (p[1] == 2) std::memcpy(sub, p + 8, sizeof(sub));
  const bool administrators = p[1] == 2 && p[7] == 5 && sub[0] == 32 && sub[1] == 544;
  // The filtered token holds the administrators group for denial only: it counts as no member.
  *isMember = world || (administrators && user->elevated) ? TRUE : FALSE;
  return TRUE;
}

extern "C" BOOL CreateProcessAsUserW(HANDLE token, LPCWSTR applicationName, LPWSTR commandLine,
                                     LPSECURITY_ATTRIBUTES processAttributes, LPSECURITY_ATTRIBUTES threadAttributes,
                                     BOOL inheritHandles, DWORD creationFlags, LPVOID environment,
                                     LPCWSTR currentDirectory, LPSTARTUPINFOW startupInfo,
                                     LPPROCESS_INFORMATION processInformation) {
  auto user = plat::LookupHandleAs<UserToken>(token);
  if (!user) return FALSE;
  // The program runs as the host's user; it is told whose logon it stands for and whether with the
  // full token, so that a test sees which token started it.
  std::wstring block;
  for (const std::wstring& entry :
       EnvironmentOf(environment, environment != nullptr && (creationFlags & CREATE_UNICODE_ENVIRONMENT) != 0)) {
    if (entry.rfind(L"AGENT_LOGON_", 0) == 0) continue;
    block += entry;
    block += L'\0';
  }
  block += L"AGENT_LOGON_SESSION=" + std::to_wstring(user->session) + L'\0';
  block += L"AGENT_LOGON_USER=" + SessionUser(user->session) + L'\0';
  block += std::wstring(L"AGENT_LOGON_ELEVATED=") + (user->elevated ? L"1" : L"0") + L'\0';
  block += L'\0';
  return CreateProcessW(applicationName, commandLine, processAttributes, threadAttributes, inheritHandles,
                        creationFlags | CREATE_UNICODE_ENVIRONMENT, block.data(), currentDirectory, startupInfo,
                        processInformation);
}

extern "C" BOOL CreateEnvironmentBlock(void** environment, HANDLE token, BOOL /*inherit*/) {
  if (environment == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (token != nullptr && !plat::LookupHandleAs<UserToken>(token)) return FALSE;
  std::wstring block;
  for (char** v = environ; v != nullptr && *v != nullptr; ++v) {
    std::wstring wide;
    if (!plat::Utf8ToWide(*v, wide)) continue;  // a host variable the system could not hold
    block += wide;
    block += L'\0';
  }
  block += L'\0';
  auto* copy = new WCHAR[block.size()];
  std::memcpy(copy, block.data(), block.size() * sizeof(WCHAR));
  *environment = copy;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

extern "C" BOOL DestroyEnvironmentBlock(void* environment) {
  delete[] static_cast<WCHAR*>(environment);
  return TRUE;
}
