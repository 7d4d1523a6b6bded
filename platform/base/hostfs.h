// The seam between the layer and the host's file system. Every file operation of the layer (files,
// INI files, the registry store's folder, logs, downloads) reaches the host through the HostFs in
// force, so that a test can wrap the default one and inject a fault: a full disk, a failed rename,
// a read error. Paths here are host paths (after MapPath); results follow POSIX (-1 and errno).
#pragma once

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace plat {

class HostFs {
 public:
  virtual ~HostFs() = default;
  virtual int Open(const std::string& path, int flags, mode_t mode) = 0;
  virtual int Close(int fd) = 0;
  virtual ssize_t Read(int fd, void* buffer, size_t bytes) = 0;
  virtual ssize_t Write(int fd, const void* buffer, size_t bytes) = 0;
  virtual ssize_t PRead(int fd, void* buffer, size_t bytes, off_t offset) = 0;
  virtual off_t Seek(int fd, off_t offset, int whence) = 0;
  virtual int Truncate(int fd, off_t length) = 0;
  virtual int Sync(int fd) = 0;
  virtual int Lock(int fd, int operation) = 0;  // flock()
  virtual int Stat(const std::string& path, struct stat* st) = 0;
  virtual int FStat(int fd, struct stat* st) = 0;
  virtual int Rename(const std::string& from, const std::string& to) = 0;
  virtual int Unlink(const std::string& path) = 0;
  virtual int MkDir(const std::string& path, mode_t mode) = 0;
  virtual int RmDir(const std::string& path) = 0;
  virtual int Chmod(const std::string& path, mode_t mode) = 0;
  // The names in a folder, without "." and "..".
  virtual int ReadDir(const std::string& path, std::vector<std::string>& names) = 0;
  // utimensat(): access and modification times; UTIME_OMIT leaves one as it is.
  virtual int SetTimes(const std::string& path, const struct timespec times[2]) = 0;
  // Extended attributes (the file facts the host has no field for: hidden, system, creation time).
  virtual ssize_t GetXattr(const std::string& path, const std::string& name, void* value, size_t size) = 0;
  virtual int SetXattr(const std::string& path, const std::string& name, const void* value, size_t size) = 0;
  // statvfs(): the free and total blocks of the volume that holds the path (the host's own unless a
  // wrapper makes a full or a huge disk).
  virtual int StatVfs(const std::string& path, struct statvfs* st) { return ::statvfs(path.c_str(), st); }
  // copy_file_range(): up to `bytes` bytes from `in`'s position to `out`'s, inside the kernel. The
  // host's own does it; any other answers ENOSYS (a wrapper too: a copy through it then goes by
  // Read and Write, the calls a test wraps to break), and the caller copies by Read and Write.
  virtual ssize_t CopyRange(int in, int out, size_t bytes);
};

// The HostFs in force (the host's own unless a test installed a wrapper).
HostFs& GetHostFs();
// Installs a HostFs (null restores the default); the caller keeps ownership.
void SetHostFs(HostFs* fs);
// The host's own file system, for wrappers to forward to.
HostFs& DefaultHostFs();

// Forwards everything to another HostFs; a test overrides only the calls it breaks.
class HostFsWrapper : public HostFs {
 public:
  explicit HostFsWrapper(HostFs& target) : target_(target) {}
  int Open(const std::string& p, int f, mode_t m) override { return target_.Open(p, f, m); }
  int Close(int fd) override { return target_.Close(fd); }
  ssize_t Read(int fd, void* b, size_t n) override { return target_.Read(fd, b, n); }
  ssize_t Write(int fd, const void* b, size_t n) override { return target_.Write(fd, b, n); }
  ssize_t PRead(int fd, void* b, size_t n, off_t o) override { return target_.PRead(fd, b, n, o); }
  off_t Seek(int fd, off_t o, int w) override { return target_.Seek(fd, o, w); }
  int Truncate(int fd, off_t l) override { return target_.Truncate(fd, l); }
  int Sync(int fd) override { return target_.Sync(fd); }
  int Lock(int fd, int op) override { return target_.Lock(fd, op); }
  int Stat(const std::string& p, struct stat* st) override { return target_.Stat(p, st); }
  int FStat(int fd, struct stat* st) override { return target_.FStat(fd, st); }
  int Rename(const std::string& a, const std::string& b) override { return target_.Rename(a, b); }
  int Unlink(const std::string& p) override { return target_.Unlink(p); }
  int MkDir(const std::string& p, mode_t m) override { return target_.MkDir(p, m); }
  int RmDir(const std::string& p) override { return target_.RmDir(p); }
  int Chmod(const std::string& p, mode_t m) override { return target_.Chmod(p, m); }
  int ReadDir(const std::string& p, std::vector<std::string>& n) override { return target_.ReadDir(p, n); }
  int SetTimes(const std::string& p, const struct timespec t[2]) override { return target_.SetTimes(p, t); }
  ssize_t GetXattr(const std::string& p, const std::string& n, void* v, size_t s) override {
    return target_.GetXattr(p, n, v, s);
  }
  int SetXattr(const std::string& p, const std::string& n, const void* v, size_t s) override {
    return target_.SetXattr(p, n, v, s);
  }
  int StatVfs(const std::string& p, struct statvfs* st) override { return target_.StatVfs(p, st); }

 protected:
  HostFs& target_;
};

// errno to the system's error code (ENOENT -> ERROR_FILE_NOT_FOUND, ENOSPC -> ERROR_DISK_FULL, ...).
unsigned long ErrnoToWinError(int err);

}  // namespace plat
