// The tunnelling proxy: who gets a tunnel, and what it counts going through.
#include "tools/httpproxy/connectproxy.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace {

// Returns a connected loopback socket that the caller must close, or -1.
int Dial(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads until `count` bytes came or the other side closed.
std::string ReadSome(int fd, size_t count) {
  std::string got;
  char buffer[4096];
  while (got.size() < count) {
    // One read takes up to 4096 bytes whatever is still wanted, so the result can be longer than
    // count; it is shorter when the other side closes early.
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<size_t>(n));
  }
  return got;
}

class ConnectProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    // A target that echoes what it reads.
    ASSERT_TRUE(echo_.Start(
        0, nullptr,
        [](mgmtpeer::Conn& conn) {
          char buffer[4096];
          for (long n; (n = conn.Read(buffer, sizeof buffer)) > 0;) {
            if (!conn.WriteAll(buffer, static_cast<size_t>(n))) return;
          }
        },
        error))
        << error;
  }
  // Valid only after SetUp has started the echo server, which is when its port is known.
  std::string Target() const { return "127.0.0.1:" + std::to_string(echo_.port()); }

  mgmtpeer::LoopbackServer echo_;
};

// Each case gets a fresh proxy and one connection, and together they cover the statuses 200, 407,
// 501 and 502. A tunnel is counted only for 200, while the request is recorded in every case.
TEST_F(ConnectProxyTest, TunnelsOnlyWithTheRightCredentials) {
  struct Case {
    std::string user;     // the proxy's
    std::string request;  // what the client sends
    std::string status;   // the status code expected back
  };
  const std::string good = "Proxy-Authorization: Basic YWxpY2U6czNjcmV0\r\n";  // alice:s3cret
  const std::string bad = "Proxy-Authorization: Basic YWxpY2U6d3Jvbmc=\r\n";   // alice:wrong
  const std::vector<Case> cases = {
      {"", "CONNECT %T HTTP/1.1\r\nHost: %T\r\n\r\n", "200"},
      {"alice", "CONNECT %T HTTP/1.1\r\nHost: %T\r\n\r\n", "407"},
      {"alice", "CONNECT %T HTTP/1.1\r\n" + bad + "\r\n", "407"},
      {"alice", "CONNECT %T HTTP/1.1\r\n" + good + "\r\n", "200"},
      {"", "GET http://%T/ HTTP/1.1\r\nHost: %T\r\n\r\n", "501"},
      {"", "CONNECT 192.0.2.1:443 HTTP/1.1\r\n\r\n", "502"},
  };
  for (const Case& c : cases) {
    httpproxy::ConnectProxy proxy;
    // The password is passed even with an empty user name, where the proxy ignores it.
    ASSERT_TRUE(proxy.Start(c.user, "s3cret"));
    std::string request = c.request;
    // The replacement holds no %T itself, so the search ends once the placeholders are filled in.
    for (size_t at; (at = request.find("%T")) != std::string::npos;) request.replace(at, 2, Target());
    SCOPED_TRACE(request);
    const int fd = Dial(proxy.port());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    // Twelve characters are enough: nine for the version and its space, then three for the status
    // code.
    const std::string answer = ReadSome(fd, 12);
    EXPECT_EQ(answer.substr(0, 9), "HTTP/1.1 ");
    EXPECT_EQ(answer.substr(9, 3), c.status);
    close(fd);
    proxy.Stop();
    ASSERT_EQ(proxy.Records().size(), 1u);
    EXPECT_EQ(proxy.Tunnels(), c.status == "200" ? 1u : 0u);
  }
}

TEST_F(ConnectProxyTest, CountsTheBytesEachWay) {
  httpproxy::ConnectProxy proxy;
  ASSERT_TRUE(proxy.Start());
  const int fd = Dial(proxy.port());
  ASSERT_GE(fd, 0);
  const std::string connect = "CONNECT " + Target() + " HTTP/1.1\r\n\r\n";
  send(fd, connect.data(), connect.size(), MSG_NOSIGNAL);
  const std::string head = "HTTP/1.1 200 Connection established\r\n\r\n";
  // Reading the whole head first leaves only echoed payload to come on the socket. The proxy does
  // not add this head to BytesDown.
  ASSERT_EQ(ReadSome(fd, head.size()), head);
  // Larger than the 65536 bytes the proxy moves at a time, so it takes at least two passes each
  // way.
  const std::string payload(100000, 'x');
  ASSERT_EQ(send(fd, payload.data(), payload.size(), MSG_NOSIGNAL), static_cast<ssize_t>(payload.size()));
  EXPECT_EQ(ReadSome(fd, payload.size()), payload);
  close(fd);
  // The proxy adds to its counts after sending, so the client can hold the last byte before it is
  // counted; the totals are therefore read after Stop.
  proxy.Stop();
  EXPECT_EQ(proxy.BytesUp(), payload.size());
  EXPECT_EQ(proxy.BytesDown(), payload.size());
  EXPECT_EQ(proxy.Tunnels(), 1u);
}

}  // namespace
