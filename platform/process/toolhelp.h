// Process snapshots, process times and the calling process's privileges.
//
// A snapshot lists the host's processes in the order of their ids, each under the file name of the
// program it runs (the base name of its first argument, else the kernel's name for it). The host's
// first process stands for "winlogon.exe": like the logon process it starts with the machine, so its
// creation time is the start of the session.
//
// Privileges belong to the calling process's token (OpenProcessToken of the current process only);
// the account is taken to hold every privilege, which starts disabled.
#pragma once

#include "platform/wintypes.h"

#define TH32CS_SNAPPROCESS 0x00000002u

struct PROCESSENTRY32W {
  DWORD dwSize;
  DWORD cntUsage;
  DWORD th32ProcessID;
  ULONG_PTR th32DefaultHeapID;
  DWORD th32ModuleID;
  DWORD cntThreads;
  DWORD th32ParentProcessID;
  LONG pcPriClassBase;
  DWORD dwFlags;
  WCHAR szExeFile[MAX_PATH];
};
typedef PROCESSENTRY32W* LPPROCESSENTRY32W;

struct LUID {
  DWORD LowPart;
  LONG HighPart;
};
typedef LUID* PLUID;
struct LUID_AND_ATTRIBUTES {
  LUID Luid;
  DWORD Attributes;
};
struct TOKEN_PRIVILEGES {
  DWORD PrivilegeCount;
  LUID_AND_ATTRIBUTES Privileges[1];
};
typedef TOKEN_PRIVILEGES* PTOKEN_PRIVILEGES;
struct PRIVILEGE_SET {
  DWORD PrivilegeCount;
  DWORD Control;
  LUID_AND_ATTRIBUTES Privilege[1];
};
typedef PRIVILEGE_SET* PPRIVILEGE_SET;

#define SE_PRIVILEGE_ENABLED 0x00000002u
#define SE_PRIVILEGE_REMOVED 0x00000004u
#define PRIVILEGE_SET_ALL_NECESSARY 1u
#define TOKEN_QUERY 0x0008u
#define TOKEN_ADJUST_PRIVILEGES 0x0020u
#define ERROR_NO_SUCH_PRIVILEGE 1313L
#ifndef ERROR_BAD_LENGTH
#define ERROR_BAD_LENGTH 24L
#endif
#define SE_DEBUG_NAME L"SeDebugPrivilege"
#define SE_SHUTDOWN_NAME L"SeShutdownPrivilege"

extern "C" {

// Only TH32CS_SNAPPROCESS is supported (else ERROR_INVALID_PARAMETER); the handle is closed with
// CloseHandle.
HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD processId);
// The first and the next entry; FALSE with ERROR_NO_MORE_FILES after the last, ERROR_BAD_LENGTH
// when dwSize is not the entry's size.
BOOL Process32FirstW(HANDLE snapshot, LPPROCESSENTRY32W entry);
BOOL Process32NextW(HANDLE snapshot, LPPROCESSENTRY32W entry);

// Creation time (UTC file time), exit time (0 while it runs), kernel and user time of a process
// handle or the current process's pseudo-handle. ERROR_INVALID_HANDLE for another handle,
// ERROR_ACCESS_DENIED when the process can no longer be read.
BOOL GetProcessTimes(HANDLE process, FILETIME* creation, FILETIME* exit, FILETIME* kernel, FILETIME* user);

// The id of a privilege by its name (the local machine only: a system name must be null or empty).
BOOL LookupPrivilegeValueW(LPCWSTR systemName, LPCWSTR name, PLUID luid);
BOOL OpenProcessToken(HANDLE process, DWORD desiredAccess, HANDLE* token);
// Needs TOKEN_ADJUST_PRIVILEGES. `previous`, when given, receives the changed privileges' former state.
BOOL AdjustTokenPrivileges(HANDLE token, BOOL disableAll, PTOKEN_PRIVILEGES newState, DWORD bufferLength,
                           PTOKEN_PRIVILEGES previous, DWORD* returnLength);
// Needs TOKEN_QUERY: whether the privileges of the set are enabled (all, or any without
// PRIVILEGE_SET_ALL_NECESSARY).
BOOL PrivilegeCheck(HANDLE token, PPRIVILEGE_SET privileges, BOOL* result);

}  // extern "C"
