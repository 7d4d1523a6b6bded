// The terminal-services sessions and the workstation information of level 102, from the machine's
// keys.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/netinfo/netbrowse.h"
#include "platform/registry/registry.h"
#include "platform/sysinfo/accounts.h"
#include "platform/sysinfo/names.h"
#include "platform/testing/testkit.h"
#include "tools/sysroot/machine.h"

namespace {

constexpr const wchar_t* kConsole = L"SYSTEM\\SimulatedMachine\\Console";
constexpr const wchar_t* kSessions = L"SYSTEM\\SimulatedMachine\\Sessions\\";

// Writes one value under HKEY_LOCAL_MACHINE and creates the key if needed. A text makes it a
// REG_SZ and number is ignored; a null text makes it a REG_DWORD. A failed ASSERT leaves only this
// helper, so the calling test goes on.
void Set(const std::wstring& key, const wchar_t* name, const std::wstring* text, DWORD number = 0) {
  HKEY handle = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &handle, nullptr),
            ERROR_SUCCESS);
  if (text != nullptr) {
    RegSetValueExW(handle, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text->c_str()),
                   static_cast<DWORD>((text->size() + 1) * sizeof(WCHAR)));
  } else {
    RegSetValueExW(handle, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), sizeof(number));
  }
  RegCloseKey(handle);
}

struct Session {
  DWORD id;
  std::wstring station;
  WTS_CONNECTSTATE_CLASS state;
  WORD protocol;
  std::wstring user;
  // Compares member by member, which lets the tests match whole lists at once.
  bool operator==(const Session&) const = default;
};

// Flattens the session list and two queries per session into values that can be compared, and
// frees what the calls hand out.
std::vector<Session> List() {
  std::vector<Session> out;
  WTS_SESSION_INFOW* sessions = nullptr;
  DWORD count = 0;
  EXPECT_TRUE(WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &sessions, &count));
  for (DWORD i = 0; i < count; ++i) {
    // 0xFFFF and "?" are placeholders. They stay when a query fails, so a failure cannot pass for
    // protocol 0 or for a session without a user.
    Session s{sessions[i].SessionId, sessions[i].pWinStationName, sessions[i].State, 0xFFFF, L"?"};
    WCHAR* data = nullptr;
    DWORD bytes = 0;
    if (WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, s.id, WTSClientProtocolType, &data, &bytes)) {
      // The protocol arrives as a bare WORD in a buffer typed as text, hence the size check before
      // the cast.
      EXPECT_EQ(bytes, sizeof(WORD));
      s.protocol = *reinterpret_cast<WORD*>(data);
      WTSFreeMemory(data);
    }
    if (WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, s.id, WTSUserName, &data, &bytes)) {
      s.user = data;
      EXPECT_EQ(bytes, (s.user.size() + 1) * sizeof(WCHAR));
      WTSFreeMemory(data);
    }
    out.push_back(s);
  }
  WTSFreeMemory(sessions);
  return out;
}

class Sessions : public ::testing::Test {
 protected:
  // root_ is a member and so already exists when SetUp builds the machine; each test gets a new
  // one.
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(sysroot::BuildMachineHere("win10-pro-x64", &error)) << error;
  }
  plat::testing::TempSysroot root_;
};

TEST_F(Sessions, ServicesConsoleAndRemoteSessionsInIdOrder) {
  // A newly built machine lists only the services session; the console appears once its key has a
  // user value.
  EXPECT_EQ(List(), (std::vector<Session>{{0, L"Services", WTSDisconnected, 0, L""}}));
  const std::wstring ines = L"ines";
  const std::wstring kai = L"kai";
  Set(kConsole, L"UserName", &ines);
  // 12 is written before 3 so that the expected order proves a numeric sort: neither the order of
  // creation nor a sort as text, where "12" precedes "3", would pass.
  Set(std::wstring(kSessions) + L"12", L"UserName", &kai);
  Set(std::wstring(kSessions) + L"3", L"UserName", &kai);
  // Session 3 sets its state and protocol, while session 12 leaves both out and is expected with
  // the defaults, WTSActive and 2.
  Set(std::wstring(kSessions) + L"3", L"State", nullptr, WTSDisconnected);
  Set(std::wstring(kSessions) + L"3", L"Protocol", nullptr, 0);
  Set(std::wstring(kSessions) + L"1", L"UserName", &kai);   // the console's id: not a session of its own
  Set(std::wstring(kSessions) + L"x7", L"UserName", &kai);  // not an id
  EXPECT_EQ(List(), (std::vector<Session>{{0, L"Services", WTSDisconnected, 0, L""},
                                          {1, L"Console", WTSActive, 0, L"ines"},
                                          {3, L"RDP-Tcp#3", WTSDisconnected, 0, L"kai"},
                                          {12, L"RDP-Tcp#12", WTSActive, 2, L"kai"}}));
  // An empty user name keeps the console in the list but turns its state from WTSActive to
  // WTSConnected.
  const std::wstring nobody;
  Set(kConsole, L"UserName", &nobody);
  EXPECT_EQ(List()[1], (Session{1, L"Console", WTSConnected, 0, L""}));

  WCHAR* data = nullptr;
  DWORD bytes = 0;
  // Session 7 does not exist: the key "x7" above must not be read as one.
  EXPECT_FALSE(WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, 7, WTSUserName, &data, &bytes));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  WTS_SESSION_INFOW* sessions = nullptr;
  DWORD count = 0;
  // List asks for version 1 of the session record; version 2 must be refused.
  EXPECT_FALSE(WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 2, &sessions, &count));
}

TEST_F(Sessions, WorkstationInformationOfLevel102) {
  const std::wstring group = L"FINANCE";
  const std::wstring user = L"ines";
  Set(L"SYSTEM\\SimulatedMachine", L"Workgroup", &group);
  Set(kConsole, L"UserName", &user);
  // The same user sits at the console and in session 2. The count of 2 expected below shows that
  // sessions are counted, not different names.
  Set(std::wstring(kSessions) + L"2", L"UserName", &user);
  BYTE* buffer = nullptr;
  ASSERT_EQ(NetWkstaGetInfo(nullptr, 102, &buffer), NERR_Success);
  const auto* info = reinterpret_cast<const WKSTA_INFO_102*>(buffer);
  // The expected name is asked from GetComputerNameW, so the test does not depend on the name the
  // profile gives the machine.
  WCHAR name[MAX_COMPUTERNAME_LENGTH + 1];
  DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
  ASSERT_TRUE(GetComputerNameW(name, &size));
  EXPECT_STREQ(info->wki102_computername, name);
  EXPECT_STREQ(info->wki102_langroup, L"FINANCE");
  EXPECT_STREQ(info->wki102_lanroot, L"");
  EXPECT_EQ(info->wki102_platform_id, 500u);
  EXPECT_EQ(info->wki102_logged_on_users, 2u);
  NetApiBufferFree(buffer);
  // An empty server name means the local machine just as null does. The block is read through the
  // level 100 record, which checks that its layout fits.
  ASSERT_EQ(NetWkstaGetInfo(L"", 100, &buffer), NERR_Success);
  EXPECT_STREQ(reinterpret_cast<const WKSTA_INFO_100*>(buffer)->wki100_langroup, L"FINANCE");
  NetApiBufferFree(buffer);
  // buffer still holds the freed address here. The refused call does not allocate, so nothing may
  // be released after it.
  EXPECT_EQ(NetWkstaGetInfo(nullptr, 101, &buffer), static_cast<DWORD>(ERROR_INVALID_LEVEL));
}

}  // namespace
