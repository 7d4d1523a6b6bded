// The exchange under every action, against the loopback peer: status handling, the one retry with
// credentials, faults, answers into files and the multipart writer.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <filesystem>
#include <regex>

#include "comm/serverlink/commutil.h"
#include "comm/serverlink/sllog.h"
#include "comm/serverlink/tests/peer_transport.h"
#include "comm/serverlink/vzinet.h"
#include "platform/base/paths.h"
#include "platform/testing/testkit.h"
#include "tools/httpproxy/connectproxy.h"
#include "tools/mgmtpeer/peer.h"

namespace {

using mgmtpeer::HttpReply;

// Each test scripts answers on a loopback peer, sends a request through the real client code and
// then checks both the result code and what the peer recorded. The fixture starts the peer, puts a
// test transport in place for the life of the test and points the connection record at localhost
// and the peer's port. Tests of the result codes go through Exchange, while proxy and multipart
// tests drive CVZInet directly with a full URL. The recorded requests accumulate in the peer, so
// loops clear them before each case. The last tests cover URL parsing, the text pass-through and a
// peer whose certificate names another host.
class TransportTest : public ::testing::Test {
 protected:
  explicit TransportTest(mgmtpeer::PeerConfig config = {}) : peer_(config) {}
  // The order matters: the peer has to be running before its CA file and port are used, and the
  // transport must exist before the scope that refers to it.
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(peer_.Start(&error)) << error;
    transport_ = std::make_unique<sltest::PeerTransport>(peer_.caFile(), 400);
    scope_ = std::make_unique<sltest::ScopedTransport>(*transport_);
    std::snprintf(connection_.csUrl, sizeof connection_.csUrl, "localhost");
    connection_.csPrtNo = peer_.port();
  }

  // One exchange; the answer text in `answer`.
  int Exchange(const std::wstring& path, const char* body, int verb, std::string* answer = nullptr) {
    // Starts as null so that the free below is harmless when a failed exchange sets nothing. On
    // failure the caller's answer keeps its old value, which the memory cap test relies on when it
    // expects an empty string.
    char* response = nullptr;
    const int rc = CClientCommUtil::DoCloudCommunication(path, &connection_, body, &response, verb);
    if (rc == 0 && answer != nullptr) *answer = response;
    std::free(response);
    return rc;
  }

  static HttpReply Status(int status, const std::string& body = "") {
    HttpReply r;
    r.status = status;
    r.body = body;
    return r;
  }

  // Members are destroyed in reverse order, so the scope ends before the transport it refers to,
  // and the peer and the temporary root outlive both.
  plat::testing::TempSysroot root_;
  mgmtpeer::ManagementPeer peer_;
  std::unique_ptr<sltest::PeerTransport> transport_;
  std::unique_ptr<sltest::ScopedTransport> scope_;
  CS_CONNECTION_INFO connection_{};
};

