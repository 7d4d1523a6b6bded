// Starting programs from the installer side: the child's command line, exit codes and system
// errors, time-outs, the shell, and starts as a session's user.
#include "setup/installer/launch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/process/tests/proc_fixture.h"
#include "platform/process/toolhelp.h"
#include "platform/process/usertoken.h"
#include "platform/registry/registry.h"
#include "platform/sysinfo/accounts.h"

namespace {

// Runs the test program as the child. Its "report" mode leaves a file with the arguments it
// received, "exit N" ends with that code, and "hold" keeps it running.
class Launching : public proctest::ProcessFixture {
 protected:
  std::string Program() const { return plat::WideToUtf8Lossy(Child()); }
  // Drops the first character of ReportArgs, since the parameters are passed here without the
  // program in front of them.
  std::wstring ReportParams(const std::wstring& more = L"") const { return ReportArgs().substr(1) + more; }
  // The report file exists once the child has run, so it shows whether a start really happened.
  bool Reported() const { return access(ReportFile().c_str(), F_OK) == 0; }
  // The console session with `user` logged on in it (empty: nobody).
  void Console(const std::wstring& user) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\SimulatedMachine\\Console", 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // The size of a REG_SZ value is in bytes and includes the terminator: "kai" takes 4 *
    // sizeof(WCHAR).
    RegSetValueExW(key, L"UserName", 0, REG_SZ, reinterpret_cast<const BYTE*>(user.c_str()),
                   static_cast<DWORD>((user.size() + 1) * sizeof(WCHAR)));
    RegCloseKey(key);
  }
  // Our children still running that run the test program; they are ended here.
  int EndChildren() {
    int found = 0;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32W entry{};
    // Process32FirstW fails unless the size is set beforehand.
    entry.dwSize = sizeof(entry);
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
      // Children are picked by their parent id, not by the program they run, so another child of
      // the test process would be counted too.
      if (entry.th32ParentProcessID != static_cast<DWORD>(getpid())) continue;
      HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, entry.th32ProcessID);
      if (process == nullptr) continue;
      ++found;
      TerminateProcess(process, 1);
      // Waits for the end, so that the child is gone before the next test starts.
      WaitForSingleObject(process, proctest::kPatience);
      CloseHandle(process);
    }
    CloseHandle(snapshot);
    return found;
  }
};

TEST_F(Launching, ParametersFollowTheQuotedProgram) {
  DWORD code = 99;
  ASSERT_TRUE(setup::PsExecFile(Child().c_str(), ReportParams(L" a b").c_str(), 1, 0, nullptr, &code));
  EXPECT_EQ(code, 0u);
  // The program comes back as one argument without its quotes, and the parameters are split after
  // it.
  const std::vector<std::string> expected = {Program(), "report", ReportFile(), "a", "b"};
  EXPECT_EQ(ReadReport().argv, expected);
}

TEST_F(Launching, ExitCodesAndSystemErrors) {
  struct Case {
    const char* name;
    std::wstring program;
    const wchar_t* parameters;
    bool started;
    DWORD code;
  };
  // `code` carries the child's exit code after a start and the system error after a failed one.
  // The value 99 is neither, so a call that leaves it alone would fail the check.
  const std::vector<Case> cases = {
      {"exit code", Child(), L"exit 7", true, 7},
      {"missing program", L"C:\\Missing\\nothing.exe", L"a", false, ERROR_FILE_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DWORD code = 99;
    EXPECT_EQ(setup::PsExecFile(c.program.c_str(), c.parameters, 1, 1, nullptr, &code), c.started);
    EXPECT_EQ(code, c.code);
    code = 99;
    EXPECT_EQ(setup::PsExecFileEx(c.program.c_str(), c.parameters, 1, 1, nullptr, CREATE_NO_WINDOW, &code), c.started);
    EXPECT_EQ(code, c.code);
  }
  // The whole command line form leaves the out value alone on a failed start.
  DWORD code = 99;
  // This form takes one string, so the caller has to quote the program path.
  EXPECT_TRUE(setup::PsExecCommandLine((Quoted(Child()) + L" exit 9").c_str(), 1, 0, nullptr, &code));
  EXPECT_EQ(code, 9u);
  code = 99;
  EXPECT_FALSE(setup::PsExecCommandLine(L"C:\\Missing\\nothing.exe", 1, 0, nullptr, &code));
  EXPECT_EQ(code, 99u);
}

// The caller owns the returned handle and must close it. It stays valid after the child has ended,
// which is why the exit code 4 can still be read.
TEST_F(Launching, HandleFormKeepsTheProcess) {
  HANDLE process = nullptr;
  ASSERT_TRUE(setup::PsExecFile(Child().c_str(), L"exit 4", 0, 0, nullptr, nullptr, &process));
  ASSERT_NE(process, nullptr);
  EXPECT_EQ(WaitForSingleObject(process, proctest::kPatience), WAIT_OBJECT_0);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeProcess(process, &code));
  EXPECT_EQ(code, 4u);
  CloseHandle(process);
}

