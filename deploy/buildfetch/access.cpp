/*
 * Creates folder paths and rewrites the access lists of files and folders. GrantAccountAccess
 * merges: it resolves the account to an identifier, reads the present list, builds a new one in
 * memory and writes it back in its last step, so an earlier failure leaves the file's list as it
 * was. AddAccessRightsToVZIfNTFS reaches it after asking for the volume's file system.
 * RestrictToAdministrators replaces the list without reading the old one.
 */
#include "deploy/buildfetch/access.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <string>
#include <vector>

#include "agent/core/osversion.h"
#include "deploy/buildfetch/bflog.h"
#include "platform/base/files.h"
#include "platform/base/lowio.h"
#include "platform/base/scope_guard.h"
#include "platform/security/filesec.h"
#include "platform/security/security.h"

namespace buildfetch {
namespace {

// Bounds the ask-then-fill loops below. Two calls normally do, one to learn the size and one to
// fill; the others cover a size that grows in between.
constexpr int kMaxLookupCalls = 7;

bool SameTextNoCase(const WCHAR* a, const WCHAR* b) {
  for (; *a != L'\0' && *b != L'\0'; ++a, ++b) {
    if (std::towlower(static_cast<wint_t>(*a)) != std::towlower(static_cast<wint_t>(*b))) return false;
  }
  // The loop stops at the shorter text's end, so this is true only when both ended together: "NTF"
  // against "NTFS" compares the terminator with S and fails.
  return *a == *b;
}

bool Exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// The account's identifier by lookup, the buffers sized as the lookup asks; empty when it fails.
std::vector<BYTE> LookUp(const WCHAR* accountName) {
  std::vector<BYTE> sid;
  std::vector<WCHAR> domain;
  // The first pass offers no buffers and fails with the needed sizes, which the end of the loop
  // allocates for the next pass.
  for (int call = 0; call < kMaxLookupCalls; ++call) {
    DWORD sidBytes = static_cast<DWORD>(sid.size());
    DWORD domainChars = static_cast<DWORD>(domain.size());
    SID_NAME_USE use{};
    if (LookupAccountNameW(nullptr, accountName, sid.empty() ? nullptr : sid.data(), &sidBytes,
                           domain.empty() ? nullptr : domain.data(), &domainChars, &use)) {
      sid.resize(sidBytes);
      return sid;
    }
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) break;
    sid.resize(sidBytes);
    domain.resize(domainChars);
  }
  return {};
}

// The file's security descriptor, sized as the call asks.
bool ReadSecurity(const WCHAR* path, std::vector<BYTE>* descriptor) {
  for (int call = 0; call < kMaxLookupCalls; ++call) {
    DWORD needed = 0;
    if (GetFileSecurityW(path, DACL_SECURITY_INFORMATION, descriptor->empty() ? nullptr : descriptor->data(),
                         static_cast<DWORD>(descriptor->size()), &needed)) {
      return true;
    }
    // Only a short buffer is worth another call; a missing file or refused access ends the attempt
    // at once.
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return false;
    descriptor->resize(needed);
  }
  return false;
}

}  // namespace

bool CreatePath(const WCHAR* path) {
  if (path == nullptr) {
    BF_LOG(kLogError, L"Invalid Parameters.");
    return false;
  }
  std::wstring full(path);
  // The closing backslash makes the last level a prefix too: "C:\a\b" gives "C:\", "C:\a\" and
  // "C:\a\b\".
  if (full.empty() || full.back() != L'\\') full += L'\\';
  // Each prefix up to a backslash, the drive ("C:\") included, is made when it is missing.
  for (size_t at = full.find(L'\\'); at != std::wstring::npos; at = full.find(L'\\', at + 1)) {
    const std::wstring prefix = full.substr(0, at + 1);
    // A drive prefix such as "C:\" is passed over, neither checked nor created.
    if (prefix.size() <= 3 && prefix.find(L':') != std::wstring::npos) continue;
    if (prefix.find_first_not_of(L'\\') == std::wstring::npos) continue;  // leading backslashes of a share
    if (Exists(prefix)) continue;
    // The first failure ends the walk; levels already created stay in place.
    if (!CreateDirectoryW(prefix.c_str(), nullptr)) {
      BF_LOG(kLogError, L"CreateDirectory failed - errorcode(%d).", static_cast<int>(GetLastError()));
      return false;
    }
  }
  if (Exists(path)) {
    BF_LOG(kLogInfo, L"(%s) path created successfully", path);
    return true;
  }
  BF_LOG(kLogError, L"creating (%s) path failed - errorcode(%d)", path, static_cast<int>(GetLastError()));
  return false;
}

