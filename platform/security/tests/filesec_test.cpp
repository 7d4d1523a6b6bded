// File access lists in the machine's store, volume facts and the account look-ups.
#include "platform/security/filesec.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/testing/testkit.h"
#include "platform/testing/volumes.h"

namespace {

using plat::testing::WriteHostFile;

class FileSecurityTest : public ::testing::Test {
 protected:
  // The test framework builds a new fixture for each test, so every test has a system root of its
  // own.
  plat::testing::TempSysroot root;
};

TEST_F(FileSecurityTest, ListIsKeptPerFileAndReadBackSelfRelative) {
  WriteHostFile(root.Host("c/Data/a.txt"), "a");
  DWORD needed = 0;
  // Sizing first, as callers do; a missing file has none.
  EXPECT_FALSE(GetFileSecurityW(L"C:\\Data\\a.txt", DACL_SECURITY_INFORMATION, nullptr, 0, &needed));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  ASSERT_GT(needed, sizeof(SECURITY_DESCRIPTOR_RELATIVE));
  // The same sizing call on a path that was not created must report the missing file and not a
  // size.
  EXPECT_FALSE(GetFileSecurityW(L"C:\\Data\\b.txt", DACL_SECURITY_INFORMATION, nullptr, 0, &needed));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

  // A list of one entry for everyone, set through the absolute form; read under another spelling.
  std::vector<BYTE> aclBytes(64);
  // 64 bytes are more than the one entry needs, so the size check further down can tell whether
  // the spare room was dropped.
  auto* acl = reinterpret_cast<PACL>(aclBytes.data());
  ASSERT_TRUE(InitializeAcl(acl, static_cast<DWORD>(aclBytes.size()), ACL_REVISION));
  BYTE world[SECURITY_MAX_SID_SIZE] = {};
  DWORD worldBytes = sizeof(world);
  ASSERT_TRUE(CreateWellKnownSid(WinWorldSid, nullptr, world, &worldBytes));
  ASSERT_TRUE(AddAccessAllowedAceEx(acl, ACL_REVISION, 0, GENERIC_READ, world));
  SECURITY_DESCRIPTOR absolute{};
  ASSERT_TRUE(InitializeSecurityDescriptor(&absolute, SECURITY_DESCRIPTOR_REVISION));
  ASSERT_TRUE(SetSecurityDescriptorDacl(&absolute, TRUE, acl, FALSE));
  ASSERT_TRUE(SetFileSecurityW(L"C:\\Data\\a.txt", DACL_SECURITY_INFORMATION, &absolute));

  std::vector<BYTE> descriptor(256);
  ASSERT_TRUE(GetFileSecurityW(L"c:\\DATA\\A.TXT", DACL_SECURITY_INFORMATION, descriptor.data(),
                               static_cast<DWORD>(descriptor.size()), &needed));
  BOOL present = FALSE, defaulted = FALSE;
  PACL read = nullptr;
  // The descriptor read back is self-relative, so this goes through the offset branch. `read`
  // points into the `descriptor` vector, which must not be resized while the pointer is in use.
  ASSERT_TRUE(GetSecurityDescriptorDacl(descriptor.data(), &present, &read, &defaulted));
  ASSERT_TRUE(present);
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->AceCount, 1);
  // List header 8, entry header and mask 8, identifier 12: 28 bytes, against the 64 the list was
  // set with.
  EXPECT_EQ(read->AclSize, 8 + 8 + worldBytes);  // no free space is kept
  void* ace = nullptr;
  ASSERT_TRUE(GetAce(read, 0, &ace));
  // The generic right comes back as it was given, not mapped to specific file rights.
  EXPECT_EQ(static_cast<ACCESS_ALLOWED_ACE*>(ace)->Mask, GENERIC_READ);
  // Other parts of the descriptor are not kept.
  EXPECT_FALSE(GetFileSecurityW(L"C:\\Data\\a.txt", OWNER_SECURITY_INFORMATION, descriptor.data(),
                                static_cast<DWORD>(descriptor.size()), &needed));
}

