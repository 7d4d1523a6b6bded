// Starting programs and following them, with the system's meaning.
//
// A program is named by a command line (the system's quoting rules) or by an application name; its
// file is found through the path mapping. A bare name is looked for, as the system does, in the
// folder of the calling program, the current directory, the System and Windows folders and then in
// the folders of PATH that are Windows paths ("C:\Tools;D:\Bin"; the host's own PATH entries are
// not Windows paths and are passed over); ".exe" is added to a name without an extension. The child
// gets the command line's arguments as its argv, the mapped current directory as its working folder
// and the caller's environment (or the block given), AGENT_SYSROOT always included, so it lives in
// the same simulated machine.
//
// Windows have no meaning here: the show state and the console flags are accepted and change
// nothing. The process handle and the thread handle become signalled when the program ends, and a
// process that ends is reaped by the layer at once, whether or not its handles are still open.
//
// Exit codes: the host keeps only the low 8 bits of a program's status, so a program of the system
// ends through ExitProcess, which leaves its full 32-bit code in a pipe its starter handed it
// (named by AGENT_EXIT_RECORD in its environment, the one descriptor beyond the standard three a
// child gets); the starter takes that code when its low 8 bits are the host's status, else the
// host's status (a program that just returned from main, or a host program). TerminateProcess gives
// the code it was asked for; a program that the host killed otherwise (a crash) gives the system's
// access-violation status for a fault and 3 for an abort, 1 for any other signal.
#pragma once

#include "platform/base/handles.h"    // CloseHandle
#include "platform/kernel/threads.h"  // STILL_ACTIVE, CREATE_SUSPENDED
#include "platform/wintypes.h"

#define DEBUG_PROCESS 0x00000001u
#define DEBUG_ONLY_THIS_PROCESS 0x00000002u
#define DETACHED_PROCESS 0x00000008u
#define CREATE_NEW_CONSOLE 0x00000010u
#define NORMAL_PRIORITY_CLASS 0x00000020u
#define IDLE_PRIORITY_CLASS 0x00000040u
#define HIGH_PRIORITY_CLASS 0x00000080u
#define CREATE_NEW_PROCESS_GROUP 0x00000200u
#define CREATE_UNICODE_ENVIRONMENT 0x00000400u
#define BELOW_NORMAL_PRIORITY_CLASS 0x00004000u
#define ABOVE_NORMAL_PRIORITY_CLASS 0x00008000u
#define CREATE_BREAKAWAY_FROM_JOB 0x01000000u
#define CREATE_DEFAULT_ERROR_MODE 0x04000000u
#define CREATE_NO_WINDOW 0x08000000u

#define STARTF_USESHOWWINDOW 0x00000001u
#define STARTF_USESTDHANDLES 0x00000100u

#define SW_HIDE 0
#define SW_SHOWNORMAL 1
#define SW_NORMAL 1
#define SW_SHOWMINIMIZED 2
#define SW_SHOWMAXIMIZED 3
#define SW_SHOWNOACTIVATE 4
#define SW_SHOW 5
#define SW_MINIMIZE 6
#define SW_SHOWMINNOACTIVE 7
#define SW_SHOWNA 8
#define SW_RESTORE 9
#define SW_SHOWDEFAULT 10

#define PROCESS_TERMINATE 0x0001u
#define PROCESS_QUERY_INFORMATION 0x0400u
#define PROCESS_QUERY_LIMITED_INFORMATION 0x1000u
#define PROCESS_ALL_ACCESS 0x001FFFFFu

// The status a program ends with when it faults.
#define STATUS_ACCESS_VIOLATION 0xC0000005u

struct STARTUPINFOW {
  DWORD cb;
  LPWSTR lpReserved;
  LPWSTR lpDesktop;
  LPWSTR lpTitle;
  DWORD dwX;
  DWORD dwY;
  DWORD dwXSize;
  DWORD dwYSize;
  DWORD dwXCountChars;
  DWORD dwYCountChars;
  DWORD dwFillAttribute;
  DWORD dwFlags;
  WORD wShowWindow;
  WORD cbReserved2;
  LPBYTE lpReserved2;
  HANDLE hStdInput;
  HANDLE hStdOutput;
  HANDLE hStdError;
};
typedef STARTUPINFOW* LPSTARTUPINFOW;

