// Requests that ask to keep the connection (INTERNET_FLAG_KEEP_CONNECTION) share one network
// connection under their connection handle; it is never used once the server closed its side, and
// a request with other certificate checks never inherits one verified under laxer ones. A request
// closed before its answer ended closes its connection, and the next one resumes its TLS session.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/http/tests/inet_testkit.h"
#include "tools/testpki/testpki.h"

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

// A listening socket on a free loopback port, or -1 (with a test failure).
int ListenOnLoopback(uint16_t& port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 8) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
    ADD_FAILURE() << "cannot listen";
    if (fd >= 0) close(fd);
    return -1;
  }
  port = ntohs(a.sin_port);
  return fd;
}

// A plain HTTP server that answers one request per connection as if it would keep it, then closes
// its sending side only and counts whatever still arrives on that connection.
class HalfClosingServer {
 public:
  HalfClosingServer() {
    listen_ = ListenOnLoopback(port_);
    if (listen_ < 0) return;
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~HalfClosingServer() {
    stop_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& t : handlers_) t.join();
    if (listen_ >= 0) close(listen_);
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

// A TLS server on a free loopback port that counts connections and resumed sessions. "/big"
// answers with far more body than any client buffers, until the client goes; anything else
// answers "ok" and keeps the connection.
class CountingTlsServer {
 public:
  explicit CountingTlsServer(const std::string& caFile) {
    auto caKey = testpki::NewKey();
    auto key = testpki::NewKey();
    auto ca = testpki::MakeCert(caKey.get(), {"inettest CA", nullptr, 1, -3600, 86400}, nullptr, nullptr);
    auto cert = testpki::MakeCert(key.get(), {"localhost", "DNS:localhost,IP:127.0.0.1", 2, -3600, 86400}, ca.get(),
                                  caKey.get());
    std::ofstream(caFile) << testpki::CertPem(ca.get());
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (cert == nullptr || ctx_ == nullptr || SSL_CTX_use_certificate(ctx_, cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx_, key.get()) != 1) {
      ADD_FAILURE() << "no TLS context";
      return;
    }
    listen_ = ListenOnLoopback(port_);
    if (listen_ < 0) return;
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~CountingTlsServer() {
    stop_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& t : handlers_) t.join();
    if (listen_ >= 0) close(listen_);
    SSL_CTX_free(ctx_);
  }
  uint16_t port() const { return port_; }
  size_t accepted() const { return accepted_; }
  size_t resumed() const { return resumed_; }

 private:
  bool Readable(int fd) const {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      const int n = poll(&p, 1, 20);
      if (n != 0) return n > 0;
    }
    return false;
  }
  void Accept() {
    while (Readable(listen_)) {
      const int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++accepted_;
      timeval bound{5, 0};  // a client that stops reading without closing cannot hold the server
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
      std::lock_guard<std::mutex> lock(mutex_);
      handlers_.emplace_back([this, fd] { Serve(fd); });
    }
  }
  void Serve(int fd) {
    sigset_t pipe;  // a write to a closed connection fails instead of ending the process
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (Readable(fd) && SSL_accept(ssl) == 1) {
      if (SSL_session_reused(ssl) == 1) ++resumed_;
      std::string in;
      for (bool open = true; open;) {
        size_t end;
        while (open && (end = in.find("\r\n\r\n")) == std::string::npos) {
          char buffer[4096];
          const int n = SSL_pending(ssl) > 0 || Readable(fd) ? SSL_read(ssl, buffer, sizeof buffer) : 0;
          if (n <= 0) open = false;
          if (n > 0) in.append(buffer, static_cast<size_t>(n));
        }
        if (!open) break;
        const bool big = in.rfind("GET /big ", 0) == 0;
        in.erase(0, end + 4);
        const std::string head = big ? "HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\n\r\n"
                                     : "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
        open = SSL_write(ssl, head.data(), static_cast<int>(head.size())) > 0;
        const std::string filler(16384, 'b');
        while (big && open && !stop_) open = SSL_write(ssl, filler.data(), static_cast<int>(filler.size())) > 0;
        open = open && !big;
      }
    }
    SSL_free(ssl);
    close(fd);
  }

  SSL_CTX* ctx_ = nullptr;
  int listen_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> accepted_{0};
  std::atomic<size_t> resumed_{0};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> handlers_;
};

TEST(InetKeepAliveTest, ARequestClosedBeforeItsAnswerEndedLeavesItsTlsSessionToTheNext) {
  plat::testing::TempSysroot root;
  const std::string caFile = root.Host("ca.pem");
  CountingTlsServer server(caFile);
  Inet session(InternetOpenA("inettest", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0));
  std::wstring ca = plat::HostToWindowsPath(caFile);
  InternetSetOptionW(session.get(), INTERNET_OPTION_CA_FILE, ca.data(), static_cast<DWORD>(ca.size()));
  Inet connection(
      InternetConnectA(session.get(), "localhost", server.port(), nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0));
  const DWORD flags = INTERNET_FLAG_SECURE | INTERNET_FLAG_KEEP_CONNECTION;
  {
    // Some of a body that has no end in sight, then the request is closed.
    Inet big(HttpOpenRequestA(connection.get(), "GET", "/big", nullptr, nullptr, nullptr, flags, 0));
    ASSERT_TRUE(HttpSendRequestA(big.get(), nullptr, 0, nullptr, 0)) << GetLastError();
    char some[4096];
    DWORD n = 0;
    ASSERT_TRUE(InternetReadFile(big.get(), some, sizeof some, &n));
    EXPECT_GT(n, 0u);
  }
  for (int i = 0; i < 3; ++i) {
    const Outcome o = Get(connection.get(), "/small", flags);
    EXPECT_TRUE(o.sent) << o.error;
    EXPECT_EQ(o.body, "ok");
  }
  // The unfinished answer's connection was never used again; the next was a resumption and carried
  // the other three requests.
  EXPECT_EQ(server.accepted(), 2u);
  EXPECT_EQ(server.resumed(), 1u);
}

}  // namespace
