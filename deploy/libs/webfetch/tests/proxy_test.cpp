// Downloads through proxies: the tunnelling proxy for HTTPS and tinyproxy for plain HTTP, with and
// without Basic credentials. The pair given for the proxy answers the proxy's challenge once and
// never reaches the origin server, which did not ask for it.
#include <filesystem>

#include "deploy/libs/webfetch/tests/webfetch_fixture.h"
#include "platform/base/textconv.h"
#include "platform/registry/registry.h"
#include "tools/httpproxy/connectproxy.h"

namespace webfetchtest {
namespace {

namespace fs = std::filesystem;

// SetUp puts a fresh 300000-byte body on the origin before each test. A download that arrives cut
// short or changed on its way through a proxy therefore differs from body_.
class ProxyTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    body_ = Pattern(300000, 5);
    nginx_.PutFile("files/p.bin", body_);
  }
  // Deletes the copy left by an earlier case first, so a file found afterwards can only come from
  // this call. Null for both user and password means that no pair is given.
  DWORD Through(const std::string& url, uint16_t port, const wchar_t* user, const wchar_t* password) {
    fs::remove(LocalHost("p.bin"));
    return VZDownloadFileEx(Wide(url).c_str(), LocalFile("p.bin").c_str(), 0, L"127.0.0.1", port, user, password);
  }
  // nginx logs an absent Authorization header as "-", so a line with anything else between the
  // brackets fails. With no line for the path the loop checks nothing, which is why the successful
  // cases also compare the body.
  void ExpectOriginSawNoPair() const {
    for (const auto& line : LogOf("/files/p.bin")) EXPECT_NE(line.find("auth=[-]"), std::string::npos) << line;
  }
  std::string body_;
};

