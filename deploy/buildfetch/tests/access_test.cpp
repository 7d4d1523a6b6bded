/*
 * Checks how access lists, account identifiers and folder paths are handled, by working on real
 * files of the test machine and comparing raw bytes. Entry and List build an access list by hand,
 * SetList puts it on a file, the call under test changes it, and ListOf reads it back for
 * comparison with another hand-built list. Because whole lists are compared as bytes, the order of
 * entries, their flags and their masks all have to match. Control bits are compared separately, as
 * they lie outside the list.
 */
#include "deploy/buildfetch/access.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "deploy/buildfetch/tests/install_fixture.h"
#include "platform/base/files.h"
#include "platform/security/filesec.h"
#include "platform/testing/volumes.h"

namespace buildfetch {
namespace {

using plat::testing::WriteHostFile;
using testing::Narrow;

using Bytes = std::vector<BYTE>;

// Identifiers in binary form, used both to build the expected entries and to check what
// GetAccountSid returns.
const Bytes kWorld = {1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
const Bytes kSystem = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
const Bytes kAdmins = {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 2, 0, 0};

// One allowed entry as the system lays it out: type, flags, size, mask, identifier.
Bytes Entry(BYTE flags, DWORD mask, const Bytes& sid) {
  // The entry's size counts its 8 fixed bytes and the identifier: 20 for kWorld's 12 bytes, 24 for
  // kAdmins's 16. Size and mask go out low byte first.
  const size_t size = 8 + sid.size();
  Bytes ace = {ACCESS_ALLOWED_ACE_TYPE,       flags,
               static_cast<BYTE>(size),       static_cast<BYTE>(size >> 8),
               static_cast<BYTE>(mask),       static_cast<BYTE>(mask >> 8),
               static_cast<BYTE>(mask >> 16), static_cast<BYTE>(mask >> 24)};
  ace.insert(ace.end(), sid.begin(), sid.end());
  return ace;
}

// A whole list: header (revision 2, size, count) and the entries.
Bytes List(const std::vector<Bytes>& entries) {
  Bytes body;
  for (const Bytes& e : entries) body.insert(body.end(), e.begin(), e.end());
  // The size in the header covers the header as well, so a list with one kSystem entry says 28.
  // The count is written as a single byte, which limits this helper to 255 entries.
  const size_t size = 8 + body.size();
  const BYTE header[] = {ACL_REVISION,
                         0,
                         static_cast<BYTE>(size),
                         static_cast<BYTE>(size >> 8),
                         static_cast<BYTE>(entries.size()),
                         0,
                         0,
                         0};
  Bytes acl(size);
  std::copy(std::begin(header), std::end(header), acl.begin());
  std::copy(body.begin(), body.end(), acl.begin() + sizeof header);
  return acl;
}

class AccessTest : public testing::InstallTest {
 protected:
  // Gives the file a list (the bytes of List) and control bits.
  void SetList(const std::wstring& path, Bytes acl, WORD control) {
    // The descriptor only points at the list's bytes, so acl has to live until SetFileSecurityW
    // has run. It is taken by value because the call wants a pointer to writable memory.
    SECURITY_DESCRIPTOR descriptor{};
    ASSERT_TRUE(InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION));
    ASSERT_TRUE(SetSecurityDescriptorDacl(&descriptor, TRUE, reinterpret_cast<PACL>(acl.data()), FALSE));
    if (control != 0) {
      // The same value serves as mask and as bits, so the named bits are set and the others are
      // left alone.
      ASSERT_TRUE(SetSecurityDescriptorControl(&descriptor, control, control));
    }
    ASSERT_TRUE(SetFileSecurityW(path.c_str(), DACL_SECURITY_INFORMATION, &descriptor)) << GetLastError();
  }

  // The file's list as bytes and its control bits.
  static std::pair<Bytes, WORD> ListOf(const std::wstring& path) {
    // The reads below use EXPECT and not ASSERT, because a gtest ASSERT can only return from a
    // function without a result.
    Bytes descriptor(8192);
    DWORD needed = 0;
    EXPECT_TRUE(GetFileSecurityW(path.c_str(), DACL_SECURITY_INFORMATION, descriptor.data(),
                                 static_cast<DWORD>(descriptor.size()), &needed));
    WORD control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(descriptor.data(), &control, &revision);
    BOOL present = FALSE, defaulted = FALSE;
    PACL acl = nullptr;
    // A descriptor without a list gives empty bytes, which differ from a list with no entries:
    // that one still has its 8 header bytes.
    if (!GetSecurityDescriptorDacl(descriptor.data(), &present, &acl, &defaulted) || acl == nullptr)
      return {{}, control};
    const BYTE* p = reinterpret_cast<const BYTE*>(acl);
    // The list lies inside the local descriptor buffer, so its bytes are copied out before that
    // buffer goes away.
    return {Bytes(p, p + acl->AclSize), control};
  }
};

TEST_F(AccessTest, GrantGoesBeforeTheInheritedEntries) {
  const std::wstring folder = L"C:\\Product";
  std::filesystem::create_directories(HostOf(folder));
  const Bytes inheritedSystem =
      Entry(INHERITED_ACE | OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, FILE_ALL_ACCESS, kSystem);
  const Bytes inheritedAdmins =
      Entry(INHERITED_ACE | OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, FILE_ALL_ACCESS, kAdmins);
  const Bytes explicitAdmins = Entry(0, FILE_ALL_ACCESS, kAdmins);
  // The account's earlier explicit entry goes; the one after the inherited entries is theirs.
  SetList(folder, List({explicitAdmins, Entry(0, 0x1, kWorld), inheritedSystem, inheritedAdmins}),
          SE_DACL_AUTO_INHERITED);

  ASSERT_TRUE(GrantAccountAccess(folder.c_str(), L"Everyone", GENERIC_READ | GENERIC_EXECUTE));
  const auto [acl, control] = ListOf(folder);
  // The grant on a plain folder becomes two entries: an inherit-only one for the files below, and
  // one that holds for the folder itself and its subfolders. The mask 0xA0000000 is GENERIC_READ
  // (0x80000000) with GENERIC_EXECUTE (0x20000000). Both stand after the other account's explicit
  // entry and before the inherited ones, and the old 0x1 entry for the same account is gone.
  EXPECT_EQ(acl, List({explicitAdmins, Entry(OBJECT_INHERIT_ACE | INHERIT_ONLY_ACE, 0xA0000000u, kWorld),
                       Entry(CONTAINER_INHERIT_ACE, 0xA0000000u, kWorld), inheritedSystem, inheritedAdmins}));
  // The list was set with SE_DACL_AUTO_INHERITED alone, so the request bit beside it was added by
  // the grant.
  EXPECT_EQ(control, SE_DACL_PRESENT | SE_DACL_AUTO_INHERIT_REQ | SE_DACL_AUTO_INHERITED | SE_SELF_RELATIVE);
}

TEST_F(AccessTest, FilesAndFoldersWithMoreAttributesGetOneEntry) {
  struct Case {
    const char* what;
    std::wstring path;
    bool folder;
    DWORD attributes;  // 0: as made
    WORD control;
    WORD expectedControl;
  };
  // The two folders carry an attribute besides the directory bit, which is what sets them apart
  // from the plain folder in the test above. The read-only one also shows that a protected list
  // stays protected after the grant.
  const std::vector<Case> cases = {
      {"read-only folder", L"C:\\ReadOnly", true, FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY, SE_DACL_PROTECTED,
       SE_DACL_PRESENT | SE_DACL_PROTECTED | SE_SELF_RELATIVE},
      {"hidden folder", L"C:\\Hidden", true, FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN, 0,
       SE_DACL_PRESENT | SE_SELF_RELATIVE},
      {"file", L"C:\\Product\\scan.dll", false, 0, 0, SE_DACL_PRESENT | SE_SELF_RELATIVE},
  };
  for (const Case& c : cases) {
    if (c.folder) {
      std::filesystem::create_directories(HostOf(c.path));
    } else {
      WriteHostFile(HostOf(c.path), "x");
    }
    if (c.attributes != 0) {
      ASSERT_TRUE(SetFileAttributesW(c.path.c_str(), c.attributes)) << c.what;
    }
    const Bytes inherited = Entry(INHERITED_ACE, FILE_ALL_ACCESS, kSystem);
    SetList(c.path, List({inherited}), c.control);
    ASSERT_TRUE(GrantAccountAccess(c.path.c_str(), L"Administrators", FILE_ALL_ACCESS)) << c.what;
    const auto [acl, control] = ListOf(c.path);
    // One entry without inheritance flags is expected here, even for the folders, and it still
    // goes before the inherited one.
    EXPECT_EQ(acl, List({Entry(0, FILE_ALL_ACCESS, kAdmins), inherited})) << c.what;
    EXPECT_EQ(control, c.expectedControl) << c.what;
  }
}

TEST_F(AccessTest, ProductFolderOpensOnlyOnNtfs) {
  const std::wstring folder = L"C:\\Kestrix";
  std::filesystem::create_directories(HostOf(folder));
  const auto before = ListOf(folder);
  // FAT32 keeps no access lists: nothing changes and that is success.
  ASSERT_TRUE(plat::testing::SetVolumeFileSystem(L'C', L"FAT32"));
  EXPECT_TRUE(AddAccessRightsToVZIfNTFS(folder.c_str()));
  EXPECT_EQ(ListOf(folder), before);

  // A null name takes the FAT32 setting back, and the same call on the same folder now has to
  // change the list.
  ASSERT_TRUE(plat::testing::SetVolumeFileSystem(L'C', nullptr));
  EXPECT_TRUE(AddAccessRightsToVZIfNTFS(folder.c_str()));
  const Bytes acl = ListOf(folder).first;
  const Bytes readRun = Entry(CONTAINER_INHERIT_ACE, GENERIC_READ | GENERIC_EXECUTE, kWorld);
  // The entry is searched for inside the list, so the test does not depend on what else the
  // folder's list holds or where the entry stands.
  EXPECT_NE(std::search(acl.begin(), acl.end(), readRun.begin(), readRun.end()), acl.end());
  // Never full access for everyone.
  const Bytes full = Entry(CONTAINER_INHERIT_ACE, GENERIC_ALL, kWorld);
  EXPECT_EQ(std::search(acl.begin(), acl.end(), full.begin(), full.end()), acl.end());
}

TEST_F(AccessTest, WellKnownAccounts) {
  struct Case {
    const wchar_t* name;
    bool ok;
    Bytes sid;  // empty: none
  };
  // "Users" is expected to give the same identifier as "Everyone". "ADMINISTRATOR" succeeds and
  // yet yields a null identifier, so a caller has to test the pointer as well as the result.
  const std::vector<Case> cases = {{L"Administrators", true, kAdmins},
                                   {L"Everyone", true, kWorld},
                                   {L"Users", true, kWorld},
                                   {L"ADMINISTRATOR", true, {}}};
  for (const Case& c : cases) {
    void* sid = nullptr;
    bool withFreeSid = true;
    ASSERT_EQ(GetAccountSid(c.name, &sid, &withFreeSid), c.ok) << Narrow(c.name);
    if (c.sid.empty()) {
      EXPECT_EQ(sid, nullptr);
    } else {
      ASSERT_NE(sid, nullptr);
      EXPECT_EQ(Bytes(static_cast<BYTE*>(sid), static_cast<BYTE*>(sid) + c.sid.size()), c.sid) << Narrow(c.name);
    }
    // The flag that GetAccountSid filled in goes back with the pointer, and the null identifier
    // takes this path too.
    ReleaseAccountSid(sid, withFreeSid);
  }
  // The single administrator account has no identifier to grant to.
  std::filesystem::create_directories(HostOf(L"C:\\Some"));
  EXPECT_FALSE(GrantAccountAccess(L"C:\\Some", L"Administrator", FILE_ALL_ACCESS));
}

TEST_F(AccessTest, CreatePathMakesEveryLevel) {
  WriteHostFile(HostOf(L"C:\\Blocked"), "a file");
  struct Case {
    const wchar_t* path;
    bool ok;
  };
  // The cases run in order and share one disk: the second finds the folders that the first one
  // made.
  const Case cases[] = {
      {L"C:\\One\\Two\\Three", true},
      {L"C:\\One\\Two\\Three\\", true},  // again: nothing to make
      // A component that is a file is not made; the final test of the path decides.
      {L"C:\\Blocked\\Below", false},
      {L"C:\\Blocked", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CreatePath(c.path), c.ok) << Narrow(c.path);
    if (c.ok) {
      EXPECT_TRUE(std::filesystem::exists(HostOf(c.path))) << Narrow(c.path);
    }
  }
  EXPECT_FALSE(CreatePath(nullptr));
}

TEST_F(AccessTest, AdministratorsOnlyFolder) {
  const std::wstring folder = L"C:\\Temp\\VZUINST";
  std::filesystem::create_directories(HostOf(folder));
  ASSERT_TRUE(RestrictToAdministrators(folder.c_str()));
  const auto [acl, control] = ListOf(folder);
  // The folder's former entries are all gone and the administrators' entry comes first. Here one
  // entry covers files and subfolders alike, where GrantAccountAccess writes two.
  EXPECT_EQ(acl, List({Entry(OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, FILE_ALL_ACCESS, kAdmins),
                       Entry(OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, FILE_ALL_ACCESS, kSystem)}));
  // The protected bit keeps entries of the parent folder from being inherited into this list.
  EXPECT_EQ(control, SE_DACL_PRESENT | SE_DACL_PROTECTED | SE_SELF_RELATIVE);
}

}  // namespace
}  // namespace buildfetch
