// Process snapshots, process times and the caller's privileges.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/base/time.h"
#include "platform/process/process.h"
#include "platform/process/toolhelp.h"

namespace {

// Walks a fresh snapshot from its first entry to its last. dwSize must be set before the first
// call, because Fill refuses any other size. Fill clears the rest of the entry but leaves dwSize
// alone, so one entry serves the whole loop.
std::vector<PROCESSENTRY32W> Snapshot() {
  std::vector<PROCESSENTRY32W> entries;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  EXPECT_NE(snapshot, INVALID_HANDLE_VALUE);
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  for (BOOL ok = Process32FirstW(snapshot, &entry); ok; ok = Process32NextW(snapshot, &entry)) entries.push_back(entry);
  // The loop stops on any FALSE, so the code is what tells the end of the list from a refused
  // call.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
  CloseHandle(snapshot);
  return entries;
}

TEST(Toolhelp, SnapshotListsHostProcessesTheFirstAsTheLogonProcess) {
  const auto entries = Snapshot();
  ASSERT_GE(entries.size(), 2u);
  // The name goes with the position: ListProcesses sorts by id and then renames the front entry,
  // whatever program it runs.
  EXPECT_STREQ(entries[0].szExeFile, L"winlogon.exe");
  const PROCESSENTRY32W* self = nullptr;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) {
      // Strictly less, so this checks for duplicate ids as well as for the order.
      EXPECT_LT(entries[i - 1].th32ProcessID, entries[i].th32ProcessID);
    }
    if (entries[i].th32ProcessID == static_cast<DWORD>(getpid())) self = &entries[i];
  }
  ASSERT_NE(self, nullptr);
  // The name comes from the first argument, so the binary must be started under this name. The
  // kernel's own name for it would be cut to 15 characters, "platproc_toolhe".
  EXPECT_STREQ(self->szExeFile, L"platproc_toolhelp_tests");
  EXPECT_EQ(self->th32ParentProcessID, static_cast<DWORD>(getppid()));
  EXPECT_GE(self->cntThreads, 1u);

  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  PROCESSENTRY32W small{};
  // Shorter than the structure, so the call must fail before it writes an entry into it.
  small.dwSize = 4;
  EXPECT_FALSE(Process32FirstW(snapshot, &small));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_LENGTH));
  CloseHandle(snapshot);
  // Failure is INVALID_HANDLE_VALUE here, not null as with OpenProcess.
  EXPECT_EQ(CreateToolhelp32Snapshot(0, 0), INVALID_HANDLE_VALUE);
}

// A host process that sleeps, started with the given environment (no CreateProcess: its machine is
// whatever the environment names); ended and reaped when the object goes.
class Sleeper {
 public:
  // The first argument is a Windows path, which ProgramName would shorten to "sleeper.exe". envp
  // points into the strings of env_, so env_ must not change before posix_spawn returns. A failed
  // start leaves pid_ at 0, and the 30 seconds end the child even if the destructor never runs.
  explicit Sleeper(std::vector<std::string> env) : env_(std::move(env)) {
    std::string argv0 = "C:\\Tools\\sleeper.exe";
    std::string seconds = "30";
    char* argv[] = {argv0.data(), seconds.data(), nullptr};
    std::vector<char*> envp;
    for (auto& e : env_) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, "/bin/sleep", nullptr, nullptr, argv, envp.data()) != 0) pid_ = 0;
  }
  // An id of 0 must not reach kill, which would then signal the caller's whole process group.
  // waitpid follows the kill so that no zombie stays behind.
  ~Sleeper() {
    if (pid_ == 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  std::vector<std::string> env_;
  pid_t pid_ = 0;
};

// Takes a new snapshot on each call. ListProcesses reads AGENT_SYSROOT while it builds the list,
// so the variable must be set before this is called.
bool Listed(pid_t pid) {
  const auto entries = Snapshot();
  return std::any_of(entries.begin(), entries.end(),
                     [&](const PROCESSENTRY32W& e) { return e.th32ProcessID == static_cast<DWORD>(pid); });
}

// Several machines run on one host at once (tests in parallel): a program must not see another
// machine's processes, or it takes another machine's copy of itself for its own.
TEST(Toolhelp, SnapshotHoldsOnlyThisMachinesAndHostProcesses) {
  struct Case {
    const char* what;
    const char* ownRoot;    // null: the caller names no machine
    const char* childRoot;  // null: a host process naming none
    bool listed;
  };
  // Roots are compared whole after RootKey has cut trailing separators: "/tmp/machine-a/" becomes
  // "/tmp/machine-a" and matches, while "/tmp/machine-ab" stays different.
  const std::vector<Case> cases = {
      {"same machine", "/tmp/machine-a", "/tmp/machine-a", true},
      {"same machine, trailing separator", "/tmp/machine-a", "/tmp/machine-a/", true},
      {"another machine", "/tmp/machine-a", "/tmp/machine-b", false},
      {"a machine's name as a prefix", "/tmp/machine-a", "/tmp/machine-ab", false},
      {"host process", "/tmp/machine-a", nullptr, true},
      {"caller outside any machine", nullptr, "/tmp/machine-b", true},
  };
  const char* previous = std::getenv("AGENT_SYSROOT");
  // Copied because setenv and unsetenv may invalidate the text that getenv returned; afterwards
  // the pointer is only compared with null.
  const std::string saved = previous != nullptr ? previous : "";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The child gets exactly these variables and inherits none, so a null childRoot names no
    // machine even when the test itself runs in one.
    std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
    if (c.childRoot != nullptr) env.push_back(std::string("AGENT_SYSROOT=") + c.childRoot);
    Sleeper child(env);
    ASSERT_NE(child.pid(), 0);
    if (c.ownRoot != nullptr) {
      setenv("AGENT_SYSROOT", c.ownRoot, 1);
    } else {
      unsetenv("AGENT_SYSROOT");
    }
    // posix_spawn returns once the child has run its program, so its environment is the one given.
    EXPECT_EQ(Listed(child.pid()), c.listed);
    // The caller is admitted by its id before any roots are compared. Its /proc environment would
    // not do, as that shows the variables from its start and not what setenv changed.
    EXPECT_TRUE(Listed(getpid()));
  }
  if (previous != nullptr) {
    setenv("AGENT_SYSROOT", saved.c_str(), 1);
  } else {
    unsetenv("AGENT_SYSROOT");
  }
}