TEST_F(TransportTest, StatusHandlingAndTheOneRetryWithCredentials) {
  HttpReply drop;
  drop.fault = mgmtpeer::Fault::kDrop;
  HttpReply slow = mgmtpeer::JsonReply(Json::Value("late"));
  // Longer than the 2500 ms bound checked below, so a client that waited for this answer would
  // fail on time as well as on the result.
  slow.delayMs = 3000;
  HttpReply cut = mgmtpeer::JsonReply(Json::Value(std::string(3000, 'c')));
  cut.fault = mgmtpeer::Fault::kCutBody;
  // The body is over 3000 bytes long and breaks off after 100, so a 200 status with a partial body
  // must still count as a failure.
  cut.cutAfter = 100;
  const HttpReply ok = mgmtpeer::JsonReply(Json::Value("ok"));
  struct Case {
    const char* name;
    std::vector<HttpReply> replies;
    int rc;
    // How many requests the peer must have seen, which tells a retry from a single attempt even
    // where the result code is the same.
    size_t requests;
  };
  // A 401 and a 407 each earn one retry of their own: 401, 407, 200 takes three requests and
  // succeeds, while the same challenge twice stops after two. Other failures, such as a 500 or a
  // dropped connection, are not sent again.
  const std::vector<Case> cases = {
      {"200", {ok}, 0, 1},
      {"204", {Status(204)}, 1011, 1},
      {"201 is not 200", {Status(201, "{}")}, 1011, 1},
      {"500", {Status(500, "{}")}, 1011, 1},
      {"empty 200", {Status(200)}, 1011, 1},
      {"401 then 200", {Status(401), ok}, 0, 2},
      {"401 twice", {Status(401), Status(401)}, 1011, 2},
      {"407 then 200", {Status(407), ok}, 0, 2},
      {"407 twice", {Status(407), Status(407)}, 1011, 2},
      {"401, 407, then 200", {Status(401), Status(407), ok}, 0, 3},
      {"dropped", {drop}, 1011, 1},
      {"cut answer", {cut}, 1011, 1},
      {"slow answer", {slow}, 1011, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer_.ClearRequests();
    // The replies are queued for the path and used up one per request, so their order here is the
    // order the client meets them.
    for (const auto& r : c.replies) peer_.Script(r, "/app/gen");
    const auto start = std::chrono::steady_clock::now();
    std::string answer;
    EXPECT_EQ(Exchange(L"/app/gen", "{\"a\":1}\n", VZINET_POST, &answer), c.rc);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(ms, 2500);  // nothing waits past the (test's shortened) time-out
    EXPECT_EQ(peer_.RequestCount(), c.requests);
    if (c.rc == 0) {
      // The peer sends JSON text, so the quotes and the final newline belong to the expected
      // answer.
      EXPECT_EQ(answer, "\"ok\"\n");
    }
    for (const auto& r : peer_.Requests()) EXPECT_EQ(r.body, "{\"a\":1}\n");  // every resend carries the body
  }
}

// Credentials given for a proxy answer the proxy only: a server that asks for its own gets no
// proxy credentials, neither unasked nor in answer to its challenge.
TEST_F(TransportTest, TheProxysCredentialsNeverReachTheServer) {
  httpproxy::ConnectProxy proxy;
  ASSERT_TRUE(proxy.Start());
  // Unlike the bare 401 above, this one names the Basic scheme, so the client is plainly invited
  // to send whatever credentials it holds.
  HttpReply challenge = Status(401, "denied");
  challenge.headers.emplace_back("WWW-Authenticate", "Basic realm=\"peer\"");
  struct Case {
    const char* name;
    std::vector<HttpReply> replies;
    bool ok;
  };
  // After one challenge the request is still repeated, without credentials, and succeeds because
  // the next scripted reply is a 200. A second challenge ends the exchange as a failure.
  const std::vector<Case> cases = {
      {"not asked", {mgmtpeer::JsonReply(Json::Value("ok"))}, true},
      {"asked once", {challenge, mgmtpeer::JsonReply(Json::Value("ok"))}, true},
      {"asked twice", {challenge, challenge}, false},
  };
  const std::string url = "https://localhost:" + std::to_string(peer_.port()) + "/app/gen";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peer_.ClearRequests();
    for (const auto& r : c.replies) peer_.Script(r, "/app/gen");
    CVZInet inet;
    ASSERT_TRUE(inet.InitVZInet(url.c_str(), "127.0.0.1", proxy.port(), "alice", "s3cret", VZINET_POST));
    EXPECT_EQ(inet.SendRequest("{}"), c.ok);
    const auto requests = peer_.Requests();
    // One request per scripted reply, so the header checks below also cover the repeated request.
    EXPECT_EQ(requests.size(), c.replies.size());
    for (const auto& r : requests) {
      EXPECT_FALSE(r.HasHeader("Authorization"));
      EXPECT_FALSE(r.HasHeader("Proxy-Authorization"));
    }
  }
  for (const auto& record : proxy.Records()) EXPECT_EQ(record.authorization, "");  // nor asked by the proxy
}

