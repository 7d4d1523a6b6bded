// Several processes write into one key of one store at the same moment; nothing may be lost.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>
#include <string>
#include <vector>

#include "platform/registry/registry.h"
#include "platform/registry/tests/regtest.h"
#include "platform/testing/testkit.h"

extern char** environ;

namespace {

constexpr int kWriters = 4;
// Must stay at or below 1000: a value is writer * 1000 + n, so writer 3 ends at 3149 and no two
// writers store the same number.
constexpr int kValuesPerWriter = 150;
constexpr const wchar_t* kSharedKey = L"SOFTWARE\\Shared";

// The writer's number is part of the name, as in w3_149, so writers share the key but never a
// value; a name that is missing afterwards was lost and not overwritten.
std::wstring ValueName(int writer, int n) { return L"w" + std::to_wstring(writer) + L"_" + std::to_wstring(n); }

// The writer's side: runs only inside a child started by the test below.
TEST(RegistryMultiProcess, ChildWriter) {
  // In a normal run of all tests the variable is unset and the test skips itself.
  const char* role = std::getenv("REGTEST_WRITER");
  if (role == nullptr) GTEST_SKIP() << "runs only as a child of WritersLoseNothing";
  const int writer = std::atoi(role);
  for (int n = 0; n < kValuesPerWriter; ++n) {
    // Each write opens the key afresh (creating it in the first race) so key creation races too.
    regtest::Key key;
    ASSERT_EQ(regtest::Create(HKEY_LOCAL_MACHINE, kSharedKey, key), ERROR_SUCCESS);
    ASSERT_EQ(regtest::SetDword(key, ValueName(writer, n).c_str(), static_cast<DWORD>(writer * 1000 + n)),
              ERROR_SUCCESS);
    regtest::Key sub;
    // Only ten names, Sub0 to Sub9, so each writer asks for each of them 15 times and mostly meets
    // a key that is already there.
    ASSERT_EQ(regtest::Create(key, (L"Sub" + std::to_wstring(n % 10)).c_str(), sub), ERROR_SUCCESS);
  }
}

TEST(RegistryMultiProcess, WritersLoseNothing) {
  // The children make no root of their own and must write into this one, so it has to stand before
  // they start and until the last check.
  plat::testing::TempSysroot root;
  std::vector<pid_t> children;
  for (int writer = 0; writer < kWriters; ++writer) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back("REGTEST_WRITER=" + std::to_string(writer));
    std::vector<char*> envp;
    // Pointers are taken only once env is complete, because a later push_back could move the
    // strings and leave them dangling.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string self = "/proc/self/exe";
    // Limits the child to the writer's test; without the filter it would run this test too and
    // start children of its own.
    std::string filter = "--gtest_filter=RegistryMultiProcess.ChildWriter";
    char* argv[] = {self.data(), filter.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A failed assertion in the child makes its exit status non-zero, which is how it reaches this
    // process.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer failed, status " << status;
  }

  regtest::Key key;
  ASSERT_EQ(regtest::Open(HKEY_LOCAL_MACHINE, kSharedKey, key), ERROR_SUCCESS);
  // 4 writers with 150 values each make 600 names.
  EXPECT_EQ(regtest::ValueNames(key).size(), static_cast<size_t>(kWriters * kValuesPerWriter));
  EXPECT_EQ(regtest::SubKeys(key).size(), 10u);
  for (int writer = 0; writer < kWriters; ++writer) {
    for (int n = 0; n < kValuesPerWriter; ++n) {
      DWORD value = 0, size = sizeof(value);
      ASSERT_EQ(
          RegQueryValueExW(key, ValueName(writer, n).c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size),
          ERROR_SUCCESS);
      EXPECT_EQ(value, static_cast<DWORD>(writer * 1000 + n));
    }
  }
}

// Threads of one process share its connection; their writes and reads must not mix.
TEST(RegistryMultiProcess, ThreadsOfOneProcess) {
  plat::testing::TempSysroot root;
  std::vector<std::thread> threads;
  for (int writer = 0; writer < kWriters; ++writer) {
    // The writer's number is captured by value, since the loop goes on changing its variable while
    // the thread runs.
    threads.emplace_back([writer] {
      for (int n = 0; n < kValuesPerWriter; ++n) {
        regtest::Key key;
        if (regtest::Create(HKEY_LOCAL_MACHINE, kSharedKey, key) != ERROR_SUCCESS) return;
        regtest::SetDword(key, ValueName(writer, n).c_str(), static_cast<DWORD>(n));
        // Only adds reads among the writes, so the result is dropped. A write that fails shows up
        // in the count after the join.
        regtest::GetString(key, ValueName(writer, 0).c_str());
      }
    });
  }
  for (auto& t : threads) t.join();
  regtest::Key key;
  ASSERT_EQ(regtest::Open(HKEY_LOCAL_MACHINE, kSharedKey, key), ERROR_SUCCESS);
  EXPECT_EQ(regtest::ValueNames(key).size(), static_cast<size_t>(kWriters * kValuesPerWriter));
}

}  // namespace
