// The C runtime's wide open (_wfopen, _wfsopen): a host stdio stream whose reads, writes and seeks
// go through the HostFs in force, so that a test can make a stream's disk fill up too.
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "platform/base/file_args.h"
#include "platform/base/file_info.h"
#include "platform/base/files.h"
#include "platform/base/hostfs.h"

using namespace plat::files;  // the helpers shared by the file calls

namespace {

// The host's runtime reads a cookie stream in pieces of the stream's buffer: 8 KiB by default, and
// one byte at a time once a caller makes the stream unbuffered, even for one large fread. So the
// stream gets a buffer of a disk-friendly size, and the cookie reads ahead on its own: however small
// the pieces the runtime asks for, the HostFs sees reads of kReadAhead bytes.
constexpr size_t kStreamBuffer = 64 * 1024;
constexpr size_t kReadAhead = 64 * 1024;

struct Stream {
  Stream(int fd, bool text) : fd(fd), text(text) {}
  const int fd;
  const bool text;  // "\n" stored as "\r\n"
  std::unique_ptr<char[]> buffer = std::make_unique<char[]>(kStreamBuffer);
  // Bytes read from the host that the runtime has not asked for yet: [aheadPos, aheadEnd). The
  // host's file position is past them.
  std::unique_ptr<char[]> ahead;
  size_t aheadPos = 0;
  size_t aheadEnd = 0;

  size_t Ahead() const { return aheadEnd - aheadPos; }
  // Puts the host's position back where the runtime believes it is, before a write or a seek.
  bool DropAhead() {
    const size_t unread = Ahead();
    aheadPos = aheadEnd = 0;
    return unread == 0 || plat::GetHostFs().Seek(fd, -static_cast<off_t>(unread), SEEK_CUR) >= 0;
  }
};

// Up to `size` bytes of the file as stored: what was read ahead first, else a host read (straight
// into the caller's buffer when it is large, through the read-ahead otherwise).
ssize_t RawRead(Stream& s, char* buffer, size_t size) {
  if (s.Ahead() == 0) {
    if (size >= kReadAhead) return plat::GetHostFs().Read(s.fd, buffer, size);
    if (!s.ahead) s.ahead = std::make_unique<char[]>(kReadAhead);
    const ssize_t n = plat::GetHostFs().Read(s.fd, s.ahead.get(), kReadAhead);
    if (n <= 0) return n;
    s.aheadPos = 0;
    s.aheadEnd = static_cast<size_t>(n);
  }
  const size_t n = std::min(size, s.Ahead());
  std::memcpy(buffer, s.ahead.get() + s.aheadPos, n);
  s.aheadPos += n;
  return static_cast<ssize_t>(n);
}

// Writes everything; the bytes written when the host stops part way, or -1 when it wrote none.
ssize_t WriteAll(int fd, const char* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = plat::GetHostFs().Write(fd, data + done, size - done);
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      return done > 0 ? static_cast<ssize_t>(done) : -1;
    }
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

ssize_t StreamRead(void* cookie, char* buffer, size_t size) {
  auto& s = *static_cast<Stream*>(cookie);
  const ssize_t n = RawRead(s, buffer, size);
  if (n <= 0 || !s.text) return n;
  size_t out = 0;
  for (ssize_t i = 0; i < n; ++i) {
    if (buffer[i] == '\r') {
      if (i + 1 < n) {
        if (buffer[i + 1] == '\n') continue;  // the pair reads as its "\n"
      } else {
        // A "\r" at the end of what was read: the next byte decides, and stays unread otherwise.
        char next;
        if (RawRead(s, &next, 1) == 1) {
          if (next == '\n') {
            buffer[out++] = '\n';
            continue;
          }
          --s.aheadPos;  // a one-byte read always comes from the read-ahead
        }
      }
    }
    buffer[out++] = buffer[i];
  }
  return static_cast<ssize_t>(out);
}

// A stream's write answers how many bytes it took, 0 when none: stdio takes a negative answer for a
// count, reports the failed write as done and copies from past the end of the caller's bytes.
ssize_t StreamWrite(void* cookie, const char* buffer, size_t size) {
  auto& s = *static_cast<Stream*>(cookie);
  if (!s.DropAhead()) return 0;
  if (!s.text) return std::max<ssize_t>(WriteAll(s.fd, buffer, size), 0);
  std::string translated;
  translated.reserve(size + size / 16 + 2);
  for (size_t i = 0; i < size; ++i) {
    if (buffer[i] == '\n') translated += '\r';
    translated += buffer[i];
  }
  // A line cut in half by a full disk cannot be reported in the caller's bytes; all or nothing.
  return WriteAll(s.fd, translated.data(), translated.size()) == static_cast<ssize_t>(translated.size())
             ? static_cast<ssize_t>(size)
             : 0;
}

int StreamSeek(void* cookie, off64_t* position, int whence) {
  auto& s = *static_cast<Stream*>(cookie);
  plat::HostFs& fs = plat::GetHostFs();
  off_t r;
  if (whence == SEEK_CUR && *position == 0) {
    // Only a question (ftell asks it on every call): the read-ahead stays.
    r = fs.Seek(s.fd, 0, SEEK_CUR);
    if (r >= 0) r -= static_cast<off_t>(s.Ahead());
  } else {
    off_t offset = static_cast<off_t>(*position);
    if (whence == SEEK_CUR) offset -= static_cast<off_t>(s.Ahead());
    s.aheadPos = s.aheadEnd = 0;
    r = fs.Seek(s.fd, offset, whence);
  }
  if (r < 0) return -1;
  *position = r;
  return 0;
}

int StreamClose(void* cookie) {
  auto* s = static_cast<Stream*>(cookie);
  const int r = plat::GetHostFs().Close(s->fd);
  delete s;  // the runtime no longer touches the buffer once the stream is closed
  return r;
}

// The runtime's errno for a system error.
int ErrnoOf(DWORD error) {
  switch (error) {
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DISK_FULL:
      return ENOSPC;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    case ERROR_NOT_ENOUGH_MEMORY:
      return ENOMEM;
    case ERROR_INVALID_PARAMETER:
      return EINVAL;
    default:
      return ENOENT;
  }
}

FILE* FailStream(DWORD error) {
  SetLastError(error);
  errno = ErrnoOf(error);
  return nullptr;
}

struct OpenMode {
  int flags = 0;
  bool text = true;
  const char* hostMode = nullptr;
};

// Parses the runtime's mode text; false for one it does not take.
bool ParseMode(const wchar_t* mode, OpenMode& out) {
  if (mode == nullptr) return false;
  const wchar_t kind = mode[0];
  if (kind != L'r' && kind != L'w' && kind != L'a') return false;
  bool update = false, binary = false, text = false, exclusive = false;
  for (const wchar_t* m = mode + 1; *m != L'\0'; ++m) {
    switch (*m) {
      case L'+':
        if (update) return false;
        update = true;
        break;
      case L'b':
        binary = true;
        break;
      case L't':
        text = true;
        break;
      case L'x':
        exclusive = true;
        break;
      // Commit, no-inherit and caching hints change nothing a caller can observe here.
      case L'c':
      case L'n':
      case L'N':
      case L'S':
      case L'R':
      case L'T':
        break;
      default:
        return false;
    }
  }
  if ((binary && text) || (exclusive && kind != L'w')) return false;
  out.text = !binary;
  const int access = update ? O_RDWR : (kind == L'r' ? O_RDONLY : O_WRONLY);
  if (kind == L'r') {
    out.flags = access;
    out.hostMode = update ? "r+" : "r";
  } else if (kind == L'w') {
    out.flags = access | O_CREAT | O_TRUNC | (exclusive ? O_EXCL : 0);
    out.hostMode = update ? "w+" : "w";
  } else {
    // O_APPEND puts every write at the end, even between other processes' appends.
    out.flags = access | O_CREAT | O_APPEND;
    out.hostMode = update ? "a+" : "a";
  }
  return true;
}

}  // namespace

