// Test support for file writers in several processes: a forked child that runs a body, a start
// signal for children that must begin together, and a writer killed half-way through a rewrite.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/hostfs.h"

namespace plat::testing {

// A child process that runs `body` and exits with its result; killed and reaped if still running
// when the object goes away.
class ForkedChild {
 public:
  explicit ForkedChild(const std::function<int()>& body) {
    pid_ = fork();
    if (pid_ == 0) _exit(body());
  }
  ~ForkedChild() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  ForkedChild(const ForkedChild&) = delete;
  ForkedChild& operator=(const ForkedChild&) = delete;

  bool Running() {
    if (reaped_) return false;
    int status;
    if (waitpid(pid_, &status, WNOHANG) == 0) return true;
    reaped_ = true;
    status_ = status;
    return false;
  }
  // The exit code, or -1 for a child ended by a signal.
  int Wait() {
    if (!reaped_) {
      waitpid(pid_, &status_, 0);
      reaped_ = true;
    }
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  }
  bool KilledBy(int signal) {
    Wait();
    return WIFSIGNALED(status_) && WTERMSIG(status_) == signal;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};

// Lets children started before Go() wait in Wait() until all of them may begin.
class StartSignal {
 public:
  StartSignal() {
    if (pipe(fds_) != 0) fds_[0] = fds_[1] = -1;
  }
  ~StartSignal() {
    for (int fd : fds_) {
      if (fd >= 0) close(fd);
    }
  }
  StartSignal(const StartSignal&) = delete;
  StartSignal& operator=(const StartSignal&) = delete;
  // In a child: true once the parent has called Go().
  bool Wait() {
    close(fds_[1]);
    char c;
    return read(fds_[0], &c, 1) == 0;
  }
  void Go() {
    close(fds_[1]);
    fds_[1] = -1;
  }

 private:
  int fds_[2];
};

// Runs writers in rounds: in each round every writer makes one write at about the same moment (the
// first in a child process, the others in threads of this process), then `check` looks at what
// they left. A writer returns false for a failed write. The result is the number of rounds that
// went wrong: a write failed or the check found a change missing.
inline int RoundsGoneWrong(int rounds, const std::vector<std::function<bool(int round)>>& writers,
                           const std::function<bool(int round)>& check) {
  int go[2];
  int done[2];
  if (pipe(go) != 0) return rounds;
  if (pipe(done) != 0) {
    close(go[0]);
    close(go[1]);
    return rounds;
  }
  ForkedChild child([&] {
    close(go[1]);
    close(done[0]);
    for (int round = 0;; ++round) {
      char c;
      if (read(go[0], &c, 1) != 1) return 0;
      const char result = writers[0](round) ? 1 : 0;
      if (write(done[1], &result, 1) != 1) return 1;
    }
  });
  close(go[0]);
  close(done[1]);
  int wrong = 0;
  for (int round = 0; round < rounds; ++round) {
    std::vector<char> ok(writers.size(), 1);
    const char c = 'g';
    if (write(go[1], &c, 1) != 1) ok[0] = 0;
    std::vector<std::thread> threads;
    for (size_t w = 1; w < writers.size(); ++w) threads.emplace_back([&, w] { ok[w] = writers[w](round) ? 1 : 0; });
    for (auto& t : threads) t.join();
    if (ok[0] && read(done[0], &ok[0], 1) != 1) ok[0] = 0;
    bool good = check(round);
    for (char o : ok) good = good && o;
    if (!good) ++wrong;
  }
  close(go[1]);
  close(done[0]);
  child.Wait();
  return wrong;
}

// A host on which the process kills itself when it is about to rename a file into place: the
// writer dies with its new content written and its temporary file still there.
class DiesAtRename : public HostFsWrapper {
 public:
  DiesAtRename() : HostFsWrapper(DefaultHostFs()) {}
  int Rename(const std::string&, const std::string&) override {
    raise(SIGKILL);
    return -1;
  }
};

// Runs `write` in a child process that is killed just before its rename. True when it died so.
inline bool WriterKilledHalfWay(const std::function<void()>& write) {
  ForkedChild child([&] {
    static DiesAtRename host;
    SetHostFs(&host);
    write();
    return 0;  // not reached when the write renames
  });
  return child.KilledBy(SIGKILL);
}

// The names in a host folder that are writers' temporary files.
inline std::vector<std::string> TempFilesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    const std::string name = e.path().filename().string();
    if (name.find(".~") != std::string::npos && name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0) {
      names.push_back(name);
    }
  }
  return names;
}

}  // namespace plat::testing
