#include "platform/profile/ini_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/base/file_info.h"
#include "platform/base/hostfs.h"
#include "platform/base/knownfolders.h"
#include "platform/base/paths.h"

namespace plat::profile {
namespace {

// A host file descriptor that is closed through the HostFs it came from.
class HostFd {
 public:
  HostFd() = default;
  explicit HostFd(int fd) : fd_(fd) {}
  HostFd(const HostFd&) = delete;
  HostFd& operator=(const HostFd&) = delete;
  ~HostFd() { Reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void Reset(int fd = -1) {
    if (fd_ >= 0) GetHostFs().Close(fd_);
    fd_ = fd;
  }
  // Closes now and reports the result, for files whose data must be known to have been written.
  int Close() {
    const int r = GetHostFs().Close(fd_);
    fd_ = -1;
    return r;
  }

 private:
  int fd_ = -1;
};

bool Fail(DWORD error) {
  SetLastError(error);
  return false;
}

bool FailErrno(int err) { return Fail(static_cast<DWORD>(ErrnoToWinError(err))); }

// A missing folder on the way to a file is ERROR_PATH_NOT_FOUND, as the system reports it.
bool FailOpen(int err) { return (err == ENOENT || err == ENOTDIR) ? Fail(ERROR_PATH_NOT_FOUND) : FailErrno(err); }

bool ReadAll(int fd, std::string& bytes) {
  HostFs& fs = GetHostFs();
  struct stat st;
  if (fs.FStat(fd, &st) != 0) return FailErrno(errno);
  bytes.resize(st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0);
  size_t have = 0;
  for (;;) {
    if (have == bytes.size()) bytes.resize(bytes.size() + 4096);
    const ssize_t n = fs.PRead(fd, bytes.data() + have, bytes.size() - have, static_cast<off_t>(have));
    if (n < 0) return FailErrno(errno);
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  bytes.resize(have);
  return true;
}

bool WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = GetHostFs().Write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) return FailErrno(errno);
    if (n == 0) return Fail(ERROR_WRITE_FAULT);
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string FolderOf(const std::string& hostPath) {
  const size_t slash = hostPath.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : hostPath.substr(0, slash);
}

std::string TempNameFor(const std::string& hostPath) {
  static std::atomic<unsigned> counter{0};
  return hostPath + "." + std::to_string(getpid()) + "." + std::to_string(++counter) + ".tmp";
}

// Opens and locks the file that is at `hostPath` now. The lock is taken on the file itself; since
// writers replace the file by renaming, a writer that waited may hold the lock of a file that is no
// longer there, so it checks after locking and starts again on the new file. `created` tells that
// this call created the (empty) file because none existed.
bool LockCurrentFile(const std::string& hostPath, HostFd& fd, bool& created, struct stat& st) {
  HostFs& fs = GetHostFs();
  for (;;) {
    created = false;
    fd.Reset();  // closed first, so that errno below is the open's own
    fd.Reset(fs.Open(hostPath, O_RDONLY, 0));
    if (!fd.valid() && errno == ENOENT) {
      fd.Reset(fs.Open(hostPath, O_RDONLY | O_CREAT | O_EXCL, 0644));
      if (!fd.valid() && errno == EEXIST) continue;  // another writer created it meanwhile
      created = fd.valid();
    }
    if (!fd.valid()) return FailOpen(errno);
    if (fs.Lock(fd.get(), LOCK_EX) != 0) return FailErrno(errno);
    if (fs.FStat(fd.get(), &st) != 0) return FailErrno(errno);
    struct stat now;
    if (fs.Stat(hostPath, &now) != 0) {
      if (errno == ENOENT) continue;
      return FailErrno(errno);
    }
    if (now.st_ino == st.st_ino && now.st_dev == st.st_dev) break;
  }
  if (!S_ISREG(st.st_mode)) return Fail(ERROR_ACCESS_DENIED);
  // A file without write permission is the read-only file of the system: it is not replaced.
  if (!created && (st.st_mode & S_IWUSR) == 0) return Fail(ERROR_ACCESS_DENIED);
  return true;
}

// On the system a profile write changes the file in place: its attributes and creation time stay.
// The new file takes them over from the old one before it takes its place.
void KeepFileFacts(const std::string& hostPath, const struct stat& old, const std::string& temp) {
  files::CopyStoredAttributes(hostPath, old, temp);
  struct stat st;
  if (GetHostFs().Stat(temp, &st) == 0) files::StoreCreationTime(temp, st, files::CreationTimeOf(hostPath, old));
}

// Writes `bytes` to a new file beside `hostPath`, flushed to the disk with the old file's mode and
// facts (`old`, null for a new file), and renames it over `hostPath`. On failure the temporary file
// is removed and `hostPath` is untouched.
bool ReplaceFile(const std::string& hostPath, const std::string& bytes, const struct stat* old) {
  HostFs& fs = GetHostFs();
  const std::string temp = TempNameFor(hostPath);
  HostFd out(fs.Open(temp, O_WRONLY | O_CREAT | O_EXCL, 0600));
  if (!out.valid()) return FailOpen(errno);
  const mode_t mode = old ? (old->st_mode & 07777) : 0644;
  bool ok = WriteAll(out.get(), bytes) && (fs.Sync(out.get()) == 0 || FailErrno(errno)) &&
            (out.Close() == 0 || FailErrno(errno)) && (fs.Chmod(temp, mode) == 0 || FailErrno(errno));
  if (ok && old) KeepFileFacts(hostPath, *old, temp);
  ok = ok && (fs.Rename(temp, hostPath) == 0 || FailErrno(errno));
  if (!ok) {
    const DWORD error = GetLastError();
    out.Reset();
    fs.Unlink(temp);
    SetLastError(error);
    return false;
  }
  // Make the rename itself durable; a failure here loses nothing that a reader could see.
  HostFd dir(fs.Open(FolderOf(hostPath), O_RDONLY | O_DIRECTORY, 0));
  if (dir.valid()) fs.Sync(dir.get());
  return true;
}

}  // namespace

bool ResolveProfilePath(const WCHAR* fileName, std::string& hostPath) {
  std::wstring_view name = fileName ? std::wstring_view(fileName) : std::wstring_view(L"win.ini");
  if (name.empty()) return Fail(ERROR_INVALID_PARAMETER);
  if (name.find_first_of(L"\\/:") == std::wstring_view::npos) {
    std::wstring full(kWindowsFolder);
    full += L'\\';
    full += name;
    return MapPath(full, hostPath);
  }
  return MapPath(name, hostPath);
}

bool ReadProfileFile(const std::string& hostPath, std::string& bytes) {
  HostFd fd(GetHostFs().Open(hostPath, O_RDONLY, 0));
  if (!fd.valid()) return FailErrno(errno == ENOTDIR ? ENOENT : errno);
  return ReadAll(fd.get(), bytes);
}

bool RewriteProfileFile(const std::string& hostPath, const ProfileEdit& edit) {
  HostFd fd;
  bool created = false;
  struct stat st;
  bool ok = LockCurrentFile(hostPath, fd, created, st);
  std::string bytes;
  if (ok) ok = ReadAll(fd.get(), bytes);
  if (ok) {
    const IniDocument doc(std::move(bytes));
    IniRewriter rewriter(doc);
    ok = edit(doc, rewriter);
    if (ok && rewriter.changed()) {
      std::string out;
      ok = rewriter.Render(out) || Fail(ERROR_NO_UNICODE_TRANSLATION);
      if (ok) {
        ok = ReplaceFile(hostPath, out, created ? nullptr : &st);
        if (ok) created = false;  // the new file took the place of the empty one
      }
    }
  }
  if (created) {
    // Nothing was written (or the write failed): leave no empty file where there was none. The
    // lock is still held, and a writer waiting for it notices that the file is gone.
    const DWORD error = GetLastError();
    GetHostFs().Unlink(hostPath);
    SetLastError(error);
  }
  if (ok) SetLastError(ERROR_SUCCESS);
  return ok;
}

}  // namespace plat::profile
