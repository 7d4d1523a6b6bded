// One thread follows every process the layer watches: it sleeps in epoll on the processes'
// descriptors, which become readable when a process ends, so following costs nothing while they
// run and no polling is involved.
#include <errno.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <thread>

#include "platform/process/process.h"
#include "platform/process/process_object.h"

namespace plat::proc {
namespace {

class Reaper {
 public:
  Reaper() : epoll_(epoll_create1(EPOLL_CLOEXEC)) {
    if (epoll_ >= 0) std::thread([this] { Run(); }).detach();
  }

  bool Watch(std::shared_ptr<ProcessObject> process) {
    if (epoll_ < 0) return false;
    const int fd = process->pidfd();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      watched_[fd] = process;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) == 0) return true;
    std::lock_guard<std::mutex> lock(mutex_);
    watched_.erase(fd);
    return false;
  }

  std::shared_ptr<ProcessObject> Find(pid_t pid) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [fd, process] : watched_) {
      if (process->pid() == pid) return process;
    }
    return nullptr;
  }

 private:
  void Run() {
    epoll_event events[16];
    for (;;) {
      const int n = epoll_wait(epoll_, events, 16, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      for (int i = 0; i < n; ++i) Finish(events[i].data.fd);
    }
  }

  void Finish(int fd) {
    std::shared_ptr<ProcessObject> process;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = watched_.find(fd);
      if (it == watched_.end()) return;
      process = std::move(it->second);
      watched_.erase(it);
    }
    epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
    if (process->child()) {
      // The process has ended, so this returns at once; it is not WNOHANG because the end becomes
      // visible to poll and to wait in two steps of the host.
      siginfo_t info{};
      int rc;
      do {
        rc = waitid(P_PIDFD, static_cast<id_t>(fd), &info, WEXITED);
      } while (rc != 0 && errno == EINTR);
      process->RecordEnd(rc == 0 && info.si_pid != 0 ? &info : nullptr);
    }
    process->thread()->Complete();
    process->Complete();
  }

  int epoll_;
  std::mutex mutex_;
  std::map<int, std::shared_ptr<ProcessObject>> watched_;
};

// Never destroyed: its thread runs for the life of the process. A process forked from this one has
// neither that thread nor a private epoll instance, so it gets a reaper of its own.
Reaper& TheReaper() {
  static std::mutex lock;
  static Reaper* reaper = nullptr;
  static pid_t owner = 0;
  std::lock_guard<std::mutex> guard(lock);
  if (reaper == nullptr || owner != getpid()) {
    reaper = new Reaper();
    owner = getpid();
  }
  return *reaper;
}

}  // namespace

bool Watch(std::shared_ptr<ProcessObject> process) { return TheReaper().Watch(std::move(process)); }

std::shared_ptr<ProcessObject> FindWatched(pid_t pid) { return TheReaper().Find(pid); }

}  // namespace plat::proc
