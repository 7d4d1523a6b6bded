/*
 * Builds a security descriptor whose access list grants one mask to the Everyone group, and later
 * frees it. Creation goes from SID to access list to descriptor, and hands all three to the holder
 * only once the last step has succeeded. The attributes copied to the caller point at that
 * descriptor, so the holder must outlive their use.
 */
#include "agent/core/security.h"

#include <cstring>

bool CreateSecurityAttributeForEveryone(EVERYONE_SECURITY* holder, SECURITY_ATTRIBUTES* out, uint32_t accessMask) {
  if (out != nullptr) *out = SECURITY_ATTRIBUTES{0, nullptr, FALSE};
  if (holder == nullptr || out == nullptr) return false;
  holder->attributes = SECURITY_ATTRIBUTES{0, nullptr, FALSE};

  SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
  PSID everyone = nullptr;
  if (!AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &everyone)) return false;

  EXPLICIT_ACCESS_W grant{};
  grant.grfAccessPermissions = accessMask;
  grant.grfAccessMode = GRANT_ACCESS;
  grant.grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
  grant.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  grant.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
  grant.Trustee.ptstrName = static_cast<LPWSTR>(everyone);
  PACL acl = nullptr;
  const DWORD aclResult = SetEntriesInAclW(1, &grant, nullptr, &acl);
  // SetEntriesInAclW returns its error code rather than setting the last error, so the code is
  // stored for the caller, after FreeSid.
  if (aclResult != ERROR_SUCCESS) {
    FreeSid(everyone);
    SetLastError(aclResult);
    return false;
  }

  PSECURITY_DESCRIPTOR descriptor = LocalAlloc(LPTR, SECURITY_DESCRIPTOR_MIN_LENGTH);
  if (descriptor == nullptr || !InitializeSecurityDescriptor(descriptor, SECURITY_DESCRIPTOR_REVISION) ||
      !SetSecurityDescriptorDacl(descriptor, TRUE, acl, FALSE)) {
    // Saved before the frees, which may change the last error. LocalFree accepts null, so a failed
    // allocation can take this path too.
    const DWORD error = GetLastError();
    LocalFree(descriptor);
    LocalFree(acl);
    FreeSid(everyone);
    SetLastError(error);
    return false;
  }

  holder->everyoneSid = everyone;
  holder->acl = acl;
  holder->descriptor = descriptor;
  holder->attributes = SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
  *out = holder->attributes;
  return true;
}

bool ReleaseSecurityAttributeForEveryone(EVERYONE_SECURITY* holder) {
  if (holder == nullptr) return true;
  if (holder->everyoneSid != nullptr) FreeSid(holder->everyoneSid);
  if (holder->acl != nullptr) LocalFree(holder->acl);
  if (holder->descriptor != nullptr) LocalFree(holder->descriptor);
  // With the pointers cleared, a second release frees nothing.
  std::memset(holder, 0, sizeof(*holder));
  return true;
}
