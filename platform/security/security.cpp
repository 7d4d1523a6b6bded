/*
 * Builds identifiers, access lists and descriptors as raw bytes in the system's layouts, and reads
 * them back. A caller makes an identifier, passes it in an entry to SetEntriesInAclW, and hangs
 * the resulting list on a descriptor that InitializeSecurityDescriptor has prepared. Lists hold
 * their own copies of the identifiers, while an absolute descriptor only points to its list, which
 * must therefore outlive it. There is no shared state besides the thread's last error.
 */
#include "platform/security/security.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#ifndef ERROR_UNKNOWN_REVISION
#define ERROR_UNKNOWN_REVISION 1305L
#endif

namespace {

constexpr size_t kSidHeader = 8;  // revision, count, six authority bytes

BYTE SubAuthorityCount(PSID sid) { return static_cast<const BYTE*>(sid)[1]; }

// Eight header bytes and four per sub-authority: one sub-authority gives 12 bytes, two give 16.
size_t SidLength(PSID sid) { return kSidHeader + 4u * SubAuthorityCount(sid); }

// Checks the two leading bytes only, so the caller must vouch that the memory is as long as the
// count says.
bool ValidSid(PSID sid) {
  if (sid == nullptr) return false;
  const auto* p = static_cast<const BYTE*>(sid);
  return p[0] == SID_REVISION && p[1] <= SID_MAX_SUB_AUTHORITIES;
}

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// Entries vary in length, so the only way to the nth is to step over those before it by their
// AceSize. The index is not checked here: callers keep it below AceCount.
ACCESS_ALLOWED_ACE* AceAt(PACL acl, DWORD index) {
  auto* p = reinterpret_cast<BYTE*>(acl) + sizeof(ACL);
  for (DWORD i = 0; i < index; ++i) p += reinterpret_cast<ACE_HEADER*>(p)->AceSize;
  return reinterpret_cast<ACCESS_ALLOWED_ACE*>(p);
}

PSID AceSid(ACCESS_ALLOWED_ACE* ace) { return &ace->SidStart; }

// An entry before it is laid out. The identifier is borrowed from the caller's input or from the
// old list, so both must stay in place until the bytes are copied.
struct Entry {
  BYTE type;
  BYTE flags;
  DWORD mask;
  PSID sid;
};

SECURITY_DESCRIPTOR* Descriptor(PSECURITY_DESCRIPTOR d) { return static_cast<SECURITY_DESCRIPTOR*>(d); }

}  // namespace

extern "C" HLOCAL LocalAlloc(UINT flags, SIZE_T bytes) {
  // Zero bytes are raised to one, because malloc(0) may return null, which would look like a
  // failure.
  void* p = (flags & LMEM_ZEROINIT) ? std::calloc(1, bytes ? bytes : 1) : std::malloc(bytes ? bytes : 1);
  if (p == nullptr) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return p;
}

extern "C" HLOCAL LocalFree(HLOCAL memory) {
  std::free(memory);
  return nullptr;
}

extern "C" BOOL AllocateAndInitializeSid(PSID_IDENTIFIER_AUTHORITY authority, BYTE count, DWORD s0, DWORD s1, DWORD s2,
                                         DWORD s3, DWORD s4, DWORD s5, DWORD s6, DWORD s7, PSID* sid) {
  // Eight is the limit here, although an identifier may hold 15, because only eight values can be
  // passed.
  if (authority == nullptr || sid == nullptr || count == 0 || count > 8) return Fail(ERROR_INVALID_PARAMETER);
  auto* p = static_cast<BYTE*>(std::calloc(1, kSidHeader + 4u * count));
  if (p == nullptr) return Fail(ERROR_NOT_ENOUGH_MEMORY);
  p[0] = SID_REVISION;
  p[1] = count;
  std::memcpy(p + 2, authority->Value, 6);
  const DWORD sub[8] = {s0, s1, s2, s3, s4, s5, s6, s7};
  // Copies only the first `count` values; the others are ignored. World authority, count 1 and s0
  // = 0 give 12 bytes in all.
  std::memcpy(p + kSidHeader, sub, 4u * count);
  *sid = p;
  return TRUE;
}

