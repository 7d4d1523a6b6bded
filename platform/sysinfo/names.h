// The machine's names and the caller's account: computer name, user name, the system locale's
// language, and the workstation information of the network management interface (level 100).
//
// The names come from the registry store of the system root (written by the sysroot tool, tests
// change them):
//   SYSTEM\CurrentControlSet\Control\ComputerName\ActiveComputerName (else ...\ComputerName)
//     ComputerName (SZ, the NetBIOS name)
//   SYSTEM\CurrentControlSet\Control\Nls\Language
//     Default (SZ, the system language as four hexadecimal digits; "0409" when absent)
//   SYSTEM\SimulatedMachine
//     Workgroup (SZ, the LAN group the machine belongs to; "WORKGROUP" when absent)
// The programs of the simulated machine run as the agent's service does, under the system account:
// GetUserName answers "SYSTEM".
#pragma once

#include "platform/wintypes.h"

#define MAX_COMPUTERNAME_LENGTH 15

#define LOCALE_SYSTEM_DEFAULT 0x0800u
#define LOCALE_USER_DEFAULT 0x0400u
#define LOCALE_ILANGUAGE 0x00000001u

#ifndef ERROR_INVALID_LEVEL
#define ERROR_INVALID_LEVEL 124L
#endif
#ifndef NERR_Success
#define NERR_Success 0u
#endif

struct WKSTA_INFO_100 {
  DWORD wki100_platform_id;
  WCHAR* wki100_computername;
  WCHAR* wki100_langroup;
  DWORD wki100_ver_major;
  DWORD wki100_ver_minor;
};

struct WKSTA_INFO_102 {
  DWORD wki102_platform_id;
  WCHAR* wki102_computername;
  WCHAR* wki102_langroup;
  DWORD wki102_ver_major;
  DWORD wki102_ver_minor;
  WCHAR* wki102_lanroot;
  DWORD wki102_logged_on_users;
};

extern "C" {

// *size: the buffer's capacity in characters on entry; the name's length (without terminator) on
// success, or the capacity needed (with terminator) and ERROR_BUFFER_OVERFLOW when it does not fit.
BOOL GetComputerNameW(WCHAR* buffer, DWORD* size);
BOOL GetComputerNameA(char* buffer, DWORD* size);

// *size: the capacity on entry; the length with the terminator on success, or the capacity needed
// and ERROR_INSUFFICIENT_BUFFER.
BOOL GetUserNameA(char* buffer, DWORD* size);
BOOL GetUserNameW(WCHAR* buffer, DWORD* size);

// LOCALE_ILANGUAGE only (other types fail with ERROR_INVALID_FLAGS). The result counts the
// terminator; a size of 0 asks for the size needed; too small a buffer fails with
// ERROR_INSUFFICIENT_BUFFER.
int GetLocaleInfoA(DWORD locale, DWORD type, char* data, int size);

// Levels 100 and 102 of the local machine (a null or empty server name); the block is freed with
// NetApiBufferFree (platform/netinfo/netbrowse.h: the network management interface's one
// allocator, std::free). Level 102 adds an empty LAN root and the number of users logged on (the
// sessions with a user). Other levels give ERROR_INVALID_LEVEL, another server ERROR_BAD_NETPATH.
DWORD NetWkstaGetInfo(const WCHAR* server, DWORD level, BYTE** buffer);

}  // extern "C"
