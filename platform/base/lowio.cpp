/*
 * Translates the runtime's open flags and permission bits to the host's and passes opens, writes
 * and closes to the HostFs in force. _wsopen_s returns its errno value as the result, while _write
 * and _close return -1 and leave the code in errno.
 */
#include "platform/base/lowio.h"

#include <fcntl.h>

#include <cerrno>
#include <string>

#include "platform/base/file_args.h"
#include "platform/base/file_info.h"
#include "platform/base/hostfs.h"
#include "platform/base/lowread.h"

using namespace plat::files;  // the helpers shared by the file calls

namespace {

int HostFlags(int openFlags) {
  int flags = 0;
  // _O_RDONLY is 0 and has no bit to test, so it falls to the default. For example, 0x0109 becomes
  // O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC.
  switch (openFlags & (_O_WRONLY | _O_RDWR)) {
    case _O_WRONLY:
      flags = O_WRONLY;
      break;
    case _O_RDWR:
      flags = O_RDWR;
      break;
    default:
      flags = O_RDONLY;
  }
  if (openFlags & _O_APPEND) flags |= O_APPEND;
  if (openFlags & _O_CREAT) flags |= O_CREAT;
  if (openFlags & _O_TRUNC) flags |= O_TRUNC;
  if (openFlags & _O_EXCL) flags |= O_EXCL;
  return flags | O_CLOEXEC;
}

// Only the owner's bits: the runtime's permission argument has no group or others.
mode_t HostMode(int permission) {
  mode_t mode = 0;
  if (permission & _S_IREAD) mode |= S_IRUSR;
  if (permission & _S_IWRITE) mode |= S_IWUSR;
  return mode;
}

}  // namespace

extern "C" int _wsopen_s(int* fd, const wchar_t* path, int openFlags, int /*shareFlag*/, int permission) {
  if (fd == nullptr) return EINVAL;
  *fd = -1;
  if (path == nullptr || (openFlags & _O_TEXT)) return EINVAL;
  std::string host;
  if (!ResolvePath(path, host)) return ENOENT;
  struct stat st;
  // The host would open a folder for reading, so folders are refused here whatever the flags.
  if (StatHost(host, st) && S_ISDIR(st.st_mode)) return EACCES;
  const int opened = plat::GetHostFs().Open(host, HostFlags(openFlags), HostMode(permission));
  if (opened < 0) return errno;
  *fd = opened;
  return 0;
}

extern "C" int _write(int fd, const void* buffer, unsigned int bytes) {
  if (buffer == nullptr && bytes != 0) {
    errno = EINVAL;
    return -1;
  }
  const ssize_t n = plat::GetHostFs().Write(fd, buffer, bytes);
  return n < 0 ? -1 : static_cast<int>(n);
}

extern "C" int _close(int fd) {
  // Must come before the close: once the number is free, another thread's _wopen may get it, and
  // its new text state would be erased.
  plat::lowio::ForgetDescriptor(fd);
  return plat::GetHostFs().Close(fd);
}