// The proxy's own records give the exact number and order of its answers, so a change in how often
// the library retries fails here even if the download still ends the same way.
TEST_F(ProxyTest, HttpsTunnelsWithAndWithoutBasic) {
  struct Case {
    const char* name;
    bool proxyAsks;
    const wchar_t* user;
    const wchar_t* password;
    DWORD result;
    std::vector<int> statuses;  // what the proxy answered, in order
  };
  // With the right pair the first CONNECT still goes out without it: 407, then 200 once the pair
  // is sent. Without a pair the library gives up after two refusals, with a wrong one after four.
  const std::vector<Case> cases = {
      {"no credentials asked", false, nullptr, nullptr, VZ_DOWNLOAD_OK, {200}},
      {"right pair", true, L"proxyuser", L"proxypass", VZ_DOWNLOAD_OK, {407, 200}},
      {"no pair", true, nullptr, nullptr, 0, {407, 407}},
      {"wrong pair", true, L"proxyuser", L"nope", 0, {407, 407, 407, 407}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    httpproxy::ConnectProxy proxy;
    std::string error;
    // An empty user starts a proxy that does not ask for credentials.
    ASSERT_TRUE(c.proxyAsks ? proxy.Start("proxyuser", "proxypass", &error) : proxy.Start("", "", &error)) << error;
    nginx_.ClearLog();
    EXPECT_EQ(Through(nginx_.HttpsUrl("/files/p.bin"), proxy.port(), c.user, c.password), c.result);
    std::vector<int> statuses;
    for (const auto& r : proxy.Records()) statuses.push_back(r.status);
    EXPECT_EQ(statuses, c.statuses);
    if (c.result == VZ_DOWNLOAD_OK) {
      EXPECT_TRUE(ReadFileBytes(LocalHost("p.bin")) == body_);
    }
    if (c.result != VZ_DOWNLOAD_OK) {
      // A refused tunnel leaves the proxy's HTTP status as the last error, not a system error
      // code.
      EXPECT_EQ(VZInetGetLastError(), 407u);
    }
    ExpectOriginSawNoPair();
  }
}

// Here the proxy reads and forwards the request itself instead of carrying an opaque tunnel, so
// the origin's log line shows the headers as the proxy passed them on.
TEST_F(ProxyTest, PlainHttpThroughTinyproxy) {
  struct Case {
    const char* name;
    const char* proxyUser;
    const wchar_t* user;
    const wchar_t* password;
    DWORD result;
  };
  const std::vector<Case> cases = {
      {"open proxy", "", nullptr, nullptr, VZ_DOWNLOAD_OK},
      {"open proxy, pair given", "", L"proxyuser", L"proxypass", VZ_DOWNLOAD_OK},
      {"right pair", "proxyuser", L"proxyuser", L"proxypass", VZ_DOWNLOAD_OK},
      {"wrong pair", "proxyuser", L"proxyuser", L"nope", 0},
      {"no pair", "proxyuser", nullptr, nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TinyProxy proxy;
    std::string error;
    // TinyProxy::Start writes its BasicAuth line only for a non-empty user, so the password passed
    // here has no effect in the two open cases.
    ASSERT_TRUE(proxy.Start(c.proxyUser, "proxypass", &error)) << error;
    nginx_.ClearLog();
    EXPECT_EQ(Through(nginx_.HttpUrl("/files/p.bin"), proxy.port(), c.user, c.password), c.result);
    if (c.result == VZ_DOWNLOAD_OK) {
      EXPECT_TRUE(ReadFileBytes(LocalHost("p.bin")) == body_);
      // At least one logged line proves that the request reached the origin, and gives the check
      // for the pair below something to look at.
      EXPECT_FALSE(LogOf("/files/p.bin").empty());
    }
    ExpectOriginSawNoPair();
  }
}

TEST_F(ProxyTest, ADirectDownloadNeverSendsThePairUnasked) {
  nginx_.ClearLog();
  EXPECT_EQ(VZDownloadFileEx(Wide(nginx_.HttpUrl("/files/p.bin")).c_str(), LocalFile("p.bin").c_str(), 0, nullptr, 0,
                             L"proxyuser", L"proxypass"),
            VZ_DOWNLOAD_OK);
  // Exactly one request: no first try that is refused and then repeated with the pair.
  ASSERT_EQ(LogOf("/files/p.bin").size(), 1u);
  ExpectOriginSawNoPair();
}

TEST_F(ProxyTest, AProxyThatIsDownFails) {
  // FreeLoopbackPort closes its socket before it returns, so nothing listens on this port and the
  // connection is refused.
  const uint16_t nobody = FreeLoopbackPort();
  EXPECT_EQ(Through(nginx_.HttpUrl("/files/p.bin"), nobody, nullptr, nullptr), 0u);
  EXPECT_EQ(Through(nginx_.HttpsUrl("/files/p.bin"), nobody, nullptr, nullptr), 0u);
  EXPECT_FALSE(fs::exists(LocalHost("p.bin")));
  // An empty log shows that the library did not fall back to a direct connection when the proxy
  // could not be reached.
  EXPECT_TRUE(nginx_.Log().empty());
}

TEST_F(ProxyTest, ThePreconfiguredProxyIsTheUsersSetting) {
  httpproxy::ConnectProxy proxy;
  std::string error;
  ASSERT_TRUE(proxy.Start("", "", &error)) << error;
  const std::wstring url = Wide(nginx_.HttpsUrl("/files/p.bin"));
  // Access flag 1: the system's preconfigured settings; none set yet, so direct.
  EXPECT_EQ(VZDownloadFileEx(url.c_str(), LocalFile("p.bin").c_str(), 1, nullptr, 0, nullptr, nullptr), VZ_DOWNLOAD_OK);
  EXPECT_EQ(proxy.Tunnels(), 0u);
  RegKey key;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings", 0,
                            nullptr, 0, KEY_ALL_ACCESS, nullptr, key.out(), nullptr),
            ERROR_SUCCESS);
  // Both values are set through the registry after a direct download in the same process, so the
  // next call has to pick up the changed setting.
  const DWORD on = 1;
  const std::wstring server = L"127.0.0.1:" + std::to_wstring(proxy.port());
  ASSERT_EQ(RegSetValueExW(key.get(), L"ProxyEnable", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&on), sizeof on),
            ERROR_SUCCESS);
  // The size of a REG_SZ value is given in bytes and includes the terminating null, hence size() +
  // 1 characters.
  ASSERT_EQ(RegSetValueExW(key.get(), L"ProxyServer", 0, REG_SZ, reinterpret_cast<const BYTE*>(server.c_str()),
                           static_cast<DWORD>((server.size() + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);
  EXPECT_EQ(VZDownloadFileEx(url.c_str(), LocalFile("p.bin").c_str(), 1, nullptr, 0, nullptr, nullptr), VZ_DOWNLOAD_OK);
  EXPECT_EQ(proxy.Tunnels(), 1u);
  // Access flag 0 stays direct whatever the user's setting.
  EXPECT_EQ(VZDownloadFileEx(url.c_str(), LocalFile("p.bin").c_str(), 0, nullptr, 0, nullptr, nullptr), VZ_DOWNLOAD_OK);
  EXPECT_EQ(proxy.Tunnels(), 1u);
}

}  // namespace
}  // namespace webfetchtest
