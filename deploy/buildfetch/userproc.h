// Programs started in the logged-on user's session (with that user's token and environment, on
// the interactive desktop), the active session, the administrator test of a token, and the shell
// start with a wait for the exit code.
#pragma once

#include "platform/wintypes.h"

namespace buildfetch {

inline constexpr DWORD kNoSession = 0xFFFFFFFFu;

// The last active session of the list, or kNoSession.
DWORD LP_GetActiveSessionID();
// The first active session of the list; false when none is.
bool GetCurrentActiveSessionId(DWORD* session);

// Starts the command line as the user of the last active session, with an administrator's full
// token when the user has one. With `wait` 1 waits without limit. *exitCode is the exit code, or
// the still-active code of a program still running. False when nothing was started.
bool LP_CreateProcessInContextOfLogedUser(const WCHAR* commandLine, DWORD wait, DWORD* exitCode);
// The older variant: the first active session, and the full token only when it belongs to the
// administrators group.
bool CreateProcessInContextOfLogedUser(const WCHAR* commandLine, DWORD wait, DWORD* exitCode);

// The id of the first process whose image file name is `exeName` (no case). Errors: 1001 invalid
// arguments, 1003 the process list not read, 1004 a module list not read, 1005 no such process.
bool LP_GetProcesssID(const WCHAR* exeName, DWORD* processId, DWORD* error);
// Whether the running Windows is a Windows 2000 edition.
bool IsWindows2000();

// Whether the token (duplicated for the test) belongs to the built-in administrators; false when
// the test could not be made.
bool IsUserAdmin(HANDLE token, bool* isAdmin);

// Opens `file` through the shell with the verb and parameters, keeping the process; with `wait` 1
// waits without limit. *exitCode is the exit code, or the still-active code without a wait.
bool MyShellExec(const WCHAR* file, const WCHAR* verb, const WCHAR* parameters, int show, DWORD wait, DWORD* exitCode);

}  // namespace buildfetch
