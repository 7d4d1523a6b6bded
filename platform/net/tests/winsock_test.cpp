/*
 * Runs the Winsock layer against real host sockets and the host's resolver. Connected socket pairs
 * supply the descriptors, which are cast to SOCKET, and the tests drive them through waiting,
 * polling, switching to non-blocking and closing. Failures are read back through WSAGetLastError,
 * which translates the thread's errno at the moment it is called, so each such check has to follow
 * the failing call before anything else changes errno. Lookups stay with numeric addresses,
 * localhost and a reserved name, so no particular network is needed.
 */
#include "platform/net/winsock.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <string>

namespace {

// The count is shared by the whole process, so the test has to bring it back to zero. The refused
// version 0.5 must not be counted: two starts succeed, two cleanups match them and the third
// fails.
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
    // Setting errno stands in for a failed host call. Values from 10000 up are taken as Winsock
    // numbers already and come back unchanged, as the last case shows.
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
  // Nothing has been sent yet, so the wait runs out after 20 ms; the empty send buffer makes the
  // same socket writable at once.
  EXPECT_EQ(0, plat::net::WaitForSocket(a, plat::net::SocketWait::Read, 20));
  EXPECT_EQ(1, plat::net::WaitForSocket(a, plat::net::SocketWait::Write, 0));
  ASSERT_EQ(1, write(pair[1], "x", 1));
  // Cannot hang, because the byte written above is already waiting.
  EXPECT_EQ(1, plat::net::WaitForSocket(a, plat::net::SocketWait::Read, INFINITE));

  unsigned long on = 1;
  ASSERT_EQ(0, ioctlsocket(a, FIONBIO, &on));
  char buf[4];
  // The first call takes the only byte. The second finds nothing and would block for good if
  // FIONBIO had not taken effect.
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
  // s_addr is in network byte order and INADDR_LOOPBACK in host order, hence htonl.
  EXPECT_EQ(htonl(INADDR_LOOPBACK), address.s_addr);
  // A dotted text with a missing part is still a number to the resolver.
  ASSERT_EQ(0, plat::net::LookupHostIPv4("127.1", &address));
  EXPECT_EQ(htonl(INADDR_LOOPBACK), address.s_addr);
}

// A connected pair of sockets, closed at the end of the test.
struct SocketPair {
  SocketPair() { EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds)); }
  ~SocketPair() {
    for (int fd : fds) {
      // A test that closes an end itself sets it to -1, so the number, which may have been reused
      // by then, is not closed a second time.
      if (fd >= 0) close(fd);
    }
  }
  SOCKET operator[](int i) const { return static_cast<SOCKET>(fds[i]); }
  int fds[2] = {-1, -1};
};

TEST(WinsockTest, PollReportsReadinessAndTimesOut) {
  SocketPair pair;
  // The same socket is asked for reading and for writing. The 7 in revents is a leftover that the
  // call has to overwrite, even for the entry with nothing to report.
  WSAPOLLFD entries[2] = {{pair[0], POLLRDNORM, 7}, {pair[0], POLLWRNORM, 7}};
  EXPECT_EQ(1, WSAPoll(entries, 2, 0));
  EXPECT_EQ(0, entries[0].revents) << "nothing to read yet";
  EXPECT_EQ(POLLWRNORM, entries[1].revents);

  WSAPOLLFD read{pair[0], POLLRDNORM, 0};
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(0, WSAPoll(&read, 1, 60));
  // The wait may run longer than asked but never shorter.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(60));
  EXPECT_EQ(0, read.revents);

  ASSERT_EQ(1, write(pair.fds[1], "x", 1));
  EXPECT_EQ(1, WSAPoll(&read, 1, -1));
  EXPECT_EQ(POLLRDNORM, read.revents);

  // A hung-up peer is reported whatever was asked.
  close(pair.fds[1]);
  pair.fds[1] = -1;
  WSAPOLLFD write{pair[0], POLLWRNORM, 0};
  // Only writability was asked, yet the hang-up has to appear in revents.
  EXPECT_EQ(1, WSAPoll(&write, 1, 1000));
  EXPECT_NE(0, write.revents & (POLLHUP | POLLERR));
}