bool GetAccountSid(const WCHAR* accountName, void** sid, bool* freeWithFreeSid) {
  if (accountName == nullptr || sid == nullptr || freeWithFreeSid == nullptr) {
    BF_LOG(kLogError, L"GetAccountSid : Invalid input to function");
    return false;
  }
  *sid = nullptr;
  *freeWithFreeSid = false;
  BF_LOG(kLogInfo, L"GetAccountSid : Called   pcszAccountName(%s)", accountName);
  // This success leaves *sid null, so a caller must test the pointer as well as the result.
  if (SameTextNoCase(accountName, L"Administrator")) {
    BF_LOG(kLogInfo,
           L"GetAccountSid : Found (Administrator). No direct way for getting Administrator SID (except WMI). So, "
           L"returning success.");
    return true;
  }
  const bool admins = SameTextNoCase(accountName, L"Administrators");
  // The two branches allocate differently, calloc here and AllocateAndInitializeSid below, which
  // is why the caller gets a flag to hand to ReleaseAccountSid.
  if (Is64BitOS()) {
    void* memory = std::calloc(1, SECURITY_MAX_SID_SIZE);
    if (memory == nullptr) {
      BF_LOG(kLogError, L"GetAccountSid: myheapalloc(SID) failed");
      return false;
    }
    DWORD bytes = SECURITY_MAX_SID_SIZE;
    if (!CreateWellKnownSid(admins ? WinBuiltinAdministratorsSid : WinWorldSid, nullptr, memory, &bytes)) {
      BF_LOG(kLogError, L"GetAccountSid: pfnCreateWellKnownSid() failed (Err = %u)", GetLastError());
      // *sid is not yet set at this point, so the caller is left with null and nothing to release.
      std::free(memory);
      return false;
    }
    *sid = memory;
  } else {
    SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
    SID_IDENTIFIER_AUTHORITY nt = {{0, 0, 0, 0, 0, 5}};
    // Builds S-1-5-32-544 for the administrators or S-1-1-0 for the world group. The count after
    // the authority says how many of the following numbers are used; the remaining zeros are
    // filler.
    const BOOL made = admins ? AllocateAndInitializeSid(&nt, 2, 32, 544, 0, 0, 0, 0, 0, 0, sid)
                             : AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, sid);
    if (!made) {
      BF_LOG(kLogError, L"GetAccountSid: AllocateAndInitializeSid() failed (Err = %u)", GetLastError());
      return false;
    }
    *freeWithFreeSid = true;
  }
  BF_LOG(kLogInfo, L"GetAccountSid: Success");
  return true;
}

void ReleaseAccountSid(void* sid, bool freeWithFreeSid) {
  // Null is accepted, which fits the "Administrator" answer of GetAccountSid.
  if (sid == nullptr) return;
  if (freeWithFreeSid) {
    FreeSid(sid);
  } else {
    std::free(sid);
  }
}

