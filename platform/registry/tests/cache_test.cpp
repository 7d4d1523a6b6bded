// A process keeps what it read from the store while no process writes; these tests hold it to
// answering every read made after a write has ended with that write's result, across threads of one
// process and across processes.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/registry/changecounter.h"
#include "platform/registry/registry.h"
#include "platform/registry/tests/regtest.h"
#include "platform/testing/testkit.h"

extern char** environ;

namespace {

constexpr const wchar_t* kPingKey = L"SOFTWARE\\Ping";
constexpr int kRounds = 60;

DWORD ReadDword(HKEY root, const wchar_t* path, const wchar_t* name, LSTATUS* error = nullptr) {
  DWORD value = 0, size = sizeof(value);
  const LSTATUS rc = RegGetValueW(root, path, name, RRF_RT_REG_DWORD, nullptr, &value, &size);
  if (error) *error = rc;
  return rc == ERROR_SUCCESS ? value : 0xffffffffu;
}

std::wstring RoundKey(int n) { return std::wstring(kPingKey) + L"\\R" + std::to_wstring(n); }

// One side's turn: the counter goes to `n`, key R<n> is made with a value and R<n-1> goes away.
void Write(int n) {
  regtest::Key ping, round;
  ASSERT_EQ(regtest::Create(HKEY_LOCAL_MACHINE, kPingKey, ping), ERROR_SUCCESS);
  ASSERT_EQ(regtest::SetDword(ping, L"n", static_cast<DWORD>(n)), ERROR_SUCCESS);
  ASSERT_EQ(regtest::Create(HKEY_LOCAL_MACHINE, RoundKey(n).c_str(), round), ERROR_SUCCESS);
  ASSERT_EQ(regtest::SetDword(round, L"v", static_cast<DWORD>(n)), ERROR_SUCCESS);
  if (n > 0) {
    ASSERT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, RoundKey(n - 1).c_str()), ERROR_SUCCESS);
  }
}

// What a side must see once the peer's turn `n` has ended. `held` was opened on R<n-1> before
// the peer deleted it, and was read then, so that a stale answer would be at hand.
void Expect(int n, HKEY held) {
  EXPECT_EQ(ReadDword(HKEY_LOCAL_MACHINE, kPingKey, L"n"), static_cast<DWORD>(n));
  EXPECT_EQ(ReadDword(HKEY_LOCAL_MACHINE, RoundKey(n).c_str(), L"v"), static_cast<DWORD>(n));
  LSTATUS rc = ERROR_SUCCESS;
  ReadDword(HKEY_LOCAL_MACHINE, RoundKey(n - 1).c_str(), L"v", &rc);
  EXPECT_EQ(rc, ERROR_FILE_NOT_FOUND);
  DWORD value = 0, size = sizeof(value);
  EXPECT_EQ(RegQueryValueExW(held, L"v", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size), ERROR_KEY_DELETED);
}

// Reads everything the peer's next turn will change, so that each of those answers is kept.
void ReadBeforePeer(int n, regtest::Key& held) {
  EXPECT_EQ(ReadDword(HKEY_LOCAL_MACHINE, kPingKey, L"n"), static_cast<DWORD>(n));
  LSTATUS rc = ERROR_SUCCESS;
  ReadDword(HKEY_LOCAL_MACHINE, RoundKey(n + 1).c_str(), L"v", &rc);
  EXPECT_EQ(rc, ERROR_FILE_NOT_FOUND);
  ASSERT_EQ(regtest::Open(HKEY_LOCAL_MACHINE, RoundKey(n).c_str(), held), ERROR_SUCCESS);
  DWORD value = 0, size = sizeof(value);
  EXPECT_EQ(RegQueryValueExW(held, L"v", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size), ERROR_SUCCESS);
}

bool Send(int fd) { return write(fd, "x", 1) == 1; }
bool Receive(int fd) {
  char c = 0;
  return read(fd, &c, 1) == 1 && c == 'x';
}

// The peer's side: runs only inside a child started by the test below. It takes the even turns
// and tells the parent, after each, that it has read what the parent's next turn will change.
TEST(RegistryCache, ChildPeer) {
  const char* fds = std::getenv("REGTEST_PEER_FDS");
  if (fds == nullptr) GTEST_SKIP() << "runs only as a child of ProcessesSeeEachOthersWrites";
  int in = -1, out = -1;
  ASSERT_EQ(sscanf(fds, "%d,%d", &in, &out), 2);
  regtest::Key held;
  ReadBeforePeer(0, held);
  ASSERT_TRUE(Send(out));
  for (int n = 1; n < 2 * kRounds; n += 2) {
    ASSERT_TRUE(Receive(in));
    Expect(n, held);
    Write(n + 1);
    ReadBeforePeer(n + 1, held);
    if (HasFailure()) return;
    ASSERT_TRUE(Send(out));
  }
}

