// A process handle's object: ending the process and recording how it ended.
#include "platform/process/process_object.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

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

// The full code a child left in its pipe; false when it left none.
bool ReadExitRecord(int fd, DWORD* code) {
  unsigned char bytes[4] = {};
  ssize_t n;
  do {
    n = read(fd, bytes, sizeof(bytes));
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof(bytes))) return false;
  *code = static_cast<DWORD>(bytes[0]) | static_cast<DWORD>(bytes[1]) << 8 | static_cast<DWORD>(bytes[2]) << 16 |
          static_cast<DWORD>(bytes[3]) << 24;
  return true;
}

// The system's view of a host status; `recorded`, the code the child left, when its low 8 bits are
// that status (anything else ended it after it wrote, e.g. a leak check changing the status).
DWORD ExitCodeOf(const siginfo_t& info, const DWORD* recorded) {
  if (info.si_code == CLD_EXITED) {
    const DWORD host = static_cast<DWORD>(info.si_status & 0xFF);
    return recorded != nullptr && (*recorded & 0xFF) == host ? *recorded : host;
  }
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
  if (exitRecord_ >= 0) close(exitRecord_);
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
  DWORD recorded = 0;
  const bool haveRecord = exitRecord_ >= 0 && ReadExitRecord(exitRecord_, &recorded);
  if (exitRecord_ >= 0) {
    close(exitRecord_);
    exitRecord_ = -1;
  }
  std::lock_guard<std::mutex> lock(endMutex_);
  if (terminated_) {
    exitCode.store(terminateCode_);
  } else {
    exitCode.store(status != nullptr ? ExitCodeOf(*status, haveRecord ? &recorded : nullptr) : 1);
  }
}

void RecordOwnExitCode(UINT exitCode) {
  const char* value = std::getenv(kExitRecordVar);
  if (value == nullptr) return;
  char* end = nullptr;
  const long starter = std::strtol(value, &end, 10);
  if (end == value || *end != ':' || starter != static_cast<long>(getppid())) return;
  const char* at = end + 1;
  const long fd = std::strtol(at, &end, 10);
  if (end == at || *end != ':' || fd < 0) return;
  at = end + 1;
  const unsigned long long inode = std::strtoull(at, &end, 10);
  if (end == at || *end != '\0') return;
  struct stat st {};
  if (fstat(static_cast<int>(fd), &st) != 0 || !S_ISFIFO(st.st_mode) || st.st_ino != inode) return;
  const unsigned char bytes[4] = {static_cast<unsigned char>(exitCode), static_cast<unsigned char>(exitCode >> 8),
                                  static_cast<unsigned char>(exitCode >> 16),
                                  static_cast<unsigned char>(exitCode >> 24)};
  // Four bytes fit the pipe's buffer in one write, and nobody else writes to it.
  const ssize_t written = write(static_cast<int>(fd), bytes, sizeof(bytes));
  (void)written;
}

}  // namespace plat::proc
