#include "platform/net/winsock.h"

#include <fcntl.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

std::mutex g_startupLock;
int g_startupCount = 0;

// Winsock numbers are all above 10000; an errno this large was set by WSASetLastError and is
// handed back as it is.
constexpr int kFirstWsaError = 10000;

// The readiness a wait may ask for; the error conditions are always reported and never asked.
constexpr short kPollRequests = POLLIN | POLLRDNORM | POLLRDBAND | POLLPRI | POLLOUT | POLLWRNORM | POLLWRBAND;

// Winsock's number for a failed lookup of the host's resolver.
int WsaErrorFromLookup(int rc) {
  switch (rc) {
    case EAI_NONAME:
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY:
#endif
      return WSAHOST_NOT_FOUND;
    case EAI_AGAIN:
      return WSATRY_AGAIN;
    case EAI_BADFLAGS:
      return WSAEINVAL;
    case EAI_FAMILY:
      return WSAEAFNOSUPPORT;
    case EAI_SOCKTYPE:
      return WSAESOCKTNOSUPPORT;
    case EAI_SERVICE:
      return WSATYPE_NOT_FOUND;
    case EAI_MEMORY:
      return WSA_NOT_ENOUGH_MEMORY;
    default:
      return WSANO_RECOVERY;  // EAI_FAIL, EAI_SYSTEM and anything newer
  }
}

int Failed(int error) {
  WSASetLastError(error);
  return error;
}

}  // namespace

