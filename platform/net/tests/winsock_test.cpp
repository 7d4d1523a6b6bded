#include "platform/net/winsock.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>

namespace {

TEST(WinsockTest, StartupIsCountedAndCleanupWithoutStartupFails) {
  WSADATA data{};
  ASSERT_EQ(0, WSAStartup(MAKEWORD(2, 2), &data));
  EXPECT_EQ(MAKEWORD(2, 2), data.wVersion);
  ASSERT_EQ(0, WSAStartup(MAKEWORD(3, 0), &data));
  EXPECT_EQ(MAKEWORD(2, 2), data.wVersion) << "a newer version than 2.2 is served as 2.2";
  EXPECT_EQ(WSAVERNOTSUPPORTED, WSAStartup(MAKEWORD(0, 5), &data));

  EXPECT_EQ(0, WSACleanup());
  EXPECT_EQ(0, WSACleanup());
  EXPECT_EQ(SOCKET_ERROR, WSACleanup());
  EXPECT_EQ(WSANOTINITIALISED, WSAGetLastError());
}

TEST(WinsockTest, HostErrorsBecomeWinsockNumbers) {
  struct Case {
    int hostErrno;
    int wsa;
  };
  const Case cases[] = {
      {0, 0},
      {ECONNREFUSED, WSAECONNREFUSED},
      {ECONNRESET, WSAECONNRESET},
      {EPIPE, WSAECONNRESET},
      {EWOULDBLOCK, WSAEWOULDBLOCK},
      {ETIMEDOUT, WSAETIMEDOUT},
      {EBADF, WSAENOTSOCK},
      {EADDRINUSE, WSAEADDRINUSE},
      {ENOTCONN, WSAENOTCONN},
      {EIO, WSASYSCALLFAILURE},
      {WSAHOST_NOT_FOUND, WSAHOST_NOT_FOUND},
  };
  for (const Case& c : cases) {
    errno = c.hostErrno;
    EXPECT_EQ(c.wsa, WSAGetLastError()) << "errno " << c.hostErrno;
  }
  WSASetLastError(WSAEDISCON);
  EXPECT_EQ(WSAEDISCON, WSAGetLastError());
}

TEST(WinsockTest, WaitReportsReadinessTimeoutAndBadSocket) {
  int pair[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
  SOCKET a = static_cast<SOCKET>(pair[0]);
  EXPECT_EQ(0, plat::net::WaitForSocket(a, plat::net::SocketWait::Read, 20));
  EXPECT_EQ(1, plat::net::WaitForSocket(a, plat::net::SocketWait::Write, 0));
  ASSERT_EQ(1, write(pair[1], "x", 1));
  EXPECT_EQ(1, plat::net::WaitForSocket(a, plat::net::SocketWait::Read, INFINITE));

  unsigned long on = 1;
  ASSERT_EQ(0, ioctlsocket(a, FIONBIO, &on));
  char buf[4];
  EXPECT_EQ(1, recv(pair[0], buf, sizeof buf, 0));
  EXPECT_EQ(-1, recv(pair[0], buf, sizeof buf, 0));
  EXPECT_EQ(WSAEWOULDBLOCK, WSAGetLastError());

  EXPECT_EQ(0, closesocket(a));
  EXPECT_EQ(0, closesocket(static_cast<SOCKET>(pair[1])));
  EXPECT_EQ(SOCKET_ERROR, plat::net::WaitForSocket(INVALID_SOCKET, plat::net::SocketWait::Read, 0));
  EXPECT_EQ(WSAENOTSOCK, WSAGetLastError());
  EXPECT_EQ(SOCKET_ERROR, closesocket(INVALID_SOCKET));
}

TEST(WinsockTest, LookupGivesTheFirstIPv4Address) {
  in_addr address{};
  ASSERT_EQ(0, plat::net::LookupHostIPv4("localhost", &address));
  EXPECT_EQ(htonl(INADDR_LOOPBACK), address.s_addr);
  // A dotted text with a missing part is still a number to the resolver.
  ASSERT_EQ(0, plat::net::LookupHostIPv4("127.1", &address));
  EXPECT_EQ(htonl(INADDR_LOOPBACK), address.s_addr);
}

}  // namespace
