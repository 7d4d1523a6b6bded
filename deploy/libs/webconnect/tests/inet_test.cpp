// The connection test, file information and downloads against nginx, through tinyproxy and the
// tunnelling proxy, and against a server of crafted answers (a short body, no Content-Length, no
// Last-Modified), with the result codes each case gives.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "deploy/libs/webconnect/tests/webconnect_fixture.h"
#include "deploy/libs/webfetch/tests/test_servers.h"
#include "platform/base/files.h"
#include "platform/registry/registry.h"
#include "tools/httpproxy/connectproxy.h"
#include "tools/mgmtpeer/loopback_server.h"

namespace webconnecttest {
namespace {

namespace fs = std::filesystem;
using webfetchtest::Nginx;
using webfetchtest::TinyProxy;

// The fixed date FileInformation reads back as 2015, 10 and 21. The answers for /short and
// /nolength carry it; /nomodified leaves it out.
constexpr const char* kModified = "Last-Modified: Wed, 21 Oct 2015 07:28:00 GMT\r\n";

// Answers each request by its path with fixed bytes, then closes the connection.
class CraftedServer {
 public:
  // Url asks server_ for its port, so Start has to succeed before an address is made.
  bool Start() {
    std::string error;
    return server_.Start(
        0, nullptr, [](mgmtpeer::Conn& conn) { Serve(conn); }, error);
  }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(server_.port()) + path; }
  // Serve and the download test each call this for themselves, so the comparison holds only while
  // Pattern gives the same 3000 bytes for the same arguments.
  static std::string Body() { return webfetchtest::Pattern(3000, 7); }

 private:
  static void Serve(mgmtpeer::Conn& conn) {
    // The head is read a byte at a time up to its blank line; a client that closes early ends the
    // loop as well, and what came by then is used.
    std::string head;
    char c = 0;
    while (head.find("\r\n\r\n") == std::string::npos && conn.Read(&c, 1) == 1) head += c;
    // For "GET /short HTTP/1.1" the first space is at 3, so begin is 4, and the next space at 10
    // gives the six characters "/short". An empty head makes begin wrap to 0 and the path empty,
    // which ends in the 404 answer.
    const size_t begin = head.find(' ') + 1;
    const std::string path = head.substr(begin, head.find(' ', begin) - begin);
    const std::string body = Body();
    std::string answer;
    if (path == "/short") {
      // Promises 3000 bytes and sends 1500. The client can notice the loss only by comparing what
      // it received with Content-Length.
      answer = "HTTP/1.1 200 OK\r\n" + std::string(kModified) + "Content-Length: " + std::to_string(body.size()) +
               "\r\nConnection: close\r\n\r\n" + body.substr(0, 1500);
    } else if (path == "/nolength") {
      // With no length given, the closing of the connection is what marks the end of the body, so
      // all 3000 bytes count as a whole file.
      answer = "HTTP/1.1 200 OK\r\n" + std::string(kModified) + "Connection: close\r\n\r\n" + body;
    } else if (path == "/nomodified") {
      // The length is right and the body complete, so a refusal of this answer can come only from
      // the absent Last-Modified.
      answer =
          "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    } else {
      answer = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    }
    conn.WriteAll(answer);
  }

  mgmtpeer::LoopbackServer server_;
};

// The two servers are static and serve the whole suite, while the machine, its C:\dl folder and
// the loaded library are set up again for each test.
class InetTest : public MachineTest {
 protected:
  // A failed start is only noted in startError_. SetUp then fails each test with that text before
  // a test body can use crafted_, which stays null when nginx did not start.
  static void SetUpTestSuite() {
    nginx_ = std::make_unique<Nginx>();
    std::string error;
    if (!nginx_->Start(&error)) {
      startError_ = error;
      return;
    }
    // This file is there for all tests; the one under auth/ is put by the connection test itself.
    nginx_->PutFile("files/data.bin", Data());
    crafted_ = std::make_unique<CraftedServer>();
    if (!crafted_->Start()) startError_ = "crafted server";
  }
  static void TearDownTestSuite() {
    crafted_.reset();
    nginx_.reset();
  }
  void SetUp() override {
    // Comes first, because the lines below use nginx_ and the tests use both servers.
    ASSERT_TRUE(startError_.empty()) << startError_;
    MachineTest::SetUp();
    ASSERT_TRUE(CreateDirectoryW(L"C:\\dl", nullptr));
    // The log is shared through nginx_, so without this the tests that look through it would also
    // count requests of earlier tests.
    nginx_->ClearLog();
  }

