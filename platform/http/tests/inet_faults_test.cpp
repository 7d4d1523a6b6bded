// Faults of the network and of the server, from the peer's scripts and from a wrapped transport:
// each gives a clear error and nothing waits past its time-out.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "platform/http/tests/inet_testkit.h"
#include "platform/http/transport.h"

namespace {

using inettest::Inet;
using inettest::PeerTest;

class InetFaultsTest : public PeerTest {};

// A port that nobody listens on: bound, then closed.
uint16_t ClosedPort() {
  // The address leaves the port at 0, so bind lets the system choose a free one and getsockname
  // reads it back. Closing the socket frees the port, and a connection to it is then refused.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  close(fd);
  return ntohs(a.sin_port);
}

TEST_F(InetFaultsTest, ServerFaultsGiveClearErrors) {
  // A row either fails in the send, where only `sendError` counts, or gets its status and then
  // reads a body that may break off. The two kinds differ in whether the answer's headers arrived
  // before the fault.
  struct Case {
    const char* name;
    mgmtpeer::HttpReply reply;
    bool sent;        // HttpSendRequest succeeds
    DWORD sendError;  // otherwise its error
    DWORD status;     // when sent
    DWORD readError;  // 0: the body reads whole
  };
  std::string body(5000, 'b');
  mgmtpeer::HttpReply drop;
  drop.fault = mgmtpeer::Fault::kDrop;
  mgmtpeer::HttpReply reset;
  reset.fault = mgmtpeer::Fault::kReset;
  mgmtpeer::HttpReply cut;
  cut.body = body;
  cut.fault = mgmtpeer::Fault::kCutBody;
  // The headers arrive and 1000 of the 5000 bytes follow, so the send succeeds and the fault shows
  // only while the body is read.
  cut.cutAfter = 1000;
  mgmtpeer::HttpReply noContent;
  noContent.status = 204;
  mgmtpeer::HttpReply failed;
  failed.status = 500;
  failed.body = "oops";
  mgmtpeer::HttpReply empty;
  const std::vector<Case> cases = {
      {"drop", drop, false, ERROR_HTTP_INVALID_SERVER_RESPONSE, 0, 0},
      {"reset", reset, false, ERROR_INTERNET_CONNECTION_RESET, 0, 0},
      {"cut body", cut, true, 0, 200, ERROR_INTERNET_CONNECTION_ABORTED},
      {"204", noContent, true, 0, 204, 0},
      {"500", failed, true, 0, 500, 0},
      {"empty 200", empty, true, 0, 200, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer_.Script(c.reply, "/f");
    auto r = Exchange("POST", "/f", "{}");
    EXPECT_EQ(r.sent, c.sent);
    if (!c.sent) {
      EXPECT_EQ(r.error, c.sendError);
      continue;
    }
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.bodyOk, c.readError == 0);
    EXPECT_EQ(r.error, c.readError);
    if (c.readError != 0) {
      // How much arrives before the break is not fixed, so the test asks only that the body is
      // short.
      EXPECT_LT(r.body.size(), body.size());
    } else {
      EXPECT_EQ(r.body, c.reply.body);
    }
  }
}

TEST_F(InetFaultsTest, RefusedConnection) {
  Inet session(OpenSession());
  Inet connection(
      InternetConnectA(session.get(), "127.0.0.1", ClosedPort(), nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0));
  Inet request(HttpOpenRequestA(connection.get(), "GET", "/", nullptr, nullptr, nullptr, INTERNET_FLAG_SECURE, 0));
  EXPECT_FALSE(HttpSendRequestA(request.get(), nullptr, 0, nullptr, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INTERNET_CANNOT_CONNECT));
}

TEST_F(InetFaultsTest, SlowAnswerEndsAtTheReceiveTimeout) {
  mgmtpeer::HttpReply slow = mgmtpeer::JsonReply(Json::Value("late"));
  // The answer comes far later than the 300 ms given to the session below, so only the time-out
  // can end the send in time.
  slow.delayMs = 5000;
  peer_.Script(slow, "/slow");
  Inet session(OpenSession(300));
  Inet connection(
      InternetConnectA(session.get(), "localhost", peer_.port(), nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0));
  Inet request(HttpOpenRequestA(connection.get(), "GET", "/slow", nullptr, nullptr, nullptr, INTERNET_FLAG_SECURE, 0));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(HttpSendRequestA(request.get(), nullptr, 0, nullptr, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INTERNET_TIMEOUT));
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  // The lower bound leaves 50 ms of slack under the time-out and shows that the call did wait. The
  // upper one allows for a slow machine yet stays under the 5000 ms delay, so waiting for the
  // answer itself would fail the test.
  EXPECT_GE(ms, 250);
  EXPECT_LT(ms, 3000);
}

// The seam: a wrapped transport refuses connections or cuts answers without any server behaving
// badly.
class RefusingTransport : public plat::http::TransportWrapper {
 public:
  RefusingTransport() : TransportWrapper(plat::http::DefaultTransport()) {}
  std::unique_ptr<plat::http::Exchange> Open(const plat::http::RequestSpec& spec, DWORD* error) override {
    // Kept so that a test can check the URL built for an exchange that never reaches the network.
    lastUrl = spec.url;
    *error = ERROR_INTERNET_CANNOT_CONNECT;
    return nullptr;
  }
  std::string lastUrl;
};

// Lets ten bytes of the real body through, then reports a reset. With a body of 100 bytes, Read
// hands out at most 10 in total, and the next Available fails.
class CuttingExchange : public plat::http::ExchangeWrapper {
 public:
  using ExchangeWrapper::ExchangeWrapper;
  DWORD Available(size_t* n) override {
    // The real exchange is asked first, so an error of its own is passed on instead of the
    // injected one.
    const DWORD rc = target_->Available(n);
    if (rc == 0 && taken_ >= 10) return ERROR_INTERNET_CONNECTION_RESET;
    return rc;
  }
  DWORD Read(void* b, size_t n, size_t* got) override {
    // The inner minimum keeps the subtraction from wrapping below zero; once ten bytes are taken,
    // a read asks for none.
    const DWORD rc = target_->Read(b, std::min<size_t>(n, 10 - std::min<size_t>(taken_, 10)), got);
    taken_ += *got;
    return rc;
  }

