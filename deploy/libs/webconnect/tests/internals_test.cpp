// webconnect's own URL parse, its narrow-text conversion with a size, the proxy record's image and
// the dialog's file: plain for a record without a password, sealed for one with it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "deploy/libs/webconnect/inetconfig.h"
#include "deploy/libs/webconnect/webconnect_internal.h"
#include "platform/testing/testkit.h"
#include "platform/ui/app.h"

namespace {

using webconnect::InetConfig;
using webconnect::ParsedUrl;

// The table fixes the defaults: port 80 or 443 by scheme, "/" for a missing path, and http for a
// URL without a scheme. A user and password in the URL are dropped from the server name. For file
// URLs the server is empty, the port 0 and the object a Windows path with backslashes.
TEST(WebconnectUrl, ParsesAsTheCallsNeed) {
  struct Case {
    const wchar_t* url;
    bool ok;
    DWORD service;
    const wchar_t* server;
    INTERNET_PORT port;
    const wchar_t* object;
  };
  const std::vector<Case> cases = {
      {L"http://host/a/b.zip?x=1", true, webconnect::kServiceHttp, L"host", 80, L"/a/b.zip?x=1"},
      {L"https://host:8443/f", true, webconnect::kServiceHttps, L"host", 8443, L"/f"},
      {L"HTTPS://Host", true, webconnect::kServiceHttps, L"Host", 443, L"/"},
      {L"http://user:pw@host:81/p", true, webconnect::kServiceHttp, L"host", 81, L"/p"},
      {L"host:8080/path", true, webconnect::kServiceHttp, L"host", 8080, L"/path"},  // "http://" added
      {L"127.0.0.1/x", true, webconnect::kServiceHttp, L"127.0.0.1", 80, L"/x"},
      {L"ftp://host/f", true, webconnect::kServiceHttp, L"host", 80, L"/f"},  // fetched as HTTP
      {L"file:///C:/dir/a.txt", true, webconnect::kServiceFile, L"", 0, L"C:\\dir\\a.txt"},
      {L"file://C:\\dir\\a.txt", true, webconnect::kServiceFile, L"", 0, L"C:\\dir\\a.txt"},
      {L"http://host:0/", false, 0, L"", 0, L""},
      {L"http://host:99999/", false, 0, L"", 0, L""},
      {L"http://:80/", false, 0, L"", 0, L""},
      {L"", false, 0, L"", 0, L""},
      {L"http://ho st/", false, 0, L"", 0, L""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(c.url)));
    ParsedUrl p;
    ASSERT_EQ(webconnect::ParseUrl(c.url, p), c.ok);
    // After a failed parse the fields are not looked at, so the zeros and empty strings in those
    // rows are only fillers.
    if (!c.ok) continue;
    EXPECT_EQ(p.service, c.service);
    EXPECT_EQ(p.server, c.server);
    EXPECT_EQ(p.port, c.port);
    EXPECT_EQ(p.object, c.object);
  }
  ParsedUrl p;
  EXPECT_FALSE(webconnect::ParseUrl(nullptr, p));
}

// The size counts the terminator and the result does not: the 8 characters of "C:\a.txt" need 9
// and give 8, and with a size of 8 the result is 0. Empty text gives 0 as well, so 0 alone does
// not tell a failure from nothing to convert.
TEST(WebconnectText, AnsiConversionKeepsToItsBuffer) {
  struct Case {
    const wchar_t* text;
    int size;
    int result;
  };
  const std::vector<Case> cases = {
      {L"C:\\a.txt", 9, 8}, {L"C:\\a.txt", 8, 0},  // no room for the terminator
      {L"\u00e9", 3, 2},    {L"\u00e9", 2, 0},     // two bytes in UTF-8
      {L"", 1, 0},
  };
  for (const auto& c : cases) {
    // Four bytes beyond the stated size are filled with '#'; any change in them means a write past
    // the buffer.
    std::vector<char> buffer(static_cast<size_t>(c.size) + 4, '#');
    EXPECT_EQ(webconnect::WideToAnsiString(c.text, buffer.data(), c.size), c.result);
    for (size_t i = static_cast<size_t>(c.size); i < buffer.size(); ++i) EXPECT_EQ(buffer[i], '#');
  }
  char one[1];
  EXPECT_EQ(webconnect::WideToAnsiString(nullptr, one, 1), 0);
  EXPECT_EQ(webconnect::WideToAnsiString(L"x", one, 0), 0);
}