TEST_F(TransportTest, VerbsHeadersAndInvalidInput) {
  struct Case {
    int verb;
    const char* method;
    const char* contentType;
  };
  // The last case passes a verb outside the known ones and expects it to go out as a GET without a
  // content type.
  for (const Case c : {Case{VZINET_GET, "GET", ""}, Case{VZINET_POST, "POST", "application/json; charset=utf-8"},
                       Case{VZINET_PUT, "PUT", "application/json; charset=utf-8"}, Case{7, "GET", ""}}) {
    peer_.ClearRequests();
    peer_.Script(mgmtpeer::JsonReply(Json::Value(1)));
    // The blank must reach the peer as %20 while the slashes stay as they are. The body is
    // expected with GET too.
    EXPECT_EQ(Exchange(L"/a b/c", "{}", c.verb), 0);
    const auto r = peer_.Requests().at(0);
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.target, "/a%20b/c");
    EXPECT_EQ(r.body, "{}");
    EXPECT_EQ(r.Header("Content-Type"), c.contentType);
    EXPECT_EQ(r.Header("User-Agent"), "chkinet");
  }
  EXPECT_EQ(transport_->lastSpec.url, "https://localhost:" + std::to_string(peer_.port()) + "/a%20b/c");
  peer_.ClearRequests();
  // Bad input gives 1010, apart from the 1011 of a failed exchange. The request count at the end
  // of the test shows that none of these calls reached the peer.
  EXPECT_EQ(Exchange(L"/x", "", VZINET_POST), 1010);
  EXPECT_EQ(Exchange(L"", "{}", VZINET_POST), 1010);
  EXPECT_EQ(CClientCommUtil::DoCloudCommunication(L"/x", &connection_, nullptr, nullptr, VZINET_POST), 1010);
  EXPECT_EQ(Exchange(L"/" + std::wstring(300, L'p'), "{}", VZINET_POST), 1010);  // never cut to another URL
  // Zeroed, so the host is an empty string and the port is 0.
  CS_CONNECTION_INFO noHost{};
  char* response = nullptr;
  EXPECT_EQ(CClientCommUtil::DoCloudCommunication(L"/x", &noHost, "{}", &response, VZINET_POST), 1010);
  EXPECT_EQ(peer_.RequestCount(), 0u);
}

TEST_F(TransportTest, PeerDownOrRefused) {
  // The connection record still holds the old port, so the input is valid and the failure comes
  // from connecting: 1011, not 1010.
  peer_.Stop();
  EXPECT_EQ(Exchange(L"/app/gen", "{}", VZINET_POST), 1011);
}

TEST_F(TransportTest, AnswerIntoAFileInPieces) {
  std::string big(40000, '\0');
  // A repeating alphabet rather than one letter, so that a lost, doubled or swapped piece shows in
  // the comparison unless it shifts the bytes by a multiple of 26.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  peer_.ServeContent("/files/part", big);
  const std::string target = "C:\\answer.bin";
  // A marker that is no real address: it must come back unchanged, since the answer goes to the
  // file and no buffer is handed out. It must not be freed.
  char* untouched = reinterpret_cast<char*>(0x1);
  EXPECT_EQ(CClientCommUtil::DoCloudCommunication(L"/files/part", &connection_, "{}", &untouched, VZINET_GET, true,
                                                  target.c_str()),
            0);
  EXPECT_EQ(untouched, reinterpret_cast<char*>(0x1));
  EXPECT_TRUE(plat::testing::ReadHostFile(root_.Host("c/answer.bin")) == big);
}

