// The seam between the layer and the host's process calls. CreateProcess and OpenProcess reach the
// host through the HostProcesses in force, so that a test can wrap the default one and make a start
// fail (no memory, too many processes) or watch what is started. Paths and texts here are host
// paths and UTF-8; results are 0 or an errno.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace plat {

struct SpawnRequest {
  std::string program;            // host path of the file to run
  std::vector<std::string> argv;  // argv[0] included
  std::vector<std::string> env;   // "NAME=value"
  std::string workingDir;         // host folder; empty: the caller's
  // The write end of the pipe the child leaves its full exit code in, handed to the child as
  // kExitRecordChildFd (never 0-2 or that number itself here); -1: none.
  int exitRecordFd = -1;
};

// The descriptor the child finds its exit-code pipe at, the one descriptor beyond the standard
// three it gets.
inline constexpr int kExitRecordChildFd = 3;

class HostProcesses {
 public:
  virtual ~HostProcesses() = default;
  // Starts the program. On success *pid is its id and *pidfd a descriptor of it (close-on-exec)
  // that the caller owns.
  virtual int Spawn(const SpawnRequest& request, pid_t* pid, int* pidfd) = 0;
  // A descriptor of a running process by its id (close-on-exec), owned by the caller.
  virtual int Open(pid_t pid, int* pidfd) = 0;
  // Sends a signal through a process descriptor.
  virtual int Signal(int pidfd, int signal) = 0;
};

// The HostProcesses in force (the host's own unless a test installed a wrapper).
HostProcesses& GetHostProcesses();
// Installs a HostProcesses (null restores the default); the caller keeps ownership.
void SetHostProcesses(HostProcesses* processes);
// The host's own, for wrappers to forward to.
HostProcesses& DefaultHostProcesses();

// Forwards everything to another HostProcesses; a test overrides only the calls it breaks.
class HostProcessesWrapper : public HostProcesses {
 public:
  explicit HostProcessesWrapper(HostProcesses& target) : target_(target) {}
  int Spawn(const SpawnRequest& r, pid_t* pid, int* pidfd) override { return target_.Spawn(r, pid, pidfd); }
  int Open(pid_t pid, int* pidfd) override { return target_.Open(pid, pidfd); }
  int Signal(int pidfd, int signal) override { return target_.Signal(pidfd, signal); }

 protected:
  HostProcesses& target_;
};

}  // namespace plat
