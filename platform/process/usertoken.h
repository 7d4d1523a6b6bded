// Starting a program as the user logged on in a session: the terminal services' user token, its
// duplicate, the user's environment block and the start with a token. The machine has one account
// that runs programs (the host's current user), so a program started "as the user" runs as the
// caller does; what stays real is the session test: only a session with a logged-on user
// (platform/sysinfo/accounts.h: its UserName is not empty) gives a token, and only a token handle
// starts a program.
//
// Every process also has its own token (OpenProcessToken) with an identity, as on the system: a
// program started by CreateProcessAsUserW has the one its starter gave it (the AGENT_LOGON_*
// variables below, which its own children inherit); any other process (the service, a test) runs
// as the machine's administrator "Administrator" in session 0 with the full token, as a service does.
#pragma once

#include "platform/process/process.h"
#include "platform/wintypes.h"

#define ERROR_NO_TOKEN 1008L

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
#ifndef TOKEN_DUPLICATE
#define TOKEN_DUPLICATE 0x0002u
#endif
#ifndef ERROR_NO_SUCH_LOGON_SESSION
#define ERROR_NO_SUCH_LOGON_SESSION 1312L
#endif
#define SE_GROUP_MANDATORY 0x00000001u
#define SE_GROUP_ENABLED_BY_DEFAULT 0x00000002u
#define SE_GROUP_ENABLED 0x00000004u
#define SE_GROUP_USE_FOR_DENY_ONLY 0x00000010u

enum TOKEN_INFORMATION_CLASS {
  TokenUser = 1,
  TokenGroups = 2,
  TokenElevationType = 18,
  TokenLinkedToken = 19,
  TokenElevation = 20
};

struct TOKEN_LINKED_TOKEN {
  HANDLE LinkedToken;
};
struct TOKEN_ELEVATION {
  DWORD TokenIsElevated;
};
struct SID_AND_ATTRIBUTES {
  void* Sid;
  DWORD Attributes;
};
// GroupCount entries; the SIDs they point at follow the array in the same buffer.
struct TOKEN_GROUPS {
  DWORD GroupCount;
  SID_AND_ATTRIBUTES Groups[1];
};

extern "C" {

// The token of the user logged on in `session` (closed with CloseHandle). ERROR_NO_TOKEN when the
// session has no user, ERROR_FILE_NOT_FOUND for a session that does not exist.
BOOL WTSQueryUserToken(ULONG session, HANDLE* token);
// A copy of a token (a primary or an impersonation token alike).
// A duplicate of the process's own token needs TOKEN_DUPLICATE; it is a token of the same identity.
BOOL DuplicateTokenEx(HANDLE token, DWORD access, LPSECURITY_ATTRIBUTES attributes, SECURITY_IMPERSONATION_LEVEL level,
                      TOKEN_TYPE type, HANDLE* newToken);
// TokenLinkedToken, TokenElevation and TokenGroups are answered (the process's own token needs
// TOKEN_QUERY); other classes fail with ERROR_NOT_SUPPORTED. A short buffer fails with
// ERROR_INSUFFICIENT_BUFFER and the size needed in `returnLength`.
//   TokenLinkedToken  The token of a logon is the filtered one; when its user is an administrator
//                     (Accounts\Users\<name> Privilege USER_PRIV_ADMIN) it is linked to the full
//                     (elevated) token and back, handed out as a new handle owed a CloseHandle. Any
//                     other user's token has no linked one: ERROR_NO_SUCH_LOGON_SESSION.
//   TokenElevation    1 for a full administrator's token, else 0.
//   TokenGroups       the world group (S-1-1-0), the built-in users (S-1-5-32-545), and the
//                     built-in administrators (S-1-5-32-544): enabled in a full token,
//                     SE_GROUP_USE_FOR_DENY_ONLY in an administrator's filtered one, absent else.
BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS infoClass, void* information, DWORD length,
                         DWORD* returnLength);
// Whether the token holds the group enabled: the world and the built-in users always, the built-in
// administrators only in a full token. A null token stands for the calling thread's token; a
// thread impersonates only new-credentials logons, which keep the process's local identity, so it
// is the process's own token.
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
