/*
 * Carries out the layer's file operations as Linux system calls and settles which HostFs they
 * reach. GetHostFs() gives the wrapper stored by SetHostFs or, with none stored, the process's one
 * PosixFs. A wrapper has to forward to DefaultHostFs(), since GetHostFs() would lead back to the
 * wrapper itself. Failures come back as -1 with errno, which ErrnoToWinError turns into a system
 * error code; errno must be read before another call changes it.
 */
#include "platform/base/hostfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string_view>

#include "platform/wintypes.h"

namespace plat {

ssize_t HostFs::CopyRange(int, int, size_t) {
  errno = ENOSYS;
  return -1;
}

namespace {

// Retries calls that a signal interrupted, so that callers only see real failures.
template <class F>
auto NoIntr(F f) {
  decltype(f()) r;
  do {
    // errno counts only when the call gave -1, as a success can leave an old EINTR there.
    r = f();
  } while (r == -1 && errno == EINTR);
  return r;
}

class PosixFs final : public HostFs {
 public:
  int Open(const std::string& p, int f, mode_t m) override {
    return NoIntr([&] { return ::open(p.c_str(), f | O_CLOEXEC, m); });
  }
  // Not retried: Linux frees the descriptor even when close reports EINTR, so a second close could
  // hit one that another thread has just opened.
  int Close(int fd) override { return ::close(fd); }
  ssize_t Read(int fd, void* b, size_t n) override {
    return NoIntr([&] { return ::read(fd, b, n); });
  }
  ssize_t Write(int fd, const void* b, size_t n) override {
    return NoIntr([&] { return ::write(fd, b, n); });
  }
  ssize_t CopyRange(int in, int out, size_t n) override {
    // Null offsets make the kernel use and advance both descriptors' own positions, so a caller
    // can simply go on after a short count.
    return NoIntr([&] { return ::copy_file_range(in, nullptr, out, nullptr, n, 0); });
  }
  ssize_t PRead(int fd, void* b, size_t n, off_t o) override {
    return NoIntr([&] { return ::pread(fd, b, n, o); });
  }
  off_t Seek(int fd, off_t o, int w) override { return ::lseek(fd, o, w); }
  int Truncate(int fd, off_t l) override {
    return NoIntr([&] { return ::ftruncate(fd, l); });
  }
  int Sync(int fd) override {
    return NoIntr([&] { return ::fsync(fd); });
  }
  int Lock(int fd, int op) override {
    // A blocking flock goes back to waiting after a signal.
    return NoIntr([&] { return ::flock(fd, op); });
  }
  int Stat(const std::string& p, struct stat* st) override { return ::stat(p.c_str(), st); }
  int FStat(int fd, struct stat* st) override { return ::fstat(fd, st); }
  int Rename(const std::string& a, const std::string& b) override { return ::rename(a.c_str(), b.c_str()); }
  int Unlink(const std::string& p) override { return ::unlink(p.c_str()); }
  int MkDir(const std::string& p, mode_t m) override { return ::mkdir(p.c_str(), m); }
  int RmDir(const std::string& p) override { return ::rmdir(p.c_str()); }
  int Chmod(const std::string& p, mode_t m) override { return ::chmod(p.c_str(), m); }
  int ReadDir(const std::string& p, std::vector<std::string>& names) override {
    DIR* d = ::opendir(p.c_str());
    if (d == nullptr) return -1;
    // Cleared only once the folder is open, so a failed open leaves the caller's list as it was.
    names.clear();
    while (dirent* e = ::readdir(d)) {
      const std::string_view name(e->d_name);
      if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(d);
    return 0;
  }
  int SetTimes(const std::string& p, const struct timespec t[2]) override {
    return ::utimensat(AT_FDCWD, p.c_str(), t, 0);
  }
  ssize_t GetXattr(const std::string& p, const std::string& n, void* v, size_t s) override {
    return ::getxattr(p.c_str(), n.c_str(), v, s);
  }
  int SetXattr(const std::string& p, const std::string& n, const void* v, size_t s) override {
    return ::setxattr(p.c_str(), n.c_str(), v, s, 0);
  }
};

std::atomic<HostFs*> g_override{nullptr};

}  // namespace

HostFs& DefaultHostFs() {
  static PosixFs* fs = new PosixFs;  // lives for the whole process, exit paths included
  return *fs;
}

HostFs& GetHostFs() {
  // Pairs with the release store in SetHostFs: a thread that sees the new pointer also sees the
  // object built behind it.
  HostFs* fs = g_override.load(std::memory_order_acquire);
  return fs ? *fs : DefaultHostFs();
}

// Callers hold a plain reference from GetHostFs, so a wrapper must outlive the calls already under
// way when it is replaced.
void SetHostFs(HostFs* fs) { g_override.store(fs, std::memory_order_release); }

unsigned long ErrnoToWinError(int err) {
  switch (err) {
    case 0:
      return ERROR_SUCCESS;
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
      return ERROR_ACCESS_DENIED;
    case EEXIST:
      return ERROR_ALREADY_EXISTS;
    case ENOTEMPTY:
      return ERROR_DIR_NOT_EMPTY;
    case ENOSPC:
    case EDQUOT:
      return ERROR_DISK_FULL;
    case EMFILE:
    case ENFILE:
      return ERROR_TOO_MANY_OPEN_FILES;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case EBADF:
      return ERROR_INVALID_HANDLE;
    case EINVAL:
      return ERROR_INVALID_PARAMETER;
    case ENAMETOOLONG:
      return ERROR_FILENAME_EXCED_RANGE;
    case EISDIR:
      return ERROR_ACCESS_DENIED;
    case EBUSY:
    case ETXTBSY:
      return ERROR_SHARING_VIOLATION;
    // The same value as EAGAIN on Linux; a flock with LOCK_NB that finds the lock held ends here.
    case EWOULDBLOCK:
      return ERROR_LOCK_VIOLATION;
    case EIO:
      return ERROR_GEN_FAILURE;
    case EXDEV:
      return ERROR_NOT_SAME_DEVICE;
    default:
      return ERROR_GEN_FAILURE;
  }
}

}  // namespace plat
