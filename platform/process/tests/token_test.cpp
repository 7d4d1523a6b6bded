// The process's own token: its identity comes from whoever started the process.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/process/tests/proc_fixture.h"
#include "platform/process/tests/token_probe.h"
#include "platform/registry/registry.h"
#include "platform/sysinfo/accounts.h"

namespace {

// Checks what a token says about user, elevation and administrator membership, depending on where
// it came from. LogOn writes the console user and that account's privilege under this machine key,
// WTSQueryUserToken then gives a token for the user, and ProbeAs starts the child with it and
// returns the line the child wrote. The other test stays in the test process and checks access
// rights, duplication and buffer sizes on its own token.
const std::wstring kMachineKey = L"SYSTEM\\SimulatedMachine";

// A failed ASSERT here leaves only this helper; the calling test carries on with the failure
// recorded. size is in bytes.
void SetValue(const std::wstring& key, const wchar_t* name, DWORD type, const void* data, DWORD size) {
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(RegSetValueExW(k, name, 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
  RegCloseKey(k);
}

class OwnTokenTest : public proctest::ProcessFixture {
 protected:
  // The console session's user and that account's privilege level.
  void LogOn(const std::wstring& user, DWORD privilege) {
    // REG_SZ data is measured in bytes and includes the terminator, so "kim" is stored as 4 wide
    // characters.
    SetValue(kMachineKey + L"\\Console", L"UserName", REG_SZ, user.c_str(),
             static_cast<DWORD>((user.size() + 1) * sizeof(wchar_t)));
    SetValue(kMachineKey + L"\\Accounts\\Users\\" + user, L"Privilege", REG_DWORD, &privilege, sizeof(privilege));
  }

  // Starts the probe with the token and gives what it wrote.
  std::string ProbeAs(HANDLE token) {
    // No application name is passed below, so the program comes from this line's first item; the
    // quotes keep a path with spaces whole.
    std::wstring line = Quoted(Child()) + L" token " + plat::Utf8ToWideLossy(ReportFile());
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi{};
    if (!CreateProcessAsUserW(token, nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                              &si, &pi)) {
      // Matches none of the expected lines, so a failed start shows up in the caller's comparison.
      return "not started";
    }
    pi_ = pi;
    EXPECT_EQ(Finish(), 0u);
    return plat::testing::ReadHostFile(ReportFile());
  }
};

TEST_F(OwnTokenTest, IdentityFromTheStarter) {
  // Line: user, elevated, administrators member, the group's attributes (7 enabled, 16 deny only),
  // linked token.
  struct Case {
    const char* name;
    DWORD privilege;  // of the console user "kim"; ignored for the own process
    int start;        // 0: the test itself, 1: the logon's token, 2: its linked token
    const char* expected;
  };
  // 7 is mandatory, enabled by default and enabled (1 + 2 + 4). In the filtered logon the group is
  // present but deny only, so membership reads 0 although a linked token exists.
  const std::vector<Case> cases = {
      {"own process: the machine's administrator, elevated", 0, 0, "(self) 1 1 7 1"},
      {"a user's logon", USER_PRIV_USER, 1, "kim 0 0 - 0"},
      {"an administrator's filtered logon", USER_PRIV_ADMIN, 1, "kim 0 0 16 1"},
      {"an administrator's elevated token", USER_PRIV_ADMIN, 2, "kim 1 1 7 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.start == 0) {
      EXPECT_EQ(proctest::DescribeOwnToken(), c.expected);
      continue;
    }
    LogOn(L"kim", c.privilege);
    HANDLE token = nullptr;
    ASSERT_TRUE(WTSQueryUserToken(1, &token));
    HANDLE start = token;
    // Zeroed so that the cleanup below closes a linked token only when start 2 fetched one.
    TOKEN_LINKED_TOKEN linked{};
    DWORD size = 0;
    if (c.start == 2) {
      ASSERT_TRUE(GetTokenInformation(token, TokenLinkedToken, &linked, sizeof(linked), &size));
      start = linked.LinkedToken;
    }
    EXPECT_EQ(ProbeAs(start), c.expected);
    if (linked.LinkedToken != nullptr) CloseHandle(linked.LinkedToken);
    CloseHandle(token);
  }
}

TEST_F(OwnTokenTest, QueriesNeedTheRightsTheTokenWasOpenedWith) {
  HANDLE adjustOnly = nullptr;
  // This right includes neither TOKEN_QUERY nor TOKEN_DUPLICATE, so both the query and the
  // duplication below are refused.
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &adjustOnly));
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  EXPECT_FALSE(GetTokenInformation(adjustOnly, TokenElevation, &elevation, sizeof(elevation), &size));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  HANDLE copy = nullptr;
  EXPECT_FALSE(
      DuplicateTokenEx(adjustOnly, MAXIMUM_ALLOWED, nullptr, SecurityImpersonation, TokenImpersonation, &copy));
  CloseHandle(adjustOnly);

  // With the rights, a duplicate keeps the identity.
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY | TOKEN_DUPLICATE, &token));
  // CheckTokenMembership takes an impersonation token, not a primary one, hence the type asked for
  // here.
  ASSERT_TRUE(DuplicateTokenEx(token, MAXIMUM_ALLOWED, nullptr, SecurityImpersonation, TokenImpersonation, &copy));
  const unsigned char admins[] = {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 0x02, 0, 0};
  BOOL member = FALSE;
  EXPECT_TRUE(CheckTokenMembership(copy, const_cast<unsigned char*>(admins), &member));
  EXPECT_TRUE(member);
  // A buffer one byte short tells the size and writes nothing.
  ASSERT_FALSE(GetTokenInformation(token, TokenGroups, nullptr, 0, &size));
  // size comes from the sizing call above. The 0xAB fill makes a write by the refused call show in
  // the last comparison.
  std::vector<unsigned char> buffer(size - 1, 0xAB);
  DWORD needed = 0;
  EXPECT_FALSE(GetTokenInformation(token, TokenGroups, buffer.data(), size - 1, &needed));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(needed, size);
  EXPECT_EQ(buffer, std::vector<unsigned char>(size - 1, 0xAB));
  CloseHandle(copy);
  CloseHandle(token);
}

}  // namespace
