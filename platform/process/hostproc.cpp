#include "platform/process/hostproc.h"

#include <errno.h>
#include <signal.h>
#include <spawn.h>
// This glibc's header leaves out the C linkage of its declarations.
extern "C" {
#include <sys/pidfd.h>
}
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

namespace plat {
namespace {

std::vector<char*> Pointers(const std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (const auto& t : texts) out.push_back(const_cast<char*>(t.c_str()));
  out.push_back(nullptr);
  return out;
}

class PosixProcesses : public HostProcesses {
 public:
  // posix_spawn reports a failed exec (missing file, bad format) as its own result, so a program
  // that cannot run never passes for a started one.
  int Spawn(const SpawnRequest& request, pid_t* pid, int* pidfd) override {
    posix_spawn_file_actions_t actions;
    if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) return rc;
    // The child gets the standard streams only: the layer's own descriptors (locks, sockets, the
    // descriptors of other children) are not its business, as handles are not inherited there.
    // The exit-code pipe, when there is one, is the only exception.
    int rc = 0;
    int firstClosed = kExitRecordChildFd;
    if (request.exitRecordFd >= 0) {
      rc = posix_spawn_file_actions_adddup2(&actions, request.exitRecordFd, kExitRecordChildFd);
      firstClosed = kExitRecordChildFd + 1;
    }
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, firstClosed);
    if (rc == 0 && !request.workingDir.empty()) {
      rc = posix_spawn_file_actions_addchdir_np(&actions, request.workingDir.c_str());
    }
    // The child starts with default signal handling and an empty mask, whatever the caller has set.
    posix_spawnattr_t attr;
    if (rc == 0) rc = posix_spawnattr_init(&attr);
    if (rc == 0) {
      sigset_t none;
      sigset_t all;
      sigemptyset(&none);
      sigfillset(&all);
      posix_spawnattr_setsigmask(&attr, &none);
      posix_spawnattr_setsigdefault(&attr, &all);
      posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
      auto argv = Pointers(request.argv);
      auto env = Pointers(request.env);
      pid_t child = 0;
      rc = posix_spawn(&child, request.program.c_str(), &actions, &attr, argv.data(), env.data());
      posix_spawnattr_destroy(&attr);
      if (rc == 0) {
        // The child is not reaped before this descriptor exists, so its id cannot have been reused.
        const int fd = pidfd_open(child, 0);
        if (fd < 0) {
          rc = errno;
          kill(child, SIGKILL);
          siginfo_t info;
          waitid(P_PID, static_cast<id_t>(child), &info, WEXITED);
        } else {
          *pid = child;
          *pidfd = fd;
        }
      }
    }
    posix_spawn_file_actions_destroy(&actions);
    return rc;
  }

  int Open(pid_t pid, int* pidfd) override {
    const int fd = pidfd_open(pid, 0);
    if (fd < 0) return errno;
    *pidfd = fd;
    return 0;
  }

  int Signal(int pidfd, int signal) override { return pidfd_send_signal(pidfd, signal, nullptr, 0) == 0 ? 0 : errno; }
};

std::atomic<HostProcesses*> g_override{nullptr};

}  // namespace

HostProcesses& DefaultHostProcesses() {
  static PosixProcesses processes;
  return processes;
}

HostProcesses& GetHostProcesses() {
  HostProcesses* p = g_override.load(std::memory_order_acquire);
  return p != nullptr ? *p : DefaultHostProcesses();
}

void SetHostProcesses(HostProcesses* processes) { g_override.store(processes, std::memory_order_release); }

}  // namespace plat
