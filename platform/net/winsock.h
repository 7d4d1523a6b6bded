// The Winsock vocabulary over the host's BSD sockets. The socket calls themselves (socket, connect,
// bind, listen, accept, send, recv, shutdown) are the host's own and take a SOCKET cast to int;
// this header adds what Winsock has and the host lacks: the start-up count, closesocket,
// ioctlsocket's non-blocking switch, and WSAGetLastError giving Winsock's error numbers, so that a
// caller outside the agent sees the numbers it would see on Windows.
#pragma once

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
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

namespace plat::net {

// Winsock's number for a host errno value.
int WsaErrorFromErrno(int hostErrno);

// What a readiness wait waits for.
enum class SocketWait { Read, Write };

// Waits at most timeoutMs (INFINITE: no limit) until the socket is readable or writable, as a
// select on one socket: 1 ready, 0 time-out, SOCKET_ERROR with the Winsock error set.
int WaitForSocket(SOCKET s, SocketWait what, DWORD timeoutMs);

// The first IPv4 address of a host name (the name lookup of gethostbyname, made thread-safe):
// 0, or Winsock's lookup error (WSAHOST_NOT_FOUND, WSATRY_AGAIN, WSANO_RECOVERY) also set as the
// last error.
int LookupHostIPv4(const char* name, in_addr* address);

}  // namespace plat::net