// Type 0 is an HTTP proxy, 1 SOCKS 4 and 2 SOCKS 5, as the cases below name them. The port has two
// different bytes so that a swapped order shows, and the user name has a letter outside ASCII.
InetConfig Sample(BYTE type, const std::wstring& password) {
  InetConfig c;
  c.useProxy = 1;
  c.type = type;
  c.server = L"proxy.local";
  c.port = 0x1F90;
  c.user = L"jo\u00e9";
  c.password = password;
  return c;
}

// Fixes the offsets files depend on: use flag at 0, type at 1, server at 2, port at 522, user at
// 524, password at 1044. Each text field takes 520 bytes, 260 UTF-16 units, so the image ends at
// 1044 + 520 = 1564.
TEST(WebconnectRecord, ImageLayoutAndScramble) {
  InetConfigRecord r{};
  ASSERT_TRUE(webconnect::EncodeRecord(Sample(1, L"pw"), r));
  EXPECT_EQ(r.bytes[0], 1);
  EXPECT_EQ(r.bytes[1], 1);
  // The length is given because the text holds zero bytes, at which a plain literal would end.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(r.bytes + 2), 4), std::string("p\0r\0", 4));
  // The low byte comes first: 0x1F90 is stored as 90 1F.
  EXPECT_EQ(r.bytes[522], 0x90);
  EXPECT_EQ(r.bytes[523], 0x1F);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(r.bytes + 524), 8), std::string("j\0o\0\xe9\0\0\0", 8));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(r.bytes + 1044), 6), std::string("p\0w\0\0\0", 6));

  InetConfigRecord scrambled = r;
  webconnect::ScramblePassword(scrambled);
  // Scrambling works in place and on the password alone: its two units change, while the 1044
  // bytes before them stay as they were.
  EXPECT_NE(std::memcmp(scrambled.bytes + 1044, r.bytes + 1044, 4), 0);
  EXPECT_EQ(std::memcmp(scrambled.bytes, r.bytes, 1044), 0);
  // Zero units stay zero: an empty password keeps a cleared record all zeros.
  EXPECT_EQ(scrambled.bytes[1050], 0);
  webconnect::UnscramblePassword(scrambled);
  EXPECT_EQ(std::memcmp(scrambled.bytes, r.bytes, sizeof r.bytes), 0);

  InetConfig back;
  webconnect::DecodeRecord(r, back);
  EXPECT_EQ(back.server, L"proxy.local");
  EXPECT_EQ(back.user, L"jo\u00e9");
  EXPECT_EQ(back.password, L"pw");
  EXPECT_EQ(back.port, 0x1F90);

  // A damaged image whose field has no terminator gives at most 259 characters.
  InetConfigRecord full{};
  // Setting every second byte fills all 260 units with 'V' and leaves no room for a terminator.
  for (size_t i = 0; i < 520; i += 2) full.bytes[INET_CONFIG_SERVER + i] = 'V';
  webconnect::DecodeRecord(full, back);
  EXPECT_EQ(back.server, std::wstring(259, L'V'));
  // What decoding cut to 259 characters fits again with its terminator, so a record read from a
  // damaged image can still be saved.
  EXPECT_TRUE(webconnect::EncodeRecord(back, r));

  // 260 characters would leave no unit for the terminator, so encoding refuses them; 259 is the
  // longest that passes.
  InetConfig tooLong = Sample(0, std::wstring(260, L'x'));
  EXPECT_FALSE(webconnect::EncodeRecord(tooLong, r));
  tooLong.password = std::wstring(259, L'x');
  EXPECT_TRUE(webconnect::EncodeRecord(tooLong, r));
}

// One file under two names: the library opens path_, and the tests read and write the same file on
// the host through Host().
class ConfigFileTest : public ::testing::Test {
 protected:
  std::string Host() const { return root_.Host("c/inet.cfg"); }
  plat::testing::TempSysroot root_;
  const std::string path_ = "C:\\inet.cfg";
};

