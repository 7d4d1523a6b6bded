/*
 * Checks how URLs are split into their parts and rewritten in canonical form, for narrow and wide
 * texts. The narrow splitting table runs through Crack, which gathers the outputs of one call into
 * a value to compare; the other tests call the functions directly to see pointer answers, short
 * buffers and character counts. Lengths work both ways: they give the room going in and the length
 * found, or the room needed, coming out. No session or server takes part.
 */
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

// Splits a URL into zeroed local buffers and copies them out as strings before they go away. No
// extra information is asked for, so "?..." and "#..." stay in the path, and the default flag
// decodes escapes in what is copied.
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
  // A successful call need not reset the last error, so 0 is put in its place; after a failure the
  // code is read before another call can change it.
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
  // A missing port becomes the scheme's default, 443 or 80. User and password do not leak into the
  // host, and an IPv6 address loses its brackets. 99999 is refused because a port has 16 bits (at
  // most 65535), and so is a colon with no number after it.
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
      // Local files and shares: no port, the path as a Windows path.
      {"file:///C:/dir/a%20b.txt", TRUE, 0, "", "C:\\dir\\a b.txt", INTERNET_SCHEME_FILE, 0},
      {"file://C:/dir/a.txt", TRUE, 0, "", "C:\\dir\\a.txt", INTERNET_SCHEME_FILE, 0},
      {"file://server/share/a.txt", TRUE, 0, "server", "\\share\\a.txt", INTERNET_SCHEME_FILE, 0},
      {"file://server", FALSE, ERROR_INTERNET_INVALID_URL, "", "", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const Cracked r = Crack(c.url);
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.error, c.error);
    // In failing rows the remaining fields are mere fillers; what a refused URL leaves in the
    // components is not checked.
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
  // Asking for the extra information cuts it off the path; with a length of 0 here the path would
  // be "/p/q?x=1".
  c.dwExtraInfoLength = 1;
  ASSERT_TRUE(InternetCrackUrlA(url, 0, 0, &c));
  // The pointers lead into the URL, where no terminator follows a part (":5" comes right after
  // this host), so each string is built from pointer and length.
  EXPECT_EQ(std::string(c.lpszHostName, c.dwHostNameLength), "host.example");
  EXPECT_EQ(std::string(c.lpszUrlPath, c.dwUrlPathLength), "/p/q");
  EXPECT_EQ(std::string(c.lpszExtraInfo, c.dwExtraInfoLength), "?x=1");

  // "host.example" needs 13 characters with its terminator, so 4 cannot hold it.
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
  // With the agent's flags blanks are escaped in spite of ICU_NO_ENCODE, but not after "?", and
  // dot segments stay. With flags 0, "/x/./y/../z" drops "." and lets ".." remove "y", giving
  // "/x/z", and "<" becomes %3C. ICU_NO_ENCODE alone leaves even the blank.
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

TEST(InetUrlTest, WideCrackCountsCharactersAndPointsIntoTheCallersUrl) {
  const wchar_t* url = L"https://h\u00f6st.example:8/\u00e4/b%20c?x=\u00fc";
  URL_COMPONENTSW c{};
  c.dwStructSize = sizeof c;
  c.dwHostNameLength = 1;
  c.dwUrlPathLength = 1;
  c.dwExtraInfoLength = 1;
  // Without ICU_DECODE the answers are pieces of the caller's own text, so %20 stays as written.
  // An accented letter counts as one character, not as its two UTF-8 bytes.
  ASSERT_TRUE(InternetCrackUrlW(url, 0, 0, &c));
  EXPECT_EQ(std::wstring(c.lpszHostName, c.dwHostNameLength), L"h\u00f6st.example");
  EXPECT_EQ(std::wstring(c.lpszUrlPath, c.dwUrlPathLength), L"/\u00e4/b%20c");
  EXPECT_EQ(std::wstring(c.lpszExtraInfo, c.dwExtraInfoLength), L"?x=\u00fc");
  EXPECT_EQ(c.nPort, 8);

  wchar_t host[16];
  wchar_t path[32];
  URL_COMPONENTSW copied{};
  copied.dwStructSize = sizeof copied;
  copied.lpszHostName = host;
  copied.dwHostNameLength = 16;
  copied.lpszUrlPath = path;
  copied.dwUrlPathLength = 32;
  ASSERT_TRUE(InternetCrackUrlW(url, 0, ICU_DECODE, &copied));
  EXPECT_STREQ(host, L"h\u00f6st.example");
  // Copied parts can be decoded, so %20 is a blank here, and the path keeps "?x=..." because no
  // extra information was asked for.
  EXPECT_STREQ(path, L"/\u00e4/b c?x=\u00fc");
  EXPECT_EQ(copied.dwHostNameLength, 12u);
  // The call above turned the length from room (16) into characters copied (12), so it must be set
  // again. With 4 the call fails and asks for 13, terminator included.
  copied.dwHostNameLength = 4;
  EXPECT_FALSE(InternetCrackUrlW(url, 0, ICU_DECODE, &copied));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(copied.dwHostNameLength, 13u);
}

TEST(InetUrlTest, LocalPathsCanonicalizeAsFileUrls) {
  const DWORD agentFlags = ICU_NO_ENCODE | ICU_NO_META | ICU_ENCODE_SPACES_ONLY | ICU_BROWSER_MODE;
  struct Case {
    const wchar_t* url;
    const wchar_t* want;
  };
  // Backslashes become slashes and the drive letter keeps its case. A share's server takes the
  // host's place, hence two slashes rather than three. A file URL passes unchanged, and only the
  // blank is escaped, not the accented letter.
  const std::vector<Case> cases = {
      {L"C:\\Program Files\\a.exe", L"file:///C:/Program%20Files/a.exe"},
      {L"c:/x/y.txt", L"file:///c:/x/y.txt"},
      {L"\\\\server\\share\\a.txt", L"file://server/share/a.txt"},
      {L"file:///C:/x", L"file:///C:/x"},
      {L"https://h/\u00e4 b", L"https://h/\u00e4%20b"},
  };
  for (const auto& c : cases) {
    wchar_t out[INTERNET_MAX_URL_LENGTH];
    // The wide form counts characters, so the size is the array's length and not its sizeof.
    DWORD size = INTERNET_MAX_URL_LENGTH;
    ASSERT_TRUE(InternetCanonicalizeUrlW(c.url, out, &size, agentFlags));
    EXPECT_STREQ(out, c.want);
    EXPECT_EQ(size, std::wcslen(c.want));
  }
  // Neither a URL nor a local path: the caller puts a scheme in front.
  wchar_t out[64];
  DWORD size = 64;
  EXPECT_FALSE(InternetCanonicalizeUrlW(L"host.example/a", out, &size, agentFlags));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INTERNET_UNRECOGNIZED_SCHEME));
}

}  // namespace