  static std::string Data() { return webfetchtest::Pattern(5000, 3); }
  static std::wstring Url(const std::string& path) { return Wide(nginx_->HttpUrl(path)); }
  // The host's path of a file the library knows under C:\dl: "out.bin" there is c/dl/out.bin below
  // the test's root. The tests check files by this path, without going through the library.
  std::string Local(const std::string& name) const { return root_.Host("c/dl/" + name); }
  bool LocalExists(const std::string& name) const { return fs::exists(Local(name)); }

  static std::unique_ptr<Nginx> nginx_;
  static std::unique_ptr<CraftedServer> crafted_;
  static std::string startError_;
};

std::unique_ptr<Nginx> InetTest::nginx_;
std::unique_ptr<CraftedServer> InetTest::crafted_;
std::string InetTest::startError_;

// The BOOL and the code are separate answers. The code is 4002 for 404, 4004 for 500 and 503, and
// 4001 where no usable answer came: refused connection, untrusted certificate, credentials missing
// or wrong. 4003 means only that no such failure was met, so it goes with TRUE for a good file,
// but with FALSE for an answer without Last-Modified and for an empty URL.
TEST_F(InetTest, ConnectionTestResults) {
  TinyProxy open, guarded;
  std::string error;
  ASSERT_TRUE(open.Start("", "", &error)) << error;
  ASSERT_TRUE(guarded.Start("pxuser", "pxpass", &error)) << error;
  // A port nobody listens on, for the case of the refused connection.
  const uint16_t closed = webfetchtest::FreeLoopbackPort();
  struct Case {
    const char* what;
    std::wstring url;
    uint16_t proxyPort;  // 0: direct
    const wchar_t* user;
    const wchar_t* password;
    BOOL result;
    DWORD error;
  };
  const std::vector<Case> cases = {
      {"reachable", Url("/files/data.bin"), 0, nullptr, nullptr, TRUE, 4003},
      {"404", Url("/files/missing.bin"), 0, nullptr, nullptr, FALSE, 4002},
      {"500", Url("/status/500"), 0, nullptr, nullptr, FALSE, 4004},
      {"503", Url("/status/503"), 0, nullptr, nullptr, FALSE, 4004},
      {"refused", L"http://127.0.0.1:" + std::to_wstring(closed) + L"/x", 0, nullptr, nullptr, FALSE, 4001},
      {"no Last-Modified: the request did not fail", Wide(crafted_->Url("/nomodified")), 0, nullptr, nullptr, FALSE,
       4003},
      {"server credentials after 401", Url("/auth/data.bin"), 0, L"webuser", L"webpass", TRUE, 4003},
      {"wrong server credentials", Url("/auth/data.bin"), 0, L"webuser", L"nope", FALSE, 4001},
      {"through an open proxy", Url("/files/data.bin"), open.port(), nullptr, nullptr, TRUE, 4003},
      {"proxy credentials after 407", Url("/files/data.bin"), guarded.port(), L"pxuser", L"pxpass", TRUE, 4003},
      {"proxy without credentials", Url("/files/data.bin"), guarded.port(), nullptr, nullptr, FALSE, 4001},
      {"a certificate of no trusted CA", Wide("https://127.0.0.1:" + std::to_string(nginx_->strangerPort()) + "/"), 0,
       nullptr, nullptr, FALSE, 4001},
      {"no URL", L"", 0, nullptr, nullptr, FALSE, 4003},
  };
  // Must be in place before the loop: the case with the right server credentials has to find a
  // file once it is let in.
  nginx_->PutFile("auth/data.bin", Data());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Cleared for each case, so that a code left from the case before cannot pass for this one's.
    DWORD out = 0;
    // Direct cases pass an empty proxy name rather than null; the offline test covers null for the
    // same argument.
    const std::wstring proxy = c.proxyPort != 0 ? L"127.0.0.1" : L"";
    EXPECT_EQ(x_.IsInternetConnectionOnAdv(c.url.c_str(), proxy.c_str(), c.proxyPort, c.user, c.password, &out),
              c.result);
    EXPECT_EQ(out, c.error);
    // The same request without a code must agree with the call above, so each case is run twice
    // against its server.
    EXPECT_EQ(x_.IsInternetFilePresent(c.url.c_str(), proxy.c_str(), c.proxyPort, c.user, c.password), c.result);
  }
  // The proxy's credentials never went on to the server.
  size_t seen = 0;
  // Only /files/ lines are looked at: the /auth/ cases are meant to show credentials to the
  // server. The cases with a proxy user all ask for /files/data.bin, so a leaked proxy password
  // would show here as something other than "-".
  for (const auto& line : nginx_->Log()) {
    if (line.find("/files/") == std::string::npos) continue;
    ++seen;
    EXPECT_NE(line.find("auth=[-]"), std::string::npos) << line;
  }
  // Keeps the loop from passing on an empty log. The reachable file and the two working proxy
  // cases alone ask for more than this, as each case is run twice.
  EXPECT_GE(seen, 4u);
}