// Starts from a filled record to show that loading overwrites it. The load also creates the file,
// as 1564 zero bytes.
TEST_F(ConfigFileTest, MissingFileIsMadeCleared) {
  InetConfig c = Sample(0, L"x");
  ASSERT_TRUE(webconnect::LoadConfigFile(path_, c));
  EXPECT_EQ(c.useProxy, 0);
  EXPECT_TRUE(c.server.empty());
  EXPECT_EQ(plat::testing::ReadHostFile(Host()), std::string(1564, '\0'));
}

// Sealing is seen by the size: a plain file is exactly the 1564 bytes of the image, a sealed one
// is not. Every case must also load back field by field.
TEST_F(ConfigFileTest, PasswordIsSealedOthersStayPlain) {
  struct Case {
    const char* what;
    InetConfig config;
    bool sealed;
  };
  InetConfig cleared;
  const std::vector<Case> cases = {
      {"no proxy", cleared, false},
      {"HTTP proxy without password", Sample(0, L""), false},
      {"SOCKS 5", Sample(2, L""), false},
      {"HTTP proxy with password", Sample(0, L"s3cr3t-pw"), true},
      {"SOCKS 4 with password", Sample(1, L"s3cr3t-pw"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(webconnect::SaveConfigFile(path_, c.config));
    const std::string bytes = plat::testing::ReadHostFile(Host());
    EXPECT_EQ(bytes.size() != 1564, c.sealed);
    // Looks for the start of the password as UTF-16, "s3cr" with a zero byte after each of the
    // first three letters, which is how a plain image would hold it.
    EXPECT_EQ(bytes.find(std::string("s\0", 2) + std::string("3\0c\0r", 5)), std::string::npos);
    InetConfig back;
    ASSERT_TRUE(webconnect::LoadConfigFile(path_, back));
    EXPECT_EQ(back.useProxy, c.config.useProxy);
    EXPECT_EQ(back.type, c.config.type);
    EXPECT_EQ(back.server, c.config.server);
    EXPECT_EQ(back.port, c.config.port);
    EXPECT_EQ(back.user, c.config.user);
    EXPECT_EQ(back.password, c.config.password);
  }
  ASSERT_TRUE(webconnect::SaveConfigFile(path_, cleared));
  EXPECT_EQ(plat::testing::ReadHostFile(Host()), std::string(1564, '\0'));  // a sealed one shrinks back
}

// A file of the plain size may hold a scrambled password. Loading undoes that, and the next save
// writes the sealed form, so such a file changes over when it is saved.
TEST_F(ConfigFileTest, OlderScrambledFileIsReadThenSealed) {
  InetConfigRecord r{};
  ASSERT_TRUE(webconnect::EncodeRecord(Sample(0, L"old-pw"), r));
  webconnect::ScramblePassword(r);
  plat::testing::WriteHostFile(Host(), std::string(reinterpret_cast<char*>(r.bytes), sizeof r.bytes));
  InetConfig back;
  ASSERT_TRUE(webconnect::LoadConfigFile(path_, back));
  EXPECT_EQ(back.password, L"old-pw");
  ASSERT_TRUE(webconnect::SaveConfigFile(path_, back));
  EXPECT_NE(plat::testing::ReadHostFile(Host()).size(), 1564u);

  // SOCKS 5 records of older files keep their password as it is.
  ASSERT_TRUE(webconnect::EncodeRecord(Sample(2, L"plain"), r));
  plat::testing::WriteHostFile(Host(), std::string(reinterpret_cast<char*>(r.bytes), sizeof r.bytes));
  ASSERT_TRUE(webconnect::LoadConfigFile(path_, back));
  EXPECT_EQ(back.password, L"plain");
}

// Too short, too long and empty: an empty file is an error, unlike a missing one, which is made
// anew. The record is cleared even though the load fails, so the caller is not left with its old
// values.
TEST_F(ConfigFileTest, DamagedFilesAreNotTaken) {
  const std::vector<std::string> contents = {std::string(100, '\0'), std::string(2000, 'x'), ""};
  for (const auto& bytes : contents) {
    plat::testing::WriteHostFile(Host(), bytes);
    InetConfig back = Sample(0, L"x");
    EXPECT_FALSE(webconnect::LoadConfigFile(path_, back));
    EXPECT_EQ(back.useProxy, 0);
    EXPECT_TRUE(back.password.empty());
  }
}

TEST(WebconnectApp, OneNamelessApplicationObject) { EXPECT_EQ(webconnect::TheApp().Name(), nullptr); }

}  // namespace
