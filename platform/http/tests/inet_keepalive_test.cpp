// Requests that ask to keep the connection (INTERNET_FLAG_KEEP_CONNECTION) share one network
// connection under their connection handle; it is never used once the server closed its side, and
// a request with other certificate checks never inherits one verified under laxer ones.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/http/tests/inet_testkit.h"

namespace {

using inettest::Inet;
using inettest::ReadBody;
using inettest::StatusOf;

struct Outcome {
  bool sent = false;
  DWORD error = 0;
  DWORD status = 0;
  std::string body;
};

// One GET on an existing connection handle, its answer read to the end.
Outcome Get(HINTERNET connection, const char* path, DWORD flags, DWORD securityFlags = 0) {
  Outcome o;
  Inet request(HttpOpenRequestA(connection, "GET", path, nullptr, nullptr, nullptr, flags, 0));
  if (!request) {
    o.error = GetLastError();
    return o;
  }
  if (securityFlags != 0) {
    InternetSetOptionA(request.get(), INTERNET_OPTION_SECURITY_FLAGS, &securityFlags, sizeof securityFlags);
  }
  o.sent = HttpSendRequestA(request.get(), nullptr, 0, nullptr, 0) != FALSE;
  if (!o.sent) {
    o.error = GetLastError();
    return o;
  }
  o.status = StatusOf(request.get());
  if (!ReadBody(request.get(), o.body, o.error)) o.sent = false;
  return o;
}

class KeepAliveTest : public inettest::PeerTest {
 protected:
  HINTERNET Connect(HINTERNET session) {
    return InternetConnectA(session, "localhost", peer_.port(), nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0);
  }
};

TEST_F(KeepAliveTest, RequestsThatAskShareTheConnectionOfTheirHandle) {
  peer_.ServeContent("/c", "content");
  struct Case {
    const char* name;
    DWORD flags;
    bool oneConnectionHandle;
    size_t connections;  // for three requests
  };
  const DWORD secure = INTERNET_FLAG_SECURE;
  const std::vector<Case> cases = {
      {"kept, one handle", secure | INTERNET_FLAG_KEEP_CONNECTION, true, 1},
      {"not asked", secure, true, 3},
      {"kept, a handle each", secure | INTERNET_FLAG_KEEP_CONNECTION, false, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = peer_.ConnectionCount();
    Inet session(OpenSession());
    Inet shared(Connect(session.get()));
    for (int i = 0; i < 3; ++i) {
      Inet own(c.oneConnectionHandle ? nullptr : Connect(session.get()));
      const Outcome o = Get(c.oneConnectionHandle ? shared.get() : own.get(), "/c", c.flags);
      EXPECT_TRUE(o.sent) << o.error;
      EXPECT_EQ(o.status, 200u);
      EXPECT_EQ(o.body, "content");
    }
    EXPECT_EQ(peer_.ConnectionCount() - before, c.connections);
  }
}

TEST_F(KeepAliveTest, AConnectionVerifiedUnderLaxerChecksIsNotReused) {
  peer_.ServeContent("/c", "content");
  // No CA file: the peer is trusted only while unknown CAs are allowed.
  Inet session(InternetOpenA("inettest", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0));
  Inet connection(Connect(session.get()));
  const DWORD flags = INTERNET_FLAG_SECURE | INTERNET_FLAG_KEEP_CONNECTION;
  const Outcome lax = Get(connection.get(), "/c", flags, SECURITY_FLAG_IGNORE_UNKNOWN_CA);
  ASSERT_TRUE(lax.sent) << lax.error;
  EXPECT_EQ(lax.status, 200u);
  const Outcome strict = Get(connection.get(), "/c", flags);
  EXPECT_FALSE(strict.sent);
  EXPECT_EQ(strict.error, static_cast<DWORD>(ERROR_INTERNET_INVALID_CA));
  // And the lax one again is still served.
  EXPECT_TRUE(Get(connection.get(), "/c", flags, SECURITY_FLAG_IGNORE_UNKNOWN_CA).sent);
}

// A plain HTTP server that answers one request per connection as if it would keep it, then closes
// its sending side only and counts whatever still arrives on that connection.
class HalfClosingServer {
 public:
  HalfClosingServer() {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listen_, 8) != 0 ||
        getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
      ADD_FAILURE() << "cannot listen";
      return;
    }
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~HalfClosingServer() {
    stop_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& t : handlers_) t.join();
    close(listen_);
  }
  uint16_t port() const { return port_; }
  size_t accepted() const { return accepted_; }
  size_t halfClosed() const { return halfClosed_; }
  size_t lateBytes() const { return late_; }

 private:
  void Accept() {
    while (!stop_) {
      pollfd p{listen_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      const int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++accepted_;
      std::lock_guard<std::mutex> lock(mutex_);
      handlers_.emplace_back([this, fd] { Serve(fd); });
    }
  }
  void Serve(int fd) {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos && !stop_) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      head.append(buffer, static_cast<size_t>(n));
    }
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    (void)!send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    shutdown(fd, SHUT_WR);
    ++halfClosed_;
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;  // the client closed its side too
      late_ += static_cast<size_t>(n);
    }
    close(fd);
  }

  int listen_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> accepted_{0};
  std::atomic<size_t> halfClosed_{0};
  std::atomic<size_t> late_{0};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> handlers_;
};

TEST(InetKeepAliveTest, NothingIsSentOnAConnectionTheServerHalfClosed) {
  plat::testing::TempSysroot root;
  HalfClosingServer server;
  Inet session(InternetOpenA("inettest", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0));
  DWORD timeoutMs = 3000;
  InternetSetOptionA(session.get(), INTERNET_OPTION_RECEIVE_TIMEOUT, &timeoutMs, sizeof timeoutMs);
  Inet connection(
      InternetConnectA(session.get(), "127.0.0.1", server.port(), nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0));
  for (int i = 1; i <= 3; ++i) {
    SCOPED_TRACE(i);
    const Outcome o = Get(connection.get(), "/x", INTERNET_FLAG_KEEP_CONNECTION);
    EXPECT_TRUE(o.sent) << o.error;
    EXPECT_EQ(o.body, "ok");
    // The server's end of the stream has reached this side before the next request.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (server.halfClosed() < static_cast<size_t>(i) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(server.accepted(), 3u);
  EXPECT_EQ(server.lateBytes(), 0u);
}

}  // namespace
