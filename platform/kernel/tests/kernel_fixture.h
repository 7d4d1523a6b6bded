// Shared pieces of the kernel-object tests: a handle that closes itself, a fixture with its own
// system root, and the peer process that plays the other side of cross-process cases.
#pragma once

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

#include "platform/base/clock.h"
#include "platform/base/handles.h"
#include "platform/kernel/sync.h"
#include "platform/kernel/wait_probe.h"
#include "platform/testing/testkit.h"

extern char** environ;

namespace plat::kern::testing {

// Time a test grants the other side before calling it stuck; never reached when things work.
constexpr DWORD kPatienceMs = 20000;

class Handle {
 public:
  explicit Handle(HANDLE h = nullptr) : h_(h) {}
  ~Handle() { reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle(Handle&& other) noexcept : h_(other.h_) { other.h_ = nullptr; }
  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  void reset(HANDLE h = nullptr) {
    if (h_ != nullptr) CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_;
};

// Lets `count` waiters of this process fall asleep (their deadlines are then fixed).
inline void AwaitSleepers(uint32_t count) {
  while (SleepingWaiters() < count) sched_yield();
}

// Processor time the calling thread has used, in microseconds.
inline long ThreadCpuUs() {
  rusage usage;
  getrusage(RUSAGE_THREAD, &usage);
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000L + usage.ru_utime.tv_usec + usage.ru_stime.tv_usec;
}

// A manual clock in force for a scope. A wait timed on it ends only when the test advances it,
// so a test can tell "woken" from "timed out" without racing the host's time.
class ClockScope {
 public:
  ClockScope() : clock_(132000000000000000LL) { SetClock(&clock_); }
  ~ClockScope() { SetClock(nullptr); }
  ManualClock& clock() { return clock_; }

 private:
  ManualClock clock_;
};

class KernelTest : public ::testing::Test {
 protected:
  plat::testing::TempSysroot root_;
};

// A run of the peer program (built beside the tests), which inherits the system root.
class Peer {
 public:
  explicit Peer(const std::vector<std::string>& args) {
    char exe[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    std::string path(exe, n > 0 ? static_cast<size_t>(n) : 0);
    path = path.substr(0, path.rfind('/')) + "/kernel_peer";
    std::vector<char*> argv{path.data()};
    std::vector<std::string> copy(args);
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, path.c_str(), nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  }
  ~Peer() {
    if (pid_ > 0) Kill();
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  bool started() const { return pid_ > 0; }
  // Waits for the peer to end; its exit code, or -1 when it died of a signal.
  int Join() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  void Kill() {
    kill(pid_, SIGKILL);
    Join();
  }

 private:
  pid_t pid_ = -1;
};

}  // namespace plat::kern::testing