// A time-out returns false but does not end the child. EndChildren finding exactly one process
// proves that, and also clears it away.
TEST_F(Launching, ZeroTimeoutOnASleeperLeavesItRunning) {
  DWORD code = 99;
  EXPECT_FALSE(setup::PsExecFileWithTimeout(Child().c_str(), L"hold", 1, 0, 0, nullptr, &code));
  EXPECT_EQ(EndChildren(), 1);
}

// Here the parameters are the complete command line, so their first word "x" takes the place of
// the program name in argv[0]. PsExecFile puts the program there itself.
TEST_F(Launching, ExecFileGivesTheParametersAsTheWholeCommandLine) {
  EXPECT_TRUE(setup::ExecFile(Child().c_str(), SW_HIDE, 1, proctest::kPatience, (L"x " + ReportParams(L" a")).c_str()));
  const std::vector<std::string> expected = {"x", "report", ReportFile(), "a"};
  EXPECT_EQ(ReadReport().argv, expected);
  EXPECT_FALSE(setup::ExecFile(L"C:\\Missing\\nothing.exe", SW_HIDE, 1, 0, nullptr));
  // A path of MAX_PATH characters leaves no room for the terminator and is refused.
  EXPECT_FALSE(setup::ExecFile(std::wstring(MAX_PATH, L'x').c_str(), SW_HIDE, 0, 0, nullptr));
}

TEST_F(Launching, ShellStartWaitsForTheExitCode) {
  DWORD code = 99;
  EXPECT_TRUE(setup::PsShellExecFile(Child().c_str(), L"open", L"exit 3", 1, 0, nullptr, &code));
  EXPECT_EQ(code, 3u);
  // A null program is refused.
  EXPECT_FALSE(setup::PsShellExecFile(nullptr, nullptr, nullptr, 0, 0, nullptr, &code));
}

TEST_F(Launching, AsTheConsoleUserOnlyWhenSomeoneIsLoggedOn) {
  struct Case {
    const char* name;
    bool console;
    std::wstring user;
    bool started;
    DWORD result;
  };
  // The order matters, as the cases share one machine: the first needs the console key not to
  // exist yet, the second creates it with an empty user and the third sets a user.
  const std::vector<Case> cases = {
      {"no console session", false, L"", false, 0},
      {"nobody logged on", true, L"", false, ERROR_NO_TOKEN},
      {"a user logged on", true, L"kai", true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.console) Console(c.user);
    // Removes the report of an earlier case, so that Reported() speaks for this one.
    unlink(ReportFile().c_str());
    DWORD result = 99;
    EXPECT_EQ(setup::PsExecFileAsConsoleUser(Child().c_str(), ReportParams().c_str(), 1, 0, nullptr, 1, &result),
              c.started);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(Reported(), c.started);
  }
  // From here on the checks rely on the user that the last case left logged on.
  EXPECT_EQ(setup::GetActiveUserSessionId(), WTSGetActiveConsoleSessionId());
  DWORD code = 99;
  EXPECT_TRUE(setup::PsExecFileAsSessionUser(Child().c_str(), L"exit 6", 1, 0, nullptr, 1, &code));
  EXPECT_EQ(code, 6u);
  code = 99;
  // With 0 in place of 1 before the out pointer nothing is started, and the out value stays at 99.
  EXPECT_FALSE(setup::PsExecFileAsSessionUser(Child().c_str(), L"exit 6", 1, 0, nullptr, 0, &code));
  EXPECT_EQ(code, 99u);
}

}  // namespace
