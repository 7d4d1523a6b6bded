// What needs a process of its own: a process that never set the options, and the level mask that
// every process of one system root shares. The test program starts copies of itself for these
// roles (see main below), so each role begins with a library that nothing has used yet.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/tracelog/tests/log_test_support.h"
#include "support/tracelog/tracelog.h"

extern char** environ;

namespace tracelog_test {
namespace {

constexpr const char* kRoleFlag = "--tracelog-role";

std::string SelfPath() {
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return {};
  path[n] = '\0';
  return path;
}

// Runs this program in `role` with AGENT_SYSROOT set to `sysroot`; returns its exit code (-1 when it
// did not exit normally).
int RunRole(const std::string& sysroot, const std::vector<std::string>& role) {
  const std::string self = SelfPath();
  std::vector<std::string> args = {self, kRoleFlag};
  args.insert(args.end(), role.begin(), role.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "AGENT_SYSROOT=", 14) != 0) env.emplace_back(*e);
  }
  env.push_back("AGENT_SYSROOT=" + sysroot);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Role "unset": write before any options are set. Exit 0 when both forms answered true.
int UnsetRole() {
  const bool ok = WriteToLogExW(1, "engine.dll", "F", "f", 1, L"never") == TRUE &&
                  WriteToLogExA(1, "engine.dll", "F", "f", 1, "never") == TRUE;
  return ok ? 0 : 1;
}

// Role "reset MASK": change the shared mask of this process's system root.
int ResetRole(const char* mask) { return ResetLogLevelAndLogSize(std::strtoul(mask, nullptr, 0)) == TRUE ? 0 : 1; }

// Role "observer OTHER_ROOT": log to the test log with the mask 3, then let a process of another
// system root and one of this root raise the mask to 15, writing a DEBUG line after each, through
// the export and through the macro (which tests the level itself).
int ObserverRole(const std::string& otherRoot) {
  const char* ownRoot = std::getenv("AGENT_SYSROOT");
  if (ownRoot == nullptr) return 10;
  if (SetEventLoggerOptions(kLog, kBackup, 3, 1u << 20) != TRUE) return 11;
  if (WriteToLogExW(8, "engine.dll", "F", "f", 1, L"with mask 3") != TRUE) return 12;
  if (TRACE_LOG(LOG_LEVEL_DEBUG, "engine.dll", L"macro with mask 3") != TRUE) return 12;
  if (RunRole(otherRoot, {"reset", "15"}) != 0) return 13;
  if (WriteToLogExW(8, "engine.dll", "F", "f", 1, L"after another root changed its mask") != TRUE) return 14;
  if (TRACE_LOG(LOG_LEVEL_DEBUG, "engine.dll", L"macro after another root") != TRUE) return 14;
  if (RunRole(ownRoot, {"reset", "15"}) != 0) return 15;
  if (WriteToLogExW(8, "engine.dll", "F", "f", 1, L"after this root changed its mask") != TRUE) return 16;
  if (TRACE_LOG(LOG_LEVEL_DEBUG, "engine.dll", L"macro after this root") != TRUE) return 16;
  return 0;
}

using ProcessTest = LogTest;

TEST_F(ProcessTest, NothingIsWrittenBeforeOptionsAreSet) {
  ASSERT_EQ(RunRole(root_.dir(), {"unset"}), 0);
  // Drive C holds only the empty log folder the fixture made.
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(Host("c"))) {
    found.push_back(entry.path().string());
  }
  EXPECT_EQ(found, std::vector<std::string>{Host("c/Logs")});
}

TEST_F(ProcessTest, MaskIsSharedWithinOneSystemRootOnly) {
  plat::testing::TempSysroot other;  // points AGENT_SYSROOT at itself until it goes away
  ASSERT_EQ(RunRole(root_.dir(), {"observer", other.dir()}), 0);
  const std::string log = Read(kLogHost);
  const std::string seen = Utf16(L"after this root changed its mask");
  EXPECT_NE(log.find(seen), std::string::npos);
  EXPECT_NE(log.find(Utf16(L"macro after this root")), std::string::npos);
  EXPECT_EQ(log.find(Utf16(L"with mask 3")), std::string::npos);
  EXPECT_EQ(log.find(Utf16(L"after another root")), std::string::npos);
}

}  // namespace
}  // namespace tracelog_test

int main(int argc, char** argv) {
  using namespace tracelog_test;
  if (argc >= 3 && std::strcmp(argv[1], kRoleFlag) == 0) {
    const std::string role = argv[2];
    if (role == "unset") return UnsetRole();
    if (role == "reset" && argc == 4) return ResetRole(argv[3]);
    if (role == "observer" && argc == 4) return ObserverRole(argv[3]);
    return 2;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
