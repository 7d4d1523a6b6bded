#include "deploy/buildfetch/userproc.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "deploy/buildfetch/tests/install_fixture.h"
#include "platform/registry/registry.h"
#include "platform/kernel/sync.h"
#include "platform/process/process.h"
#include "platform/sysinfo/accounts.h"

namespace buildfetch {
namespace {

constexpr const wchar_t* kMachineKey = L"SYSTEM\\SimulatedMachine";

struct Logon {
  DWORD session;  // 1: the console
  const wchar_t* user;
  DWORD state;
  bool admin;
};

class UserProcTest : public testing::InstallTest {
 protected:
  // The members below are already initialised when this body runs, so kProgram can be placed here.
  // Each test begins with nobody logged on.
  UserProcTest() {
    PlaceProgram(kProgram);
    SetLogons({});
  }

  // Replaces the machine's sessions and their users' accounts.
  static void SetLogons(const std::vector<Logon>& logons) {
    // One test sets several machines in turn, so the old keys go first; otherwise a session of an
    // earlier case would still be listed in the next.
    for (const wchar_t* sub : {L"Console", L"Sessions", L"Accounts\\Users"}) {
      RegDeleteTreeW(HKEY_LOCAL_MACHINE, (std::wstring(kMachineKey) + L"\\" + sub).c_str());
    }
    for (const Logon& l : logons) {
      const std::wstring key =
          std::wstring(kMachineKey) +
          (l.session == 1 ? std::wstring(L"\\Console") : L"\\Sessions\\" + std::to_wstring(l.session));
      SetText(key, L"UserName", l.user);
      // The console entry gets no state, so the `state` of a Logon for session 1 has no effect.
      if (l.session != 1) SetDword(key, L"State", l.state);
      SetDword(std::wstring(kMachineKey) + L"\\Accounts\\Users\\" + l.user, L"Privilege",
               l.admin ? USER_PRIV_ADMIN : USER_PRIV_USER);
    }
  }

  // The logon the last start was made for ("<user>:<elevated>"), "" when nothing started.
  std::string LastLogon() const {
    const auto starts = Starts();
    return starts.empty() ? "" : starts.back().at(1);
  }

