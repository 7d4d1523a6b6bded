/*
 * Checks SIDs, access lists and security descriptors down to their sizes, order and bytes. The
 * tests build SIDs, wrap them in access entries, have SetEntriesInAclW turn these into a list and
 * then look at the entries inside it. An entry holds only a pointer to its SID, so the SID must
 * live until the list is built. SIDs are released with FreeSid, lists and the descriptor block
 * with LocalFree.
 */
#include "platform/security/security.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The authority is a six-byte big-endian number, so a small value goes in the last byte. At most
// eight sub-authorities fit in s, and the caller frees the result.
PSID Sid(BYTE authority, std::initializer_list<DWORD> subs) {
  SID_IDENTIFIER_AUTHORITY a = {{0, 0, 0, 0, 0, authority}};
  DWORD s[8] = {};
  BYTE n = 0;
  for (DWORD v : subs) s[n++] = v;
  PSID sid = nullptr;
  EXPECT_TRUE(AllocateAndInitializeSid(&a, n, s[0], s[1], s[2], s[3], s[4], s[5], s[6], s[7], &sid));
  return sid;
}

// With TRUSTEE_IS_SID the name field carries the SID's address instead of text, hence the cast.
EXPLICIT_ACCESS_W Entry(PSID sid, ACCESS_MODE mode, DWORD mask) {
  EXPLICIT_ACCESS_W e{};
  e.grfAccessPermissions = mask;
  e.grfAccessMode = mode;
  e.grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
  e.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  e.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
  e.Trustee.ptstrName = static_cast<LPWSTR>(sid);
  return e;
}

// The result points into the list and must not be freed. Denied entries can be read through this
// type too, as both kinds have the same layout.
ACCESS_ALLOWED_ACE* Ace(PACL acl, DWORD i) {
  LPVOID ace = nullptr;
  EXPECT_TRUE(GetAce(acl, i, &ace));
  return static_cast<ACCESS_ALLOWED_ACE*>(ace);
}

TEST(Security, EveryoneSidHasTheSystemsLayout) {
  PSID everyone = Sid(1, {SECURITY_WORLD_RID});
  // Eight fixed bytes plus four for each sub-authority: 8 + 4 * 1 = 12.
  EXPECT_EQ(GetLengthSid(everyone), 12u);
  // Revision 1, one sub-authority, six authority bytes ending in 1, then the sub-authority 0. The
  // explicit length is needed because the bytes contain zeros.
  EXPECT_EQ(std::string(static_cast<char*>(everyone), 12),
            std::string("\x01\x01\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00", 12));
  PSID other = Sid(5, {32, 544});
  EXPECT_TRUE(IsValidSid(other));
  EXPECT_FALSE(EqualSid(everyone, other));
  FreeSid(everyone);
  FreeSid(other);
}

TEST(Security, AccessListsInTheSystemsOrder) {
  PSID everyone = Sid(1, {0});
  PSID admins = Sid(5, {32, 544});
  EXPLICIT_ACCESS_W first = Entry(everyone, GRANT_ACCESS, 2);
  PACL acl = nullptr;
  ASSERT_EQ(SetEntriesInAclW(1, &first, nullptr, &acl), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(acl->AclRevision, ACL_REVISION);
  EXPECT_EQ(acl->AceCount, 1);
  // List header 8, entry header and mask 8, SID 12: 28 bytes in total.
  EXPECT_EQ(acl->AclSize, 8 + 8 + 12);
  ACCESS_ALLOWED_ACE* ace = Ace(acl, 0);
  EXPECT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
  EXPECT_EQ(ace->Header.AceFlags, SUB_CONTAINERS_AND_OBJECTS_INHERIT);
  EXPECT_EQ(ace->Mask, 2u);
  EXPECT_TRUE(EqualSid(&ace->SidStart, everyone));

  // Denials go first; SET replaces what the old list held for that trustee; others are kept.
  EXPLICIT_ACCESS_W more[] = {Entry(admins, GRANT_ACCESS, 0x1F0003), Entry(everyone, DENY_ACCESS, 1),
                              Entry(everyone, SET_ACCESS, 4)};
  PACL merged = nullptr;
  // One old entry and three new ones give three, not four: SET with mask 4 drops the old grant of
  // 2 for everyone, while the new denial stays.
  ASSERT_EQ(SetEntriesInAclW(3, more, acl, &merged), static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_EQ(merged->AceCount, 3);
  EXPECT_EQ(Ace(merged, 0)->Header.AceType, ACCESS_DENIED_ACE_TYPE);
  EXPECT_EQ(Ace(merged, 1)->Mask, 0x1F0003u);
  EXPECT_EQ(Ace(merged, 2)->Mask, 4u);
  LPVOID none = nullptr;
  EXPECT_FALSE(GetAce(merged, 3, &none));

  EXPLICIT_ACCESS_W byName = Entry(everyone, GRANT_ACCESS, 2);
  byName.Trustee.TrusteeForm = TRUSTEE_IS_NAME;
  PACL unused = nullptr;
  // The trustee's form alone makes the call fail, and the output pointer stays null.
  EXPECT_EQ(SetEntriesInAclW(1, &byName, nullptr, &unused), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(unused, nullptr);
  LocalFree(merged);
  LocalFree(acl);
  FreeSid(everyone);
  FreeSid(admins);
}

TEST(Security, DescriptorCarriesTheList) {
  void* descriptor = LocalAlloc(LPTR, SECURITY_DESCRIPTOR_MIN_LENGTH);
  EXPECT_EQ(SECURITY_DESCRIPTOR_MIN_LENGTH, 40u);
  EXPECT_FALSE(InitializeSecurityDescriptor(descriptor, 2));
  EXPECT_FALSE(SetSecurityDescriptorDacl(descriptor, TRUE, nullptr, FALSE)) << "not initialised";
  ASSERT_TRUE(InitializeSecurityDescriptor(descriptor, SECURITY_DESCRIPTOR_REVISION));
  ACL acl{ACL_REVISION, 0, sizeof(ACL), 0, 0};
  ASSERT_TRUE(SetSecurityDescriptorDacl(descriptor, TRUE, &acl, FALSE));
  // Both flags start opposite to the expected values, so the call must write them.
  BOOL present = FALSE, defaulted = TRUE;
  PACL dacl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted));
  EXPECT_TRUE(present);
  EXPECT_FALSE(defaulted);
  // The descriptor refers to the caller's list instead of copying it, so the list has to outlive
  // it.
  EXPECT_EQ(dacl, &acl);
  EXPECT_EQ(LocalFree(descriptor), nullptr);
}

}  // namespace
