// A process handle's object: ending the process and recording how it ended.
#include "platform/process/process_object.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include "platform/process/hostproc.h"
#include "platform/process/process.h"

namespace plat::proc {
namespace {

// A process descriptor is readable from the moment the process has ended (a zombie), before
// anyone has reaped it, and stays so afterwards.
bool HasEnded(int pidfd) {
  pollfd p{pidfd, POLLIN, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & (POLLIN | POLLHUP)) != 0;
}

// The system's view of a host status.
DWORD ExitCodeOf(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return static_cast<DWORD>(info.si_status & 0xFF);
  switch (info.si_status) {
    case SIGSEGV:
    case SIGBUS:
      return STATUS_ACCESS_VIOLATION;
    case SIGABRT:
      return 3;  // what the system's C run-time exits with on abort()
    default:
      return 1;
  }
}

}  // namespace

ProcessObject::~ProcessObject() {
  if (pidfd_ >= 0) close(pidfd_);
}

bool ProcessObject::Terminate(DWORD code, DWORD& error) {
  std::lock_guard<std::mutex> lock(endMutex_);
  // A signal to an ended process that nobody has reaped yet still succeeds on the host, so the
  // end is looked at first: a process that has ended is past terminating, as on the system.
  if (Completed() || HasEnded(pidfd_)) {
    error = ERROR_ACCESS_DENIED;
    return false;
  }
  if (const int err = GetHostProcesses().Signal(pidfd_, SIGKILL); err != 0) {
    // ESRCH: reaped meanwhile (an outside process, by its parent).
    error = err == ESRCH || err == EPERM ? ERROR_ACCESS_DENIED : ERROR_INVALID_HANDLE;
    return false;
  }
  // It was running when signalled, so its end is this termination's even if it was already on its
  // way out by itself; a second call keeps the first one's code.
  if (!terminated_) {
    terminated_ = true;
    terminateCode_ = code;
  }
  return true;
}

void ProcessObject::RecordEnd(const siginfo_t* status) {
  std::lock_guard<std::mutex> lock(endMutex_);
  if (terminated_) {
    exitCode.store(terminateCode_);
  } else {
    exitCode.store(status != nullptr ? ExitCodeOf(*status) : 1);
  }
}

}  // namespace plat::proc
