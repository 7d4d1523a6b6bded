// Starting, waiting for, ending and opening processes.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/base/process_ids.h"
#include "platform/process/hostproc.h"
#include "platform/process/tests/proc_fixture.h"

namespace {

using proctest::kPatience;

class ProcessTest : public proctest::ProcessFixture {};

TEST_F(ProcessTest, ExitCodesComeBack) {
  struct Case {
    const wchar_t* args;
    DWORD expected;
  };
  const std::vector<Case> cases = {
      {L" exit 0", 0}, {L" exit 1", 1}, {L" exit 42", 42}, {L" exit 255", 255},
      {L" abort", 3},  // an abort ends a program with 3, as the system's run-time does
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(Start(Quoted(Child()) + c.args)) << GetLastError();
    EXPECT_EQ(Finish(), c.expected) << plat::WideToUtf8Lossy(c.args);
    // Both handles stand for the ended program.
    EXPECT_EQ(WaitForSingleObject(pi_.hThread, 0), WAIT_OBJECT_0);
  }
}

TEST_F(ProcessTest, RunningProgramTimesOutUntilTerminated) {
  ASSERT_TRUE(Start(Quoted(Child()) + L" hold"));
  EXPECT_NE(pi_.dwProcessId, 0u);
  EXPECT_EQ(GetProcessId(pi_.hProcess), pi_.dwProcessId);
  EXPECT_EQ(WaitForSingleObject(pi_.hProcess, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(pi_.hProcess, 50), WAIT_TIMEOUT);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeProcess(pi_.hProcess, &code));
  EXPECT_EQ(code, STILL_ACTIVE);

  ASSERT_TRUE(TerminateProcess(pi_.hProcess, 1603));
  const HANDLE both[] = {pi_.hProcess, pi_.hThread};
  EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, kPatience), WAIT_OBJECT_0);
  ASSERT_TRUE(GetExitCodeProcess(pi_.hProcess, &code));
  EXPECT_EQ(code, 1603u);  // the code asked for, not the host's 8 bits

  // Ending an ended program fails, as it does on the system.
  SetLastError(0);
  EXPECT_FALSE(TerminateProcess(pi_.hProcess, 5));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  ASSERT_TRUE(GetExitCodeProcess(pi_.hProcess, &code));
  EXPECT_EQ(code, 1603u);
}

TEST_F(ProcessTest, FiniteWaitSeesTheEnd) {
  ASSERT_TRUE(Start(Quoted(Child()) + L" exit 7"));
  EXPECT_EQ(WaitForSingleObject(pi_.hProcess, kPatience), WAIT_OBJECT_0);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeProcess(pi_.hProcess, &code));
  EXPECT_EQ(code, 7u);
}

TEST_F(ProcessTest, HandlesClosedEarlyDoNotKeepTheProgram) {
  // The program outlives its handles; a second start still works and the first is reaped when it
  // ends (the reaper holds it), which OpenProcess can no longer find afterwards.
  ASSERT_TRUE(Start(Quoted(Child()) + L" hold"));
  const DWORD pid = pi_.dwProcessId;
  HANDLE opened = OpenProcess(PROCESS_ALL_ACCESS, FALSE, pid);
  ASSERT_NE(opened, nullptr);
  CloseHandle(pi_.hProcess);
  CloseHandle(pi_.hThread);
  pi_ = PROCESS_INFORMATION{};
  ASSERT_TRUE(TerminateProcess(opened, 9));
  EXPECT_EQ(WaitForSingleObject(opened, kPatience), WAIT_OBJECT_0);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeProcess(opened, &code));
  EXPECT_EQ(code, 9u);
  CloseHandle(opened);
  EXPECT_EQ(OpenProcess(PROCESS_ALL_ACCESS, FALSE, pid), nullptr);
}

TEST_F(ProcessTest, OpenProcessOfAnOutsideProgramSeesItsEnd) {
  // A program this process did not start: one started through the host directly.
  plat::SpawnRequest request{PROCTEST_CHILD, {"proctestchild", "hold"}, {}, ""};
  pid_t pid = 0;
  int pidfd = -1;
  ASSERT_EQ(plat::DefaultHostProcesses().Spawn(request, &pid, &pidfd), 0);
  HANDLE opened = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
  ASSERT_NE(opened, nullptr);
  EXPECT_EQ(WaitForSingleObject(opened, 0), WAIT_TIMEOUT);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeProcess(opened, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  ASSERT_TRUE(TerminateProcess(opened, 2));
  EXPECT_EQ(WaitForSingleObject(opened, kPatience), WAIT_OBJECT_0);
  // Its exit code belongs to its parent here.
  EXPECT_FALSE(GetExitCodeProcess(opened, &code));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
  CloseHandle(opened);
  siginfo_t info;
  waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED);
  close(pidfd);
}