// The proxy sees the whole exchange as two records: a first request without credentials, answered
// 407, and a second with them, answered 200. What fails afterwards fails inside the tunnel.
TEST_F(InetTest, TunnellingProxyAsksThenCarriesTheCredentials) {
  httpproxy::ConnectProxy proxy;
  std::string error;
  ASSERT_TRUE(proxy.Start("tuser", "tpass", &error)) << error;
  const std::wstring url = Wide(nginx_->HttpsUrl("/files/data.bin"));
  DWORD out = 0;
  // The tunnel opens with the credentials; the server's certificate is of the tests' own CA, which
  // the machine does not trust, so the request itself fails.
  EXPECT_FALSE(x_.IsInternetConnectionOnAdv(url.c_str(), L"127.0.0.1", proxy.port(), L"tuser", L"tpass", &out));
  EXPECT_EQ(out, 4001u);
  const auto records = proxy.Records();
  // Exactly two: a third would mean that the failed certificate check led to another tunnel. It is
  // an ASSERT because the lines below index the records.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].status, 407);
  EXPECT_TRUE(records[0].authorization.empty());
  EXPECT_EQ(records[1].status, 200);
  EXPECT_EQ(records[1].target, "127.0.0.1:" + std::to_string(nginx_->httpsPort()));
  EXPECT_FALSE(records[1].authorization.empty());
}

// Goes from a complete answer to ones that lack something: length and time from nginx, then an
// unknown length, then a 404, a URL that does not parse and a null URL.
TEST_F(InetTest, FileInformation) {
  DWORD length = 0;
  SYSTEMTIME time{};
  ASSERT_TRUE(x_.GetFileInfoEx(Url("/files/data.bin").c_str(), &length, &time, nullptr, 0, nullptr, nullptr));
  EXPECT_EQ(length, Data().size());
  // nginx takes Last-Modified from the file, which the suite has just written, so only a lower
  // bound can be checked. The crafted server's fixed date allows the exact check below.
  EXPECT_GE(time.wYear, 2024);
  ASSERT_TRUE(x_.GetFileInfoEx(Wide(crafted_->Url("/nolength")).c_str(), &length, &time, nullptr, 0, nullptr, nullptr));
  // An unknown length is reported as the largest DWORD and the call still succeeds, so a caller
  // must test for this value before using the length as a size.
  EXPECT_EQ(length, 0xFFFFFFFFu);
  EXPECT_EQ(time.wYear, 2015);
  EXPECT_EQ(time.wMonth, 10);
  EXPECT_EQ(time.wDay, 21);
  DWORD out = 0;
  EXPECT_FALSE(x_.GetFileInfoExAdv(Url("/files/none").c_str(), &length, &time, nullptr, 0, nullptr, nullptr, &out));
  EXPECT_EQ(out, 4002u);
  // A value no call gives here, so that an untouched output can be told from one set to 0.
  out = 77;
  EXPECT_FALSE(x_.GetFileInfoExAdv(L"http://:1/", &length, &time, nullptr, 0, nullptr, nullptr, &out));
  EXPECT_EQ(out, 77u);  // a URL that does not parse leaves it
  EXPECT_FALSE(x_.GetFileInfo(nullptr, &length, &time));
}