TEST_F(TransportTest, MultipartLengthIsExactAndTheLayoutIsTheForms) {
  // The length is given because the data starts with a zero byte; taken as a plain C string it
  // would be empty.
  plat::testing::WriteHostFile(root_.Host("c/parts/data.001"), std::string("\x00\x01zip", 5));
  plat::testing::WriteHostFile(root_.Host("c/parts/empty.bin"), "");
  const std::string b = kMultipartBoundary;
  struct Case {
    std::vector<FORM_FIELD> fields;
    std::string body;
  };
  // Ends after the last header line, without the blank line; the cases add that themselves,
  // whereas fileHeader already includes it.
  const std::string textHeader =
      "Content-Disposition: form-data; name=\"requestData\"\r\n"
      "Content-Type: text/plain; charset=US-ASCII\r\nContent-Transfer-Encoding: 8bit\r\n";
  auto fileHeader = [](const char* name, const char* file) {
    return std::string("Content-Disposition: form-data; name=\"") + name + "\"; filename=\"" + file + "\"\r\n" +
           "Content-Type: application/octet-stream; charset=ISO-8859-1\r\nContent-Transfer-Encoding: binary\r\n\r\n";
  };
  // The file name sent is the last part of the path, data.001 for C:\parts\data.001. An empty file
  // keeps its full framing: the blank line after its headers is followed directly by the line
  // break that opens the closing boundary.
  const std::vector<Case> cases = {
      {{{FORM_FIELD_TEXT, "requestData", "QUJD"}, {FORM_FIELD_FILE, "GUID-1", "C:\\parts\\data.001"}},
       "--" + b + "\r\n" + textHeader + "\r\nQUJD\r\n--" + b + "\r\n" + fileHeader("GUID-1", "data.001") +
           std::string("\x00\x01zip", 5) + "\r\n--" + b + "--\r\n"},
      {{{FORM_FIELD_TEXT, "requestData", "x"}, {FORM_FIELD_FILE, "G", "C:\\parts\\empty.bin"}},
       "--" + b + "\r\n" + textHeader + "\r\nx\r\n--" + b + "\r\n" + fileHeader("G", "empty.bin") + "\r\n--" + b +
           "--\r\n"},
  };
  const std::string url = "https://localhost:" + std::to_string(peer_.port()) + "/app/transfer";
  for (const auto& c : cases) {
    peer_.ClearRequests();
    peer_.Script(Status(500, "whatever the server says"));
    CVZInet inet;
    ASSERT_TRUE(inet.InitVZInet(url.c_str(), nullptr, 0, nullptr, nullptr, VZINET_POST));
    char* answer = nullptr;
    size_t size = 0;
    ASSERT_TRUE(inet.SendMultipartRequestAndGetResponse(c.fields, &answer, &size));
    EXPECT_STREQ(answer, "whatever the server says");  // the status is not examined
    std::free(answer);
    const auto r = peer_.Requests().at(0);
    EXPECT_TRUE(r.body == c.body);
    // The length is announced before the parts are sent, so it has to count headers, boundaries
    // and file bytes exactly.
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()));
    EXPECT_EQ(r.Header("Content-Type"), "multipart/form-data; boundary=" + b);
  }
  // A step that fails is the sender's own failure in the log, whichever helper ran it.
  std::filesystem::create_directories(root_.Host("c/logs"));
  // The folder is created first so that the log can be written; the paths are set outside the
  // fixture and therefore have to be cleared by hand.
  serverlink::SetLogPaths(L"C:\\logs\\serverlink.log", L"C:\\logs\\serverlink.bak");
  CVZInet inet;
  ASSERT_TRUE(inet.InitVZInet(url.c_str(), nullptr, 0, nullptr, nullptr, VZINET_POST));
  char* answer = nullptr;
  size_t size = 0;
  EXPECT_FALSE(inet.SendMultipartRequestAndGetResponse({{FORM_FIELD_FILE, "G", "C:\\parts\\missing"}}, &answer, &size));
  serverlink::ClearLogPaths();
  const std::string log = plat::testing::ReadHostFile(root_.Host("c/logs/serverlink.log"));
  // The error code and the source line may vary, but the file and the method must be the sender's
  // own.
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(CreateFileA failed\. Error code: \d+ \[vzinet_multipart\.cpp )"
                                                R"(CVZInet::SendMultipartRequestAndGetResponse:\d+\]\r\n)")))
      << log;
}

