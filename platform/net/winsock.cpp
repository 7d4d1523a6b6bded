#include "platform/net/winsock.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>

namespace {

std::mutex g_startupLock;
int g_startupCount = 0;

// Winsock numbers are all above 10000; an errno this large was set by WSASetLastError and is
// handed back as it is.
constexpr int kFirstWsaError = 10000;

}  // namespace

namespace plat::net {

int WsaErrorFromErrno(int hostErrno) {
  if (hostErrno >= kFirstWsaError) return hostErrno;
  switch (hostErrno) {
    case 0: return 0;
    case EINTR: return WSAEINTR;
    // A descriptor that is not open is, for a socket call, not a socket.
    case EBADF: return WSAENOTSOCK;
    case EACCES: case EPERM: return WSAEACCES;
    case EFAULT: return WSAEFAULT;
    case EINVAL: return WSAEINVAL;
    case EMFILE: case ENFILE: return WSAEMFILE;
#if EAGAIN != EWOULDBLOCK
    case EAGAIN:
#endif
    case EWOULDBLOCK: return WSAEWOULDBLOCK;
    case EINPROGRESS: return WSAEWOULDBLOCK;  // a non-blocking connect under way
    case EALREADY: return WSAEALREADY;
    case ENOTSOCK: return WSAENOTSOCK;
    case EDESTADDRREQ: return WSAEDESTADDRREQ;
    case EMSGSIZE: return WSAEMSGSIZE;
    case EPROTOTYPE: return WSAEPROTOTYPE;
    case ENOPROTOOPT: return WSAENOPROTOOPT;
    case EPROTONOSUPPORT: return WSAEPROTONOSUPPORT;
    case ESOCKTNOSUPPORT: return WSAESOCKTNOSUPPORT;
    case EOPNOTSUPP: return WSAEOPNOTSUPP;
    case EAFNOSUPPORT: return WSAEAFNOSUPPORT;
    case EADDRINUSE: return WSAEADDRINUSE;
    case EADDRNOTAVAIL: return WSAEADDRNOTAVAIL;
    case ENETDOWN: return WSAENETDOWN;
    case ENETUNREACH: return WSAENETUNREACH;
    case ENETRESET: return WSAENETRESET;
    case ECONNABORTED: return WSAECONNABORTED;
    // Writing to a connection the peer has reset: Winsock reports the reset.
    case EPIPE: case ECONNRESET: return WSAECONNRESET;
    case ENOBUFS: case ENOMEM: return WSAENOBUFS;
    case EISCONN: return WSAEISCONN;
    case ENOTCONN: return WSAENOTCONN;
    case ESHUTDOWN: return WSAESHUTDOWN;
    case ETIMEDOUT: return WSAETIMEDOUT;
    case ECONNREFUSED: return WSAECONNREFUSED;
    case EHOSTDOWN: return WSAEHOSTDOWN;
    case EHOSTUNREACH: return WSAEHOSTUNREACH;
    default: return WSASYSCALLFAILURE;
  }
}

int WaitForSocket(SOCKET s, SocketWait what, DWORD timeoutMs) {
  if (s == INVALID_SOCKET) {
    WSASetLastError(WSAENOTSOCK);
    return SOCKET_ERROR;
  }
  pollfd entry{};
  entry.fd = static_cast<int>(s);
  entry.events = what == SocketWait::Read ? POLLIN : POLLOUT;
  int timeout = timeoutMs == INFINITE || timeoutMs > static_cast<DWORD>(INT_MAX) ? -1 : static_cast<int>(timeoutMs);
  for (;;) {
    int rc = poll(&entry, 1, timeout);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return SOCKET_ERROR;
    if (rc == 0) return 0;
    if (entry.revents & POLLNVAL) {
      WSASetLastError(WSAENOTSOCK);
      return SOCKET_ERROR;
    }
    // A socket with an error or a hung-up peer counts as ready, as select reports it: the next
    // call on it returns the condition.
    return 1;
  }
}

int LookupHostIPv4(const char* name, in_addr* address) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = getaddrinfo(name, nullptr, &hints, &found);
  if (rc != 0 || found == nullptr) {
    int error = rc == EAI_AGAIN ? WSATRY_AGAIN
                : (rc == EAI_NONAME || rc == EAI_NODATA || rc == EAI_FAMILY || rc == 0) ? WSAHOST_NOT_FOUND
                                                                                          : WSANO_RECOVERY;
    if (found) freeaddrinfo(found);
    WSASetLastError(error);
    return error;
  }
  *address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
  freeaddrinfo(found);
  return 0;
}

}  // namespace plat::net

extern "C" int WSAStartup(WORD versionRequested, LPWSADATA data) {
  BYTE major = static_cast<BYTE>(versionRequested & 0xFF);
  BYTE minor = static_cast<BYTE>(versionRequested >> 8);
  if (major == 0) return WSAVERNOTSUPPORTED;
  WORD served = (major > 2 || (major == 2 && minor > 2)) ? MAKEWORD(2, 2) : versionRequested;
  if (data) {
    std::memset(data, 0, sizeof(*data));
    data->wVersion = served;
    data->wHighVersion = MAKEWORD(2, 2);
    std::strcpy(data->szDescription, "BSD sockets");
    std::strcpy(data->szSystemStatus, "Running");
  }
  std::lock_guard<std::mutex> lock(g_startupLock);
  if (g_startupCount++ == 0) {
    // Writing to a connection the peer closed is an error on Windows, not a signal that ends the
    // process; TLS writes go through the library's own write call, so the signal is ignored
    // (unless the program chose a handler of its own).
    struct sigaction current {};
    if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
      signal(SIGPIPE, SIG_IGN);
    }
  }
  return 0;
}

extern "C" int WSACleanup() {
  std::lock_guard<std::mutex> lock(g_startupLock);
  if (g_startupCount == 0) {
    WSASetLastError(WSANOTINITIALISED);
    return SOCKET_ERROR;
  }
  --g_startupCount;
  return 0;
}

extern "C" int WSAGetLastError() { return plat::net::WsaErrorFromErrno(errno); }

extern "C" void WSASetLastError(int error) { errno = error; }

extern "C" int closesocket(SOCKET s) {
  if (s == INVALID_SOCKET) {
    WSASetLastError(WSAENOTSOCK);
    return SOCKET_ERROR;
  }
  return close(static_cast<int>(s)) == 0 ? 0 : SOCKET_ERROR;
}

extern "C" int ioctlsocket(SOCKET s, long cmd, unsigned long* arg) {
  if (cmd != static_cast<long>(FIONBIO) || arg == nullptr) {
    WSASetLastError(WSAEINVAL);
    return SOCKET_ERROR;
  }
  int fd = static_cast<int>(s);
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return SOCKET_ERROR;
  int wanted = *arg ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (wanted != flags && fcntl(fd, F_SETFL, wanted) < 0) return SOCKET_ERROR;
  return 0;
}