// For a whole download the result is 4000, for one that failed on the way 4001, for an answer
// without Last-Modified 4002, and for a local file that cannot be made 4003. These numbers mean
// other things than in the connection test, where 4001 to 4004 are codes beside a BOOL.
TEST_F(InetTest, DownloadsByUrl) {
  TinyProxy proxy;
  std::string error;
  ASSERT_TRUE(proxy.Start("", "", &error)) << error;
  plat::testing::WriteHostFile(root_.Host("c/src/local.bin"), "local bytes");
  struct Case {
    const char* what;
    std::wstring url;
    uint16_t proxyPort;
    DWORD result;
    std::string kept;  // the local file's bytes; empty: no file
  };
  const std::vector<Case> cases = {
      {"plain", Url("/files/data.bin"), 0, 4000, Data()},
      {"through the proxy", Url("/files/data.bin"), proxy.port(), 4000, Data()},
      {"404", Url("/files/none.bin"), 0, 4001, ""},
      {"500", Url("/status/500"), 0, 4001, ""},
      {"no Last-Modified", Wide(crafted_->Url("/nomodified")), 0, 4002, ""},
      {"no Content-Length", Wide(crafted_->Url("/nolength")), 0, 4000, CraftedServer::Body()},
      {"short body", Wide(crafted_->Url("/short")), 0, 4001, ""},
      {"refused", L"http://127.0.0.1:" + std::to_wstring(webfetchtest::FreeLoopbackPort()) + L"/", 0, 4001, ""},
      {"file URL", L"file:///C:/src/local.bin", 0, 4000, "local bytes"},
      {"not a URL", L"http://:5/", 0, 4001, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case starts with a file already at the target. A success must replace its three bytes,
    // and a failed download must leave no file at all: neither the old one nor, for /short, the
    // 1500 bytes that came.
    plat::testing::WriteHostFile(Local("out.bin"), "old");
    const std::wstring proxyHost = c.proxyPort != 0 ? L"127.0.0.1" : L"";
    EXPECT_EQ(x_.DownloadFileEx(c.url.c_str(), L"C:\\dl\\out.bin", proxyHost.c_str(), c.proxyPort, nullptr, nullptr),
              c.result);
    // Its empty kept would make the check below ask for a missing file, while "old" is still
    // there.
    if (c.what == std::string("not a URL")) continue;  // nothing was touched
    if (c.kept.empty()) {
      EXPECT_FALSE(LocalExists("out.bin"));
    } else {
      // Compared inside EXPECT_TRUE so that a mismatch does not print thousands of raw bytes.
      EXPECT_TRUE(plat::testing::ReadHostFile(Local("out.bin")) == c.kept);
    }
  }
  // The URL is the one that worked above, so 4003 can come only from the folder that does not
  // exist.
  EXPECT_EQ(x_.DownloadFileEx(Url("/files/data.bin").c_str(), L"C:\\nofolder\\out.bin", nullptr, 0, nullptr, nullptr),
            4003u);
  EXPECT_EQ(x_.VZAC3DownloadFileEx(Url("/files/data.bin").c_str(), L"C:\\dl\\ac3.bin", 0), 4000u);
  EXPECT_TRUE(plat::testing::ReadHostFile(Local("ac3.bin")) == Data());
}

// The last arguments 0x101 and 0x100 differ in the lowest bit alone. That the first success went
// by the proxy is not visible in itself; it follows from the failure of the same call once the
// proxy is gone.
TEST_F(InetTest, PreconfiguredDownloadTakesTheUsersProxy) {
  TinyProxy proxy;
  std::string error;
  ASSERT_TRUE(proxy.Start("", "", &error)) << error;
  const std::wstring settings = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
  // Also creates the key, which the RegOpenKeyExW below relies on.
  SetRegText(HKEY_CURRENT_USER, settings, L"ProxyServer", L"127.0.0.1:" + std::to_wstring(proxy.port()));
  HKEY k = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, settings.c_str(), 0, KEY_ALL_ACCESS, &k), ERROR_SUCCESS);
  // ProxyServer counts only while ProxyEnable is 1. It has to be a REG_DWORD, and SetRegText
  // writes text only.
  DWORD on = 1;
  RegSetValueExW(k, L"ProxyEnable", 0, REG_DWORD, reinterpret_cast<BYTE*>(&on), sizeof on);
  RegCloseKey(k);
  EXPECT_EQ(x_.VZAC3DownloadFileEx(Url("/files/data.bin").c_str(), L"C:\\dl\\a.bin", 0x101), 4000u);
  proxy.Kill();  // the preconfigured way now leads nowhere; the direct one still works
  EXPECT_EQ(x_.VZAC3DownloadFileEx(Url("/files/data.bin").c_str(), L"C:\\dl\\b.bin", 0x101), 4001u);
  EXPECT_FALSE(LocalExists("b.bin"));
  EXPECT_EQ(x_.VZAC3DownloadFileEx(Url("/files/data.bin").c_str(), L"C:\\dl\\c.bin", 0x100), 4000u);
}