TEST_F(ProcessTest, PseudoHandleAndUnknownIds) {
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeProcess(GetCurrentProcess(), &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_EQ(GetProcessId(GetCurrentProcess()), GetCurrentProcessId());
  EXPECT_EQ(OpenProcess(PROCESS_ALL_ACCESS, FALSE, 0), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(OpenProcess(PROCESS_ALL_ACCESS, FALSE, 0x7FFFFFF0u), nullptr);
}

TEST_F(ProcessTest, StartFailuresGiveTheSystemsErrors) {
  plat::testing::WriteHostFile(root_.Host("c/Tools/garbage.exe"), "not a program");
  ASSERT_EQ(chmod(root_.Host("c/Tools/garbage.exe").c_str(), 0755), 0);
  plat::testing::WriteHostFile(root_.Host("c/Tools/plain.exe"), "not a program");
  ASSERT_EQ(chmod(root_.Host("c/Tools/plain.exe").c_str(), 0644), 0);
  struct Case {
    const wchar_t* line;
    const wchar_t* folder;
    DWORD error;
  };
  const std::vector<Case> cases = {
      {L"nosuchprogram.exe a b", nullptr, ERROR_FILE_NOT_FOUND},
      {L"nosuchprogram", nullptr, ERROR_FILE_NOT_FOUND},
      {L"\"C:\\Nowhere\\prog.exe\"", nullptr, ERROR_FILE_NOT_FOUND},
      {L"C:\\Tools", nullptr, ERROR_FILE_NOT_FOUND},  // a folder is not a program
      {L"C:\\Tools\\garbage.exe", nullptr, ERROR_BAD_EXE_FORMAT},
      {L"C:\\Tools\\plain.exe", nullptr, ERROR_ACCESS_DENIED},
      {L"C:\\Tools\\garbage.exe", L"C:\\NoSuchFolder", ERROR_DIRECTORY},
  };
  for (const auto& c : cases) {
    SetLastError(0);
    EXPECT_FALSE(Start(c.line, c.folder)) << plat::WideToUtf8Lossy(c.line);
    EXPECT_EQ(GetLastError(), c.error) << plat::WideToUtf8Lossy(c.line);
  }
  std::wstring line = L"x";
  PROCESS_INFORMATION pi{};
  EXPECT_FALSE(CreateProcessW(nullptr, nullptr, nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr, &pi));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_FALSE(CreateProcessW(L"C:\\Tools\\missing.exe", line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                              nullptr, &pi));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

// A host that cannot start one more process.
class RefusingHost : public plat::HostProcessesWrapper {
 public:
  RefusingHost() : HostProcessesWrapper(plat::DefaultHostProcesses()) {}
  int Spawn(const plat::SpawnRequest& request, pid_t*, int*) override {
    seen = request;
    return EAGAIN;
  }
  plat::SpawnRequest seen;
};

TEST_F(ProcessTest, InjectedStartFailureIsReported) {
  RefusingHost refusing;
  plat::SetHostProcesses(&refusing);
  const bool started = Start(Quoted(Child()) + L" exit 0", L"C:\\");
  const DWORD error = GetLastError();
  plat::SetHostProcesses(nullptr);
  EXPECT_FALSE(started);
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
  // What would have been started: the mapped program, the split arguments, the mapped folder.
  EXPECT_EQ(refusing.seen.program, std::string(PROCTEST_CHILD));
  EXPECT_EQ(refusing.seen.argv, (std::vector<std::string>{plat::WideToUtf8Lossy(Child()), "exit", "0"}));
  EXPECT_EQ(refusing.seen.workingDir, root_.Host("c"));
  // The default is back.
  EXPECT_TRUE(Start(Quoted(Child()) + L" exit 0"));
  EXPECT_EQ(Finish(), 0u);
}

TEST_F(ProcessTest, EnvironmentIsInheritedOrGivenAndKeepsTheSystemRoot) {
  ASSERT_TRUE(Start(Quoted(Child()) + ReportArgs()));
  ASSERT_EQ(Finish(), 0u);
  auto report = ReadReport();
  EXPECT_EQ(report.sysroot, root_.dir());
  EXPECT_EQ(report.var, "(none)");

  // A wide block of its own; the system root goes with it although the block leaves it out.
  const wchar_t block[] = L"PROCTEST_VAR=wide value\0=C:=C:\\\0\0";
  ASSERT_TRUE(Start(Quoted(Child()) + ReportArgs(), nullptr, const_cast<wchar_t*>(block), CREATE_UNICODE_ENVIRONMENT));
  ASSERT_EQ(Finish(), 0u);
  report = ReadReport();
  EXPECT_EQ(report.var, "wide value");
  EXPECT_EQ(report.sysroot, root_.dir());

  const char narrow[] = "PROCTEST_VAR=narrow\0AGENT_SYSROOT=/elsewhere\0\0";
  ASSERT_TRUE(Start(Quoted(Child()) + ReportArgs(), nullptr, const_cast<char*>(narrow)));
  ASSERT_EQ(Finish(), 0u);
  report = ReadReport();
  EXPECT_EQ(report.var, "narrow");
  EXPECT_EQ(report.sysroot, "/elsewhere");  // a root the caller chose is the caller's business
}

TEST_F(ProcessTest, ChildGetsNoDescriptorOfTheCaller) {
  const int leaky = open("/dev/null", O_RDONLY);  // no close-on-exec
  ASSERT_GE(leaky, 0);
  const bool started = Start(Quoted(Child()) + ReportArgs());
  close(leaky);
  ASSERT_TRUE(started);
  ASSERT_EQ(Finish(), 0u);
  EXPECT_EQ(ReadReport().extraDescriptors, "0");
}

TEST_F(ProcessTest, CurrentDirectoryIsMapped) {
  ASSERT_EQ(mkdir(root_.Host("c/Work Dir").c_str(), 0755), 0);
  ASSERT_TRUE(Start(Quoted(Child()) + ReportArgs(), L"c:\\work dir"));
  ASSERT_EQ(Finish(), 0u);
  EXPECT_EQ(ReadReport().cwd, root_.Host("c/Work Dir"));
}

}  // namespace