bool GrantAccountAccess(const WCHAR* path, const WCHAR* accountName, DWORD mask) {
  if (path == nullptr || accountName == nullptr) return false;
  // 1. The account's identifier, by lookup or as a well-known one.
  std::vector<BYTE> sid = LookUp(accountName);
  if (sid.empty()) {
    void* made = nullptr;
    bool withFreeSid = false;
    // "Administrator" that the lookup could not resolve ends here: GetAccountSid succeeds but
    // gives no identifier to grant to.
    if (!GetAccountSid(accountName, &made, &withFreeSid) || made == nullptr) return false;
    // Copied into the vector so that both sources of the identifier are owned alike and the later
    // returns have nothing to release.
    sid.assign(static_cast<BYTE*>(made), static_cast<BYTE*>(made) + GetLengthSid(made));
    ReleaseAccountSid(made, withFreeSid);
  }
  // 2. The file's list as it is.
  std::vector<BYTE> old;
  if (!ReadSecurity(path, &old)) return false;
  BOOL present = FALSE, defaulted = FALSE;
  PACL oldAcl = nullptr;
  if (!GetSecurityDescriptorDacl(old.data(), &present, &oldAcl, &defaulted)) return false;
  if (!present) oldAcl = nullptr;
  // The starting values describe an empty list, no entries and just the header, so the sizing
  // below still holds when there is no old list.
  ACL_SIZE_INFORMATION sizes{0, sizeof(ACL), 0};
  if (oldAcl != nullptr && !GetAclInformation(oldAcl, &sizes, sizeof(sizes), AclSizeInformation)) return false;

  // 3. Room for the old entries and the new ones: a plain folder gets two.
  const DWORD attributes = GetFileAttributesW(path);
  // An equality, not a bit test: a folder with a further attribute, such as hidden, gets the
  // single entry that is not passed on.
  const bool plainFolder = attributes == FILE_ATTRIBUTE_DIRECTORY;
  // An entry is its header, the mask and the identifier: 4 + 4 + 12 = 20 bytes for a 12-byte
  // identifier. A plain folder with an empty 8-byte list thus needs 8 + 2 * 20 = 48 bytes. Old
  // entries that get dropped only leave spare room.
  const DWORD entryBytes = static_cast<DWORD>(sizeof(ACE_HEADER) + sizeof(DWORD) + sid.size());
  std::vector<BYTE> buffer(sizes.AclBytesInUse + entryBytes * (plainFolder ? 2 : 1));
  auto* acl = reinterpret_cast<PACL>(buffer.data());
  if (!InitializeAcl(acl, static_cast<DWORD>(buffer.size()), ACL_REVISION)) return false;

  // 4. The explicit entries of other accounts, the new entry, then the inherited ones.
  DWORD index = 0;
  // Both copying loops share index. This one stops at the first inherited entry without stepping
  // past it, so the second loop starts with that entry.
  for (; index < sizes.AceCount; ++index) {
    void* ace = nullptr;
    if (!GetAce(oldAcl, index, &ace)) return false;
    auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceFlags & INHERITED_ACE) break;
    // Allowed and denied entries hold the identifier at the same offset, so an earlier explicit
    // denial of the account is dropped along with its grants.
    if (EqualSid(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart, sid.data())) continue;
    // MAXDWORD appends at the end, which keeps the old entries in their order.
    if (!AddAce(acl, ACL_REVISION, MAXDWORD, ace, header->AceSize)) return false;
  }
  // For a plain folder this first entry reaches only the files inside it, not the folder itself;
  // the second one covers the folder and its subfolders.
  const DWORD flags = plainFolder ? (OBJECT_INHERIT_ACE | INHERIT_ONLY_ACE) : 0;
  if (!AddAccessAllowedAceEx(acl, ACL_REVISION, flags, mask, sid.data())) return false;
  if (plainFolder && !AddAccessAllowedAceEx(acl, ACL_REVISION, CONTAINER_INHERIT_ACE, mask, sid.data())) return false;
  // Inherited entries are copied unfiltered, those for the same account included.
  for (; index < sizes.AceCount; ++index) {
    void* ace = nullptr;
    if (!GetAce(oldAcl, index, &ace)) return false;
    if (!AddAce(acl, ACL_REVISION, MAXDWORD, ace, static_cast<ACE_HEADER*>(ace)->AceSize)) return false;
  }

  // 5. A descriptor with the new list and the old one's inheritance.
  SECURITY_DESCRIPTOR descriptor{};
  if (!InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION)) return false;
  // The descriptor only points at the list, so buffer must stay alive and unresized until
  // SetFileSecurityW has run.
  if (!SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE)) return false;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (!GetSecurityDescriptorControl(old.data(), &control, &revision)) return false;
  // The fresh descriptor carries no inheritance flags, so the old state has to be set again. The
  // request bit goes with the inherited bit because Windows keeps the latter only when asked.
  if (control & SE_DACL_AUTO_INHERITED) {
    if (!SetSecurityDescriptorControl(&descriptor, SE_DACL_AUTO_INHERIT_REQ | SE_DACL_AUTO_INHERITED,
                                      SE_DACL_AUTO_INHERIT_REQ | SE_DACL_AUTO_INHERITED)) {
      return false;
    }
  } else if (control & SE_DACL_PROTECTED) {
    // Keeps a list that was cut off from its parent cut off; otherwise the parent's entries could
    // flow in again.
    if (!SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) return false;
  }
  // 6. The file keeps it.
  return SetFileSecurityW(path, DACL_SECURITY_INFORMATION, &descriptor) != FALSE;
}

bool AddAccessRightsToVZIfNTFS(const WCHAR* path) {
  // The volume's root is taken from the first three characters, "C:\" out of "C:\Program Files",
  // so a shorter path is refused.
  if (path == nullptr || std::wcslen(path) < 3) return false;
  const std::wstring root(path, 3);
  WCHAR system[MAX_PATH] = {};
  if (!GetVolumeInformationW(root.c_str(), nullptr, 0, nullptr, nullptr, nullptr, system, MAX_PATH)) return true;
  if (!SameTextNoCase(system, L"NTFS")) return true;
  return GrantAccountAccess(path, L"Everyone", kProductFolderAccess);
}

bool RestrictToAdministrators(const WCHAR* path) {
  if (path == nullptr) return false;
  // More than enough: the 8-byte header, 24 bytes for the administrators' entry and 20 for the
  // system's make 52.
  std::vector<BYTE> buffer(256);
  auto* acl = reinterpret_cast<PACL>(buffer.data());
  if (!InitializeAcl(acl, static_cast<DWORD>(buffer.size()), ACL_REVISION)) return false;
  for (WELL_KNOWN_SID_TYPE type : {WinBuiltinAdministratorsSid, WinLocalSystemSid}) {
    BYTE sid[SECURITY_MAX_SID_SIZE] = {};
    // Set anew on each pass, since the call takes the capacity here and overwrites it with the
    // identifier's length.
    DWORD bytes = sizeof(sid);
    if (!CreateWellKnownSid(type, nullptr, sid, &bytes)) return false;
    // Without the inherit-only flag each entry applies to the folder itself as well as to the
    // files and subfolders below it.
    if (!AddAccessAllowedAceEx(acl, ACL_REVISION, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, FILE_ALL_ACCESS, sid)) {
      return false;
    }
  }
  SECURITY_DESCRIPTOR descriptor{};
  if (!InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION)) return false;
  if (!SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE)) return false;
  // Marks the list as protected, so inheritable entries of the parent folder are not added to
  // these two.
  if (!SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) return false;
  return SetFileSecurityW(path, DACL_SECURITY_INFORMATION, &descriptor) != FALSE;
}

}  // namespace buildfetch
