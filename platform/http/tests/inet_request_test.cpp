// Requests against the loopback peer: what reaches the wire, what the caller reads back, TLS
// verification and its relaxations, credentials and proxies.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "platform/http/tests/inet_testkit.h"
#include "tools/httpproxy/connectproxy.h"

namespace {

using inettest::Inet;
using inettest::PeerTest;

// Tests here drive the WinINet calls against a peer whose replies are set beforehand with
// ServeContent or Script, and then compare two views: what the API returned and what the peer
// recorded in Requests(). Handles are built in the order session, connection, request and held in
// Inet, so leaving a scope releases the request first and the session last. Table-driven tests
// open new handles on each turn, and where requests are counted they first clear the record, since
// the peer keeps what earlier turns sent.
class InetRequestTest : public PeerTest {};

// Each case scripts a single reply and expects a single recorded request, so an unexpected retry
// or a leftover from the previous case shows up in the count. JsonReply serialises the string with
// its quotes and a newline, which is why the two letters come back as five bytes.
TEST_F(InetRequestTest, VerbsCarryTheirBodiesAndHeadersToTheWire) {
  struct Case {
    const char* verb;
    std::string body;
    const char* headers;
    std::string wantContentType;  // empty: no Content-Type at all
  };
  const std::vector<Case> cases = {
      {"GET", "", nullptr, ""},
      {"GET", "{\"a\":1}", nullptr, ""},  // a GET carries its body too
      {"POST", "{\"b\":2}\n", "Content-Type: application/json; charset=utf-8", "application/json; charset=utf-8"},
      {"PUT", "{\"c\":3}", "Content-Type: application/json; charset=utf-8", "application/json; charset=utf-8"},
      {"POST", "", nullptr, ""},
  };
  peer_.ServeContent("/echo", "");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.verb) + " " + c.body);
    peer_.ClearRequests();
    peer_.Script(mgmtpeer::JsonReply(Json::Value("ok")), "/x/y");
    auto r = Exchange(c.verb, "/x/y", c.body, c.headers);
    ASSERT_TRUE(r.sent) << r.error;
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, "\"ok\"\n");
    const auto requests = peer_.Requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& seen = requests[0];
    EXPECT_EQ(seen.method, c.verb);
    EXPECT_EQ(seen.target, "/x/y");
    EXPECT_EQ(seen.body, c.body);
    EXPECT_EQ(seen.Header("Content-Type"), c.wantContentType);
    EXPECT_EQ(seen.Header("User-Agent"), "inettest");
    EXPECT_FALSE(seen.HasHeader("Expect"));
    EXPECT_FALSE(seen.HasHeader("Accept"));
    // Only a GET without a body may omit the length. The GET with {"a":1} must declare it because
    // of its body, and the POST with an empty body must declare it because of its verb.
    EXPECT_EQ(seen.HasHeader("Content-Length"), !c.body.empty() || std::strcmp(c.verb, "GET") != 0);
  }
}