TEST_F(FileSecurityTest, ListHasRoomOnlyForWhatItWasMadeFor) {
  // 28 bytes: the list header, the entry's header with its mask, and an identifier of 8 + 4 * 1
  // bytes.
  std::vector<BYTE> aclBytes(8 + 8 + 12);  // one entry for a one-part identifier
  auto* acl = reinterpret_cast<PACL>(aclBytes.data());
  ASSERT_TRUE(InitializeAcl(acl, static_cast<DWORD>(aclBytes.size()), ACL_REVISION));
  BYTE world[SECURITY_MAX_SID_SIZE] = {};
  DWORD bytes = sizeof(world);
  ASSERT_TRUE(CreateWellKnownSid(WinWorldSid, nullptr, world, &bytes));
  EXPECT_TRUE(AddAccessAllowedAceEx(acl, ACL_REVISION, 0, 1, world));
  // A second entry needs another 20 bytes and none are left, so it must be refused.
  EXPECT_FALSE(AddAccessAllowedAceEx(acl, ACL_REVISION, 0, 2, world));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALLOTTED_SPACE_EXCEEDED));
  ACL_SIZE_INFORMATION sizes{};
  ASSERT_TRUE(GetAclInformation(acl, &sizes, sizeof(sizes), AclSizeInformation));
  // The counts after the refusal show that the failed call left the list as it was.
  EXPECT_EQ(sizes.AceCount, 1u);
  EXPECT_EQ(sizes.AclBytesInUse, 28u);
  EXPECT_EQ(sizes.AclBytesFree, 0u);
}

TEST_F(FileSecurityTest, AccountNamesAndVolumes) {
  struct Case {
    const wchar_t* name;
    bool known;
    DWORD sidBytes;
    SID_NAME_USE use;
  };
  // The sizes follow from the sub-authority count: one part gives 8 + 4 = 12 bytes, two give 16.
  // The second name also tries the prefix and lower case. "Administrator" lacks the final "s" and
  // so must not match the group.
  const Case cases[] = {{L"Everyone", true, 12, SidTypeWellKnownGroup},
                        {L"BUILTIN\\administrators", true, 16, SidTypeAlias},
                        {L"SYSTEM", true, 12, SidTypeWellKnownGroup},
                        {L"Administrator", false, 0, SidTypeUser}};
  for (const Case& c : cases) {
    // Both sizes start at zero with null buffers, so the first call must fail even for a known
    // name and only report what is needed.
    DWORD sidBytes = 0, domainChars = 0;
    SID_NAME_USE use{};
    EXPECT_FALSE(LookupAccountNameW(nullptr, c.name, nullptr, &sidBytes, nullptr, &domainChars, &use));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(c.known ? ERROR_INSUFFICIENT_BUFFER : ERROR_NONE_MAPPED));
    // An unknown name has no sizes to check and nothing to fetch in a second call.
    if (!c.known) continue;
    EXPECT_EQ(sidBytes, c.sidBytes);
    std::vector<BYTE> sid(sidBytes);
    std::vector<WCHAR> domain(domainChars);
    // Repeats the call with buffers of exactly the reported sizes, which therefore have to be
    // enough.
    ASSERT_TRUE(LookupAccountNameW(nullptr, c.name, sid.data(), &sidBytes, domain.data(), &domainChars, &use));
    EXPECT_EQ(use, c.use);
  }

  WCHAR system[16] = {};
  DWORD flags = 0;
  // The parts not asked for are passed as null, which the call has to accept.
  ASSERT_TRUE(GetVolumeInformationW(L"C:\\", nullptr, 0, nullptr, nullptr, &flags, system, 16));
  EXPECT_STREQ(system, L"NTFS");
  EXPECT_TRUE(flags & FILE_PERSISTENT_ACLS);
  // Changes the file system after a first query, so the next one must read the setting again and
  // not return a remembered answer. The access-list flag has to go along with the name.
  ASSERT_TRUE(plat::testing::SetVolumeFileSystem(L'C', L"FAT32"));
  ASSERT_TRUE(GetVolumeInformationW(L"c:\\", nullptr, 0, nullptr, nullptr, &flags, system, 16));
  EXPECT_STREQ(system, L"FAT32");
  EXPECT_FALSE(flags & FILE_PERSISTENT_ACLS);
  // A folder is not a drive root, and no volume Q is set up here; both must fail.
  EXPECT_FALSE(GetVolumeInformationW(L"C:\\Windows", nullptr, 0, nullptr, nullptr, &flags, system, 16));
  EXPECT_FALSE(GetVolumeInformationW(L"Q:\\", nullptr, 0, nullptr, nullptr, &flags, system, 16));
}

}  // namespace