namespace plat::net {

int WsaErrorFromErrno(int hostErrno) {
  if (hostErrno >= kFirstWsaError) return hostErrno;
  switch (hostErrno) {
    case 0:
      return 0;
    case EINTR:
      return WSAEINTR;
    // A descriptor that is not open is, for a socket call, not a socket.
    case EBADF:
      return WSAENOTSOCK;
    case EACCES:
    case EPERM:
      return WSAEACCES;
    case EFAULT:
      return WSAEFAULT;
    case EINVAL:
      return WSAEINVAL;
    case EMFILE:
    case ENFILE:
      return WSAEMFILE;
#if EAGAIN != EWOULDBLOCK
    case EAGAIN:
#endif
    case EWOULDBLOCK:
      return WSAEWOULDBLOCK;
    case EINPROGRESS:
      return WSAEWOULDBLOCK;  // a non-blocking connect under way
    case EALREADY:
      return WSAEALREADY;
    case ENOTSOCK:
      return WSAENOTSOCK;
    case EDESTADDRREQ:
      return WSAEDESTADDRREQ;
    case EMSGSIZE:
      return WSAEMSGSIZE;
    case EPROTOTYPE:
      return WSAEPROTOTYPE;
    case ENOPROTOOPT:
      return WSAENOPROTOOPT;
    case EPROTONOSUPPORT:
      return WSAEPROTONOSUPPORT;
    case ESOCKTNOSUPPORT:
      return WSAESOCKTNOSUPPORT;
    case EOPNOTSUPP:
      return WSAEOPNOTSUPP;
    case EAFNOSUPPORT:
      return WSAEAFNOSUPPORT;
    case EADDRINUSE:
      return WSAEADDRINUSE;
    case EADDRNOTAVAIL:
      return WSAEADDRNOTAVAIL;
    case ENETDOWN:
      return WSAENETDOWN;
    case ENETUNREACH:
      return WSAENETUNREACH;
    case ENETRESET:
      return WSAENETRESET;
    case ECONNABORTED:
      return WSAECONNABORTED;
    // Writing to a connection the peer has reset: Winsock reports the reset.
    case EPIPE:
    case ECONNRESET:
      return WSAECONNRESET;
    case ENOBUFS:
    case ENOMEM:
      return WSAENOBUFS;
    case EISCONN:
      return WSAEISCONN;
    case ENOTCONN:
      return WSAENOTCONN;
    case ESHUTDOWN:
      return WSAESHUTDOWN;
    case ETIMEDOUT:
      return WSAETIMEDOUT;
    case ECONNREFUSED:
      return WSAECONNREFUSED;
    case EHOSTDOWN:
      return WSAEHOSTDOWN;
    case EHOSTUNREACH:
      return WSAEHOSTUNREACH;
    default:
      return WSASYSCALLFAILURE;
  }
}

int WaitForSocket(SOCKET s, SocketWait what, DWORD timeoutMs) {
  if (s == INVALID_SOCKET) {
    WSASetLastError(WSAENOTSOCK);
    return SOCKET_ERROR;
  }
  WSAPOLLFD entry{s, static_cast<short>(what == SocketWait::Read ? POLLIN : POLLOUT), 0};
  const INT timeout =
      timeoutMs == INFINITE || timeoutMs > static_cast<DWORD>(INT_MAX) ? -1 : static_cast<INT>(timeoutMs);
  const int rc = WSAPoll(&entry, 1, timeout);
  if (rc <= 0) return rc;
  if (entry.revents & POLLNVAL) {
    WSASetLastError(WSAENOTSOCK);
    return SOCKET_ERROR;
  }
  // A socket with an error or a hung-up peer counts as ready, as select reports it: the next
  // call on it returns the condition.
  return 1;
}

int LookupHostIPv4(const char* name, in_addr* address) {
  ADDRINFOA hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  PADDRINFOA found = nullptr;
  const int error = GetAddrInfoA(name, nullptr, &hints, &found);
  if (error != 0) return error;
  *address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
  FreeAddrInfoA(found);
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

extern "C" int WSAPoll(LPWSAPOLLFD fdArray, ULONG fds, INT timeout) {
  if (fdArray == nullptr || fds == 0 || fds > static_cast<ULONG>(INT_MAX)) {
    WSASetLastError(WSAEINVAL);
    return SOCKET_ERROR;
  }
  std::vector<pollfd> host(fds);
  for (ULONG i = 0; i < fds; ++i) {
    if (fdArray[i].events & ~kPollRequests) {
      WSASetLastError(WSAEINVAL);
      return SOCKET_ERROR;
    }
    const SOCKET s = fdArray[i].fd;
    // The host ignores a negative descriptor, as Winsock ignores INVALID_SOCKET; any other value
    // past the host's range can be no open socket.
    host[i].fd = s == INVALID_SOCKET ? -1 : s > static_cast<SOCKET>(INT_MAX) ? INT_MAX : static_cast<int>(s);
    host[i].events = fdArray[i].events;
  }
  // An interrupted wait goes on for the time that was left, so a signal neither cuts nor
  // lengthens the caller's time-out.
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout > 0 ? timeout : 0);
  int left = timeout < 0 ? -1 : timeout;
  int rc;
  while ((rc = poll(host.data(), static_cast<nfds_t>(fds), left)) < 0 && errno == EINTR) {
    if (timeout <= 0) continue;
    const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    left = remaining > 0 ? static_cast<int>(remaining) : 0;
  }
  if (rc < 0) return SOCKET_ERROR;
  for (ULONG i = 0; i < fds; ++i) fdArray[i].revents = host[i].fd < 0 ? 0 : host[i].revents;
  return rc;
}

extern "C" INT GetAddrInfoA(const char* nodeName, const char* serviceName, const ADDRINFOA* hints, PADDRINFOA* result) {
  if (result == nullptr) return Failed(WSAEINVAL);
  *result = nullptr;
  if (nodeName == nullptr && serviceName == nullptr) return Failed(WSAHOST_NOT_FOUND);
  PADDRINFOA found = nullptr;
  const int rc = getaddrinfo(nodeName, serviceName, hints, &found);
  if (rc != 0 || found == nullptr) {
    if (found != nullptr) freeaddrinfo(found);
    return Failed(rc == 0 ? WSAHOST_NOT_FOUND : WsaErrorFromLookup(rc));
  }
  *result = found;
  return 0;
}

extern "C" void FreeAddrInfoA(PADDRINFOA addrInfo) {
  if (addrInfo != nullptr) freeaddrinfo(addrInfo);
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
