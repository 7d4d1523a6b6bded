// Starting programs from the installer side: plainly with an optional wait and the exit code, through
// the shell for files that cannot be started plainly, and as the user logged on in a session. No
// state, no logging; the exit code or the system error travels through the out value.
#pragma once

#include "platform/wintypes.h"

namespace setup {

// Runs `program` (with `parameters` as its whole command line when given) and, when `wait` is 1,
// waits up to `waitMs`. True when the process was created; the exit code is not read.
bool ExecFile(const WCHAR* program, WORD show, DWORD wait, DWORD waitMs, const WCHAR* parameters);

// With parameters the child's command line is the program in double quotes, a blank and them.
// `show` non-zero shows the window normally, zero hides it; only `wait` 1 waits (without limit).
// On a failed start *exitCode gets the system error; after a wait, the program's exit code.
bool PsExecFile(const WCHAR* program, const WCHAR* parameters, BYTE wait, BYTE show, const WCHAR* folder,
                DWORD* exitCode);
// The same; the process handle goes to *process (when asked for) instead of being closed.
bool PsExecFile(const WCHAR* program, const WCHAR* parameters, BYTE wait, BYTE show, const WCHAR* folder,
                DWORD* exitCode, HANDLE* process);
bool PsExecFileEx(const WCHAR* program, const WCHAR* parameters, BYTE wait, BYTE show, const WCHAR* folder,
                  DWORD creationFlags, DWORD* exitCode);
// Waits up to `waitMs`; false when the wait ends otherwise than with the program's end (the program
// keeps running).
bool PsExecFileWithTimeout(const WCHAR* program, const WCHAR* parameters, BYTE wait, DWORD waitMs, BYTE show,
                           const WCHAR* folder, DWORD* exitCode);
// A whole command line, no application name; the out value is not set on a failed start.
bool PsExecCommandLine(const WCHAR* commandLine, BYTE wait, BYTE show, const WCHAR* folder, DWORD* exitCode);
bool PsShellExecFile(const WCHAR* file, const WCHAR* verb, const WCHAR* parameters, BYTE wait, BYTE show,
                     const WCHAR* folder, DWORD* exitCode);

// The first active session, or 0xFFFFFFFF when none is.
DWORD GetActiveUserSessionId();
// As the user of the console session (else the first active one). Nothing starts when nobody is
// logged on.
bool PsExecFileAsConsoleUser(const WCHAR* program, const WCHAR* parameters, BYTE wait, BYTE show, const WCHAR* folder,
                             BYTE useLinkedToken, DWORD* result);
// As the user of `session`; the out value is only set after a wait.
bool PsExecFileAsSessionUser(const WCHAR* program, const WCHAR* parameters, BYTE wait, BYTE show, const WCHAR* folder,
                             DWORD session, DWORD* exitCode);

}  // namespace setup