// An answer read into memory has a cap: one byte past it is a failed exchange with its own log
// line, on the plain road and on the multipart road alike; an answer of the cap itself is read.
TEST_F(TransportTest, AnAnswerPastTheMemoryCapIsRefused) {
  std::filesystem::create_directories(root_.Host("c/logs"));
  serverlink::SetLogPaths(L"C:\\logs\\serverlink.log", L"C:\\logs\\serverlink.bak");
  plat::testing::WriteHostFile(root_.Host("c/parts/data.bin"), "zip");
  const std::string url = "https://localhost:" + std::to_string(peer_.port()) + "/app/big";
  const std::vector<FORM_FIELD> fields = {{FORM_FIELD_TEXT, "requestData", "QUJD"},
                                          {FORM_FIELD_FILE, "G", "C:\\parts\\data.bin"}};
  for (const size_t bytes : {kMaxAnswerInMemory, kMaxAnswerInMemory + 1}) {
    SCOPED_TRACE(bytes);
    const bool fits = bytes <= kMaxAnswerInMemory;
    // Removes the previous round's log, so that the lines counted below belong to this size alone.
    std::remove(root_.Host("c/logs/serverlink.log").c_str());
    // Not JSON, so that the log shows only its size.
    HttpReply big = Status(200);
    // Both queued replies share one buffer instead of each holding a copy of a body as large as
    // the cap.
    big.sharedBody = std::make_shared<const std::string>(bytes, 'a');
    // Queued twice: one reply for the plain exchange and one for the multipart request.
    peer_.Script(big, "/app/big");
    peer_.Script(big, "/app/big");
    std::string answer;
    EXPECT_EQ(Exchange(L"/app/big", "{}", VZINET_POST, &answer), fits ? 0 : 1011);
    EXPECT_EQ(answer.size(), fits ? bytes : 0u);

    CVZInet inet;
    ASSERT_TRUE(inet.InitVZInet(url.c_str(), nullptr, 0, nullptr, nullptr, VZINET_POST));
    char* buffer = nullptr;
    size_t size = 0;
    EXPECT_EQ(inet.SendMultipartRequestAndGetResponse(fields, &buffer, &size), fits);
    EXPECT_EQ(buffer != nullptr, fits);
    if (fits) {
      // The reported size includes the terminating zero, so it is one more than the text length.
      EXPECT_EQ(size, bytes + 1);
      EXPECT_EQ(std::strlen(buffer), bytes);
    }
    std::free(buffer);
    const std::string log = plat::testing::ReadHostFile(root_.Host("c/logs/serverlink.log"));
    const std::string refused = "The answer is larger than " + std::to_string(kMaxAnswerInMemory) + " bytes: refused.";
    size_t lines = 0;
    for (size_t at = log.find(refused); at != std::string::npos; at = log.find(refused, at + 1)) ++lines;
    // Past the cap, two lines are expected, one from each road. The log text shown on a failure is
    // cut to 2000 characters.
    EXPECT_EQ(lines, fits ? 0u : 2u) << log.substr(0, 2000);
  }
  serverlink::ClearLogPaths();
}

TEST(UrlTest, ParseAndRetryWithAScheme) {
  struct Case {
    const char* url;
    bool ok;
    const char* host;
    const char* path;
    uint16_t port;
  };
  // A doubled slash stays in the path. A URL without a path or without a host is refused.
  const std::vector<Case> cases = {
      {"https://srv.example:8443/app/gen", true, "srv.example", "/app/gen", 8443},
      {"srv.example:8443/app/gen", true, "srv.example", "/app/gen", 8443},  // cracked again with http://
      {"https://srv.example:8443//gen", true, "srv.example", "//gen", 8443},
      {"https://srv.example", false, "", "", 0},
      {"https:///path", false, "", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    char host[256], path[2048];
    int scheme = 0;
    uint16_t port = 0;
    EXPECT_EQ(Win32ParseURL(c.url, host, path, &scheme, &port), c.ok);
    // After a refusal the output buffers are not looked at, as nothing here relies on their
    // content.
    if (!c.ok) continue;
    EXPECT_STREQ(host, c.host);
    EXPECT_STREQ(path, c.path);
    EXPECT_EQ(port, c.port);
  }
  char host[256];
  EXPECT_FALSE(Win32ParseURL("https://h/x", host, nullptr, nullptr, nullptr));
  CVZInet inet;
  EXPECT_FALSE(inet.OpenInetConnection("https://h:1/x", "", 8080, nullptr, nullptr));  // an empty proxy text
}

TEST(EncryptTest, PassesTheTextUnchanged) {
  std::string out;
  // The text comes out byte for byte as it went in; a null output is reported as false.
  EXPECT_TRUE(CClientCommUtil::EncryptClientData("{\"pk\":\"k\"}", &out));
  EXPECT_EQ(out, "{\"pk\":\"k\"}");
  EXPECT_FALSE(CClientCommUtil::EncryptClientData("x", nullptr));
}

class WrongHostTest : public TransportTest {
 protected:
  WrongHostTest() : TransportTest(Config()) {}
  // Static because it runs to build the base class's argument, before the fixture object itself
  // exists.
  static mgmtpeer::PeerConfig Config() {
    mgmtpeer::PeerConfig c;
    c.cert = mgmtpeer::CertKind::kWrongHost;
    return c;
  }
};

TEST_F(WrongHostTest, CertificateForAnotherHostIsRefused) {
  EXPECT_EQ(Exchange(L"/app/gen", "{}", VZINET_POST), 1011);
  // The refusal comes while the connection is being secured, so no request, and none of its body,
  // has reached the peer.
  EXPECT_EQ(peer_.RequestCount(), 0u);
}

}  // namespace
