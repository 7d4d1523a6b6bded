#include "platform/process/usertoken.h"

#include <cstring>
#include <memory>
#include <string>

#include "platform/base/handles.h"
#include "platform/base/textconv.h"
#include "platform/sysinfo/accounts.h"

extern char** environ;

namespace {

class UserToken : public plat::Object {
 public:
  explicit UserToken(ULONG session) : session(session) {}
  const ULONG session;
};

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
  *token = plat::InsertHandle(std::make_shared<UserToken>(session));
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
  *newToken = plat::InsertHandle(std::make_shared<UserToken>(source->session));
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

extern "C" BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS infoClass, void* /*information*/,
                                    DWORD /*length*/, DWORD* returnLength) {
  if (!plat::LookupHandleAs<UserToken>(token)) return FALSE;
  if (returnLength != nullptr) *returnLength = 0;
  SetLastError(infoClass == TokenLinkedToken ? ERROR_NO_SUCH_LOGON_SESSION : ERROR_NOT_SUPPORTED);
  return FALSE;
}

extern "C" BOOL CreateProcessAsUserW(HANDLE token, LPCWSTR applicationName, LPWSTR commandLine,
                                     LPSECURITY_ATTRIBUTES processAttributes, LPSECURITY_ATTRIBUTES threadAttributes,
                                     BOOL inheritHandles, DWORD creationFlags, LPVOID environment,
                                     LPCWSTR currentDirectory, LPSTARTUPINFOW startupInfo,
                                     LPPROCESS_INFORMATION processInformation) {
  if (!plat::LookupHandleAs<UserToken>(token)) return FALSE;
  return CreateProcessW(applicationName, commandLine, processAttributes, threadAttributes, inheritHandles,
                        creationFlags, environment, currentDirectory, startupInfo, processInformation);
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
