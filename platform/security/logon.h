// Logons and thread impersonation. The machine has one account that runs programs (the host's
// user), so a logon gives no new identity to run code under: what is kept is the identity record
// of each thread, which names the account the thread impersonates (none: it runs as the process).
// Only the new-credentials logon is offered; it checks nothing, as on the system, where the
// credentials are used only when the thread reaches out to the network.
#pragma once

#include <string>
#include <vector>

#include "platform/wintypes.h"

#define LOGON32_LOGON_INTERACTIVE 2
#define LOGON32_LOGON_NETWORK 3
#define LOGON32_LOGON_BATCH 4
#define LOGON32_LOGON_SERVICE 5
#define LOGON32_LOGON_NEW_CREDENTIALS 9
#define LOGON32_PROVIDER_DEFAULT 0
#define LOGON32_PROVIDER_WINNT40 2
#define LOGON32_PROVIDER_WINNT50 3
#ifndef ERROR_LOGON_FAILURE
#define ERROR_LOGON_FAILURE 1326L
#endif
#ifndef ERROR_BAD_LOGON_SESSION_STATE
#define ERROR_BAD_LOGON_SESSION_STATE 1365L
#endif

extern "C" {

// A token for the user (closed with CloseHandle). LOGON32_LOGON_NEW_CREDENTIALS with any user and
// provider default, WinNT40 or WinNT50 succeeds; other logon types fail with ERROR_LOGON_FAILURE
// (the machine has no other account to log on), a null user or token pointer, or an unknown
// provider, with ERROR_INVALID_PARAMETER.
BOOL LogonUserA(const char* user, const char* domain, const char* password, DWORD logonType, DWORD provider,
                HANDLE* token);
// The calling thread impersonates the token's user until RevertToSelf (closing the token does not
// end it). A handle that is no logon token fails with ERROR_INVALID_HANDLE.
BOOL ImpersonateLoggedOnUser(HANDLE token);
// The calling thread runs as the process again; TRUE also when it impersonated nobody.
BOOL RevertToSelf();

}  // extern "C"

namespace plat {

// The calling thread's identity: empty names while it runs as the process.
struct ThreadIdentity {
  bool impersonating = false;
  std::string domain;
  std::string user;
};
ThreadIdentity CurrentThreadIdentity();
// The steps the calling thread took since the last clear, in order: "logon DOMAIN\\user",
// "impersonate DOMAIN\\user", "revert".
std::vector<std::string> ThreadIdentitySteps();
void ClearThreadIdentitySteps();

}  // namespace plat
