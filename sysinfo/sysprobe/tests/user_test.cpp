/*
 * Checks how the default browser, the default mail client and the current user are worked out from
 * registry values. The application tests store a command or client name with a version text, then
 * read back the name and the split version. The user tests create accounts and group member lists
 * separately, because an account is found through the groups that name it. Output buffers are
 * often filled with a marker first, so that a field or terminator the call failed to write is
 * noticed.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sysinfo/sysprobe/internal.h"
#include "sysinfo/sysprobe/sysprobe.h"
#include "sysinfo/sysprobe/tests/sysprobe_fixture.h"

namespace sysprobe_test {
namespace {

constexpr const wchar_t* kHttpCommand = L"SOFTWARE\\Classes\\http\\shell\\open\\command";
constexpr const wchar_t* kIeVersion = L"SOFTWARE\\Microsoft\\Internet Explorer\\Version Vector";
constexpr const wchar_t* kMail = L"SOFTWARE\\Clients\\Mail";
constexpr const wchar_t* kMailVersion = L"SOFTWARE\\Microsoft\\Outlook Express\\Version Info";
constexpr const wchar_t* kConsole = L"SYSTEM\\SimulatedMachine\\Console";
// The trailing backslash lets an account or group name be appended directly.
constexpr const wchar_t* kUsers = L"SYSTEM\\SimulatedMachine\\Accounts\\Users\\";
constexpr const wchar_t* kGroups = L"SYSTEM\\SimulatedMachine\\Accounts\\Groups\\";

class Apps : public Machine {
 protected:
  void SetUp() override { Build("win10-pro-x64"); }
};

TEST_F(Apps, BrowserIsTheFirstKnownProgramInTheCommand) {
  struct Case {
    const wchar_t* command;
    const wchar_t* name;
  } cases[] = {
      {L"\"C:\\Program Files\\Internet Explorer\\IEXPLORE.EXE\" -nohome", L"Internet Explorer"},
      {L"\"C:\\x\\firefox.exe\" \"C:\\y\\iexplore.exe\" %1", L"Internet Explorer"},
      {L"C:\\MSN\\msn6.exe %1", L"MSN Explorer"},
      {L"C:\\apps\\superopera.exe", L"Opera Explorer"},
      {L"C:\\Netscape\\netscape.exe", L"Netscape Explorer"},
      {L"C:\\Netscape\\NETSCP.EXE", L"Netscape Explorer"},
      {L"\"C:\\Mozilla Firefox\\firefox.exe\" -osint -url \"%1\"", L"Mozilla Firefox"},
      {L"\"C:\\Chromium\\browser.exe\" %1", L""},
      {L"", L""},
  };
  for (const Case& c : cases) {
    SetText(kHttpCommand, nullptr, c.command);
    // Stored for every case, so the zero version expected for other browsers shows that this value
    // is used for Internet Explorer alone.
    SetText(kIeVersion, L"IE", L"11.0.22621");
    WCHAR name[260];
    // The marker matters most for an empty name, where a zeroed buffer would hide a missing
    // terminator.
    std::wmemset(name, L'#', 260);
    int length = 260;
    ASSERT_TRUE(SysPrbGetDefBrowserName(name, &length)) << c.command;
    EXPECT_STREQ(name, c.name) << c.command;
    EXPECT_EQ(length, static_cast<int>(std::wcslen(c.name)));
    SYSPRB_APP_VERSION version;
    std::memset(&version, 0xAB, sizeof(version));
    ASSERT_TRUE(SysPrbGetDefBrowserVersion(&version));
    if (std::wcscmp(c.name, L"Internet Explorer") == 0) {
      EXPECT_EQ(version.part1, 11);
      EXPECT_EQ(version.part2, 0);
      EXPECT_EQ(version.part3, 22621);
      EXPECT_EQ(version.part4, 0);
      // Bit n - 1 of the flags says that part n was given. Three parts of 11.0.22621 set 1 + 2 + 4
      // = 7, which tells a given 0 in part 2 from the absent part 4.
      EXPECT_EQ(version.flags, 7);
    } else {
      const SYSPRB_APP_VERSION zero = {};
      // Comparing all bytes against a zeroed record also catches any 0xAB left behind by the fill.
      EXPECT_EQ(std::memcmp(&version, &zero, sizeof(zero)), 0) << c.command;
    }
  }
}

// A missing value is a failure, unlike a stored but unknown one, which succeeds with an empty name
// or a zero version. These first calls must run before anything is stored.
TEST_F(Apps, MissingRegistryValuesFail) {
  WCHAR name[260];
  int length = 260;
  EXPECT_FALSE(SysPrbGetDefBrowserName(name, &length));
  SYSPRB_APP_VERSION version = {};
  EXPECT_FALSE(SysPrbGetDefBrowserVersion(&version));
  EXPECT_FALSE(SysPrbGetDefMailClientName(name, &length));
  EXPECT_FALSE(SysPrbGetDefMailClientVersion(&version));
  SetText(kHttpCommand, nullptr, L"iexplore.exe");  // a name without its version vector
  EXPECT_FALSE(SysPrbGetDefBrowserVersion(&version));
  EXPECT_FALSE(SysPrbGetDefBrowserName(nullptr, &length));
  EXPECT_FALSE(SysPrbGetDefBrowserName(name, nullptr));
}

// An empty part reads as 0 and leaves its flag clear: "9..1" sets bits 1 and 4, so flags is 5.
// Text that is not a number also reads as 0 but counts as given, so "abc.7" sets 1 + 2 = 3. A
// fifth part is dropped.
TEST(VersionParts, SplitsAtTheSeparator) {
  struct Case {
    const char* text;
    char separator;
    SYSPRB_APP_VERSION expected;
  } cases[] = {
      {"11.0.22621", '.', {11, 0, 22621, 0, 7}},
      {"6,0,2900,5512", ',', {6, 0, 2900, 5512, 15}},
      {"6,0,2900,5512,9", ',', {6, 0, 2900, 5512, 15}},
      {"9..1", '.', {9, 0, 1, 0, 5}},
      {"", '.', {0, 0, 0, 0, 0}},
      {"abc.7", '.', {0, 7, 0, 0, 3}},
  };
  for (const Case& c : cases) {
    SYSPRB_APP_VERSION v = {};
    sysprobe::ParseVersionParts(c.text, c.separator, v, false);
    EXPECT_EQ(std::memcmp(&v, &c.expected, sizeof(v)), 0) << c.text;
  }
}

// The client name is returned exactly as stored, but the version lookup compares it without regard
// to case. The version text uses commas, and "6,,1" leaves the second flag clear. Any client other
// than Outlook Express gets a zero version and success, even with a version stored.
TEST_F(Apps, MailClientAndItsVersion) {
  struct Case {
    const wchar_t* client;
    const wchar_t* version;
    SYSPRB_APP_VERSION expected;
  } cases[] = {
      {L"Outlook Express", L"6,0,2900,5512", {6, 0, 2900, 5512, 15}},
      {L"OUTLOOK EXPRESS", L"6,,1", {6, 0, 1, 0, 5}},
      {L"Thunderbird", L"6,0,2900,5512", {0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SetText(kMail, nullptr, c.client);
    SetText(kMailVersion, L"Current", c.version);
    WCHAR name[500] = {};
    int length = 500;
    ASSERT_TRUE(SysPrbGetDefMailClientName(name, &length));
    EXPECT_STREQ(name, c.client);
    EXPECT_EQ(length, static_cast<int>(std::wcslen(c.client)));
    SYSPRB_APP_VERSION version;
    std::memset(&version, 0xAB, sizeof(version));
    ASSERT_TRUE(SysPrbGetDefMailClientVersion(&version));
    EXPECT_EQ(std::memcmp(&version, &c.expected, sizeof(version)), 0) << c.client;
  }
}

// The logged-on user: the console's, else the latest logon among local accounts, else the account
// the process runs as.
class LoggedOnUser : public Machine {
 protected:
  void SetUp() override { Build("win10-pro-x64"); }
  // Creates the account only; the test must also list it in a group before it can be found. The
  // last logon is in seconds, and 0 means never. The defaults describe an enabled, ordinary
  // account.
  void AddUser(const std::wstring& name, DWORD rid, DWORD lastLogon, DWORD privilege = 1, DWORD flags = 0) {
    SetDword(kUsers + name, L"Rid", rid);
    SetDword(kUsers + name, L"LastLogon", lastLogon);
    SetDword(kUsers + name, L"Privilege", privilege);
    SetDword(kUsers + name, L"Flags", flags);
  }
  // The call takes no size, so the caller has to provide 255 characters. EXPECT_TRUE is used
  // because a fatal assertion can't appear in a function that returns a value.
  static std::string Current() {
    char name[255];
    std::memset(name, '#', sizeof(name));
    EXPECT_TRUE(SysPrbGetCurrUserName(name));
    return name;
  }
};

// Alice is a local account with a recorded logon, while bob exists only as the console's user
// name. The console still wins, with no account needed for that name.
TEST_F(LoggedOnUser, ConsoleUserWinsOverLaterLogons) {
  AddUser(L"alice", 1001, 1700000000);
  SetList(std::wstring(kGroups) + L"Users", L"Members", {L"alice"});
  SetText(kConsole, L"UserName", L"bob");
  EXPECT_EQ(Current(), "bob");
}

TEST_F(LoggedOnUser, FallsBackToLatestLogon) {
  // Only a strictly later logon replaces the current choice, so a tie keeps the earlier member. An
  // account that never logged on loses to one that did, yet the first of them is still returned
  // when nobody has.
  struct Case {
    const char* what;
    std::vector<std::pair<std::wstring, DWORD>> users;  // in group order, name and last logon
    const char* expected;
  } cases[] = {
      {"latest", {{L"alice", 1700000000}, {L"bob", 1700000500}, {L"carol", 1600000000}}, "bob"},
      {"tie keeps the first", {{L"dave", 1700000000}, {L"erin", 1700000000}}, "dave"},
      {"never logged on passed over", {{L"frank", 0}, {L"gina", 1500000000}}, "gina"},
      {"nobody logged on: first", {{L"hank", 0}, {L"ivy", 0}}, "hank"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Built again so that accounts from the previous case can't take part in this one.
    Build("win10-pro-x64");
    std::vector<std::wstring> members;
    DWORD rid = 1000;
    for (const auto& [name, logon] : c.users) {
      // The increment comes first, so the first account gets 1001.
      AddUser(name, ++rid, logon);
      members.push_back(name);
    }
    SetList(std::wstring(kGroups) + L"Users", L"Members", members);
    // A console key with an empty user: a session nobody has logged on to is no user.
    SetText(kConsole, L"UserName", L"");
    EXPECT_EQ(Current(), c.expected);
  }
}

TEST_F(LoggedOnUser, ProcessAccountWhenNoAccountIsFound) {
  // No groups at all.
  EXPECT_EQ(Current(), "SYSTEM");
  // Groups whose members are not local users: the list is built but empty.
  SetList(std::wstring(kGroups) + L"Administrators", L"Members", {L"NT AUTHORITY\\SYSTEM"});
  // An empty list still creates the group, so this covers a group without members beside one whose
  // only member is not a local user.
  SetList(std::wstring(kGroups) + L"Empty", L"Members", {});
  EXPECT_EQ(Current(), "SYSTEM");
}

// Admin belongs to two groups but is listed once, at the place where it was first met. NT
// AUTHORITY\SYSTEM has no local account and is left out.
TEST_F(LoggedOnUser, ListHasEachAccountOnce) {
  AddUser(L"admin", 500, 1700000000, 2);
  AddUser(L"guest", 501, 0, 0, 0x0002);
  AddUser(L"user", 1001, 1600000000, 1);
  SetList(std::wstring(kGroups) + L"Administrators", L"Members", {L"admin", L"NT AUTHORITY\\SYSTEM"});
  SetList(std::wstring(kGroups) + L"Guests", L"Members", {L"guest"});
  // User is named before admin here, yet admin comes first in the result because the
  // Administrators group has already added it.
  SetList(std::wstring(kGroups) + L"Users", L"Members", {L"user", L"admin"});
  std::vector<sysprobe::LocalUser> list;
  ASSERT_TRUE(sysprobe::GetAllSysUsersInfoList(list));
  // A fatal check, since the loop below indexes three entries and would run past a shorter list.
  ASSERT_EQ(list.size(), 3u);
  struct Expected {
    const char* name;
    uint32_t privilege;
    int64_t lastLogonMs;
    uint8_t enabled;
    uint32_t rid;
  } expected[] = {
      {"admin", 3, 1700000000000LL, 1, 500}, {"guest", 1, -1, 0, 501}, {"user", 2, 1600000000000LL, 1, 1001}};
  // The list changes the stored values: privilege goes up by one (2 becomes 3), logon seconds
  // become milliseconds (1600000000 becomes 1600000000000) and a logon of 0 becomes -1. The flag
  // 0x0002 on guest turns enabled to 0.
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(list[i].name, expected[i].name);
    EXPECT_EQ(list[i].privilege, expected[i].privilege);
    EXPECT_EQ(list[i].lastLogonMs, expected[i].lastLogonMs);
    EXPECT_EQ(list[i].enabled, expected[i].enabled);
    EXPECT_EQ(list[i].userId, expected[i].rid);
  }
}

// Of 300 characters 254 are kept, which with the terminator exactly fills the 255 that Current
// provides.
TEST_F(LoggedOnUser, LongNameIsCutForTheCaller) {
  SetText(kConsole, L"UserName", std::wstring(300, L'u'));
  EXPECT_EQ(Current(), std::string(254, 'u'));
}

}  // namespace
}  // namespace sysprobe_test
