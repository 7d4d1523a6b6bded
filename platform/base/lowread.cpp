#include "platform/base/lowread.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/base/hostfs.h"

namespace {

constexpr char kCtrlZ = 0x1A;

// What the runtime keeps per text-mode descriptor: whether Ctrl-Z was met (every later read then
// answers 0, as at the end of the file).
struct TextState {
  bool ended = false;
};

std::mutex g_mutex;
std::unordered_map<int, TextState>& TextDescriptors() {
  static auto* table = new std::unordered_map<int, TextState>();  // outlives static destructors
  return *table;
}

bool IsText(int fd) {
  std::lock_guard<std::mutex> lock(g_mutex);
  return TextDescriptors().count(fd) != 0;
}

bool Ended(int fd) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = TextDescriptors().find(fd);
  return it != TextDescriptors().end() && it->second.ended;
}

void MarkEnded(int fd) {
  std::lock_guard<std::mutex> lock(g_mutex);
  TextDescriptors()[fd].ended = true;
}

// Binary mode is asked for explicitly; everything else reads as text.
bool TextMode(int openFlags) { return (openFlags & _O_BINARY) == 0; }

// Text read: raw bytes in, CR LF out as LF, stop at Ctrl-Z. A CR that ends the raw block is
// settled by the byte after it (LF: one line end; anything else: put back).
int ReadText(int fd, char* out, unsigned int bytes) {
  if (bytes == 0 || Ended(fd)) return 0;
  plat::HostFs& fs = plat::GetHostFs();
  const ssize_t got = fs.Read(fd, out, bytes);
  if (got <= 0) return got < 0 ? -1 : 0;
  size_t in = 0, kept = 0;
  const size_t raw = static_cast<size_t>(got);
  while (in < raw) {
    const char c = out[in];
    if (c == kCtrlZ) {
      MarkEnded(fd);
      // The bytes after Ctrl-Z stay unread, as for the runtime's seekable files.
      fs.Seek(fd, static_cast<off_t>(in) - static_cast<off_t>(raw), SEEK_CUR);
      return static_cast<int>(kept);
    }
    if (c == '\r') {
      if (in + 1 < raw) {
        if (out[in + 1] == '\n') ++in;  // the LF is copied as the line end
      } else {
        char next = 0;
        const ssize_t more = fs.Read(fd, &next, 1);
        if (more == 1 && next == '\n') {
          out[kept++] = '\n';
          return static_cast<int>(kept);
        }
        if (more == 1) fs.Seek(fd, -1, SEEK_CUR);
      }
    }
    out[kept++] = out[in++];
  }
  return static_cast<int>(kept);
}

}  // namespace

namespace plat::lowio {
void ForgetDescriptor(int fd) {
  std::lock_guard<std::mutex> lock(g_mutex);
  TextDescriptors().erase(fd);
}
}  // namespace plat::lowio

extern "C" int _wopen(const wchar_t* path, int openFlags, ...) {
  int permission = _S_IREAD | _S_IWRITE;
  if (openFlags & _O_CREAT) {
    va_list args;
    va_start(args, openFlags);
    permission = va_arg(args, int);
    va_end(args);
  }
  const bool text = TextMode(openFlags);
  if (text && (openFlags & (_O_WRONLY | _O_RDWR)) != 0) {
    errno = EINVAL;  // no text-mode writer here (see the header)
    return -1;
  }
  int fd = -1;
  const int error = _wsopen_s(&fd, path, openFlags & ~(_O_TEXT | _O_BINARY), 0, permission);
  if (error != 0) {
    errno = error;
    return -1;
  }
  std::lock_guard<std::mutex> lock(g_mutex);
  if (text) {
    TextDescriptors()[fd] = TextState{};
  } else {
    TextDescriptors().erase(fd);
  }
  return fd;
}

extern "C" int _read(int fd, void* buffer, unsigned int bytes) {
  if (buffer == nullptr && bytes != 0) {
    errno = EINVAL;
    return -1;
  }
  if (bytes > 0x7FFFFFFFu) bytes = 0x7FFFFFFFu;  // the count must fit the int result
  if (IsText(fd)) return ReadText(fd, static_cast<char*>(buffer), bytes);
  const ssize_t n = plat::GetHostFs().Read(fd, buffer, bytes);
  return n < 0 ? -1 : static_cast<int>(n);
}