TEST_F(InetRequestTest, AnswerStatusHeadersAndLargeBodyInChunks) {
  // The size is 192 times 16384 plus 17, so the body cannot be consumed in whole pieces of the
  // 16384 passed to ReadBody below, and the short tail gets exercised too.
  std::string big(3 * 1024 * 1024 + 17, '\0');
  // 131 is odd, so any 256 bytes in a row hold each byte value once, starting 0, 131, 6. That puts
  // NUL, CR and LF in the body, and a shift by anything but a multiple of 256 breaks the
  // comparison.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) & 0xFF);
  peer_.ServeContent("/big.bin", big);
  Inet session(OpenSession());
  Inet connection(
      InternetConnectA(session.get(), "127.0.0.1", peer_.port(), nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0));
  Inet request(HttpOpenRequestA(connection.get(), "GET", "/big.bin", nullptr, nullptr, nullptr,
                                INTERNET_FLAG_SECURE | INTERNET_FLAG_RELOAD, 0));
  ASSERT_TRUE(HttpSendRequestA(request.get(), nullptr, 0, nullptr, 0)) << GetLastError();
  EXPECT_EQ(inettest::StatusOf(request.get()), 200u);

  char text[64];
  // The size goes in as the capacity of the buffer in bytes and comes out as the length of the
  // text without its terminator, here 7 for "3145745". It has to be set again before each query,
  // or the next call would take the last result for its capacity.
  DWORD size = sizeof text;
  ASSERT_TRUE(HttpQueryInfoA(request.get(), HTTP_QUERY_CONTENT_LENGTH, text, &size, nullptr));
  EXPECT_STREQ(text, std::to_string(big.size()).c_str());
  EXPECT_EQ(size, std::strlen(text));
  DWORD length = 0;
  size = sizeof length;
  ASSERT_TRUE(
      HttpQueryInfoA(request.get(), HTTP_QUERY_CONTENT_LENGTH | HTTP_QUERY_FLAG_NUMBER, &length, &size, nullptr));
  EXPECT_EQ(length, big.size());
  // For HTTP_QUERY_CUSTOM the buffer works both ways: it carries the header name in and is
  // overwritten with the value, so it must be filled again before another such query. The size
  // counts bytes in the wide call too, hence sizeof and not the number of characters.
  wchar_t wide[64] = L"Accept-Ranges";
  size = sizeof wide;
  ASSERT_TRUE(HttpQueryInfoW(request.get(), HTTP_QUERY_CUSTOM, wide, &size, nullptr));
  EXPECT_STREQ(wide, L"bytes");
  // On a buffer that is too small the size comes back as what is needed with the terminator, 25
  // for this 24-character type. This differs from success, where the terminator is left out.
  char tiny[2];
  size = sizeof tiny;
  EXPECT_FALSE(HttpQueryInfoA(request.get(), HTTP_QUERY_CONTENT_TYPE, tiny, &size, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(size, sizeof("application/octet-stream"));
  char missing[32] = "X-Not-There";
  size = sizeof missing;
  EXPECT_FALSE(HttpQueryInfoA(request.get(), HTTP_QUERY_CUSTOM, missing, &size, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_HTTP_HEADER_NOT_FOUND));

  std::string body;
  DWORD error = 0;
  ASSERT_TRUE(inettest::ReadBody(request.get(), body, error, 16384)) << error;
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing two strings of 3 MiB each.
  EXPECT_TRUE(body == big);
}

TEST_F(InetRequestTest, RangedRequestGetsThePartAsked) {
  peer_.ServeContent("/file", "0123456789");
  struct Case {
    const char* range;
    DWORD status;
    std::string body;
    std::string contentRange;
  };
  // The file has ten bytes at offsets 0 to 9, and both ends of a range count: 2-5 gives four bytes
  // and 7- runs through offset 9. Offset 10 is the first one past the end, so it yields 416 with
  // the total size alone in Content-Range.
  const std::vector<Case> cases = {
      {"Range: bytes=2-5", 206, "2345", "bytes 2-5/10"},
      {"Range: bytes=7-", 206, "789", "bytes 7-9/10"},
      {"Range: bytes=10-", 416, "", "bytes */10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    Inet session(OpenSession());
    Inet connection(
        InternetConnectA(session.get(), "localhost", peer_.port(), nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0));
    // A null verb means GET.
    Inet request(
        HttpOpenRequestA(connection.get(), nullptr, "/file", nullptr, nullptr, nullptr, INTERNET_FLAG_SECURE, 0));
    // The length 0xFFFFFFFF says that the text ends at its NUL. ADD together with REPLACE sets the
    // header whether or not the request already has one of that name.
    ASSERT_TRUE(
        HttpAddRequestHeadersA(request.get(), c.range, 0xFFFFFFFFu, HTTP_ADDREQ_FLAG_ADD | HTTP_ADDREQ_FLAG_REPLACE));
    // A 416 is still a complete answer, so the send succeeds for all three cases and only the
    // status tells them apart.
    ASSERT_TRUE(HttpSendRequestA(request.get(), nullptr, 0, nullptr, 0));
    EXPECT_EQ(inettest::StatusOf(request.get()), c.status);
    char value[64] = "Content-Range";
    DWORD size = sizeof value;
    ASSERT_TRUE(HttpQueryInfoA(request.get(), HTTP_QUERY_CUSTOM, value, &size, nullptr));
    EXPECT_EQ(std::string(value), c.contentRange);
    std::string body;
    DWORD error = 0;
    ASSERT_TRUE(inettest::ReadBody(request.get(), body, error));
    EXPECT_EQ(body, c.body);
  }
}

TEST_F(InetRequestTest, HeadersAddReplaceAndRemove) {
  peer_.ServeContent("/h", "x");
  Inet session(OpenSession());
  Inet connection(
      InternetConnectA(session.get(), "localhost", peer_.port(), nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0));
  Inet request(HttpOpenRequestA(connection.get(), "GET", "/h", nullptr, nullptr, nullptr, INTERNET_FLAG_SECURE, 0));
  // One call may carry several headers separated by CRLF; each can be changed on its own
  // afterwards.
  ASSERT_TRUE(HttpAddRequestHeadersA(request.get(), "X-One: 1\r\nX-Two: 2", 0xFFFFFFFFu, HTTP_ADDREQ_FLAG_ADD));
  ASSERT_TRUE(HttpAddRequestHeadersA(request.get(), "X-One: 9", 0xFFFFFFFFu, HTTP_ADDREQ_FLAG_REPLACE));
  // Replacing with an empty value removes the header altogether, so the peer must see no X-Two at
  // all instead of a blank one.
  ASSERT_TRUE(HttpAddRequestHeadersA(request.get(), "X-Two:", 0xFFFFFFFFu, HTTP_ADDREQ_FLAG_REPLACE));
  // Names match without regard to case, so x-one collides with X-One. The refused call must leave
  // the header as it was, which the value 9 at the peer confirms.
  EXPECT_FALSE(HttpAddRequestHeadersA(request.get(), "x-one: 3", 0xFFFFFFFFu, HTTP_ADDREQ_FLAG_ADD_IF_NEW));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_HTTP_HEADER_ALREADY_EXISTS));
  EXPECT_FALSE(HttpAddRequestHeadersA(request.get(), "no colon here", 0xFFFFFFFFu, HTTP_ADDREQ_FLAG_ADD));
  // Headers given to the send join those already set on the handle; they do not replace them.
  ASSERT_TRUE(HttpSendRequestA(request.get(), "X-Three: 3", 0xFFFFFFFFu, nullptr, 0));
  const auto seen = peer_.Requests().at(0);
  EXPECT_EQ(seen.Header("X-One"), "9");
  EXPECT_FALSE(seen.HasHeader("X-Two"));
  EXPECT_EQ(seen.Header("X-Three"), "3");
}

// Each certificate a careful client refuses, with the error that names why, and the one relaxation
// flag that lets it through for a lab server.
TEST(InetTlsTest, CertificateChecksRefuseAndRelaxOnlyWhenAsked) {
  struct Case {
    mgmtpeer::CertKind kind;
    DWORD error;
    DWORD relax;
  };
  const std::vector<Case> cases = {
      {mgmtpeer::CertKind::kWrongHost, ERROR_INTERNET_SEC_CERT_CN_INVALID, SECURITY_FLAG_IGNORE_CERT_CN_INVALID},
      {mgmtpeer::CertKind::kUnknownCa, ERROR_INTERNET_INVALID_CA, SECURITY_FLAG_IGNORE_UNKNOWN_CA},
      {mgmtpeer::CertKind::kExpired, ERROR_INTERNET_SEC_CERT_DATE_INVALID, SECURITY_FLAG_IGNORE_CERT_DATE_INVALID},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    mgmtpeer::PeerConfig config;
    config.cert = c.kind;
    // The certificate is part of the peer's configuration, so each case needs a fixture of its
    // own, built by hand inside the test. TestBody is pure virtual in gtest and must be defined
    // for the object to exist, and the using lines make the inherited members reachable from
    // outside the class.
    struct Fixture : inettest::PeerTest {
      explicit Fixture(mgmtpeer::PeerConfig cfg) : PeerTest(cfg) {}
      void TestBody() override {}
      using PeerTest::Exchange;
      using PeerTest::peer_;
      using PeerTest::SetUp;
    } fixture(config);
    // gtest runs SetUp only for fixtures it creates itself, so this one has to be started
    // explicitly before the peer is used.
    fixture.SetUp();
    fixture.peer_.ServeContent("/c", "ok");
    auto refused = fixture.Exchange("GET", "/c");
    EXPECT_FALSE(refused.sent);
    EXPECT_EQ(refused.error, c.error);
    // The refusal has to come before anything is sent: a request that reached the peer would
    // already have given its headers and body to a server that failed the check.
    EXPECT_EQ(fixture.peer_.RequestCount(), 0u);
    // The same peer with the same certificate is asked again, so the single flag is the only thing
    // that can turn the refusal into an answer.
    auto relaxed = fixture.Exchange("GET", "/c", "", nullptr, INTERNET_FLAG_SECURE, c.relax);
    EXPECT_TRUE(relaxed.sent) << relaxed.error;
    EXPECT_EQ(relaxed.body, "ok");
  }
}

TEST_F(InetRequestTest, WithoutTheCaFileThePeerIsNotTrusted) {
  peer_.ServeContent("/c", "ok");
  // The session is opened directly instead of through OpenSession, and nothing here sets a CA file
  // on it. The wide variants are used from open to send, so the error is checked on that path as
  // well.
  Inet session(InternetOpenW(L"inettest", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0));
  Inet connection(
      InternetConnectW(session.get(), L"localhost", peer_.port(), nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0));
  Inet request(HttpOpenRequestW(connection.get(), L"GET", L"/c", nullptr, nullptr, nullptr, INTERNET_FLAG_SECURE, 0));
  EXPECT_FALSE(HttpSendRequestW(request.get(), nullptr, 0, nullptr, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INTERNET_INVALID_CA));
}

// A 401 is an answer like any other; the caller sets credentials and sends again on the same handle.
TEST_F(InetRequestTest, ServerCredentialsAfterA401) {
  mgmtpeer::HttpReply denied;
  denied.status = 401;
  denied.headers.emplace_back("WWW-Authenticate", "Basic realm=\"peer\"");
  // Replies scripted for one path are used up in the order they were added: the first send gets
  // the 401 and the second gets the 200.
  peer_.Script(denied, "/auth");
  peer_.Script(mgmtpeer::JsonReply(Json::Value("in")), "/auth");
  Inet session(OpenSession());
  Inet connection(
      InternetConnectA(session.get(), "localhost", peer_.port(), nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0));
  Inet request(HttpOpenRequestA(connection.get(), "POST", "/auth", nullptr, nullptr, nullptr, INTERNET_FLAG_SECURE, 0));
  char body[] = "{}";
  ASSERT_TRUE(HttpSendRequestA(request.get(), nullptr, 0, body, 2));
  EXPECT_EQ(inettest::StatusOf(request.get()), 401u);
  char user[260] = "agent";
  char password[260] = "s3cret";
  // The length passed is that of the whole 260-byte array, padding included. The text must end at
  // its first NUL, otherwise the padding would be encoded into the Authorization value checked
  // below.
  ASSERT_TRUE(InternetSetOptionA(request.get(), INTERNET_OPTION_USERNAME, user, sizeof user));
  ASSERT_TRUE(InternetSetOptionA(request.get(), INTERNET_OPTION_PASSWORD, password, sizeof password));
  ASSERT_TRUE(HttpSendRequestA(request.get(), nullptr, 0, body, 2));
  EXPECT_EQ(inettest::StatusOf(request.get()), 200u);
  const auto requests = peer_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_FALSE(requests[0].HasHeader("Authorization"));
  EXPECT_EQ(requests[1].Header("Authorization"), "Basic YWdlbnQ6czNjcmV0");
  EXPECT_EQ(requests[1].body, "{}");
}

// Proxy credentials answer the proxy's challenge only: the first tunnel request goes without them,
// and nothing of them ever reaches the server.
TEST_F(InetRequestTest, ThroughAProxyWithAndWithoutCredentials) {
  peer_.ServeContent("/via", "proxied");
  struct Case {
    std::string proxyUser;  // what the proxy wants
    std::string givenUser;  // what the caller sets (empty: nothing)
    DWORD status;
    std::vector<std::string> sent;  // Proxy-Authorization of each tunnel request, in order
  };
  // The number of entries in the last column is the number of tunnel requests allowed. Without
  // credentials a 407 goes straight back to the caller after one; with them there is one more try,
  // and if that is refused too, as for "wrong", the second 407 stands and no third follows.
  const std::vector<Case> cases = {
      {"", "", 200, {""}},
      {"", "pu", 200, {""}},  // not asked: not sent
      {"pu", "pu", 200, {"", "Basic cHU6cHA="}},
      {"pu", "", 407, {""}},
      {"pu", "wrong", 407, {"", "Basic d3Jvbmc6cHA="}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proxyUser + "/" + c.givenUser);
    peer_.ClearRequests();
    httpproxy::ConnectProxy proxy;
    ASSERT_TRUE(proxy.Start(c.proxyUser, "pp"));
    const std::string proxyText = "127.0.0.1:" + std::to_string(proxy.port());
    Inet session(OpenSession(0, proxyText.c_str()));
    Inet connection(
        InternetConnectA(session.get(), "localhost", peer_.port(), nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0));
    if (!c.givenUser.empty()) {
      // The lengths here include the terminating NUL: size() + 1 for the user, and 3 for the two
      // letters of the password. The casts are needed because the option buffer is a non-const
      // pointer.
      ASSERT_TRUE(InternetSetOptionA(connection.get(), INTERNET_OPTION_PROXY_USERNAME,
                                     const_cast<char*>(c.givenUser.c_str()), c.givenUser.size() + 1));
      ASSERT_TRUE(InternetSetOptionA(connection.get(), INTERNET_OPTION_PROXY_PASSWORD, const_cast<char*>("pp"), 3));
    }
    Inet request(HttpOpenRequestA(connection.get(), "GET", "/via", nullptr, nullptr, nullptr, INTERNET_FLAG_SECURE, 0));
    // A 407 from the proxy counts as an answer, so the send succeeds even where the tunnel is
    // refused.
    ASSERT_TRUE(HttpSendRequestA(request.get(), nullptr, 0, nullptr, 0)) << GetLastError();
    EXPECT_EQ(inettest::StatusOf(request.get()), c.status);
    const auto records = proxy.Records();
    ASSERT_EQ(records.size(), c.sent.size());
    for (size_t i = 0; i < records.size(); ++i) {
      // The proxy is given the host name, not an address the client looked up, so resolving it is
      // left to the proxy.
      EXPECT_EQ(records[i].target, "localhost:" + std::to_string(peer_.port()));
      EXPECT_EQ(records[i].authorization, c.sent[i]) << i;
      // Any record before the last must be a refusal, since only a refusal leads to another try.
      // With two records the statuses are 407 then 200 for the right user, and 407 then 407 for
      // the wrong one.
      EXPECT_EQ(records[i].status, i + 1 == records.size() ? static_cast<int>(c.status) : 407) << i;
    }
    if (c.status == 200) {
      std::string body;
      DWORD error = 0;
      EXPECT_TRUE(inettest::ReadBody(request.get(), body, error));
      EXPECT_EQ(body, "proxied");
    }
    for (const auto& seen : peer_.Requests()) {
      EXPECT_FALSE(seen.HasHeader("Authorization"));
      EXPECT_FALSE(seen.HasHeader("Proxy-Authorization"));
    }
  }
}

// Server credentials given to the connection go only in answer to the server's challenge; a
// challenge the caller has seen is answered at once on the next send, a streamed body included.
TEST_F(InetRequestTest, ServerCredentialsOnlyWhenAsked) {
  mgmtpeer::HttpReply basic;
  basic.status = 401;
  basic.headers.emplace_back("WWW-Authenticate", "Basic realm=\"peer\"");
  basic.body = "denied";
  const mgmtpeer::HttpReply ok = mgmtpeer::JsonReply(Json::Value("in"));
  const std::string good = "Basic YWdlbnQ6czNjcmV0";  // agent:s3cret
  struct Case {
    const char* name;
    std::vector<mgmtpeer::HttpReply> replies;
    bool streamed;
    DWORD status;
    std::vector<std::string> sent;  // Authorization of each request the peer saw
  };
  // A 401 without WWW-Authenticate names no scheme to answer with, so the credentials stay unsent
  // and the 401 goes to the caller.
  mgmtpeer::HttpReply noScheme = basic;
  noScheme.headers.clear();
  // A plain send may answer one challenge by itself, so two 401s in a row end with the second. A
  // streamed body is not sent again on the caller's behalf, so there the first 401 is already the
  // result.
  const std::vector<Case> cases = {
      {"not asked", {ok}, false, 200, {""}},
      {"asked: answered within the send", {basic, ok}, false, 200, {"", good}},
      {"asked twice: the second answer stands", {basic, basic}, false, 401, {"", good}},
      {"asked without a scheme", {noScheme}, false, 401, {""}},
      {"streamed and asked: back to the caller", {basic}, true, 401, {""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peer_.ClearRequests();
    // Exactly as many replies are scripted as requests are expected.
    for (const auto& r : c.replies) peer_.Script(r, "/auth");
    Inet session(OpenSession());
    Inet connection(
        InternetConnectA(session.get(), "localhost", peer_.port(), "agent", "s3cret", INTERNET_SERVICE_HTTP, 0, 0));
    Inet request(
        HttpOpenRequestA(connection.get(), "POST", "/auth", nullptr, nullptr, nullptr, INTERNET_FLAG_SECURE, 0));
    char body[] = "{}";
    if (c.streamed) {
      // dwStructSize must be filled in before the call. dwBufferTotal announces the length of the
      // whole body, here the two bytes of "{}", before any of it is written.
      INTERNET_BUFFERSA buffers{};
      buffers.dwStructSize = sizeof buffers;
      buffers.dwBufferTotal = 2;
      DWORD written = 0;
      ASSERT_TRUE(HttpSendRequestExA(request.get(), &buffers, nullptr, HSR_INITIATE, 0));
      ASSERT_TRUE(InternetWriteFile(request.get(), body, 2, &written));
      // The answer is available only once HttpEndRequestA has completed the request, so the status
      // is read after it.
      ASSERT_TRUE(HttpEndRequestA(request.get(), nullptr, 0, 0)) << GetLastError();
    } else {
      ASSERT_TRUE(HttpSendRequestA(request.get(), nullptr, 0, body, 2)) << GetLastError();
    }
    EXPECT_EQ(inettest::StatusOf(request.get()), c.status);
    std::string answer;
    DWORD error = 0;
    EXPECT_TRUE(inettest::ReadBody(request.get(), answer, error)) << error;
    EXPECT_EQ(answer, c.status == 200 ? "\"in\"\n" : "denied");
    const auto requests = peer_.Requests();
    ASSERT_EQ(requests.size(), c.sent.size());
    for (size_t i = 0; i < requests.size(); ++i) {
      EXPECT_EQ(requests[i].Header("Authorization"), c.sent[i]) << i;
      // The repeated request must carry the body again, not just the added credentials.
      EXPECT_EQ(requests[i].body, "{}") << i;
    }
    if (!c.streamed) continue;
    // The caller answers the challenge by sending again: the credentials go at once.
    peer_.ClearRequests();
    // This time the peer never challenges, so credentials found in the single request can only
    // come from the challenge remembered on the handle.
    peer_.Script(ok, "/auth");
    INTERNET_BUFFERSA buffers{};
    buffers.dwStructSize = sizeof buffers;
    buffers.dwBufferTotal = 2;
    DWORD written = 0;
    ASSERT_TRUE(HttpSendRequestExA(request.get(), &buffers, nullptr, HSR_INITIATE, 0));
    ASSERT_TRUE(InternetWriteFile(request.get(), body, 2, &written));
    ASSERT_TRUE(HttpEndRequestA(request.get(), nullptr, 0, 0)) << GetLastError();
    EXPECT_EQ(inettest::StatusOf(request.get()), 200u);
    ASSERT_EQ(peer_.Requests().size(), 1u);
    EXPECT_EQ(peer_.Requests()[0].Header("Authorization"), good);
  }
}

// The headers of an answer are held whole, so their size has a cap: past it the answer is not one.
TEST_F(InetRequestTest, AnswerHeadersHaveACap) {
  struct Case {
    size_t lines;  // header lines of about 1 KiB each
    bool ok;
  };
  // Each line takes about 1013 bytes with its name and line end. 200 lines come to roughly 198 KiB
  // and must pass, 300 lines come to roughly 297 KiB and must fail, so the cap may lie anywhere
  // between the two.
  for (const Case c : {Case{200, true}, Case{300, false}}) {
    SCOPED_TRACE(c.lines);
    mgmtpeer::HttpReply reply = mgmtpeer::JsonReply(Json::Value("ok"));
    for (size_t i = 0; i < c.lines; ++i)
      reply.headers.emplace_back("X-Fill-" + std::to_string(i), std::string(1000, 'h'));
    peer_.Script(reply, "/many");
    const auto r = Exchange("GET", "/many");
    EXPECT_EQ(r.sent, c.ok);
    if (c.ok) {
      EXPECT_EQ(r.body, "\"ok\"\n");
    } else {
      // Past the cap the send itself fails; the caller is not handed an answer with some of its
      // headers missing.
      EXPECT_EQ(r.error, static_cast<DWORD>(ERROR_HTTP_INVALID_SERVER_RESPONSE));
    }
  }
}

// A number of the answer is 32 bits: one past that is refused rather than cut to its low bits.
TEST_F(InetRequestTest, NumbersPast32BitsAreRefused) {
  struct Case {
    const char* name;
    const char* value;
    bool ok;
    DWORD number;
  };
  // 4294967295 is the largest value 32 bits can hold and the next one is the first refused.
  // Negative numbers and ones too long even for 64 bits must fail with the same error, not wrap
  // round.
  const std::vector<Case> cases = {
      {"Content-Length", "4294967295", true, 0xFFFFFFFFu},
      {"Content-Length", "4294967296", false, 0},
      {"Content-Length", "68719476737", false, 0},  // 16 GiB + 1: its low bits would read as 1
      {"X-Number", "-1", false, 0},
      {"X-Number", "99999999999999999999999", false, 0},
      {"X-Number", "17", true, 17},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": " + c.value);
    mgmtpeer::HttpReply reply;
    reply.headers.emplace_back(c.name, c.value);
    // The custom-header replies get an explicit length of zero. The others already carry the
    // Content-Length under test, and a second one would contradict it.
    if (std::string(c.name) != "Content-Length") reply.headers.emplace_back("Content-Length", "0");
    peer_.Script(reply, "/head");
    Inet session(OpenSession());
    Inet connection(
        InternetConnectA(session.get(), "localhost", peer_.port(), nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0));
    // The answer to a HEAD has no body, so it can declare 4 GiB or more with nothing following; a
    // GET would wait for those bytes.
    Inet request(
        HttpOpenRequestA(connection.get(), "HEAD", "/head", nullptr, nullptr, nullptr, INTERNET_FLAG_SECURE, 0));
    ASSERT_TRUE(HttpSendRequestA(request.get(), nullptr, 0, nullptr, 0)) << GetLastError();
    char buffer[64] = {};
    // The custom query reads the header name from this buffer and then writes the result over it,
    // so the buffer must hold the name and have room for a DWORD.
    std::snprintf(buffer, sizeof buffer, "%s", c.name);
    DWORD size = sizeof buffer;
    const DWORD level = std::string(c.name) == "Content-Length" ? HTTP_QUERY_CONTENT_LENGTH : HTTP_QUERY_CUSTOM;
    const bool ok = HttpQueryInfoA(request.get(), level | HTTP_QUERY_FLAG_NUMBER, buffer, &size, nullptr) != FALSE;
    EXPECT_EQ(ok, c.ok);
    if (ok) {
      DWORD number = 0;
      // With HTTP_QUERY_FLAG_NUMBER the buffer holds a binary DWORD and no text. Copying it out
      // avoids reading a char array through a DWORD pointer, which may be misaligned.
      std::memcpy(&number, buffer, sizeof number);
      EXPECT_EQ(number, c.number);
    } else {
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_HTTP_INVALID_HEADER));
    }
  }
}