// Here the caller opens session, connection and request itself and passes only the request on. The
// results match those of DownloadFileEx for the same answers.
TEST_F(InetTest, DownloadOnAnOpenRequest) {
  struct Case {
    const char* what;
    std::string url;
    DWORD result;
    bool kept;
  };
  // The order matters: all cases write r.bin, and each failing one follows one that kept it, so it
  // also shows that the earlier file is removed.
  const std::vector<Case> cases = {
      {"whole", nginx_->HttpUrl("/files/data.bin"), 4000, true},
      {"short body", crafted_->Url("/short"), 4001, false},
      {"no Content-Length", crafted_->Url("/nolength"), 4000, true},
      {"no Last-Modified", crafted_->Url("/nomodified"), 4002, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HINTERNET session = nullptr;
    const std::wstring url = Wide(c.url);
    HINTERNET connection = x_.OpenInetConnection(url.c_str(), &session, nullptr, 0, nullptr, nullptr);
    ASSERT_NE(connection, nullptr);
    ASSERT_NE(session, nullptr);
    const std::wstring object = url.substr(url.find(L'/', 8));
    HINTERNET request = x_.OpenInetFile(connection, object.c_str(), FALSE, nullptr, nullptr);
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(x_.DownloadFile(request, L"C:\\dl\\r.bin"), c.result);
    EXPECT_EQ(LocalExists("r.bin"), c.kept);
    // Takes the handle's address and sets the handle to null. The handles are closed from the
    // inside out: request, connection, session.
    x_.CloseInetHandle(&request);
    EXPECT_EQ(request, nullptr);
    x_.CloseInetHandle(&connection);
    x_.CloseInetHandle(&session);
  }
  EXPECT_EQ(x_.DownloadFile(nullptr, L"C:\\dl\\r.bin"), 4001u);
  // Nothing to compare: the call only has to return when given no address at all.
  x_.CloseInetHandle(nullptr);
}

// The error output holds the HTTP status when the server answered with a failure, and 0 when the
// arguments themselves were refused. A null request with error 0 therefore means the call was
// turned down, not that it succeeded.
TEST_F(InetTest, RequestErrorsAndLimits) {
  HINTERNET session = nullptr;
  HINTERNET connection = x_.OpenInetConnection(Url("/").c_str(), &session, nullptr, 0, nullptr, nullptr);
  ASSERT_NE(connection, nullptr);
  struct Case {
    const char* what;
    std::wstring object;
    const wchar_t* user;
    bool opens;
    DWORD error;
  };
  // Must outlive cases, which holds a bare pointer to its text.
  const std::wstring longUser(260, L'u');
  const std::vector<Case> cases = {
      {"no leading slash", L"files/data.bin", nullptr, true, 0},
      {"404", L"/files/x", nullptr, false, 404},
      {"503", L"/status/503", nullptr, false, 503},
      {"empty object", L"", nullptr, false, 0},
      {"object past its limit", L"/" + std::wstring(999, L'a'), nullptr, false, 0},
      {"user name past its limit", L"/files/data.bin", longUser.c_str(), false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DWORD error = 0;
    HINTERNET request = x_.OpenInetFileAdv(connection, c.object.c_str(), FALSE, c.user, nullptr, &error);
    EXPECT_EQ(request != nullptr, c.opens);
    EXPECT_EQ(error, c.error);
    // For the refused cases this passes the address of a null handle, which must be accepted too.
    x_.CloseInetHandle(&request);
  }
  x_.CloseInetHandle(&connection);
  x_.CloseInetHandle(&session);

  const std::wstring longProxy(265, L'p');
  // Names past their limits, 265 characters for the proxy and 260 for the user, give no connection
  // instead of being cut short.
  EXPECT_EQ(x_.OpenInetConnection(Url("/").c_str(), &session, longProxy.c_str(), 8080, nullptr, nullptr), nullptr);
  EXPECT_EQ(x_.OpenInetConnection(Url("/").c_str(), &session, nullptr, 0, longUser.c_str(), nullptr), nullptr);
  // The same user name by way of DownloadFileEx becomes 4001, and no local file is left behind.
  EXPECT_EQ(x_.DownloadFileEx(Url("/files/data.bin").c_str(), L"C:\\dl\\l.bin", nullptr, 0, longUser.c_str(), nullptr),
            4001u);
  EXPECT_FALSE(LocalExists("l.bin"));
}

TEST_F(InetTest, OfflineSendIsRetriedOnline) {
  INTERNET_CONNECTED_INFO offline{INTERNET_STATE_DISCONNECTED_BY_USER, ISO_FORCE_DISCONNECTED};
  ASSERT_TRUE(InternetSetOptionW(nullptr, INTERNET_OPTION_CONNECTED_STATE, &offline, sizeof offline));
  // A file URL needs no network, offline or not.
  plat::testing::WriteHostFile(root_.Host("c/src/f.txt"), "f");
  EXPECT_EQ(x_.DownloadFileEx(L"file:///C:/src/f.txt", L"C:\\dl\\f.txt", nullptr, 0, nullptr, nullptr), 4000u);
  DWORD state = 0, size = sizeof state;
  // Still disconnected after the file URL, which shows that the copy did not bring the machine
  // online as a side effect.
  ASSERT_TRUE(InternetQueryOptionW(nullptr, INTERNET_OPTION_CONNECTED_STATE, &state, &size));
  EXPECT_EQ(state, INTERNET_STATE_DISCONNECTED_BY_USER);

  DWORD out = 0;
  // The call succeeds although the machine was set offline just before; the state read next shows
  // that it went online by itself to do so.
  EXPECT_TRUE(x_.IsInternetConnectionOnAdv(Url("/files/data.bin").c_str(), nullptr, 0, nullptr, nullptr, &out));
  EXPECT_EQ(out, 4003u);
  ASSERT_TRUE(InternetQueryOptionW(nullptr, INTERNET_OPTION_CONNECTED_STATE, &state, &size));
  EXPECT_EQ(state, INTERNET_STATE_CONNECTED);
  size_t gets = 0;
  // rfind with position 0 matches only at the start of the line, so this counts GET requests for
  // the file and not lines that mention it elsewhere.
  for (const auto& line : nginx_->Log()) gets += line.rfind("GET /files/data.bin", 0) == 0 ? 1 : 0;
  EXPECT_EQ(gets, 1u);  // the offline send reached nobody
}

}  // namespace
}  // namespace webconnecttest
