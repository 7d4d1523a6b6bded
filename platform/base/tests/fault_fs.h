// Host file systems that fail on purpose, for the file tests.
#pragma once

#include <algorithm>
#include <cerrno>
#include <string>

#include "platform/base/hostfs.h"

namespace plat::testing {

// A disk that fills up after `room` more bytes.
class FullDisk : public HostFsWrapper {
 public:
  explicit FullDisk(size_t room = 0) : HostFsWrapper(DefaultHostFs()), room_(room) {}
  ssize_t Write(int fd, const void* b, size_t n) override {
    if (room_ == 0) {
      errno = ENOSPC;
      return -1;
    }
    const size_t now = std::min(n, room_);
    room_ -= now;
    return target_.Write(fd, b, now);
  }

 private:
  size_t room_;
};

// A host whose renames fail with the given errno.
class FailingRename : public HostFsWrapper {
 public:
  explicit FailingRename(int err) : HostFsWrapper(DefaultHostFs()), err_(err) {}
  int Rename(const std::string&, const std::string&) override {
    errno = err_;
    return -1;
  }

 private:
  int err_;
};

// Installs a HostFs for one scope.
class ScopedHostFs {
 public:
  explicit ScopedHostFs(HostFs& fs) { SetHostFs(&fs); }
  ~ScopedHostFs() { SetHostFs(nullptr); }
  ScopedHostFs(const ScopedHostFs&) = delete;
  ScopedHostFs& operator=(const ScopedHostFs&) = delete;
};

}  // namespace plat::testing
