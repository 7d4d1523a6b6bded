#include "platform/base/file_rewrite.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "platform/base/file_args.h"
#include "platform/base/files.h"
#include "platform/base/file_info.h"
#include "platform/base/hostfs.h"

namespace plat {
namespace {

// A host file descriptor closed through the HostFs it came from; closing it releases its lock.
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
  // Closes now and reports the result, for a file whose data must be known to have been written.
  int Close() {
    const int r = GetHostFs().Close(fd_);
    fd_ = -1;
    return r;
  }

 private:
  int fd_ = -1;
};

RewriteResult Fail(RewriteStep step, DWORD error) {
  SetLastError(error);
  return {step, error};
}

RewriteResult FailErrno(RewriteStep step, int err) { return Fail(step, static_cast<DWORD>(ErrnoToWinError(err))); }

// A missing folder on the way to a file is ERROR_PATH_NOT_FOUND, as the system reports it.
RewriteResult FailOpen(RewriteStep step, int err) {
  return (err == ENOENT || err == ENOTDIR) ? Fail(step, ERROR_PATH_NOT_FOUND) : FailErrno(step, err);
}

std::string FolderOf(const std::string& hostPath) {
  const size_t slash = hostPath.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : hostPath.substr(0, slash);
}

std::string NameOf(const std::string& hostPath) {
  const size_t slash = hostPath.rfind('/');
  return slash == std::string::npos ? hostPath : hostPath.substr(slash + 1);
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// ---- Writers and their temporary files ----

constexpr char kTempMark[] = ".~";
constexpr char kTempEnd[] = ".tmp";
// Room left for the writer's numbers in a host file name of at most 255 bytes.
constexpr size_t kMaxTempBase = 255 - 80;

// This process's id and start time, asked again after a fork (the child is another writer).
struct Writer {
  pid_t pid;
  uint64_t start;
  bool known;  // false when the host does not tell start times: nothing can be proved dead then
};

Writer Self() {
  static std::atomic<pid_t> cachedPid{0};
  static std::atomic<uint64_t> cachedStart{0};
  const pid_t pid = getpid();
  if (cachedPid.load(std::memory_order_acquire) == pid) return {pid, cachedStart.load(std::memory_order_relaxed), true};
  uint64_t start = 0;
  if (!ProcessStartTime(pid, start)) return {pid, 0, false};
  cachedStart.store(start, std::memory_order_relaxed);
  cachedPid.store(pid, std::memory_order_release);
  return {pid, start, true};
}

bool ParseNumber(const std::string& text, size_t& at, char end, uint64_t& value) {
  const size_t stop = text.find(end, at);
  if (stop == std::string::npos || stop == at || stop - at > 20) return false;
  value = 0;
  for (size_t i = at; i < stop; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + static_cast<uint64_t>(text[i] - '0');
  }
  at = stop + 1;
  return true;
}

// The writer of a temporary file, from its name "<file>.~<pid>.<start>.<thread>.<counter>.tmp".
bool TempWriter(const std::string& name, pid_t& pid, uint64_t& start) {
  const size_t endLength = sizeof(kTempEnd) - 1;
  if (name.size() <= endLength || name.compare(name.size() - endLength, endLength, kTempEnd) != 0) return false;
  const size_t mark = name.rfind(kTempMark);
  if (mark == std::string::npos) return false;
  const std::string numbers = name.substr(mark + 2, name.size() - endLength - mark - 2) + ".";
  size_t at = 0;
  uint64_t id = 0, thread = 0, counter = 0;
  if (!ParseNumber(numbers, at, '.', id) || !ParseNumber(numbers, at, '.', start) ||
      !ParseNumber(numbers, at, '.', thread) || !ParseNumber(numbers, at, '.', counter) || at != numbers.size()) {
    return false;
  }
  if (id == 0 || id > 0x7FFFFFFF) return false;
  pid = static_cast<pid_t>(id);
  return true;
}

// A writer is gone when its process has ended, or when its id now belongs to a later process.
bool WriterGone(pid_t pid, uint64_t start) {
  uint64_t now = 0;
  return !ProcessStartTime(pid, now) || now != start;
}

// Removes the temporary files that writers left in the folder when they were killed half-way.
// Called under a writer's lock; a temporary file of a running writer is never touched.
void SweepDeadWriters(const std::string& folder) {
  if (!Self().known) return;
  HostFs& fs = GetHostFs();
  std::vector<std::string> names;
  if (fs.ReadDir(folder, names) != 0) return;
  for (const auto& name : names) {
    pid_t pid = 0;
    uint64_t start = 0;
    if (TempWriter(name, pid, start) && WriterGone(pid, start)) fs.Unlink(folder + "/" + name);
  }
}

std::string NewTempPath(const std::string& hostPath) {
  static std::atomic<uint64_t> counter{0};
  const Writer self = Self();
  return RewriteTempName(hostPath, self.pid, self.start, static_cast<uint64_t>(gettid()), ++counter);
}

// ---- The steps of a rewrite ----

// Locks the file that is at `hostPath` now, or its folder when there is no file. Writers replace
// the file by renaming, so one that waited may hold the lock of a file that is no longer there:
// it checks after locking and starts again on what is there now.
RewriteResult LockCurrent(const std::string& hostPath, HostFd& fd, bool& exists, struct stat& st) {
  HostFs& fs = GetHostFs();
  for (;;) {
    fd.Reset();  // closed first, so that errno below is the open's own
    fd.Reset(fs.Open(hostPath, O_RDONLY, 0));
    exists = fd.valid();
    if (!exists) {
      if (errno != ENOENT) return FailOpen(RewriteStep::kOpen, errno);
      fd.Reset(fs.Open(FolderOf(hostPath), O_RDONLY | O_DIRECTORY, 0));
      if (!fd.valid()) return FailOpen(RewriteStep::kOpen, errno);
    }
    if (fs.Lock(fd.get(), LOCK_EX) != 0) return FailErrno(RewriteStep::kOpen, errno);
    if (exists && fs.FStat(fd.get(), &st) != 0) return FailErrno(RewriteStep::kOpen, errno);
    struct stat now;
    if (fs.Stat(hostPath, &now) != 0) {
      if (errno != ENOENT) return FailErrno(RewriteStep::kOpen, errno);
      if (!exists) return {};  // still no file, and its folder is ours
      continue;
    }
    if (exists && SameFile(now, st)) break;
  }
  if (!S_ISREG(st.st_mode)) return Fail(RewriteStep::kOpen, ERROR_ACCESS_DENIED);
  // A file without write permission is the read-only file of the system: it is not replaced.
  if ((st.st_mode & S_IWUSR) == 0) return Fail(RewriteStep::kOpen, ERROR_ACCESS_DENIED);
  return {};
}

RewriteResult ReadAll(int fd, size_t maxBytes, std::string& bytes) {
  HostFs& fs = GetHostFs();
  struct stat st;
  if (fs.FStat(fd, &st) != 0) return FailErrno(RewriteStep::kRead, errno);
  const size_t limit = maxBytes == SIZE_MAX ? maxBytes : maxBytes + 1;  // one more shows a file too large
  const size_t size = st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
  bytes.resize(size < limit ? size : limit);
  size_t have = 0;
  for (;;) {
    if (have == bytes.size()) {
      if (have >= limit) break;
      bytes.resize(have + 4096 < limit ? have + 4096 : limit);
    }
    const ssize_t n = fs.PRead(fd, bytes.data() + have, bytes.size() - have, static_cast<off_t>(have));
    if (n < 0) return FailErrno(RewriteStep::kRead, errno);
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  bytes.resize(have);
  if (have > maxBytes) return Fail(RewriteStep::kRead, ERROR_INVALID_DATA);
  return {};
}

bool WriteAll(int fd, const std::string& bytes, int& err) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = GetHostFs().Write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) {
      err = n < 0 ? errno : ENOSPC;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// The new file takes over the old one's attributes and creation time before it takes its place.
void KeepFileFacts(const std::string& hostPath, const struct stat& old, const std::string& temp) {
  files::CopyStoredAttributes(hostPath, old, temp);
  struct stat st;
  if (GetHostFs().Stat(temp, &st) == 0) files::StoreCreationTime(temp, st, files::CreationTimeOf(hostPath, old));
}

mode_t NewMode(const struct stat* old, const RewriteOptions& options) {
  if (old == nullptr) return 0600;
  const mode_t mode = old->st_mode & 07777;
  return options.ownerOnly ? (mode & ~static_cast<mode_t>(077)) : mode;
}

// Writes `bytes` to a new temporary file, flushed to the disk with its final mode and facts, and
// renames it over `hostPath` (`old` is the file there now, null for none). On failure the
// temporary file is removed and `hostPath` is untouched.
RewriteResult Replace(const std::string& hostPath, const std::string& bytes, const struct stat* old,
                      const RewriteOptions& options) {
  HostFs& fs = GetHostFs();
  const std::string temp = NewTempPath(hostPath);
  HostFd out(fs.Open(temp, O_WRONLY | O_CREAT | O_EXCL, 0600));
  if (!out.valid()) return FailOpen(RewriteStep::kWrite, errno);
  int err = 0;
  const auto done = [&err](int result) {
    if (result != 0) err = errno;
    return result == 0;
  };
  bool ok = WriteAll(out.get(), bytes, err) && done(fs.Sync(out.get())) && done(out.Close()) &&
            done(fs.Chmod(temp, NewMode(old, options)));
  if (ok && old != nullptr) KeepFileFacts(hostPath, *old, temp);
  ok = ok && done(fs.Rename(temp, hostPath));
  if (!ok) {
    out.Reset();
    fs.Unlink(temp);
    return FailErrno(RewriteStep::kWrite, err);
  }
  // Make the rename itself durable; a failure here loses nothing that a reader could see.
  HostFd dir(fs.Open(FolderOf(hostPath), O_RDONLY | O_DIRECTORY, 0));
  if (dir.valid()) fs.Sync(dir.get());
  return {};
}

}  // namespace

bool ProcessStartTime(pid_t pid, uint64_t& startTime) {
  char path[64];
  std::snprintf(path, sizeof(path), "/proc/%d/stat", static_cast<int>(pid));
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[1024];
  const ssize_t n = read(fd, buf, sizeof(buf) - 1);
  close(fd);
  if (n <= 0) return false;
  buf[n] = '\0';
  // The command name in parentheses may hold blanks and parentheses: fields start after the last ')'.
  const char* p = std::strrchr(buf, ')');
  if (p == nullptr || p[1] != ' ') return false;
  p += 2;
  if (*p == 'Z' || *p == 'X') return false;  // exited, only waiting to be reaped
  // Field 3 is the state, field 22 the start time.
  for (int field = 3; field < 22; ++field) {
    p = std::strchr(p, ' ');
    if (p == nullptr) return false;
    ++p;
  }
  char* end = nullptr;
  startTime = std::strtoull(p, &end, 10);
  return end != p;
}

std::string RewriteTempName(const std::string& hostPath, pid_t pid, uint64_t startTime, uint64_t thread,
                            uint64_t counter) {
  const std::string folder = FolderOf(hostPath);
  std::string base = NameOf(hostPath);
  if (base.size() > kMaxTempBase) {
    // Cut a long name short, at the start of a character.
    size_t cut = kMaxTempBase;
    while (cut > 0 && (static_cast<unsigned char>(base[cut]) & 0xC0) == 0x80) --cut;
    base.resize(cut);
  }
  return (folder == "/" ? "" : folder) + "/" + base + kTempMark + std::to_string(pid) + "." +
         std::to_string(startTime) + "." + std::to_string(thread) + "." + std::to_string(counter) + kTempEnd;
}

RewriteResult RewriteHostFile(const std::string& hostPath, const FileEdit& edit, const RewriteOptions& options) {
  HostFd lock;
  bool exists = false;
  struct stat st {};
  RewriteResult result = LockCurrent(hostPath, lock, exists, st);
  if (!result.ok()) return result;
  SweepDeadWriters(FolderOf(hostPath));
  std::string current;
  if (exists) {
    result = ReadAll(lock.get(), options.maxBytes, current);
    if (!result.ok()) return result;
  }
  std::string replacement;
  SetLastError(ERROR_SUCCESS);  // an edit that refuses without saying why gets a code of its own
  switch (edit(exists ? &current : nullptr, replacement)) {
    case EditOutcome::kKeep:
      break;
    case EditOutcome::kRefuse: {
      const DWORD error = GetLastError();
      return Fail(RewriteStep::kEdit, error != ERROR_SUCCESS ? error : ERROR_INVALID_DATA);
    }
    case EditOutcome::kReplace:
      result = Replace(hostPath, replacement, exists ? &st : nullptr, options);
      if (!result.ok()) return result;
      break;
  }
  SetLastError(ERROR_SUCCESS);
  return {};
}

RewriteResult RewriteFile(const WCHAR* path, const FileEdit& edit, const RewriteOptions& options) {
  std::string host;
  if (!files::ResolvePath(path, host)) return Fail(RewriteStep::kOpen, GetLastError());
  return RewriteHostFile(host, edit, options);
}

}  // namespace plat

namespace {

DWORD StepCode(plat::RewriteStep step) {
  switch (step) {
    case plat::RewriteStep::kNone:
      return REWRITE_STEP_NONE;
    case plat::RewriteStep::kOpen:
      return REWRITE_STEP_OPEN;
    case plat::RewriteStep::kRead:
      return REWRITE_STEP_READ;
    case plat::RewriteStep::kEdit:
      return REWRITE_STEP_EDIT;
    case plat::RewriteStep::kWrite:
      return REWRITE_STEP_WRITE;
  }
  return REWRITE_STEP_WRITE;
}

// The routine's answer as an edit of the rewrite.
plat::EditOutcome Answer(DWORD answer, const BYTE* replacement, SIZE_T replacementBytes, std::string& out) {
  switch (answer) {
    case REWRITE_FILE_KEEP:
      return plat::EditOutcome::kKeep;
    case REWRITE_FILE_REFUSE:
      return plat::EditOutcome::kRefuse;
    case REWRITE_FILE_REPLACE:
      if (replacement != nullptr || replacementBytes == 0) {
        out.assign(reinterpret_cast<const char*>(replacement), replacement != nullptr ? replacementBytes : 0);
        return plat::EditOutcome::kReplace;
      }
      break;
  }
  SetLastError(ERROR_INVALID_PARAMETER);
  return plat::EditOutcome::kRefuse;
}

}  // namespace

extern "C" BOOL RewriteFileW(const WCHAR* path, DWORD flags, SIZE_T maxBytes, REWRITE_FILE_ROUTINE routine,
                             void* context, DWORD* failedStep) {
  DWORD step = REWRITE_STEP_OPEN;
  const auto report = [&](BOOL ok) {
    if (failedStep != nullptr) *failedStep = ok ? REWRITE_STEP_NONE : step;
    return ok;
  };
  if (routine == nullptr || (flags & ~REWRITE_FILE_OWNER_ONLY) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return report(FALSE);
  }
  const plat::RewriteOptions options{.ownerOnly = (flags & REWRITE_FILE_OWNER_ONLY) != 0,
                                     .maxBytes = maxBytes != 0 ? maxBytes : SIZE_MAX};
  const auto edit = [&](const std::string* current, std::string& replacement) {
    step = REWRITE_STEP_EDIT;
    const BYTE* out = nullptr;
    SIZE_T outBytes = 0;
    const DWORD answer = routine(current != nullptr ? reinterpret_cast<const BYTE*>(current->data()) : nullptr,
                                 current != nullptr ? current->size() : 0, &out, &outBytes, context);
    const plat::EditOutcome outcome = Answer(answer, out, outBytes, replacement);
    step = REWRITE_STEP_WRITE;
    return outcome;
  };
  try {
    const plat::RewriteResult result = plat::RewriteFile(path, edit, options);
    step = StepCode(result.failed);
    return report(result.ok() ? TRUE : FALSE);
  } catch (const std::bad_alloc&) {
    // Memory ran out reading the file, in the routine's answer or for the new content.
    if (step == REWRITE_STEP_OPEN) step = REWRITE_STEP_READ;
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return report(FALSE);
  }
}