TEST_F(InetRequestTest, StreamedBodyMustMatchItsDeclaredLength) {
  struct Case {
    std::vector<std::string> pieces;
    DWORD declared;
    bool ok;
  };
  // The opening boundary line is 5 bytes and the closing one 9, which gives 70014 with the part
  // between them. The other two cases miss on either side: 5 bytes of a declared 10, and 8 bytes
  // of a declared 3.
  const std::vector<Case> cases = {
      {{"--b\r\n", std::string(70000, 'x'), "\r\n--b--\r\n"}, 5 + 70000 + 9, true},
      {{"short"}, 10, false},
      {{"too long"}, 3, false},
  };
  for (const auto& c : cases) {
    peer_.ClearRequests();
    peer_.Script(mgmtpeer::JsonReply(Json::Value("got")), "/up");
    Inet session(OpenSession());
    Inet connection(
        InternetConnectA(session.get(), "localhost", peer_.port(), nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0));
    Inet request(HttpOpenRequestA(connection.get(), "POST", "/up", nullptr, nullptr, nullptr, INTERNET_FLAG_SECURE, 0));
    ASSERT_TRUE(HttpAddRequestHeadersA(request.get(), "Content-Type: multipart/form-data; boundary=b", 0xFFFFFFFFu,
                                       HTTP_ADDREQ_FLAG_ADD | HTTP_ADDREQ_FLAG_REPLACE));
    INTERNET_BUFFERSA buffers{};
    buffers.dwStructSize = sizeof buffers;
    buffers.dwBufferTotal = c.declared;
    ASSERT_TRUE(HttpSendRequestExA(request.get(), &buffers, nullptr, HSR_INITIATE, 0));
    bool ok = true;
    std::string sent;
    for (const auto& piece : c.pieces) {
      DWORD written = 0;
      // Once a step fails, the && skips the remaining calls, so they cannot overwrite the error
      // that is read at the end. The mismatch may be reported by the write or by HttpEndRequestA:
      // a body that is too short can only be noticed at the end.
      ok = ok && InternetWriteFile(request.get(), piece.data(), static_cast<DWORD>(piece.size()), &written) &&
           written == piece.size();
      sent += piece;
    }
    ok = ok && HttpEndRequestA(request.get(), nullptr, 0, 0);
    EXPECT_EQ(ok, c.ok);
    if (c.ok) {
      EXPECT_EQ(inettest::StatusOf(request.get()), 200u);
      const auto seen = peer_.Requests().at(0);
      EXPECT_EQ(seen.body, sent);
      EXPECT_EQ(seen.Header("Content-Length"), std::to_string(c.declared));
      EXPECT_EQ(seen.Header("Content-Type"), "multipart/form-data; boundary=b");
    } else {
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INTERNET_INVALID_OPERATION));
    }
  }
}

