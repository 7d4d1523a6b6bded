// Folders and their access: creating a whole folder path, the identifiers of the well-known
// accounts, adding an account's entry to a file's or folder's access list, and opening the
// product folder to everyone on a volume that keeps access lists.
#pragma once

#include "platform/wintypes.h"

namespace buildfetch {

// Creates every missing level of the folder; true when it exists afterwards.
bool CreatePath(const WCHAR* path);

// "Administrators" gives the built-in administrators group and any other name the world group,
// except "Administrator" (no case), which gives true without an identifier. `freeWithFreeSid`
// tells how *sid is released: FreeSid when true, else HeapFree of the process heap (here free()).
bool GetAccountSid(const WCHAR* accountName, void** sid, bool* freeWithFreeSid);
void ReleaseAccountSid(void* sid, bool freeWithFreeSid);

// Adds an allowed entry for the account with `mask` before the inherited entries of the file's
// list, replacing the account's earlier explicit entries; a plain folder passes it on to files and
// subfolders.
bool GrantAccountAccess(const WCHAR* path, const WCHAR* accountName, DWORD mask);

// The access the product folder is opened with: read and run, not change (nobody may plant code
// that the product then runs).
inline constexpr DWORD kProductFolderAccess = 0xA0000000u;  // GENERIC_READ | GENERIC_EXECUTE

// On an NTFS volume, Everyone gets read and run access to the folder; elsewhere, or when the
// volume cannot be asked, nothing changes and the answer is true.
bool AddAccessRightsToVZIfNTFS(const WCHAR* path);

// Gives the folder a list of its own (not inherited): full access for administrators and the
// system only, passed on to what it holds.
bool RestrictToAdministrators(const WCHAR* path);

}  // namespace buildfetch