struct STARTUPINFOA {
  DWORD cb;
  LPSTR lpReserved;
  LPSTR lpDesktop;
  LPSTR lpTitle;
  DWORD dwX;
  DWORD dwY;
  DWORD dwXSize;
  DWORD dwYSize;
  DWORD dwXCountChars;
  DWORD dwYCountChars;
  DWORD dwFillAttribute;
  DWORD dwFlags;
  WORD wShowWindow;
  WORD cbReserved2;
  LPBYTE lpReserved2;
  HANDLE hStdInput;
  HANDLE hStdOutput;
  HANDLE hStdError;
};
typedef STARTUPINFOA* LPSTARTUPINFOA;

struct PROCESS_INFORMATION {
  HANDLE hProcess;
  HANDLE hThread;
  DWORD dwProcessId;
  DWORD dwThreadId;
};
typedef PROCESS_INFORMATION* LPPROCESS_INFORMATION;

extern "C" {

// Starts a program. `applicationName`, when given, is the program's path (relative to the current
// directory, no search, no extension added) and the command line only supplies the arguments; else
// the command line's first item names the program. `environment` is a block of "NAME=value" texts,
// each ended by a terminator, the block by a second one; wide with CREATE_UNICODE_ENVIRONMENT,
// else narrow (UTF-8). CREATE_SUSPENDED is not supported (ERROR_NOT_SUPPORTED); the standard handles
// of STARTUPINFO are not passed on: the child shares the caller's standard streams and gets no
// other descriptor of the caller's (handles are not inherited). Both handles in `info` are owed
// a CloseHandle. Failures: ERROR_FILE_NOT_FOUND (no such program), ERROR_DIRECTORY (the current
// directory given does not exist or is not on a drive of the machine), ERROR_BAD_EXE_FORMAT,
// ERROR_ACCESS_DENIED, ERROR_INVALID_PARAMETER.
BOOL CreateProcessW(LPCWSTR applicationName, LPWSTR commandLine, LPSECURITY_ATTRIBUTES processAttributes,
                    LPSECURITY_ATTRIBUTES threadAttributes, BOOL inheritHandles, DWORD creationFlags,
                    LPVOID environment, LPCWSTR currentDirectory, LPSTARTUPINFOW startupInfo,
                    LPPROCESS_INFORMATION processInformation);
BOOL CreateProcessA(LPCSTR applicationName, LPSTR commandLine, LPSECURITY_ATTRIBUTES processAttributes,
                    LPSECURITY_ATTRIBUTES threadAttributes, BOOL inheritHandles, DWORD creationFlags,
                    LPVOID environment, LPCSTR currentDirectory, LPSTARTUPINFOA startupInfo,
                    LPPROCESS_INFORMATION processInformation);

// STILL_ACTIVE while the process runs, then its exit code. A process opened by id that this process
// did not start has no exit code to give once it has ended (FALSE, ERROR_NOT_SUPPORTED).
BOOL GetExitCodeProcess(HANDLE process, LPDWORD exitCode);
// Ends the process at once with `exitCode` (asynchronously: wait on the handle to see it gone).
// A process that has already ended, whether or not the layer has seen its end yet: FALSE,
// ERROR_ACCESS_DENIED, and it keeps its own exit code. When TRUE, the exit code is `exitCode`
// even if the process was on its way out by itself. The pseudo-handle ends the caller.
BOOL TerminateProcess(HANDLE process, UINT exitCode);
// Ends the calling process with `exitCode`, all 32 bits of it reaching the process that started it
// through CreateProcess (the run-time's exit handlers run, as on the system).
[[noreturn]] void ExitProcess(UINT exitCode);
// The pseudo-handle of the calling process (not in the handle table: it needs no closing).
HANDLE GetCurrentProcess();
// A handle to a running process by its id; ERROR_INVALID_PARAMETER when there is none.
HANDLE OpenProcess(DWORD desiredAccess, BOOL inheritHandle, DWORD processId);
// The id of the process a handle stands for (0 and ERROR_INVALID_HANDLE for another handle).
DWORD GetProcessId(HANDLE process);

}  // extern "C"
