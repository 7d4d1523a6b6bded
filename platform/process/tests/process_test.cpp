// Starting, waiting for, ending and opening processes.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "platform/base/files.h"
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
      {L" exit 0", 0},
      {L" exit 1", 1},
      {L" exit 42", 42},
      {L" exit 255", 255},
      {L" abort", 3},  // an abort ends a program with 3, as the system's run-time does
      // All 32 bits come back through ExitProcess and TerminateProcess of itself; a plain return from
      // main keeps the host's 8 bits (5001 & 0xFF).
      {L" exitprocess 5001", 5001},
      {L" exitprocess 3221225477", 0xC0000005},
      {L" exitprocess 7", 7},
      {L" terminate 70000", 70000},
      {L" exit 5001", 137},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(Start(Quoted(Child()) + c.args)) << GetLastError();
    EXPECT_EQ(Finish(), c.expected) << plat::WideToUtf8Lossy(c.args);
    // Both handles stand for the ended program.
    EXPECT_EQ(WaitForSingleObject(pi_.hThread, 0), WAIT_OBJECT_0);
  }
}

// The exit-code pipe takes the code only from a child of the process that named it, through the
// descriptor that is still that pipe: a grandchild that inherited the name, or a program whose
// descriptor is now something else, writes nothing.
TEST_F(ProcessTest, ExitCodePipeIsWrittenOnlyForItsStarter) {
  struct Case {
    const char* what;
    bool starterIsParent;
    bool sameInode;
    bool written;
  };
  const std::vector<Case> cases = {
      {"child of the starter", true, true, true},
      {"someone else's child", false, true, false},
      {"descriptor reused", true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
    struct stat st {};
    ASSERT_EQ(fstat(ends[1], &st), 0);
    std::string var = "AGENT_EXIT_RECORD=" + std::to_string(c.starterIsParent ? getpid() : 1) +
                      ":3:" + std::to_string(c.sameInode ? st.st_ino : st.st_ino + 1);
    char* envp[] = {var.data(), nullptr};
    std::string program = PROCTEST_CHILD;
    std::string mode = "exitprocess";
    std::string code = "5001";
    char* argv[] = {program.data(), mode.data(), code.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], 3);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp);
    posix_spawn_file_actions_destroy(&actions);
    close(ends[1]);
    ASSERT_EQ(spawned, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(WEXITSTATUS(status), 5001 & 0xFF);
    char bytes[8] = {};
    const ssize_t n = read(ends[0], bytes, sizeof(bytes));
    close(ends[0]);
    if (c.written) {
      ASSERT_EQ(n, 4);
      EXPECT_EQ(std::string(bytes, 4), std::string("\x89\x13\0\0", 4));
    } else {
      EXPECT_LE(n, 0);
    }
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

// Rounds of a race, run on a few threads at once (the load makes the narrow windows likelier); the
// number of rounds that went wrong.
int WrongRounds(int rounds, const std::function<bool(int)>& wentWrong) {
  constexpr int kThreads = 4;
  std::atomic<int> next{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int round = next++; round < rounds; round = next++) {
        if (wentWrong(round)) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  return wrong.load();
}

struct Started {
  HANDLE process = nullptr;
  pid_t pid = 0;
  int hostPidfd = -1;  // when the host started it for the test: the test reaps it
};

// "exit 7", started through CreateProcess or by the host directly and then opened by id.
Started StartExit7(const std::wstring& child, bool startedHere) {
  Started s;
  if (startedHere) {
    std::wstring line = L"\"" + child + L"\" exit 7";
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return s;
    CloseHandle(pi.hThread);
    s.process = pi.hProcess;
    s.pid = static_cast<pid_t>(pi.dwProcessId);
    return s;
  }
  plat::SpawnRequest request{PROCTEST_CHILD, {"proctestchild", "exit", "7"}, {}, ""};
  if (plat::DefaultHostProcesses().Spawn(request, &s.pid, &s.hostPidfd) != 0) return s;
  s.process = OpenProcess(PROCESS_ALL_ACCESS, FALSE, static_cast<DWORD>(s.pid));
  return s;
}

void Dispose(Started& s) {
  if (s.process != nullptr) CloseHandle(s.process);
  if (s.hostPidfd >= 0) {
    siginfo_t info{};
    waitid(P_PIDFD, static_cast<id_t>(s.hostPidfd), &info, WEXITED);
    close(s.hostPidfd);
  }
}

// A program that has ended is past terminating, even while the layer has not yet seen its end:
// TerminateProcess fails and the program keeps its own exit code.
TEST_F(ProcessTest, TerminatingAnEndedProgramFails) {
  constexpr int kRounds = 2000;
  for (const bool startedHere : {true, false}) {
    const int wrong = WrongRounds(kRounds, [&](int) {
      Started s = StartExit7(Child(), startedHere);
      if (s.process == nullptr) {
        ADD_FAILURE() << "no start: " << GetLastError();
        Dispose(s);
        return true;
      }
      // Until the program has ended, without reaping it (the layer may have done so already).
      siginfo_t info{};
      while (waitid(P_PID, static_cast<id_t>(s.pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
      }
      SetLastError(0);
      const BOOL terminated = TerminateProcess(s.process, 99);
      const DWORD error = GetLastError();
      const bool ended = WaitForSingleObject(s.process, kPatience) == WAIT_OBJECT_0;
      DWORD code = 0;
      // A program opened by id has no exit code to give here.
      const bool ownCode = !startedHere || (GetExitCodeProcess(s.process, &code) && code == 7);
      Dispose(s);
      return terminated || error != ERROR_ACCESS_DENIED || !ended || !ownCode;
    });
    EXPECT_EQ(wrong, 0) << (startedHere ? "started here" : "opened by id") << ": rounds of " << kRounds
                        << " where an ended program was terminated";
  }
}

// TerminateProcess racing the program's own end: either it came first (TRUE and the code it asked
// for) or the end did (FALSE, ERROR_ACCESS_DENIED and the program's own code); never a mix.
TEST_F(ProcessTest, TerminateRacingTheEndAgreesWithTheExitCode) {
  constexpr int kRounds = 2000;
  // The program's life here, so that the calls spread over all of it whatever the build.
  const auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(Start(Quoted(Child()) + L" exit 7"));
  ASSERT_EQ(Finish(), 7u);
  const auto life = std::chrono::steady_clock::now() - before;
  std::atomic<int> terminatedRounds{0};
  const int wrong = WrongRounds(kRounds, [&](int round) {
    Started s = StartExit7(Child(), true);
    if (s.process == nullptr) {
      ADD_FAILURE() << "no start: " << GetLastError();
      return true;
    }
    const auto until = std::chrono::steady_clock::now() + life * (round % 50) / 40;
    while (std::chrono::steady_clock::now() < until) {
    }
    SetLastError(0);
    const BOOL terminated = TerminateProcess(s.process, 99);
    const DWORD error = GetLastError();
    DWORD code = 0;
    const bool ended =
        WaitForSingleObject(s.process, kPatience) == WAIT_OBJECT_0 && GetExitCodeProcess(s.process, &code);
    Dispose(s);
    if (terminated) ++terminatedRounds;
    return !ended || (terminated ? code != 99 : (error != ERROR_ACCESS_DENIED || code != 7));
  });
  EXPECT_EQ(wrong, 0) << "of " << kRounds << " rounds (" << terminatedRounds << " terminated)";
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
      {L"C:\\Tools\\garbage.exe", L"Z:\\", ERROR_DIRECTORY},  // the host's tree is no current directory
      {L"C:\\Tools\\garbage.exe", L"NUL", ERROR_DIRECTORY},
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

// A program written on the machine (as a download or an installer writes one) runs as the system
// runs it, and so does its copy; a read-only one too. Only a file its owner kept from running fails.
TEST_F(ProcessTest, ProgramsWrittenOnTheMachineRun) {
  const std::string bytes = plat::testing::ReadHostFile(PROCTEST_CHILD);
  ASSERT_FALSE(bytes.empty());
  ASSERT_TRUE(CreateDirectoryW(L"C:\\Fetched", nullptr));
  auto write = [&](const wchar_t* path, DWORD attributes) {
    HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_NEW, attributes, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
    EXPECT_EQ(written, bytes.size());
    CloseHandle(file);
  };
  write(L"C:\\Fetched\\setup.exe", FILE_ATTRIBUTE_NORMAL);
  write(L"C:\\Fetched\\kept.exe", FILE_ATTRIBUTE_READONLY);
  ASSERT_TRUE(CopyFileW(L"C:\\Fetched\\setup.exe", L"C:\\Fetched\\copy.exe", FALSE));
  for (const wchar_t* program : {L"C:\\Fetched\\setup.exe", L"C:\\Fetched\\kept.exe", L"C:\\Fetched\\copy.exe"}) {
    SCOPED_TRACE(plat::WideToUtf8Lossy(program));
    ASSERT_TRUE(Start(Quoted(program) + L" exit 7")) << GetLastError();
    EXPECT_EQ(Finish(), 7u);
  }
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

// The child's current directory is the one given, else its caller's, and always on a drive of
// the machine: a caller that started outside the machine has the System folder, and so has its
// child, never the host folder of either program.
TEST_F(ProcessTest, CurrentDirectoryIsMapped) {
  ASSERT_EQ(mkdir(root_.Host("c/Work Dir").c_str(), 0755), 0);
  struct Case {
    const wchar_t* callers;  // null: as this test program started
    const wchar_t* given;
    const char* windows;  // the child's, as the layer gives it
    std::string host;     // the child's host folder; empty: not inside the machine
  };
  const std::vector<Case> cases = {
      {nullptr, nullptr, "C:\\Windows\\System32", ""},  // that folder does not exist in this machine
      {nullptr, L"c:\\work dir", "C:\\Work Dir", root_.Host("c/Work Dir")},
      {L"C:\\Work Dir", nullptr, "C:\\Work Dir", root_.Host("c/Work Dir")},
      {L"C:\\Work Dir", L"..", "C:\\", root_.Host("c")},
  };
  EXPECT_EQ(plat::CurrentDirectory(), L"C:\\Windows\\System32");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.windows);
    if (c.callers != nullptr) {
      ASSERT_TRUE(SetCurrentDirectoryW(c.callers));
    }
    ASSERT_TRUE(Start(Quoted(Child()) + ReportArgs(), c.given));
    ASSERT_EQ(Finish(), 0u);
    const auto report = ReadReport();
    EXPECT_EQ(report.currentDirectory, c.windows);
    if (!c.host.empty()) {
      EXPECT_EQ(report.cwd, c.host);
    }
  }
}

}  // namespace
