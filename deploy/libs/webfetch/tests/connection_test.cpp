// The connection test, send-and-receive with its query scrambler, and the product's proxy settings.
#include <cstring>

#include "deploy/libs/webfetch/tests/webfetch_fixture.h"
#include "standins/scanconf/scanconf.h"

namespace webfetchtest {
namespace {

class ConnectionTest : public ServerTest {};

TEST_F(ConnectionTest, TheConnectionTestNamesWhatWentWrong) {
  nginx_.PutFile("files/ok.txt", "ok");
  struct Case {
    std::string url;
    BOOL on;
    DWORD error;  // 7: left as it was
  };
  // A refused port and a certificate from an unknown issuer give the same error: both fail before
  // there is an HTTP status to tell them apart. 500 and 503 likewise share one code.
  const std::vector<Case> cases = {
      {nginx_.HttpUrl("/files/ok.txt"), TRUE, 7},
      {nginx_.HttpsUrl("/files/ok.txt"), TRUE, 7},
      {nginx_.HttpUrl("/status/404"), FALSE, VZ_CONNECTION_NOT_FOUND},
      {nginx_.HttpUrl("/status/503"), FALSE, VZ_CONNECTION_SERVER_DOWN},
      {nginx_.HttpUrl("/status/500"), FALSE, VZ_CONNECTION_SERVER_DOWN},
      {"http://127.0.0.1:" + std::to_string(FreeLoopbackPort()) + "/x", FALSE, VZ_CONNECTION_FAILED},
      {"https://127.0.0.1:" + std::to_string(nginx_.strangerPort()) + "/files/ok.txt", FALSE, VZ_CONNECTION_FAILED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // The 7 is set afresh for each case, so a success that wrote to the error would show. A caller
    // can therefore read the error only after FALSE.
    DWORD error = 7;
    EXPECT_EQ(VZIsInternetConnectionOn(Wide(c.url).c_str(), 1, &error, nullptr, 0, nullptr, nullptr), c.on);
    EXPECT_EQ(error, c.error);
  }
}

TEST_F(ConnectionTest, AnswersUpTo4095BytesComeBack) {
  struct Case {
    size_t bytes;
    BOOL ok;
  };
  // The buffers hold 5000 characters, so 4096 bytes would fit and still must fail: the limit
  // belongs to the call, not to the caller's room. 4095 bytes and a terminator make 4096.
  for (const Case c : std::vector<Case>{{1, TRUE}, {4095, TRUE}, {4096, FALSE}, {20000, FALSE}}) {
    SCOPED_TRACE(c.bytes);
    const std::string text(c.bytes, 'k');
    nginx_.PutFile("files/answer.txt", text);
    // Filling with '?' instead of zeros means the text compares equal only if the call wrote the
    // terminator itself.
    std::vector<WCHAR> wide(5000, L'?');
    EXPECT_EQ(VZSendDataAndGetResponseW(Wide(nginx_.HttpUrl("/files/answer.txt")).c_str(), wide.data(), 5000, 1, 0,
                                        nullptr, 0, nullptr, nullptr),
              c.ok);
    if (c.ok) {
      EXPECT_EQ(std::wstring(wide.data()), Wide(text));
    }
    std::vector<char> narrow(5000, '?');
    EXPECT_EQ(VZSendDataAndGetResponseA(nginx_.HttpUrl("/files/answer.txt").c_str(), narrow.data(), 5000, 1, 0, nullptr,
                                        0, nullptr, nullptr),
              c.ok);
    if (c.ok) {
      EXPECT_EQ(std::string(narrow.data()), text);
    }
  }
}

TEST(ScrambleTest, TextsScrambleAsTheReadingServiceExpects) {
  // The key is shared state that outlives a test, so tests that scramble set it first rather than
  // rely on the order they run in.
  webfetch::SetQueryKey(webfetch::kDefaultQueryKey);
  // Worked out apart, with Python's base64 and the three symbols "-", "_" and ".".
  struct Case {
    const wchar_t* text;
    const wchar_t* scrambled;
  };
  // Lengths follow base64 over UTF-8 bytes, with "." as padding: one byte gives two dots, two give
  // one, three give none. The accented text has three characters but five bytes, hence eight
  // symbols with one dot.
  const std::vector<Case> cases = {
      {L"a", L"Lw.."},
      {L"ab", L"L1U."},
      {L"abc", L"L1Uy"},
      {L"client=42", L"LVs4LlwiZQ1g"},
      {L"N", L"Tg.."},  // equals the key's first character: kept, never a zero byte
      {L"\u00e9t\u00e9", L"jZ4liJs."},
      {L"xxxxxxxxxxxxxxxxxxxxxxxxx", L"Nk8pM0ouIEEqPEw1QCw6Sy87Tig2TykzSg.."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Narrow(c.text));
    std::wstring out, back;
    ASSERT_TRUE(webfetch::ScrambleText(c.text, out));
    EXPECT_EQ(out, c.scrambled);
    // None of these symbols may appear, because the result is put into a query where they separate
    // parts or would need escaping.
    EXPECT_EQ(out.find_first_of(L"=&+/?"), std::wstring::npos);
    ASSERT_TRUE(webfetch::UnscrambleText(out, back));
    EXPECT_EQ(back, c.text);
  }
  std::wstring out;
  // Empty text is refused, and so are the plain base64 symbols "+", "/" and "=", which the
  // scrambled alphabet replaces.
  for (const wchar_t* bad : {L"", L"ab+c", L"ab/c", L"ab=c", L"ab c"}) {
    EXPECT_FALSE(webfetch::UnscrambleText(bad, out)) << Narrow(bad);
  }
  EXPECT_FALSE(webfetch::ScrambleText(L"", out));
}

TEST(ScrambleTest, PathsKeepTheirStemAndScrambleEachPair) {
  webfetch::SetQueryKey(webfetch::kDefaultQueryKey);
  auto s = [](const wchar_t* t) {
    std::wstring out;
    EXPECT_TRUE(webfetch::ScrambleText(t, out));
    return out;
  };
  struct Case {
    const wchar_t* path;
    std::wstring scrambled;
    bool ok;
  };
  // Text up to the "?" stays plain; the rest is split at "&" and each pair at its first "=", so
  // "a=b=c" has the value "b=c". Empty pairs are dropped and a bare "x" gains an "=". Without a
  // "?" the whole path counts as pairs, so "/a" is itself a name. A path with no pair at all, or
  // with an empty name, fails.
  const std::vector<Case> cases = {
      {L"/svc/q.aspx?id=7&mode=", L"/svc/q.aspx?" + s(L"id") + L"=" + s(L"7") + L"&" + s(L"mode") + L"=", true},
      {L"/svc/q.aspx?a=b=c&&x", L"/svc/q.aspx?" + s(L"a") + L"=" + s(L"b=c") + L"&" + s(L"x") + L"=", true},
      {L"/a=b", s(L"/a") + L"=" + s(L"b"), true},
      {L"/svc?&&", L"", false},
      {L"/svc?=v", L"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Narrow(c.path));
    std::wstring out;
    EXPECT_EQ(webfetch::ScramblePath(c.path, out), c.ok);
    if (c.ok) {
      EXPECT_EQ(out, c.scrambled);
    }
  }
}

TEST_F(ConnectionTest, AScrambledQueryGoesOutAndTheAnswerComesBackPlain) {
  webfetch::SetQueryKey(webfetch::kDefaultQueryKey);
  std::wstring answer;
  ASSERT_TRUE(webfetch::ScrambleText(L"status=ok \u00fc", answer));
  nginx_.PutFile("files/svc.txt", Narrow(answer));
  nginx_.PutFile("files/bad.txt", "not+scrambled");
  std::vector<WCHAR> out(4096, 0);
  // The 1 after the access type turns scrambling on, for the query sent and for the answer; the
  // plain answers test passes 0 there.
  ASSERT_TRUE(VZSendDataAndGetResponseW(Wide(nginx_.HttpUrl("/files/svc.txt?client=42&tag=")).c_str(), out.data(), 4096,
                                        1, 1, nullptr, 0, nullptr, nullptr));
  EXPECT_EQ(std::wstring(out.data()), L"status=ok \u00fc");
  std::wstring name, value, tag;
  webfetch::ScrambleText(L"client", name);
  webfetch::ScrambleText(L"42", value);
  webfetch::ScrambleText(L"tag", tag);
  // The log shows the query as it was sent: names and values scrambled, the path plain so that
  // nginx finds the file, and the empty value of "tag" left empty.
  EXPECT_EQ(LogOf("/files/svc.txt?" + Narrow(name + L"=" + value + L"&" + tag + L"=")).size(), 1u);
  // The server does deliver this file, but "+" cannot be unscrambled, so the whole call fails.
  EXPECT_FALSE(VZSendDataAndGetResponseW(Wide(nginx_.HttpUrl("/files/bad.txt?a=b")).c_str(), out.data(), 4096, 1, 1,
                                         nullptr, 0, nullptr, nullptr));
}

TEST_F(ConnectionTest, TheQueryKeyIsASettingWithTheBuiltInKeyAsDefault) {
  nginx_.PutFile("files/k.txt", "");
  struct Case {
    const wchar_t* setting;  // null: none
    const char* key;         // the key the query goes out with
  };
  // The order matters: the case without a setting must come first, since none removes a value once
  // written. The lowercase case follows a valid key, which shows that a bad setting falls back to
  // the built-in key and not to the last good one.
  const std::vector<Case> cases = {
      {nullptr, webfetch::kDefaultQueryKey},
      {L"ABCDEFGHIJ0123456789", "ABCDEFGHIJ0123456789"},
      {L"abcdefghij0123456789", webfetch::kDefaultQueryKey},  // not capitals and digits
      {L"SHORT1", webfetch::kDefaultQueryKey},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    if (c.setting != nullptr) SetText(L"SOFTWARE\\Norvale\\WebFetch", L"QueryKey", c.setting);
    // Three cases send the same query, so without clearing, the third would find two matching
    // lines instead of one.
    nginx_.ClearLog();
    std::vector<WCHAR> out(16, 0);
    webfetch::SetQueryKey(c.key);
    std::wstring name, value;
    webfetch::ScrambleText(L"q", name);
    webfetch::ScrambleText(L"1", value);
    // The empty answer does not unscramble, but the query has gone out.
    EXPECT_FALSE(VZSendDataAndGetResponseW(Wide(nginx_.HttpUrl("/files/k.txt?q=1")).c_str(), out.data(), 16, 1, 1,
                                           nullptr, 0, nullptr, nullptr));
    EXPECT_EQ(LogOf("/files/k.txt?" + Narrow(name + L"=" + value)).size(), 1u);
  }
}

TEST_F(ConnectionTest, TheProductsProxySettingsPassThrough) {
  // The 0xEE filling makes it visible that a failed call zeroes the whole record instead of
  // leaving it untouched.
  std::vector<BYTE> record(VZ_INET_CONFIG_BYTES, 0xEE);
  EXPECT_FALSE(VZGetInetConfig(record.data()));  // no settings file
  EXPECT_EQ(record, std::vector<BYTE>(VZ_INET_CONFIG_BYTES, 0));
  plat::testing::WriteHostFile(HostOf(kProductFolder) + "/scanconf.ini",
                               "[InternetSettings]\r\nUseProxy=1\r\nServer=proxy.lan\r\nPort=3128\r\nUser=u\r\n");
  ASSERT_TRUE(VZGetInetConfig(record.data()));
  EXPECT_EQ(record[scanconf::kFlagAt], 1);
  // The port is stored low byte first: 3128 is 0x0C38, so the bytes are 0x38 and 0x0C. "+" binds
  // tighter than "<<", and "<<" tighter than "|", so no parentheses are needed.
  EXPECT_EQ(record[scanconf::kPortAt] | record[scanconf::kPortAt + 1] << 8, 3128);
  // The server name is UTF-16: nine characters take 18 bytes and the terminator two more. The
  // twentieth byte compared is the literal's own closing zero. memcmp is needed because a string
  // comparison would stop at the first zero byte.
  EXPECT_EQ(std::memcmp(record.data() + scanconf::kServerAt, "p\0r\0o\0x\0y\0.\0l\0a\0n\0\0", 20), 0);
  EXPECT_FALSE(VZGetInetConfig(nullptr));
}

}  // namespace
}  // namespace webfetchtest
