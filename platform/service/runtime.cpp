// The service manager's runtime files in the system root: status, monitor lock, control socket.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "platform/base/paths.h"
#include "platform/base/textconv.h"
#include "platform/service/svcstate.h"

namespace plat::svc {

// Gives the directory for the runtime files and makes it if needed. Only the last level is
// created, so the system root must exist already.
bool RuntimeDir(std::string& dir) {
  const auto root = SysrootDir();
  if (!root) return false;
  dir = *root + "/svcmgr";
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  // Found open to others (made by an older layer or by hand): take it back.
  struct stat st;
  // mkdir also reports EEXIST for a plain file of that name, so the type has to be checked.
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  // Mode 0755 & 077 leaves 055, which is not zero, so the directory is set back to 0700.
  if ((st.st_mode & 077) != 0) chmod(dir.c_str(), 0700);
  return true;
}

// Turns a service name into 16 hex digits for use in file names. Folding the case first gives all
// spellings of a name the same files, and the fixed length keeps socket paths short and free of
// separators.
std::string Key(const std::wstring& name) {
  std::string utf8 = WideToUtf8Lossy(FoldCase(name));
  uint64_t hash = 1469598103934665603ull;  // FNV-1a
  // Unsigned, so that bytes from 0x80 up are not sign-extended into the upper bits of the hash.
  for (unsigned char c : utf8) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  char text[17];
  snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
  return text;
}

std::string RuntimeFile(const std::string& dir, const std::string& key, const char* suffix) {
  return dir + "/" + key + suffix;
}

// Writes 36 bytes, nine little-endian fields in the order that UnpackStatus expects. State 4
// becomes 04 00 00 00 at offset 4. The status file and the answer to a control share this form, so
// a change affects both.
void PackStatus(const SERVICE_STATUS_PROCESS& s, unsigned char* out) {
  const DWORD fields[9] = {
      s.dwServiceType, s.dwCurrentState, s.dwControlsAccepted, s.dwWin32ExitCode, s.dwServiceSpecificExitCode,
      s.dwCheckPoint,  s.dwWaitHint,     s.dwProcessId,        s.dwServiceFlags};
  for (int f = 0; f < 9; ++f) {
    for (int i = 0; i < 4; ++i) out[f * 4 + i] = static_cast<unsigned char>(fields[f] >> (8 * i));
  }
}

void UnpackStatus(const unsigned char* in, SERVICE_STATUS_PROCESS& s) {
  DWORD fields[9];
  for (int f = 0; f < 9; ++f) {
    fields[f] = 0;
    for (int i = 0; i < 4; ++i) fields[f] |= static_cast<DWORD>(in[f * 4 + i]) << (8 * i);
  }
  s = SERVICE_STATUS_PROCESS{fields[0], fields[1], fields[2], fields[3], fields[4],
                             fields[5], fields[6], fields[7], fields[8]};
}

// On failure, status keeps what the caller put there, which CurrentStatus relies on for its
// default.
bool ReadStatus(const std::string& dir, const std::string& key, SERVICE_STATUS_PROCESS& status) {
  const int fd = open(RuntimeFile(dir, key, ".status").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  unsigned char bytes[kStatusBytes];
  const ssize_t got = read(fd, bytes, sizeof bytes);
  close(fd);
  if (got != static_cast<ssize_t>(sizeof bytes)) return false;
  UnpackStatus(bytes, status);
  return true;
}

bool WriteStatus(const std::string& dir, const std::string& key, const SERVICE_STATUS_PROCESS& status) {
  // A temporary file of this writer's own, renamed over the status: a reader sees the old or the new.
  const std::string target = RuntimeFile(dir, key, ".status");
  // The process id and the thread's hash keep writers apart; the same directory keeps the rename
  // within one file system, where it is atomic.
  const std::string temp = target + "." + std::to_string(getpid()) + "." +
                           std::to_string(std::hash<std::thread::id>()(std::this_thread::get_id()));
  const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  unsigned char bytes[kStatusBytes];
  PackStatus(status, bytes);
  const bool written = WriteAll(fd, bytes, sizeof bytes);
  close(fd);
  if (!written || rename(temp.c_str(), target.c_str()) != 0) {
    unlink(temp.c_str());
    return false;
  }
  return true;
}

namespace {
// Start and length stay 0, and length 0 reaches to the end of the file, so even an empty file can
// be locked. Open file description locks also need l_pid to be 0.
struct flock WholeFile(short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  return lock;
}
}  // namespace

// The returned descriptor is the lock: its holder keeps it open as long as it monitors, and the
// kernel drops the lock when the process dies.
int LockMonitor(const std::string& dir, const std::string& key) {
  const int fd = open(RuntimeFile(dir, key, ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  struct flock lock = WholeFile(F_WRLCK);
  // Does not wait, so -1 can mean that another monitor already holds the lock. This lock belongs
  // to the open file, so MonitorAlive closing its own descriptor in the same process does not
  // release it.
  if (fcntl(fd, F_OFD_SETLK, &lock) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool MonitorAlive(const std::string& dir, const std::string& key) {
  const int fd = open(RuntimeFile(dir, key, ".lock").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct flock lock = WholeFile(F_WRLCK);
  // Asks whether a write lock could be set, without setting it. The kernel changes l_type to
  // F_UNLCK if nothing is in the way, so another value means that a monitor holds it.
  const bool held = fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
  close(fd);
  return held;
}

// Combines the last reported status with whether a monitor still lives. Without a status file the
// service counts as stopped.
SERVICE_STATUS_PROCESS CurrentStatus(const std::string& dir, const std::string& key) {
  SERVICE_STATUS_PROCESS status{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, 0, 0, 0, 0, 0, 0};
  ReadStatus(dir, key, status);
  if (status.dwCurrentState != SERVICE_STOPPED && !MonitorAlive(dir, key)) {
    // The monitor is gone without its last word (killed): the service is stopped, abnormally.
    status.dwCurrentState = SERVICE_STOPPED;
    // An error the service had already reported is kept.
    if (status.dwWin32ExitCode == ERROR_SUCCESS) status.dwWin32ExitCode = ERROR_PROCESS_ABORTED;
  }
  // Also tidies a stop that the service reported itself, whose record still holds its process id.
  // The exit codes stay.
  if (status.dwCurrentState == SERVICE_STOPPED) {
    status.dwProcessId = 0;
    status.dwControlsAccepted = 0;
    status.dwCheckPoint = 0;
    status.dwWaitHint = 0;
  }
  return status;
}

std::wstring WakeEventName(const std::string& key) { return L"Global\\ServiceManager.Wake." + Utf8ToWideLossy(key); }

// Serves both sockets and plain files, repeating until partial writes add up. send comes first
// because MSG_NOSIGNAL turns a closed peer into an error instead of a signal that would end the
// process; ENOTSOCK then leads to a plain write, as for the status file.
bool WriteAll(int fd, const void* data, size_t bytes) {
  const char* p = static_cast<const char*>(data);
  while (bytes > 0) {
    const ssize_t n = send(fd, p, bytes, MSG_NOSIGNAL);
    if (n < 0 && errno == ENOTSOCK) {
      const ssize_t w = write(fd, p, bytes);
      if (w <= 0) return false;
      p += w;
      bytes -= static_cast<size_t>(w);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    bytes -= static_cast<size_t>(n);
  }
  return true;
}

// The time limit applies to each wait, not to the whole read, so data that trickles in can take
// longer in total. A negative limit waits without end.
bool ReadAll(int fd, void* data, size_t bytes, int timeoutMs) {
  char* p = static_cast<char*>(data);
  while (bytes > 0) {
    pollfd pfd{fd, POLLIN, 0};
    const int ready = poll(&pfd, 1, timeoutMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      errno = ready == 0 ? ETIMEDOUT : errno;
      return false;
    }
    const ssize_t n = read(fd, p, bytes);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // An early close becomes EPIPE and a silent peer ETIMEDOUT, so callers can tell them apart
      // by errno.
      errno = n == 0 ? EPIPE : errno;
      return false;
    }
    p += n;
    bytes -= static_cast<size_t>(n);
  }
  return true;
}

// Fills the address and creates the socket but does not attach it: Listen goes on to bind it,
// ConnectUnix to connect it.
int UnixStreamSocket(const std::string& path, sockaddr_un& address) {
  address = sockaddr_un{};
  address.sun_family = AF_UNIX;
  // A path as long as the field is refused too, since the terminator needs one byte.
  if (path.size() >= sizeof address.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

int ConnectUnix(const std::string& path) {
  sockaddr_un address{};
  const int fd = UnixStreamSocket(path, address);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // close may change errno, so the connect's error is saved across it.
    const int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

}  // namespace plat::svc
