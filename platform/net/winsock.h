// The Winsock vocabulary over the host's BSD sockets. The socket calls themselves (socket, connect,
// bind, listen, accept, send, recv, shutdown) are the host's own and take a SOCKET cast to int;
// this header adds what Winsock has and the host lacks: the start-up count, closesocket,
// ioctlsocket's non-blocking switch, the readiness wait WSAPoll, the name lookup GetAddrInfoA, and
// WSAGetLastError giving Winsock's error numbers, so that a caller outside the agent sees the
// numbers it would see on Windows.
#pragma once

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/wintypes.h"

typedef UINT_PTR SOCKET;
#define INVALID_SOCKET (static_cast<SOCKET>(~static_cast<UINT_PTR>(0)))
#define SOCKET_ERROR (-1)

#define SD_RECEIVE SHUT_RD
#define SD_SEND SHUT_WR
#define SD_BOTH SHUT_RDWR

#define WSADESCRIPTION_LEN 256
#define WSASYS_STATUS_LEN 128

struct WSADATA {
  WORD wVersion;
  WORD wHighVersion;
  char szDescription[WSADESCRIPTION_LEN + 1];
  char szSystemStatus[WSASYS_STATUS_LEN + 1];
};
typedef WSADATA* LPWSADATA;

// Winsock's error numbers (the subset a socket library meets).
#define WSA_NOT_ENOUGH_MEMORY 8
#define WSAEINTR 10004
#define WSAEBADF 10009
#define WSAEACCES 10013
#define WSAEFAULT 10014
#define WSAEINVAL 10022
#define WSAEMFILE 10024
#define WSAEWOULDBLOCK 10035
#define WSAEINPROGRESS 10036
#define WSAEALREADY 10037
#define WSAENOTSOCK 10038
#define WSAEDESTADDRREQ 10039
#define WSAEMSGSIZE 10040
#define WSAEPROTOTYPE 10041
#define WSAENOPROTOOPT 10042
#define WSAEPROTONOSUPPORT 10043
#define WSAESOCKTNOSUPPORT 10044
#define WSAEOPNOTSUPP 10045
#define WSAEAFNOSUPPORT 10047
#define WSAEADDRINUSE 10048
#define WSAEADDRNOTAVAIL 10049
#define WSAENETDOWN 10050
#define WSAENETUNREACH 10051
#define WSAENETRESET 10052
#define WSAECONNABORTED 10053
#define WSAECONNRESET 10054
#define WSAENOBUFS 10055
#define WSAEISCONN 10056
#define WSAENOTCONN 10057
#define WSAESHUTDOWN 10058
#define WSAETIMEDOUT 10060
#define WSAECONNREFUSED 10061
#define WSAEHOSTDOWN 10064
#define WSAEHOSTUNREACH 10065
#define WSASYSNOTREADY 10091
#define WSAVERNOTSUPPORTED 10092
#define WSANOTINITIALISED 10093
#define WSAEDISCON 10101
#define WSASYSCALLFAILURE 10107
#define WSATYPE_NOT_FOUND 10109
#define WSAHOST_NOT_FOUND 11001
#define WSATRY_AGAIN 11002
#define WSANO_RECOVERY 11003

// Starts the caller's use of sockets (counted); versions below 1.0 are refused with
// WSAVERNOTSUPPORTED, higher ones than 2.2 are served as 2.2, as Winsock does.
extern "C" int WSAStartup(WORD versionRequested, LPWSADATA data);
// Ends one use; SOCKET_ERROR with WSANOTINITIALISED when no use is open.
extern "C" int WSACleanup();
// The Winsock number of the calling thread's last socket failure (taken from the host's errno
// right after the failed call, or the number set by WSASetLastError).
extern "C" int WSAGetLastError();
extern "C" void WSASetLastError(int error);
extern "C" int closesocket(SOCKET s);
// Only FIONBIO (non-zero *arg: non-blocking) is served.
extern "C" int ioctlsocket(SOCKET s, long cmd, unsigned long* arg);

// One socket of a readiness wait. The flags keep Winsock's names (POLLRDNORM, POLLRDBAND, POLLIN,
// POLLPRI, POLLWRNORM, POLLWRBAND, POLLOUT asked; POLLERR, POLLHUP, POLLNVAL always reported) with
// the host's values, so a program that also includes the host's <poll.h> sees one set of flags.
struct WSAPOLLFD {
  SOCKET fd;
  short events;
  short revents;
};
typedef WSAPOLLFD* LPWSAPOLLFD;

// Waits at most `timeout` ms (negative: no limit; 0: a look without waiting) until one of the
// sockets is ready for what its entry asks, and fills every entry's revents. The count of entries
// with events reported, 0 on a time-out, SOCKET_ERROR with the last error set: WSAEINVAL for a
// null array, no entries, or a flag in `events` that is no readiness request. An entry whose fd is
// INVALID_SOCKET is ignored (its revents cleared); one that is no open socket reports POLLNVAL.
extern "C" int WSAPoll(LPWSAPOLLFD fdArray, ULONG fds, INT timeout);

// The name lookup, thread-safe. ADDRINFOA is the host's addrinfo: the same members by name.
typedef struct addrinfo ADDRINFOA;
typedef ADDRINFOA* PADDRINFOA;

// Resolves a host name or a numeric address (and a service name or port) into a list freed with
// FreeAddrInfoA. 0, or Winsock's error number, also set as the last error: WSAHOST_NOT_FOUND (no
// such name, neither name nor service given, or no address of the family asked), WSATRY_AGAIN (the
// name server could not answer now), WSANO_RECOVERY, WSAEINVAL (bad flags or a null result),
// WSAEAFNOSUPPORT, WSAESOCKTNOSUPPORT, WSATYPE_NOT_FOUND (an unknown service),
// WSA_NOT_ENOUGH_MEMORY. On failure *result is null.
extern "C" INT GetAddrInfoA(const char* nodeName, const char* serviceName, const ADDRINFOA* hints, PADDRINFOA* result);
// Frees a list GetAddrInfoA gave; a null list is nothing to free.
extern "C" void FreeAddrInfoA(PADDRINFOA addrInfo);

namespace plat::net {

// Winsock's number for a host errno value.
int WsaErrorFromErrno(int hostErrno);

// What a readiness wait waits for.
enum class SocketWait { Read, Write };

// Waits at most timeoutMs (INFINITE: no limit) until the socket is readable or writable, as a
// select on one socket: 1 ready, 0 time-out, SOCKET_ERROR with the Winsock error set (WSAENOTSOCK
// for INVALID_SOCKET or a descriptor that is not open). A WSAPoll on one socket.
int WaitForSocket(SOCKET s, SocketWait what, DWORD timeoutMs);

// The first IPv4 address of a host name (the name lookup of gethostbyname, made thread-safe, over
// GetAddrInfoA): 0, or Winsock's lookup error (WSAHOST_NOT_FOUND, WSATRY_AGAIN, WSANO_RECOVERY)
// also set as the last error.
int LookupHostIPv4(const char* name, in_addr* address);

}  // namespace plat::net
