// The user the inventory is taken for, and the machine's NetBIOS names.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "inventory/database.h"
#include "inventory/tests/inventory_fixture.h"

namespace inventory_test {
namespace {

using namespace inventory;

// Registry keys that describe the sessions of the simulated machine: one for the console and one
// parent key with a subkey per further session.
constexpr const wchar_t* kConsole = L"SYSTEM\\SimulatedMachine\\Console";
constexpr const wchar_t* kSessions = L"SYSTEM\\SimulatedMachine\\Sessions";

class UserName : public Machine {
 protected:
  void SetUp() override {
    Machine::SetUp();
    inventory::testing::ForgetCurrentUserName();
  }
  void TearDown() override { inventory::testing::ForgetCurrentUserName(); }
  // A remote session: its id, user and client protocol type.
  static void Remote(const wchar_t* id, const wchar_t* user, DWORD protocol = 2, DWORD state = 0) {
    const std::wstring key = std::wstring(kSessions) + L"\\" + id;
    SetText(key, L"UserName", user);
    SetDword(key, L"Protocol", protocol);
    SetDword(key, L"State", state);
  }
  static std::string Name() {
    // Both outputs start with values that no test expects, so a call that succeeds without setting
    // them is noticed.
    std::string name = "#";
    uint32_t error = 99;
    EXPECT_TRUE(GetCurrentUserName(name, &error));
    EXPECT_EQ(error, 0u);
    return name;
  }
};

TEST_F(UserName, TheActiveLocalSessionsUserElseTheProcessAccount) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* expected;
  };
  // A session counts only when it is local, active and has a user; otherwise the process account
  // SYSTEM is returned.
  const Case cases[] = {
      {"nobody logged on", [] {}, "SYSTEM"},
      {"the console user", [] { SetText(kConsole, L"UserName", L"ines"); }, "ines"},
      {"a console without a user", [] { SetText(kConsole, L"UserName", L""); }, "SYSTEM"},
      {"only a remote logon", [] { Remote(L"2", L"remote.admin"); }, "SYSTEM"},
      {"a remote logon beside the console",
       [] {
         // The remote session must not win over the console. The name also checks the conversion
         // to UTF-8, where U+00E4 becomes the bytes C3 A4.
         Remote(L"2", L"remote.admin");
         SetText(kConsole, L"UserName", L"m\u00e4rta");
       },
       "m\xc3\xa4rta"},
      {"a disconnected local session", [] { Remote(L"3", L"kai", 0, 4); }, "SYSTEM"},
      {"an active local session that is not the console", [] { Remote(L"3", L"kai", 0, 0); }, "kai"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Sessions of the case before are removed and the kept name is dropped; otherwise each case
    // would get the first answer again.
    DeleteTree(kConsole);
    DeleteTree(kSessions);
    inventory::testing::ForgetCurrentUserName();
    c.arrange();
    EXPECT_EQ(Name(), c.expected);
  }
  // A null error pointer makes the call fail, even though the name could be returned.
  uint32_t* noError = nullptr;
  std::string name;
  EXPECT_FALSE(GetCurrentUserName(name, noError));
}

TEST_F(UserName, TheFirstNameIsKeptForTheLifeOfTheProcess) {
  SetText(kConsole, L"UserName", L"ines");
  EXPECT_EQ(Name(), "ines");
  SetText(kConsole, L"UserName", L"kai");
  // Protocol 0 and state 0 make this an active local session, so it would qualify if the lookup
  // ran again.
  Remote(L"2", L"remote.admin", 0, 0);
  EXPECT_EQ(Name(), "ines");
  DeleteTree(kConsole);
  EXPECT_EQ(Name(), "ines");
}

TEST_F(UserName, NetBiosNamesOfTheMachine) {
  SetText(L"SYSTEM\\SimulatedMachine", L"Workgroup", L"FINANCE");
  SetText(L"SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ActiveComputerName", L"ComputerName", L"DESK-17");
  SystemRecord system;
  // Set beforehand to show that the call fills in the two names and leaves this field as it was.
  system.OSName = "kept";
  uint32_t error = 99;
  ASSERT_TRUE(GetSystemNetBiosInfo(&system, &error));
  EXPECT_EQ(error, 0u);
  EXPECT_EQ(system.strComputerName, "DESK-17");
  EXPECT_EQ(system.strDomainName, "FINANCE");
  EXPECT_EQ(system.OSName, "kept");
  EXPECT_FALSE(GetSystemNetBiosInfo(nullptr, &error));
}

}  // namespace
}  // namespace inventory_test