TEST(WinsockTest, PollRefusesBadArgumentsAndSkipsInvalidSockets) {
  SocketPair pair;
  WSAPOLLFD entry{pair[0], POLLWRNORM, 0};
  struct Case {
    const char* what;
    LPWSAPOLLFD array;
    ULONG count;
    short events;
  };
  const Case cases[] = {
      {"a null array", nullptr, 1, POLLWRNORM},
      {"no entries", &entry, 0, POLLWRNORM},
      {"an error condition asked", &entry, 1, POLLERR},
      {"an unknown flag", &entry, 1, static_cast<short>(0x4000)},
  };
  for (const Case& c : cases) {
    // All cases share one entry, so its events are set afresh on each round.
    entry.events = c.events;
    // Clears the WSAEINVAL of the previous case, which could otherwise satisfy the check below.
    WSASetLastError(0);
    EXPECT_EQ(SOCKET_ERROR, WSAPoll(c.array, c.count, 0)) << c.what;
    EXPECT_EQ(WSAEINVAL, WSAGetLastError()) << c.what;
  }

  // The 5 has to be cleared although the entry is skipped, and the skipped entry must not add to
  // the count of ready ones.
  WSAPOLLFD entries[2] = {{INVALID_SOCKET, POLLRDNORM, 5}, {pair[0], POLLWRNORM, 0}};
  EXPECT_EQ(1, WSAPoll(entries, 2, 1000));
  EXPECT_EQ(0, entries[0].revents) << "an INVALID_SOCKET entry is ignored";
  EXPECT_EQ(POLLWRNORM, entries[1].revents);

  // A descriptor that is not open is reported, not waited on.
  const SOCKET closed = pair[1];
  close(pair.fds[1]);
  pair.fds[1] = -1;
  WSAPOLLFD gone{closed, POLLRDNORM, 0};
  // With no time limit, the call would hang here if it waited on the closed descriptor.
  EXPECT_EQ(1, WSAPoll(&gone, 1, -1));
  EXPECT_EQ(POLLNVAL, gone.revents);
}

TEST(WinsockTest, GetAddrInfoResolvesNumbersAndLocalhost) {
  struct Case {
    const char* name;
    const char* service;
    int flags;
    uint16_t port;
  };
  // Without a service the port is 0. A numeric service is the port itself, and the host name is
  // matched without regard to case.
  const Case cases[] = {
      {"127.0.0.1", nullptr, 0, 0},
      {"127.0.0.1", "8443", AI_NUMERICHOST, 8443},
      {"localhost", nullptr, 0, 0},
      {"LocalHost", "443", 0, 443},
  };
  for (const Case& c : cases) {
    ADDRINFOA hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = c.flags;
    PADDRINFOA found = nullptr;
    ASSERT_EQ(0, GetAddrInfoA(c.name, c.service, &hints, &found)) << c.name;
    ASSERT_NE(nullptr, found);
    ASSERT_EQ(AF_INET, found->ai_family);
    const auto* address = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    EXPECT_EQ(htonl(INADDR_LOOPBACK), address->sin_addr.s_addr) << c.name;
    // The port is stored in network byte order.
    EXPECT_EQ(htons(c.port), address->sin_port) << c.name;
    FreeAddrInfoA(found);
  }
  FreeAddrInfoA(nullptr);
}

TEST(WinsockTest, GetAddrInfoFailsWithWinsockNumbers) {
  ADDRINFOA hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  struct Case {
    const char* what;
    const char* name;
    const char* service;
    int flags;
    int error;
  };
  const Case cases[] = {
      {"an empty name", "", nullptr, 0, WSAHOST_NOT_FOUND},
      {"neither name nor service", nullptr, nullptr, 0, WSAHOST_NOT_FOUND},
      {"a name where a number is required", "localhost", nullptr, AI_NUMERICHOST, WSAHOST_NOT_FOUND},
      {"an unknown service", "127.0.0.1", "no-such-service", 0, WSATYPE_NOT_FOUND},
  };
  for (const Case& c : cases) {
    hints.ai_flags = c.flags;
    // Starts as a non-null pointer so that the check below proves a failed lookup resets it. It is
    // never followed or freed.
    PADDRINFOA found = reinterpret_cast<PADDRINFOA>(&hints);
    WSASetLastError(0);
    EXPECT_EQ(c.error, GetAddrInfoA(c.name, c.service, &hints, &found)) << c.what;
    EXPECT_EQ(c.error, WSAGetLastError()) << c.what;
    EXPECT_EQ(nullptr, found) << c.what;
  }
  hints.ai_flags = 0;
  // With nowhere to put the list, the call has to refuse before any lookup.
  EXPECT_EQ(WSAEINVAL, GetAddrInfoA("localhost", nullptr, &hints, nullptr));

  // A name under the reserved .invalid domain never resolves; without a name server the answer
  // is that none could be asked.
  PADDRINFOA found = nullptr;
  const int error = GetAddrInfoA("no-such-host.invalid", nullptr, &hints, &found);
  EXPECT_TRUE(error == WSAHOST_NOT_FOUND || error == WSATRY_AGAIN) << error;
  EXPECT_EQ(nullptr, found);
}

}  // namespace
