// Named pipes as Unix sockets under the system root: the client's one-call exchange.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

#include "platform/base/paths.h"
#include "platform/base/textconv.h"
#include "platform/service/svcstate.h"

namespace plat::svc {

// Maps a pipe name to its socket path, or to an empty string if the name is not acceptable. Both
// \\.\pipe\Demo and \\.\PIPE\DEMO end in the same file under the root's pipe directory.
std::string PipeHostPath(const std::string& pipeName) {
  static constexpr char kPrefix[] = "\\\\.\\pipe\\";
  constexpr size_t prefix = sizeof kPrefix - 1;
  // The prefix is 9 bytes, so 1 to 200 bytes must follow it.
  if (pipeName.size() <= prefix || pipeName.size() > prefix + 200) return "";
  std::wstring head = Utf8ToWideLossy(pipeName.substr(0, prefix));
  if (!EqualsNoCase(head, Utf8ToWideLossy(kPrefix))) return "";
  const std::string rest = pipeName.substr(prefix);
  // The rest must be a single file name; a separator or a dot name would lead out of the pipe
  // directory.
  if (rest.find_first_of("/\\") != std::string::npos || rest == "." || rest == "..") return "";
  const auto root = SysrootDir();
  if (!root) return "";
  // Pipe names ignore case, as the system's do.
  return *root + "/pipe/" + WideToUtf8Lossy(FoldCase(Utf8ToWideLossy(rest)));
}

}  // namespace plat::svc

extern "C" BOOL CallNamedPipeA(LPCSTR pipeName, LPVOID inBuffer, DWORD inBytes, LPVOID outBuffer, DWORD outBytes,
                               LPDWORD bytesRead, DWORD timeout) {
  using namespace plat::svc;
  // Cleared before the checks, so every failure reports zero bytes.
  if (bytesRead != nullptr) *bytesRead = 0;
  if (pipeName == nullptr || (inBuffer == nullptr && inBytes > 0) || (outBuffer == nullptr && outBytes > 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const std::string path = PipeHostPath(pipeName);
  if (path.empty()) {
    SetLastError(ERROR_INVALID_NAME);
    return FALSE;
  }
  // From here 0 means no waiting, -1 no limit and a positive value milliseconds. A timeout of 0
  // also becomes no waiting.
  const int waitMs = timeout == NMPWAIT_NOWAIT ? 0 : (timeout == NMPWAIT_WAIT_FOREVER ? -1 : static_cast<int>(timeout));
  // A server whose queue is full makes the connect wait (the socket's send time-out bounds it), as a
  // busy pipe makes the caller wait for an instance.
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  // Closes the socket on each return below.
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  if (waitMs > 0) {
    // 1500 ms becomes 1 second and 500000 microseconds. The limit covers the writes as well as the
    // connect.
    timeval limit{waitMs / 1000, (waitMs % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return FALSE;
  }
  memcpy(address.sun_path, path.c_str(), path.size() + 1);
  // Non-blocking for the connect alone, so a full queue fails at once; the flag is cleared
  // afterwards because the exchange itself relies on blocking calls.
  if (waitMs == 0) fcntl(fd, F_SETFL, O_NONBLOCK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // EAGAIN means a full queue, either found at once or after the send time-out ran out. Errors
    // not named here, such as a missing socket, count as no such pipe.
    SetLastError(errno == EAGAIN || errno == EINPROGRESS ? ERROR_PIPE_BUSY
                 : errno == EACCES                       ? ERROR_ACCESS_DENIED
                                                         : ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  if (waitMs == 0) fcntl(fd, F_SETFL, 0);
  if (inBytes > 0 && !WriteAll(fd, inBuffer, inBytes)) {
    SetLastError(ERROR_BROKEN_PIPE);
    return FALSE;
  }
  // A caller without an output buffer does not wait for a reply.
  if (outBytes == 0) return TRUE;
  for (;;) {
    pollfd pfd{fd, POLLIN, 0};
    // Not waiting applies to the connect only: with waitMs 0 the reply is awaited without limit.
    const int ready = poll(&pfd, 1, waitMs > 0 ? waitMs : -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      SetLastError(ERROR_SEM_TIMEOUT);
      return FALSE;
    }
    const ssize_t got = ready > 0 ? read(fd, outBuffer, outBytes) : -1;
    if (got < 0 && errno == EINTR) continue;
    // Zero bytes means that the server closed the connection without answering.
    if (got <= 0) {
      SetLastError(ERROR_BROKEN_PIPE);
      return FALSE;
    }
    if (bytesRead != nullptr) *bytesRead = static_cast<DWORD>(got);
    return TRUE;
  }
}