 private:
  size_t taken_ = 0;
};

class CuttingTransport : public plat::http::TransportWrapper {
 public:
  CuttingTransport() : TransportWrapper(plat::http::DefaultTransport()) {}
  std::unique_ptr<plat::http::Exchange> Open(const plat::http::RequestSpec& spec, DWORD* error) override {
    auto inner = target_.Open(spec, error);
    // A failure of the real transport passes through with the error it has set.
    if (!inner) return nullptr;
    return std::make_unique<CuttingExchange>(std::move(inner));
  }
};

// Puts a transport in place for one block. It must be declared after the transport it refers to,
// so that it is destroyed first and no pointer to a dead object stays installed.
struct ScopedTransport {
  explicit ScopedTransport(plat::http::Transport& t) { plat::http::SetTransport(&t); }
  ~ScopedTransport() { plat::http::SetTransport(nullptr); }
};

TEST_F(InetFaultsTest, WrappedTransportInjectsFaults) {
  peer_.ServeContent("/data", std::string(100, 'd'));
  {
    RefusingTransport refusing;
    ScopedTransport scope(refusing);
    auto r = Exchange("GET", "/data?x=1");
    EXPECT_FALSE(r.sent);
    EXPECT_EQ(r.error, static_cast<DWORD>(ERROR_INTERNET_CANNOT_CONNECT));
    EXPECT_EQ(refusing.lastUrl, "https://localhost:" + std::to_string(peer_.port()) + "/data?x=1");
    // The peer saw no request, so the refusal came from the wrapper and not from the server.
    EXPECT_EQ(peer_.RequestCount(), 0u);
  }
  {
    CuttingTransport cutting;
    ScopedTransport scope(cutting);
    auto r = Exchange("GET", "/data");
    ASSERT_TRUE(r.sent);
    EXPECT_FALSE(r.bodyOk);
    EXPECT_EQ(r.error, static_cast<DWORD>(ERROR_INTERNET_CONNECTION_RESET));
    EXPECT_TRUE(r.body.empty());  // the read that met the fault hands nothing back
  }
  // Both wrappers are gone, so the same path must now give all 100 bytes; this shows that the
  // faults came from them and that nothing of them remains.
  auto whole = Exchange("GET", "/data");
  EXPECT_TRUE(whole.bodyOk);
  EXPECT_EQ(whole.body.size(), 100u);
}

}  // namespace
