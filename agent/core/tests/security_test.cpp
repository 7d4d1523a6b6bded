/*
 * Checks two helpers: one builds security attributes that grant a chosen mask to everyone, the
 * other looks up the update manager's folder in the registry. The security tests fill a holder and
 * a SECURITY_ATTRIBUTES, inspect them or create an event with them, and then release the holder.
 * The attributes share the holder's descriptor, so the release has to come after their last use.
 * The lookup tests plant App Paths keys and a settings file in a temporary system root of their
 * own and compare the path that wins.
 */
#include "agent/core/security.h"

#include <gtest/gtest.h>

#include <cstring>
#include <cwchar>

#include "platform/base/module.h"
#include "platform/base/paths.h"
#include "platform/kernel/sync.h"
#include "platform/registry/registry.h"
#include "platform/testing/testkit.h"

namespace {

TEST(EveryoneSecurity, GrantsTheMaskToEveryone) {
  EVERYONE_SECURITY holder;
  std::memset(&holder, 0, sizeof(holder));
  // Wrong values in all three fields, so the checks below prove that the call wrote each one.
  SECURITY_ATTRIBUTES sa{99, &holder, TRUE};
  ASSERT_TRUE(CreateSecurityAttributeForEveryone(&holder, &sa, EVENT_MODIFY_STATE));
  // With 8-byte pointers the structure takes 4 bytes and 4 of padding, 8 for the pointer, then 4
  // and 4 of padding: 24.
  EXPECT_EQ(sa.nLength, 24u);
  EXPECT_EQ(sa.lpSecurityDescriptor, holder.descriptor);
  EXPECT_FALSE(sa.bInheritHandle);

  BOOL present = FALSE, defaulted = TRUE;
  PACL dacl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(sa.lpSecurityDescriptor, &present, &dacl, &defaulted));
  EXPECT_TRUE(present);
  EXPECT_FALSE(defaulted);
  // The descriptor refers to the holder's list and does not copy it, so the two must live equally
  // long.
  ASSERT_EQ(dacl, holder.acl);
  ASSERT_EQ(dacl->AceCount, 1);
  LPVOID entry = nullptr;
  ASSERT_TRUE(GetAce(dacl, 0, &entry));
  auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(entry);
  EXPECT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
  EXPECT_EQ(ace->Header.AceFlags, SUB_CONTAINERS_AND_OBJECTS_INHERIT);
  EXPECT_EQ(ace->Mask, static_cast<DWORD>(EVENT_MODIFY_STATE));
  EXPECT_TRUE(EqualSid(&ace->SidStart, holder.everyoneSid));
  // The length is given because the SID holds zero bytes, at which a plain C string would end.
  EXPECT_EQ(std::string(static_cast<char*>(holder.everyoneSid), 12),
            std::string("\x01\x01\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00", 12));

  EXPECT_TRUE(ReleaseSecurityAttributeForEveryone(&holder));
  // The cleared pointers are what lets the second release succeed without freeing twice.
  EXPECT_EQ(holder.everyoneSid, nullptr);
  EXPECT_EQ(holder.descriptor, nullptr);
  EXPECT_TRUE(ReleaseSecurityAttributeForEveryone(&holder)) << "a released holder releases nothing again";
}

TEST(EveryoneSecurity, EventsCreatedWithItCanBeSetByOthers) {
  plat::testing::TempSysroot root;
  EVERYONE_SECURITY holder{};
  SECURITY_ATTRIBUTES sa;
  ASSERT_TRUE(CreateSecurityAttributeForEveryone(&holder, &sa, EVENT_MODIFY_STATE));
  HANDLE created = CreateEventW(&sa, TRUE, FALSE, L"Global\\VZAV_Installation_Status");
  ASSERT_NE(created, nullptr);
  // Opened by name with just the right that the list grants, and no more.
  HANDLE opened = OpenEventW(EVENT_MODIFY_STATE, FALSE, L"Global\\VZAV_Installation_Status");
  ASSERT_NE(opened, nullptr);
  EXPECT_TRUE(SetEvent(opened));
  // A zero timeout only polls: the wait succeeds because both handles refer to one event, set
  // through the other handle.
  EXPECT_EQ(WaitForSingleObject(created, 0), WAIT_OBJECT_0);
  CloseHandle(opened);
  CloseHandle(created);
  ReleaseSecurityAttributeForEveryone(&holder);
}

