// A host file system whose reads fail once a byte budget is spent: a disk that goes bad part way
// through a file, for the helpers that must not pass a partial digest or sum for the whole file.
#pragma once

#include <cerrno>
#include <cstddef>

#include "platform/base/hostfs.h"

class FailingReads : public plat::HostFsWrapper {
 public:
  explicit FailingReads(size_t budget) : HostFsWrapper(plat::DefaultHostFs()), budget_(budget) {}
  ssize_t Read(int fd, void* b, size_t n) override {
    if (n > budget_) {
      errno = EIO;
      return -1;
    }
    budget_ -= n;
    return HostFsWrapper::Read(fd, b, n);
  }

 private:
  size_t budget_;
};
