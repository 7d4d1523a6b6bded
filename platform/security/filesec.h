// The security of files and folders and the facts of volumes. A file's access list is kept in a
// store in the system root (the registry store, key SYSTEM\SimulatedMachine\FileSecurity of
// HKEY_LOCAL_MACHINE, one binary value per file named by its path): the host's own permissions are
// not changed, so what a program grants is recorded and can be read back, as the system would show
// it. A file that was never given one has the list a new file gets below a drive's root: full
// access for the system and administrators, inherited. The volume's file system is "NTFS" unless
// HKEY_LOCAL_MACHINE\SYSTEM\SimulatedMachine\Volumes\<drive letter> names another (FileSystem, SZ:
// "FAT32" for a machine whose profile says so).
#pragma once

#include "platform/security/security.h"
#include "platform/sysinfo/accounts.h"  // SID_NAME_USE
#include "platform/wintypes.h"

#define OWNER_SECURITY_INFORMATION 0x00000001u
#define GROUP_SECURITY_INFORMATION 0x00000002u
#define DACL_SECURITY_INFORMATION 0x00000004u
#define SACL_SECURITY_INFORMATION 0x00000008u

typedef WORD SECURITY_DESCRIPTOR_CONTROL;
typedef SECURITY_DESCRIPTOR_CONTROL* PSECURITY_DESCRIPTOR_CONTROL;
#define SE_DACL_AUTO_INHERIT_REQ 0x0100u
#define SE_DACL_AUTO_INHERITED 0x0400u
#define SE_DACL_PROTECTED 0x1000u
#define SE_SELF_RELATIVE 0x8000u

// Self-relative form: offsets from the descriptor's start in place of pointers (0: none).
struct SECURITY_DESCRIPTOR_RELATIVE {
  BYTE Revision;
  BYTE Sbz1;
  WORD Control;
  DWORD Owner;
  DWORD Group;
  DWORD Sacl;
  DWORD Dacl;
};

// Entry flags beyond the inheritance ones of security.h.
#define NO_PROPAGATE_INHERIT_ACE 0x04u
#define INHERIT_ONLY_ACE 0x08u
#define INHERITED_ACE 0x10u

enum ACL_INFORMATION_CLASS { AclRevisionInformation = 1, AclSizeInformation };
struct ACL_SIZE_INFORMATION {
  DWORD AceCount;
  DWORD AclBytesInUse;
  DWORD AclBytesFree;
};

enum WELL_KNOWN_SID_TYPE {
  WinWorldSid = 1,
  WinLocalSystemSid = 22,
  WinBuiltinAdministratorsSid = 26,
};
#define SECURITY_MAX_SID_SIZE 68
#ifndef MAXDWORD
#define MAXDWORD 0xFFFFFFFFu
#endif

#ifndef ERROR_NONE_MAPPED
#define ERROR_NONE_MAPPED 1332L
#endif
#define ERROR_ALLOTTED_SPACE_EXCEEDED 1344L
#define ERROR_INVALID_ACL 1336L
#ifndef ERROR_BAD_LENGTH
#define ERROR_BAD_LENGTH 24L
#endif

#define FILE_CASE_SENSITIVE_SEARCH 0x00000001u
#define FILE_CASE_PRESERVED_NAMES 0x00000002u
#define FILE_UNICODE_ON_DISK 0x00000004u
#define FILE_PERSISTENT_ACLS 0x00000008u

extern "C" {

// DACL_SECURITY_INFORMATION only (other parts: ERROR_INVALID_PARAMETER). The descriptor comes
// back self-relative; a buffer too small gives ERROR_INSUFFICIENT_BUFFER with the size needed.
// A file that does not exist: ERROR_FILE_NOT_FOUND (or ERROR_PATH_NOT_FOUND).
BOOL GetFileSecurityW(LPCWSTR path, DWORD information, PSECURITY_DESCRIPTOR descriptor, DWORD length,
                      LPDWORD lengthNeeded);
// Keeps the descriptor's DACL and its inheritance control bits for the file (absolute or
// self-relative form).
BOOL SetFileSecurityW(LPCWSTR path, DWORD information, PSECURITY_DESCRIPTOR descriptor);

// The volume of a drive root ("C:\"): name "", serial number, 255-character components, the
// flags of a file system that keeps access lists (none on FAT32), and the file system's name.
BOOL GetVolumeInformationW(LPCWSTR rootPath, LPWSTR volumeName, DWORD volumeNameChars, LPDWORD serialNumber,
                           LPDWORD maxComponentLength, LPDWORD fileSystemFlags, LPWSTR fileSystemName,
                           DWORD fileSystemNameChars);

BOOL InitializeAcl(PACL acl, DWORD length, DWORD revision);
// Appends (startIndex MAXDWORD) or inserts the entries of `aceList` (`listLength` bytes).
BOOL AddAce(PACL acl, DWORD revision, DWORD startIndex, LPVOID aceList, DWORD listLength);
BOOL AddAccessAllowedAceEx(PACL acl, DWORD revision, DWORD flags, DWORD mask, PSID sid);
BOOL GetAclInformation(PACL acl, LPVOID information, DWORD length, ACL_INFORMATION_CLASS informationClass);
BOOL GetSecurityDescriptorControl(PSECURITY_DESCRIPTOR descriptor, PSECURITY_DESCRIPTOR_CONTROL control,
                                  LPDWORD revision);
// Only the inheritance bits (auto-inherit request, auto-inherited, protected) may be set.
BOOL SetSecurityDescriptorControl(PSECURITY_DESCRIPTOR descriptor, SECURITY_DESCRIPTOR_CONTROL mask,
                                  SECURITY_DESCRIPTOR_CONTROL bits);

// The well-known accounts "Everyone", "Administrators" and "SYSTEM" of the local machine (no case;
// a "BUILTIN\" or "NT AUTHORITY\" prefix allowed); any other name: ERROR_NONE_MAPPED. Sizes work
// as the system's: a small buffer gives ERROR_INSUFFICIENT_BUFFER with the sizes needed.
BOOL LookupAccountNameW(LPCWSTR systemName, LPCWSTR accountName, PSID sid, LPDWORD sidBytes, LPWSTR domain,
                        LPDWORD domainChars, SID_NAME_USE* use);
// The world, local-system and built-in administrators identifiers.
BOOL CreateWellKnownSid(WELL_KNOWN_SID_TYPE type, PSID domainSid, PSID sid, LPDWORD sidBytes);

}  // extern "C"