TEST(InetHandleTest, WrongHandlesAndArgumentsFailClearly) {
  Inet session(InternetOpenA("t", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0));
  ASSERT_TRUE(session);
  // A session handle is passed where a connection handle belongs; the call must notice the wrong
  // kind and return null.
  EXPECT_EQ(HttpOpenRequestA(session.get(), "GET", "/", nullptr, nullptr, nullptr, 0, 0), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INTERNET_INCORRECT_HANDLE_TYPE));
  EXPECT_EQ(InternetOpenA("t", INTERNET_OPEN_TYPE_PROXY, "", nullptr, 0), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // Opening the connection and request handles contacts nobody, so no server is needed on port 1.
  // The request is deliberately never sent, which makes asking for its data an error of state.
  Inet connection(InternetConnectA(session.get(), "localhost", 1, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0));
  Inet request(HttpOpenRequestA(connection.get(), "GET", "/", nullptr, nullptr, nullptr, 0, 0));
  DWORD n = 0;
  EXPECT_FALSE(InternetQueryDataAvailable(request.get(), &n, 0, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INTERNET_INCORRECT_HANDLE_STATE));
  DWORD value = 5;
  // The option takes a four-byte DWORD, so a length of 2 must be refused instead of reading part
  // of the value.
  EXPECT_FALSE(InternetSetOptionA(session.get(), INTERNET_OPTION_CONNECT_TIMEOUT, &value, 2));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INTERNET_BAD_OPTION_LENGTH));
  value = 0xFFFFFFFFu;
  // A null handle addresses the settings of the whole process, so this one outlives the handles of
  // the test.
  EXPECT_TRUE(InternetSetOptionA(nullptr, INTERNET_OPTION_MAX_CONNS_PER_SERVER, &value, sizeof value));
  // A value that is no handle must be turned down, not followed as a pointer.
  EXPECT_FALSE(InternetCloseHandle(reinterpret_cast<HINTERNET>(0x1234)));
}

}  // namespace