extern "C" LPVOID FreeSid(PSID sid) {
  std::free(sid);
  return nullptr;
}

extern "C" BOOL IsValidSid(PSID sid) { return ValidSid(sid) ? TRUE : FALSE; }

extern "C" DWORD GetLengthSid(PSID sid) { return ValidSid(sid) ? static_cast<DWORD>(SidLength(sid)) : 0; }

extern "C" BOOL EqualSid(PSID a, PSID b) {
  if (!ValidSid(a) || !ValidSid(b)) return FALSE;
  // Lengths are compared first, so memcmp never runs past the shorter identifier.
  return SidLength(a) == SidLength(b) && std::memcmp(a, b, SidLength(a)) == 0 ? TRUE : FALSE;
}

// Works in two passes: the entries are first gathered as pointers, then measured and written into
// one block. Errors come back as the return value, and `*newAcl` stays null on each failure after
// the first check. The old list is only read, and the caller still has to free it.
extern "C" DWORD SetEntriesInAclW(ULONG count, PEXPLICIT_ACCESS_W entries, PACL oldAcl, PACL* newAcl) {
  if (newAcl == nullptr || (count != 0 && entries == nullptr)) return ERROR_INVALID_PARAMETER;
  *newAcl = nullptr;
  // Denials first, then grants, then what the old list held for trustees not set anew: the
  // system's canonical order.
  std::vector<Entry> denied, allowed, replaced;
  for (ULONG i = 0; i < count; ++i) {
    const EXPLICIT_ACCESS_W& e = entries[i];
    if (e.Trustee.TrusteeForm != TRUSTEE_IS_SID || e.Trustee.pMultipleTrustee != nullptr)
      return ERROR_INVALID_PARAMETER;
    PSID sid = reinterpret_cast<PSID>(e.Trustee.ptstrName);
    if (!ValidSid(sid)) return ERROR_INVALID_SID;
    // Keeps only the two inheritance bits of a new entry; entries taken from the old list keep
    // their whole flags byte.
    const auto flags = static_cast<BYTE>(e.grfInheritance & SUB_CONTAINERS_AND_OBJECTS_INHERIT);
    switch (e.grfAccessMode) {
      case GRANT_ACCESS:
        // A grant is added beside what the old list has for the same trustee; the two are not
        // merged.
        allowed.push_back({ACCESS_ALLOWED_ACE_TYPE, flags, e.grfAccessPermissions, sid});
        break;
      case SET_ACCESS:
        allowed.push_back({ACCESS_ALLOWED_ACE_TYPE, flags, e.grfAccessPermissions, sid});
        // Marks the trustee so that its old entries, denials included, are left out below. Only
        // `sid` is read from this record. Denials given in the same call are in `denied` and stay.
        replaced.push_back({0, 0, 0, sid});
        break;
      case DENY_ACCESS:
        denied.push_back({ACCESS_DENIED_ACE_TYPE, flags, e.grfAccessPermissions, sid});
        break;
      case NOT_USED_ACCESS:
        break;
      default:
        return ERROR_INVALID_PARAMETER;
    }
  }
  std::vector<Entry> all = denied;
  all.insert(all.end(), allowed.begin(), allowed.end());
  if (oldAcl != nullptr) {
    for (DWORD i = 0; i < oldAcl->AceCount; ++i) {
      ACCESS_ALLOWED_ACE* ace = AceAt(oldAcl, i);
      bool drop = false;
      for (const Entry& r : replaced) drop = drop || EqualSid(r.sid, AceSid(ace));
      if (!drop) all.push_back({ace->Header.AceType, ace->Header.AceFlags, ace->Mask, AceSid(ace)});
    }
  }
  size_t size = sizeof(ACL);
  // Each entry takes 4 bytes of header, 4 of mask and the identifier: a single entry for a 12-byte
  // identifier makes a list of 8 + 20 = 28 bytes.
  for (const Entry& e : all) size += sizeof(ACE_HEADER) + sizeof(DWORD) + SidLength(e.sid);
  // AclSize is a 16-bit field, so a larger total would be cut off when stored. The entry count
  // then fits too, as an entry takes at least 16 bytes.
  if (size > 0xFFFF) return ERROR_INVALID_PARAMETER;
  auto* acl = static_cast<PACL>(LocalAlloc(LPTR, size));
  if (acl == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  acl->AclRevision = ACL_REVISION;
  acl->AclSize = static_cast<WORD>(size);
  acl->AceCount = static_cast<WORD>(all.size());
  auto* p = reinterpret_cast<BYTE*>(acl) + sizeof(ACL);
  for (const Entry& e : all) {
    const size_t sidLength = SidLength(e.sid);
    ACE_HEADER header{e.type, e.flags, static_cast<WORD>(sizeof(ACE_HEADER) + sizeof(DWORD) + sidLength)};
    std::memcpy(p, &header, sizeof(header));
    std::memcpy(p + sizeof(header), &e.mask, sizeof(DWORD));
    std::memcpy(p + sizeof(header) + sizeof(DWORD), e.sid, sidLength);
    p += header.AceSize;
  }
  *newAcl = acl;
  return ERROR_SUCCESS;
}

extern "C" BOOL GetAce(PACL acl, DWORD index, LPVOID* ace) {
  if (acl == nullptr || ace == nullptr || index >= acl->AceCount) return Fail(ERROR_INVALID_PARAMETER);
  *ace = AceAt(acl, index);
  return TRUE;
}

extern "C" BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, DWORD revision) {
  if (descriptor == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  if (revision != SECURITY_DESCRIPTOR_REVISION) return Fail(ERROR_UNKNOWN_REVISION);
  // Wipes what was there without freeing it. The setter and getter below check the revision, so
  // this has to run before them.
  std::memset(descriptor, 0, sizeof(SECURITY_DESCRIPTOR));
  Descriptor(descriptor)->Revision = SECURITY_DESCRIPTOR_REVISION;
  return TRUE;
}

extern "C" BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, BOOL present, PACL dacl, BOOL defaulted) {
  if (descriptor == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  SECURITY_DESCRIPTOR* d = Descriptor(descriptor);
  if (d->Revision != SECURITY_DESCRIPTOR_REVISION) return Fail(ERROR_UNKNOWN_REVISION);
  // Both bits are cleared first, so that a second call leaves nothing of the first behind.
  d->Control = static_cast<WORD>(d->Control & ~(SE_DACL_PRESENT | SE_DACL_DEFAULTED));
  if (present) {
    d->Control |= SE_DACL_PRESENT;
    if (defaulted) d->Control |= SE_DACL_DEFAULTED;
    // Stores the pointer, not a copy. A null list with `present` set is kept as such and stays
    // distinct from having no list at all.
    d->Dacl = dacl;
  } else {
    d->Dacl = nullptr;
  }
  return TRUE;
}

extern "C" BOOL GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, LPBOOL present, PACL* dacl,
                                          LPBOOL defaulted) {
  if (descriptor == nullptr || present == nullptr || dacl == nullptr || defaulted == nullptr) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  const SECURITY_DESCRIPTOR* d = Descriptor(descriptor);
  if (d->Revision != SECURITY_DESCRIPTOR_REVISION) return Fail(ERROR_UNKNOWN_REVISION);
  *present = (d->Control & SE_DACL_PRESENT) ? TRUE : FALSE;
  *defaulted = (d->Control & SE_DACL_DEFAULTED) ? TRUE : FALSE;
  *dacl = d->Dacl;
  // A self-relative descriptor (as a file's security is read) holds offsets in place of pointers.
  constexpr WORD kSelfRelative = 0x8000;
  if (d->Control & kSelfRelative) {
    DWORD offset = 0;
    // The list's offset follows four bytes of revision, padding and control and three 4-byte
    // offsets: 4 + 3 * 4 = 16. An offset of 20, say, puts the list 20 bytes after the descriptor's
    // start.
    std::memcpy(&offset, static_cast<const BYTE*>(descriptor) + 16, sizeof(offset));
    *dacl = (d->Control & SE_DACL_PRESENT) && offset != 0
                ? reinterpret_cast<PACL>(static_cast<BYTE*>(descriptor) + offset)
                : nullptr;
  }
  return TRUE;
}