TEST(EveryoneSecurity, NullArgumentsLeaveDefaultSecurity) {
  SECURITY_ATTRIBUTES sa{99, &sa, TRUE};
  EXPECT_FALSE(CreateSecurityAttributeForEveryone(nullptr, &sa, 2));
  EXPECT_EQ(sa.nLength, 0u) << "cleared, so objects made after a failure get default security";
  EXPECT_EQ(sa.lpSecurityDescriptor, nullptr);
  EVERYONE_SECURITY holder{};
  EXPECT_FALSE(CreateSecurityAttributeForEveryone(&holder, nullptr, 2));
  // With no attributes to fill, nothing may stay allocated in the holder.
  EXPECT_EQ(holder.everyoneSid, nullptr);
}

class UpdateManager : public ::testing::Test {
 protected:
  // An empty path creates the key without its Path value, which is how a test plants an incomplete
  // entry.
  void AddEntry(const std::wstring& exe, const std::wstring& path) {
    HKEY key = nullptr;
    const std::wstring name = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\" + exe;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, name.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    if (!path.empty()) {
      // The registry takes the size in bytes, terminator included: "C:\Old\" has 7 characters, so
      // 8 times the size of wchar_t.
      ASSERT_EQ(RegSetValueExW(key, L"Path", 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                               static_cast<DWORD>((path.size() + 1) * sizeof(wchar_t))),
                ERROR_SUCCESS);
    }
    RegCloseKey(key);
  }
  plat::testing::TempSysroot root;
};

TEST_F(UpdateManager, NewestLineFirst) {
  bool found = true;
  // A null buffer of size 0 asks only whether an entry exists.
  EXPECT_FALSE(GetUpdateManagerPath(&found, nullptr, 0));
  EXPECT_FALSE(found);

  AddEntry(L"vzupdmgr1003.exe", L"C:\\Old\\");
  AddEntry(L"vzupdmgr1052.exe", L"");  // a key without its value is passed over
  ASSERT_TRUE(GetUpdateManagerPath(&found, nullptr, 0));
  EXPECT_TRUE(found);
  wchar_t path[MAX_PATH] = {};
  ASSERT_TRUE(GetUpdateManagerPath(&found, path, MAX_PATH));
  EXPECT_STREQ(path, L"C:\\Old\\");

  // The higher number wins over 1003 although it was added later, and the upper-case name is still
  // matched.
  AddEntry(L"VZUPDMGR1051.EXE", L"C:\\Program Files\\Updater\\");
  ASSERT_TRUE(GetUpdateManagerPath(&found, path, MAX_PATH));
  EXPECT_STREQ(path, L"C:\\Program Files\\Updater\\");
  wchar_t small[8];
  std::wmemset(small, L'#', 8);
  // A size of 5 leaves room for 4 characters and the terminator. The path is cut short, yet the
  // call still succeeds.
  ASSERT_TRUE(GetUpdateManagerPath(&found, small, 5));
  EXPECT_STREQ(small, L"C:\\P");
  EXPECT_EQ(small[5], L'#');
  EXPECT_FALSE(GetUpdateManagerPath(nullptr, path, MAX_PATH));
}

TEST_F(UpdateManager, ProgramNameIsASetting) {
  AddEntry(L"vzupdmgr1051.exe", L"C:\\Default\\");
  AddEntry(L"siteupd1004.exe", L"C:\\Site\\");
  HMODULE agentutil = LoadLibraryW(plat::HostToWindowsPath(FAKE_AGENTUTIL).c_str());
  ASSERT_NE(agentutil, nullptr);
  struct Case {
    const char* settings;
    const wchar_t* path;
  } cases[] = {
      {"", L"C:\\Default\\"},
      {"[ADMIN_CONSOLE_CLIENT_AGENT_ADV_SECTION]\r\nupdatemanagername=\r\n", L"C:\\Default\\"},
      {"[ADMIN_CONSOLE_CLIENT_AGENT_ADV_SECTION]\r\nupdatemanagername=siteupd\r\n", L"C:\\Site\\"},
  };
  // Each row rewrites the same file, so the name must be read anew by each call. A missing or
  // empty setting falls back to vzupdmgr, while "siteupd" selects siteupd1004.exe.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    plat::testing::WriteHostFile(root.Host("c/Program Files/Agent/config/ovraadv.ini"), c.settings);
    bool found = false;
    wchar_t path[MAX_PATH] = {};
    EXPECT_TRUE(GetUpdateManagerPath(&found, path, MAX_PATH));
    EXPECT_TRUE(found);
    EXPECT_STREQ(path, c.path);
  }
  FreeLibrary(agentutil);
}

}  // namespace