  // A name no other program of the suite runs under: the process list is the host's.
  const std::wstring kProgram = L"C:\\Program Files\\Vuzori\\Agent\\logonprobe.exe";
  // Built from kProgram, which must stay declared before it. The quotes keep the path with its
  // space together as one program name.
  const std::wstring kCommand = L"\"" + kProgram + L"\" /ask";
};

TEST_F(UserProcTest, StartsForTheActiveLogon) {
  struct Case {
    const char* what;
    std::vector<Logon> logons;
    std::string latest;  // LP_CreateProcessInContextOfLogedUser: the last active session
    std::string older;   // CreateProcessInContextOfLogedUser: the first
  };
  // In "several active" sessions 1 and 2 are active and 3 is not: the last active one gives bob,
  // the first gives alice. The digit after the colon is 1 for a start with the full token, as for
  // carol in session 4.
  const std::vector<Case> cases = {
      {"nobody logged on", {}, "", ""},
      {"only a disconnected session", {{2, L"bob", WTSDisconnected, false}}, "", ""},
      {"several active",
       {{1, L"alice", WTSActive, false}, {2, L"bob", WTSActive, false}, {3, L"carol", WTSDisconnected, true}},
       "bob:0",
       "alice:0"},
      {"an administrator's full token",
       {{1, L"alice", WTSActive, false}, {4, L"carol", WTSActive, true}},
       "carol:1",
       "alice:0"},
      {"the older variant's administrator", {{1, L"dave", WTSActive, true}}, "dave:1", "dave:1"},
  };
  for (const Case& c : cases) {
    SetLogons(c.logons);
    // Forgets the starts of the call before, so that a call which starts nothing shows as "" and
    // not as the previous logon.
    std::filesystem::remove(root.Host("standins/starts.txt"));
    DWORD code = 99;
    EXPECT_EQ(LP_CreateProcessInContextOfLogedUser(kCommand.c_str(), 1, &code), !c.latest.empty()) << c.what;
    EXPECT_EQ(LastLogon(), c.latest) << c.what;
    std::filesystem::remove(root.Host("standins/starts.txt"));
    EXPECT_EQ(CreateProcessInContextOfLogedUser(kCommand.c_str(), 1, &code), !c.older.empty()) << c.what;
    EXPECT_EQ(LastLogon(), c.older) << c.what;
  }
  // The machine of the last case is still set, and its only session is 1.
  EXPECT_EQ(LP_GetActiveSessionID(), 1u);
}

TEST_F(UserProcTest, ExitCodeAfterAWaitStillActiveWithout) {
  SetLogons({{1, L"alice", WTSActive, false}});
  // The 300 ms run is what separates the two calls: the waiting one sees the end and 7, the other
  // asks while the program still runs.
  Tell("logonprobe.exe", "exit=7\nsleepms=300\n");
  DWORD code = 0;
  ASSERT_TRUE(LP_CreateProcessInContextOfLogedUser(kCommand.c_str(), 1, &code));
  EXPECT_EQ(code, 7u);
  ASSERT_TRUE(LP_CreateProcessInContextOfLogedUser(kCommand.c_str(), 0, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_FALSE(LP_CreateProcessInContextOfLogedUser(nullptr, 0, &code));
  EXPECT_FALSE(LP_CreateProcessInContextOfLogedUser(kCommand.c_str(), 0, nullptr));
}

TEST_F(UserProcTest, ShellStartWithAndWithoutAWait) {
  Tell("logonprobe.exe", "exit=5\nsleepms=300\n");
  struct Case {
    DWORD wait;
    DWORD code;
  };
  const Case cases[] = {{1, 5}, {0, STILL_ACTIVE}};
  for (const Case& c : cases) {
    DWORD code = 0;
    ASSERT_TRUE(MyShellExec(kProgram.c_str(), L"open", L"/r /t 0", SW_HIDE, c.wait, &code));
    EXPECT_EQ(code, c.code);
    // A shell start carries no session user, so its logon field is a bare ":"; the parameters
    // arrive split at the spaces.
    EXPECT_EQ(Starts().back(), (std::vector<std::string>{"logonprobe.exe", ":", "/r", "/t", "0"}));
  }
  DWORD code = 0;
  // Both refusals leave the program unstarted, but only the missing file reaches the shell, which
  // reports error 2, file not found. The null verb is turned away before that.
  EXPECT_FALSE(MyShellExec(L"C:\\missing.exe", L"open", L"", SW_HIDE, 0, &code));
  EXPECT_FALSE(MyShellExec(kProgram.c_str(), nullptr, L"", SW_HIDE, 0, &code));
  EXPECT_NE(Log().find(L"ShellExecuteEx() failed Error(2)"), std::wstring::npos);
  // The unwaited programs end before the machine goes.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
}

TEST_F(UserProcTest, ProcessIdByImageName) {
  Tell("logonprobe.exe", "sleepms=3000\n");
  DWORD code = 0;
  ASSERT_TRUE(MyShellExec(kProgram.c_str(), L"open", L"", SW_HIDE, 0, &code));
  // The start returns before the program has recorded itself, so this polls for up to 300 times 10
  // ms. The program's own 3000 ms keep it alive for the lookup.
  for (int i = 0; i < 300 && Starts().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  struct Case {
    const wchar_t* name;
    bool found;
    DWORD error;
  };
  // Case is ignored but the extension counts, so "logonprobe" finds nothing. A successful lookup
  // leaves the error at the 0 set before the call.
  const Case cases[] = {{L"LogonProbe.EXE", true, 0}, {L"logonprobe", false, 1005}, {nullptr, false, 1001}};
  for (const Case& c : cases) {
    DWORD id = 0, error = 0;
    EXPECT_EQ(LP_GetProcesssID(c.name, &id, &error), c.found);
    EXPECT_EQ(error, c.error);
    if (c.found) {
      HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, id);
      ASSERT_NE(process, nullptr);
      EXPECT_EQ(WaitForSingleObject(process, 10000), WAIT_OBJECT_0);  // it is the stand-in, which ends
      CloseHandle(process);
    }
  }
  EXPECT_FALSE(LP_GetProcesssID(L"x.exe", nullptr, nullptr));
  EXPECT_FALSE(IsWindows2000());  // a Windows 10 machine
}

}  // namespace
}  // namespace buildfetch