TEST(RegistryCache, ProcessesSeeEachOthersWrites) {
  plat::testing::TempSysroot root;
  Write(0);
  // The child gets only its own ends (as descriptors 10 and 11): either side's exit is the other's
  // end of file, so a failing side never leaves the other waiting.
  int toChild[2], fromChild[2];
  ASSERT_EQ(pipe2(toChild, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(fromChild, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, toChild[0], 10);
  posix_spawn_file_actions_adddup2(&actions, fromChild[1], 11);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back("REGTEST_PEER_FDS=10,11");
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe";
  std::string filter = "--gtest_filter=RegistryCache.ChildPeer";
  char* argv[] = {self.data(), filter.data(), nullptr};
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ASSERT_EQ(spawned, 0);
  close(toChild[0]);
  close(fromChild[1]);

  [&] {
    regtest::Key held;
    for (int n = 1; n < 2 * kRounds; n += 2) {
      ASSERT_TRUE(Receive(fromChild[0])) << "the peer stopped before turn " << n;
      if (n > 1) Expect(n - 1, held);
      Write(n);
      ReadBeforePeer(n, held);
      if (HasFailure()) return;
      ASSERT_TRUE(Send(toChild[1]));
    }
    ASSERT_TRUE(Receive(fromChild[0])) << "the peer stopped in its last turn";
    Expect(2 * kRounds, held);
  }();
  close(toChild[1]);
  close(fromChild[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the peer failed, status " << status;
}

// A reader that begins after a write has returned sees that write, whichever thread made it.
TEST(RegistryCache, ThreadsSeeEveryEndedWrite) {
  plat::testing::TempSysroot root;
  regtest::Key key;
  ASSERT_EQ(regtest::Create(HKEY_LOCAL_MACHINE, kPingKey, key), ERROR_SUCCESS);
  ASSERT_EQ(regtest::SetDword(key, L"n", 0), ERROR_SUCCESS);
  constexpr DWORD kWrites = 1500;
  std::atomic<DWORD> ended{0};
  std::atomic<int> stale{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        const DWORD before = ended.load();
        const DWORD seen = ReadDword(HKEY_LOCAL_MACHINE, kPingKey, L"n");
        if (seen < before || seen > kWrites) ++stale;
      }
    });
  }
  for (DWORD n = 1; n <= kWrites; ++n) {
    EXPECT_EQ(regtest::SetDword(key, L"n", n), ERROR_SUCCESS);
    ended.store(n);
  }
  done.store(true);
  for (auto& t : readers) t.join();
  EXPECT_EQ(stale.load(), 0);
}

// A writer that died after changing the store but before its end leaves nothing stale behind: the
// store is read again until the next writer ends, and answers are kept again after that.
TEST(RegistryCache, AWriterThatDiedMidWriteLeavesNoStaleAnswer) {
  plat::testing::TempSysroot root;
  regtest::Key key;
  ASSERT_EQ(regtest::Create(HKEY_LOCAL_MACHINE, kPingKey, key), ERROR_SUCCESS);
  ASSERT_EQ(regtest::SetDword(key, L"n", 5), ERROR_SUCCESS);
  ASSERT_EQ(ReadDword(HKEY_LOCAL_MACHINE, kPingKey, L"n"), 5u);  // kept

  {
    // Another writer of its own (a second lock holder on the counter's file, as another process),
    // which changes the store and is gone before its end; closing its file releases its lock.
    auto dying = plat::reg::ChangeCounter::Open(plat::RegistryStorePath());
    ASSERT_NE(dying, nullptr);
    ASSERT_TRUE(dying->BeginWrite(1000));
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(plat::RegistryStorePath().c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, "UPDATE vals SET data = x'07000000' WHERE name = 'n'", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  EXPECT_EQ(ReadDword(HKEY_LOCAL_MACHINE, kPingKey, L"n"), 7u);
  EXPECT_EQ(ReadDword(HKEY_LOCAL_MACHINE, kPingKey, L"n"), 7u);

  ASSERT_EQ(regtest::SetDword(key, L"n", 9), ERROR_SUCCESS);
  auto counter = plat::reg::ChangeCounter::Open(plat::RegistryStorePath());
  ASSERT_NE(counter, nullptr);
  EXPECT_EQ(counter->Load() % 2, 0u) << "the next writer's end makes answers worth keeping again";
  EXPECT_EQ(ReadDword(HKEY_LOCAL_MACHINE, kPingKey, L"n"), 9u);
}

}  // namespace
