#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/http/wininet.h"

namespace {

struct Cracked {
  BOOL ok;
  DWORD error;
  std::string host;
  std::string path;
  INTERNET_SCHEME scheme;
  INTERNET_PORT port;
};

Cracked Crack(const char* url, DWORD flags = ICU_DECODE) {
  char host[256] = {};
  char path[2048] = {};
  URL_COMPONENTSA c{};
  c.dwStructSize = sizeof c;
  c.lpszHostName = host;
  c.dwHostNameLength = sizeof host;
  c.lpszUrlPath = path;
  c.dwUrlPathLength = sizeof path;
  Cracked r{};
  r.ok = InternetCrackUrlA(url, 0, flags, &c);
  r.error = r.ok ? 0 : GetLastError();
  r.host = host;
  r.path = path;
  r.scheme = c.nScheme;
  r.port = c.nPort;
  return r;
}

TEST(InetUrlTest, CrackSplitsHostPortAndPath) {
  struct Case {
    const char* url;
    BOOL ok;
    DWORD error;
    const char* host;
    const char* path;
    INTERNET_SCHEME scheme;
    INTERNET_PORT port;
  };
  const std::vector<Case> cases = {
      {"https://srv.example:8443/app/gen", TRUE, 0, "srv.example", "/app/gen", INTERNET_SCHEME_HTTPS, 8443},
      {"https://srv.example/app", TRUE, 0, "srv.example", "/app", INTERNET_SCHEME_HTTPS, 443},
      {"http://10.0.0.1/a?b=c#d", TRUE, 0, "10.0.0.1", "/a?b=c#d", INTERNET_SCHEME_HTTP, 80},
      {"https://u:p@host:1//gen", TRUE, 0, "host", "//gen", INTERNET_SCHEME_HTTPS, 1},
      {"https://[::1]:9/x", TRUE, 0, "::1", "/x", INTERNET_SCHEME_HTTPS, 9},
      {"http://h/a%20b", TRUE, 0, "h", "/a b", INTERNET_SCHEME_HTTP, 80},
      {"https://host", TRUE, 0, "host", "", INTERNET_SCHEME_HTTPS, 443},
      {"srv.example:443/app", FALSE, ERROR_INTERNET_UNRECOGNIZED_SCHEME, "", "", 0, 0},
      {"ftp://host/x", FALSE, ERROR_INTERNET_UNRECOGNIZED_SCHEME, "", "", 0, 0},
      {"https://host:99999/x", FALSE, ERROR_INTERNET_INVALID_URL, "", "", 0, 0},
      {"https://host:/x", FALSE, ERROR_INTERNET_INVALID_URL, "", "", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const Cracked r = Crack(c.url);
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.error, c.error);
    if (!c.ok) continue;
    EXPECT_EQ(r.host, c.host);
    EXPECT_EQ(r.path, c.path);
    EXPECT_EQ(r.scheme, c.scheme);
    EXPECT_EQ(r.port, c.port);
  }
}

TEST(InetUrlTest, CrackAnswersPointersAndRefusesShortBuffers) {
  const char* url = "https://host.example:5/p/q?x=1";
  URL_COMPONENTSA c{};
  c.dwStructSize = sizeof c;
  c.dwHostNameLength = 1;  // answered as a pointer into the URL
  c.dwUrlPathLength = 1;
  c.dwExtraInfoLength = 1;
  ASSERT_TRUE(InternetCrackUrlA(url, 0, 0, &c));
  EXPECT_EQ(std::string(c.lpszHostName, c.dwHostNameLength), "host.example");
  EXPECT_EQ(std::string(c.lpszUrlPath, c.dwUrlPathLength), "/p/q");
  EXPECT_EQ(std::string(c.lpszExtraInfo, c.dwExtraInfoLength), "?x=1");

  char host[4];
  URL_COMPONENTSA small{};
  small.dwStructSize = sizeof small;
  small.lpszHostName = host;
  small.dwHostNameLength = sizeof host;
  EXPECT_FALSE(InternetCrackUrlA(url, 0, 0, &small));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
}

TEST(InetUrlTest, CanonicalizeFlags) {
  struct Case {
    const char* url;
    DWORD flags;
    const char* want;
  };
  const DWORD agentFlags = ICU_NO_ENCODE | ICU_NO_META | ICU_ENCODE_SPACES_ONLY | ICU_BROWSER_MODE;
  const std::vector<Case> cases = {
      {"https://h:1/a b/c?d e", agentFlags, "https://h:1/a%20b/c?d e"},
      {"https://h/x/./y/../z", agentFlags, "https://h/x/./y/../z"},
      {"https://h/x/./y/../z", 0, "https://h/x/z"},
      {"https://h/a b<c>", 0, "https://h/a%20b%3Cc%3E"},
      {"https://h/a b", ICU_NO_ENCODE, "https://h/a b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    char out[INTERNET_MAX_URL_LENGTH];
    DWORD size = sizeof out;
    ASSERT_TRUE(InternetCanonicalizeUrlA(c.url, out, &size, c.flags));
    EXPECT_STREQ(out, c.want);
    EXPECT_EQ(size, std::strlen(c.want));
  }
  char tiny[4];
  DWORD size = sizeof tiny;
  EXPECT_FALSE(InternetCanonicalizeUrlA("https://h/abc", tiny, &size, agentFlags));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(size, sizeof("https://h/abc"));
}

}  // namespace
