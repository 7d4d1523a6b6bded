// Starting a program as the user logged on in a session: the terminal services' user token, its
// duplicate, the user's environment block and the start with a token. The machine has one account
// that runs programs (the host's current user), so a program started "as the user" runs as the
// caller does; what stays real is the session test: only a session with a logged-on user
// (platform/sysinfo/accounts.h: its UserName is not empty) gives a token, and only a token handle
// starts a program.
#pragma once

#include "platform/process/process.h"
#include "platform/wintypes.h"

#define ERROR_NO_TOKEN 1008L
#define ERROR_NO_SUCH_LOGON_SESSION 1312L

#ifndef MAXIMUM_ALLOWED
#define MAXIMUM_ALLOWED 0x02000000u
#endif

enum SECURITY_IMPERSONATION_LEVEL {
  SecurityAnonymous,
  SecurityIdentification,
  SecurityImpersonation,
  SecurityDelegation
};
enum TOKEN_TYPE { TokenPrimary = 1, TokenImpersonation };
enum TOKEN_INFORMATION_CLASS { TokenUser = 1, TokenElevationType = 18, TokenLinkedToken = 19 };

struct TOKEN_LINKED_TOKEN {
  HANDLE LinkedToken;
};

extern "C" {

// The token of the user logged on in `session` (closed with CloseHandle). ERROR_NO_TOKEN when the
// session has no user, ERROR_FILE_NOT_FOUND for a session that does not exist.
BOOL WTSQueryUserToken(ULONG session, HANDLE* token);
// A copy of a token (a primary or an impersonation token alike).
BOOL DuplicateTokenEx(HANDLE token, DWORD access, LPSECURITY_ATTRIBUTES attributes, SECURITY_IMPERSONATION_LEVEL level,
                      TOKEN_TYPE type, HANDLE* newToken);
// Only TokenLinkedToken is answered. The token of a logon is the filtered one; when the session's
// user is an administrator (Accounts\Users\<name> Privilege USER_PRIV_ADMIN) it is linked to the
// full (elevated) token, handed out as a new handle owed a CloseHandle. Any other user's token has
// no linked one: ERROR_NO_SUCH_LOGON_SESSION, as on the system.
BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS infoClass, void* information, DWORD length,
                         DWORD* returnLength);
// Whether the token holds the group: the world group always, the built-in administrators only in
// an administrator's full token (the filtered token holds it for denial only).
BOOL CheckTokenMembership(HANDLE token, void* sid, BOOL* isMember);
// CreateProcessW for the token's user; a handle that is no token fails with ERROR_INVALID_HANDLE.
// The program runs as the host's user and finds in its environment AGENT_LOGON_SESSION (the
// session id), AGENT_LOGON_USER (the session's user) and AGENT_LOGON_ELEVATED ("1" for a full
// token, else "0").
BOOL CreateProcessAsUserW(HANDLE token, LPCWSTR applicationName, LPWSTR commandLine,
                          LPSECURITY_ATTRIBUTES processAttributes, LPSECURITY_ATTRIBUTES threadAttributes,
                          BOOL inheritHandles, DWORD creationFlags, LPVOID environment, LPCWSTR currentDirectory,
                          LPSTARTUPINFOW startupInfo, LPPROCESS_INFORMATION processInformation);
// The user's environment as a wide block (for CREATE_UNICODE_ENVIRONMENT): the caller's own
// variables, whether or not `inherit` asks for them, since the user is the caller's account.
BOOL CreateEnvironmentBlock(void** environment, HANDLE token, BOOL inherit);
BOOL DestroyEnvironmentBlock(void* environment);

}  // extern "C"