extern "C" FILE* _wfsopen(const wchar_t* path, const wchar_t* mode, int /*shareFlag*/) {
  OpenMode how;
  if (path == nullptr || !ParseMode(mode, how)) return FailStream(ERROR_INVALID_PARAMETER);
  std::string host;
  if (!ResolvePath(path, host)) return FailStream(GetLastError());
  struct stat st;
  if (StatHost(host, st)) {
    if (S_ISDIR(st.st_mode)) return FailStream(ERROR_ACCESS_DENIED);
    if ((how.flags & O_ACCMODE) != O_RDONLY && IsReadOnlyFile(st)) return FailStream(ERROR_ACCESS_DENIED);
  }
  plat::HostFs& fs = plat::GetHostFs();
  const int fd = fs.Open(host, how.flags, 0666);
  if (fd < 0) return FailStream(HostError(errno, host));
  auto* stream = new Stream(fd, how.text);
  FILE* f = fopencookie(stream, how.hostMode, cookie_io_functions_t{StreamRead, StreamWrite, StreamSeek, StreamClose});
  if (f == nullptr) {
    fs.Close(fd);
    delete stream;
    return FailStream(ERROR_NOT_ENOUGH_MEMORY);
  }
  setvbuf(f, stream->buffer.get(), _IOFBF, kStreamBuffer);
  SetLastError(ERROR_SUCCESS);
  return f;
}

extern "C" FILE* _wfopen(const wchar_t* path, const wchar_t* mode) { return _wfsopen(path, mode, _SH_DENYNO); }