TEST(Toolhelp, ProcessTimesGiveTheStartOfAProcess) {
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  FILETIME created{}, exited{}, kernel{}, user{};
  ASSERT_TRUE(GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user));
  const int64_t ours = plat::FileTimeToInt(created);
  // Started before now, within the clock-tick resolution, and not an hour ago.
  EXPECT_LE(ours, plat::FileTimeToInt(now) + 100000);
  // File times count units of 100 ns: 36000000000 of them are 3600 seconds, and the 100000 allowed
  // above are 10 ms, one tick at 100 ticks a second.
  EXPECT_GT(ours, plat::FileTimeToInt(now) - 36000000000LL);
  EXPECT_EQ(plat::FileTimeToInt(exited), 0);

  // The logon process, opened for query access only, started no later than this one.
  const auto entries = Snapshot();
  ASSERT_FALSE(entries.empty());
  HANDLE first = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entries[0].th32ProcessID);
  ASSERT_NE(first, nullptr);
  FILETIME boot{};
  ASSERT_TRUE(GetProcessTimes(first, &boot, &exited, &kernel, &user));
  // Both times are the same boot time plus the start ticks of the process, so this compares the
  // ticks; equal values are allowed.
  EXPECT_LE(plat::FileTimeToInt(boot), ours);
  EXPECT_GT(plat::FileTimeToInt(boot), plat::kUnixEpochIn100ns);
  CloseHandle(first);

  // A number that no call here returned as a handle. GetProcessTimes sets no error of its own for
  // it, so the code expected below comes from the handle lookup.
  HANDLE event = reinterpret_cast<HANDLE>(static_cast<intptr_t>(0x7777));
  EXPECT_FALSE(GetProcessTimes(event, &boot, &exited, &kernel, &user));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

// Opens a new token handle on each call, so it sees the state that the process's token handles
// share. That is how a change made through another handle shows up here.
bool DebugEnabled() {
  HANDLE token = nullptr;
  EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  PRIVILEGE_SET set{};
  set.PrivilegeCount = 1;
  set.Control = PRIVILEGE_SET_ALL_NECESSARY;
  EXPECT_TRUE(LookupPrivilegeValueW(nullptr, SE_DEBUG_NAME, &set.Privilege[0].Luid));
  BOOL on = FALSE;
  EXPECT_TRUE(PrivilegeCheck(token, &set, &on));
  CloseHandle(token);
  return on != FALSE;
}

TEST(Toolhelp, PrivilegesOfTheCallersToken) {
  LUID debug{};
  ASSERT_TRUE(LookupPrivilegeValueW(nullptr, L"sedebugprivilege", &debug));
  // 20 is the value Windows itself gives this privilege; the lower-case name above shows that the
  // lookup ignores case.
  EXPECT_EQ(debug.LowPart, 20u);
  LUID none{};
  EXPECT_FALSE(LookupPrivilegeValueW(nullptr, L"SeNoSuchPrivilege", &none));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_SUCH_PRIVILEGE));
  EXPECT_FALSE(DebugEnabled());

  TOKEN_PRIVILEGES enable{1, {{debug, SE_PRIVILEGE_ENABLED}}};
  HANDLE queryOnly = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &queryOnly));
  // TOKEN_QUERY alone does not allow a change, so the privilege must still be off after this call.
  EXPECT_FALSE(AdjustTokenPrivileges(queryOnly, FALSE, &enable, 0, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  CloseHandle(queryOnly);

  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &token));
  TOKEN_PRIVILEGES previous{};
  DWORD length = 0;
  ASSERT_TRUE(AdjustTokenPrivileges(token, FALSE, &enable, sizeof(previous), &previous, &length));
  // On Windows this call can return TRUE without having assigned every privilege, so the error
  // code has to be checked as well.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_TRUE(DebugEnabled());
  ASSERT_EQ(previous.PrivilegeCount, 1u);
  EXPECT_EQ(previous.Privileges[0].Attributes, 0u);
  // The saved state has attributes 0, so handing it back disables the privilege again and leaves
  // the process as the test found it.
  ASSERT_TRUE(AdjustTokenPrivileges(token, FALSE, &previous, 0, nullptr, nullptr));
  EXPECT_FALSE(DebugEnabled());
  CloseHandle(token);
}

}  // namespace
