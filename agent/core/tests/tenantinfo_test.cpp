// The tenant file: reading files made by an independent Blowfish-ECB, parsing rules, rewriting,
// refusing damaged files, and the process-wide holder.
#include "agent/core/tenantinfo.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "agent/core/tests/openssl_reference.h"
#include "comm/messages/include/jsontext.h"
#include "platform/base/tests/fault_fs.h"
#include "platform/base/tests/writer_processes.h"
#include "support/agentutil/tests/agent_machine.h"

namespace {

using agentutil_test::AgentMachine;
using agentutil_test::ReadFile;
using agentutil_test::WriteFile;

// The file key as every program holds it: enciphered under the string key.
constexpr char kTenantKeyText[] = "myEnS6KRhiBc+VHTfhbZTw==";
// The code under test is handed this Windows path, while the fixture reaches the same file on the
// host through machine_.Agent("clagnt.dat"). Both must name one file, or the checks would look at
// something the code never touched.
constexpr wchar_t kTenantPath[] = L"C:\\Program Files\\Vuzori\\Agent\\clagnt.dat";

using reference::Base64;

// Decodes in a single call, so the text must be well-formed base64 without line breaks, its length
// a multiple of four.
std::string Unbase64(const std::string& text) {
  std::string out(3 * text.size() / 4 + 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  // EVP_DecodeBlock returns three bytes for each four characters and counts the '=' signs as data.
  // The 24 characters of kTenantKeyText give 18, and taking off the two '=' leaves 16 bytes, which
  // is two cipher blocks.
  out.resize(static_cast<size_t>(n) - (text.size() - text.find_last_not_of('=') - 1));
  return out;
}

// PKCS#7 padding for 8-byte blocks: each added byte holds the number of bytes added. 13 bytes get
// three bytes of value 3, and 16 bytes get a full block of eight, so there is always a last byte
// to read the count from.
std::string Pad(std::string text) {
  const size_t pad = 8 - text.size() % 8;
  return text.append(pad, static_cast<char>(pad));
}

// Takes the count from the last byte and does not compare the other pad bytes. The text must not
// be empty.
std::string Unpad(const std::string& text) {
  return text.substr(0, text.size() - static_cast<unsigned char>(text.back()));
}

// A tenant file made with OpenSSL's Blowfish-ECB and base64, under `stringKey`.
std::string ReferenceFile(const std::string& json, const std::string& stringKey = "6937") {
  // Two layers: the string key deciphers the file key, and the file key, without its padding,
  // enciphers the JSON. A different stringKey therefore yields a different file key, not just a
  // different file.
  const std::string fileKey = Unpad(reference::BlowfishEcbDecrypt(stringKey, Unbase64(kTenantKeyText)));
  return Base64(reference::BlowfishEcbEncrypt(fileKey, Pad(json)));
}

// A file whose text would parse, but whose padding is three bytes with a wrong first one.
std::string BadPaddingFile(std::string json) {
  // Spaces bring the length to 5 modulo 8, so that the three bytes added below complete a block
  // and Pad is not needed. A remainder of 6 takes seven spaces (6 + 7 = 13), a remainder of 5
  // takes none. Spaces after the JSON do not stop it from parsing.
  json.append((13 - json.size() % 8) % 8, ' ');
  const std::string fileKey = Unpad(reference::BlowfishEcbDecrypt("6937", Unbase64(kTenantKeyText)));
  // The last byte announces three pad bytes and the middle one agrees, but the first is 1. A
  // reader that looked at the last byte alone would accept this file.
  return Base64(reference::BlowfishEcbEncrypt(fileKey, json + "\x01\x03\x03"));
}

// The way back from ReferenceFile under the default string key. What the writers leave on disk is
// judged by OpenSSL here, so a mistake made alike in the agent's own enciphering and deciphering
// cannot hide.
std::string ReferenceJson(const std::string& file) {
  const std::string fileKey = Unpad(reference::BlowfishEcbDecrypt("6937", Unbase64(kTenantKeyText)));
  return Unpad(reference::BlowfishEcbDecrypt(fileKey, Unbase64(file)));
}

// The valid record that the tests start from; they change single members so that a refusal can be
// put down to that change. The CDN address holds a non-ASCII letter to take the text conversions
// beyond plain ASCII.
Json::Value FullTenant() {
  Json::Value t;
  t["tenantId"] = "tenant-0001";
  // Milliseconds in the file, seconds in the parsed record: 86400000 becomes 86400.
  t["validityPeriod"] = Json::Int64{86400000};
  t["password"] = "pkg-secret";
  t["groupId"] = "group-7";
  t["groupName"] = "Sales";
  t["clientDefaultHeartBeatInterval"] = 15;
  t["buildURL"] = "https://build.example.test/agent";
  t["cdnURL"] = "https://cdn.example.test/b\u00fcild";
  t["clientInstallationPath"] = "C:\\Program Files\\Vuzori\\Agent";
  t["isProxySet"] = true;
  t["proxyServer"] = "proxy.example.test";
  t["proxyPort"] = 3128;
  t["proxyUserName"] = "puser";
  t["proxyPassword"] = "ppass";
  t["locale"] = "de-DE";
  t["ptpSts"] = 0;
  t["onPrem"] = true;
  t["csUrl"] = "cs.example.test";
  t["csPrtNo"] = 8443;
  return t;
}

// Puts tenant files in place and looks at them without using the code under test: content goes in
// through ReferenceFile and comes out through ReferenceJson. GoogleTest builds a new fixture
// object for each test, so machine_ is not shared between tests.
class TenantFile : public ::testing::Test {
 protected:
  void WriteTenant(const Json::Value& tenant) {
    WriteFile(machine_.Agent("clagnt.dat"), ReferenceFile(FastJsonText(tenant)));
  }
  std::string FileBytes() { return ReadFile(machine_.Agent("clagnt.dat")); }
  // A text that does not parse marks the test as failed but does not stop it; the caller still
  // gets a value to compare.
  Json::Value FileJson() {
    Json::Value v;
    EXPECT_TRUE(ReadJsonText(ReferenceJson(FileBytes()), v));
    return v;
  }
  // Replaces the whole settings file with this one setting. ReferenceFile does not look at it and
  // goes on using its own stringKey argument.
  void SetStringKey(const std::string& key) {
    WriteFile(machine_.Adv(), "[ADMIN_CONSOLE_CLIENT_AGENT_ADV_SECTION]\r\nstringcipherkey=" + key + "\r\n");
  }

  AgentMachine machine_;
};

// The first read runs with no string key set, so it passes only if the reader's default equals the
// reference's 6937.
TEST_F(TenantFile, ReadsAFileOfStandardBlowfishEcbUnderTheStringKeySetting) {
  const std::string json = FastJsonText(FullTenant());
  WriteFile(machine_.Agent("clagnt.dat"), ReferenceFile(json));
  char text[kTenantFileBufferSize];
  ASSERT_TRUE(ReadTenantClientInfo(kTenantPath, text, sizeof(text)));
  EXPECT_EQ(std::string(text), json);

  // The file key is kept under the string key: another key in the settings cannot read the file,
  // the default written out explicitly can.
  SetStringKey("1234");
  EXPECT_FALSE(ReadTenantClientInfo(kTenantPath, text, sizeof(text)));
  SetStringKey("6937");
  EXPECT_TRUE(ReadTenantClientInfo(kTenantPath, text, sizeof(text)));
}

// Gives the JSON straight to the parser, with no file or cipher involved, so a failure here lies
// in the parsing rules alone.
TEST_F(TenantFile, ParsesEveryFieldOfTheRecord) {
  TENANT_CLIENT_INFO info;
  InitTenantClientInfo(&info);
  ASSERT_TRUE(ParseTenantClientInfo(FastJsonText(FullTenant()).c_str(), &info));
  EXPECT_STREQ(info.szTenantId, "tenant-0001");
  EXPECT_EQ(info.bIsValidityPresent, 1);
  EXPECT_EQ(info.llValiditySeconds, 86400);
  EXPECT_EQ(info.bIsPasswordPresent, 1);
  EXPECT_STREQ(info.szPassword, "pkg-secret");
  EXPECT_STREQ(info.wszBuildURL, L"https://build.example.test/agent");
  EXPECT_STREQ(info.wszCdnURL, L"https://cdn.example.test/b\u00fcild");
  EXPECT_STREQ(info.wszClientInstallationPath, L"C:\\Program Files\\Vuzori\\Agent");
  EXPECT_EQ(info.bIsProxySet, 1);
  EXPECT_STREQ(info.wszProxyServer, L"proxy.example.test");
  EXPECT_EQ(info.wProxyPort, 3128);
  EXPECT_STREQ(info.wszProxyUserName, L"puser");
  EXPECT_STREQ(info.wszProxyPassword, L"ppass");
  EXPECT_STREQ(info.szGroupId, "group-7");
  EXPECT_STREQ(info.szGroupName, "") << "the group name is not read";
  EXPECT_EQ(info.wClientDefaultHeartBeatInterval, 15);
  EXPECT_STREQ(info.szLocale, "de-DE");
  EXPECT_EQ(info.bIsPTPEnable, 0);
}

// Each case applies one change to a full record and states whether parsing still succeeds. The
// check runs for accepted cases only, because a refused parse promises nothing here about the
// record's content.
TEST(TenantParse, RulesOfTheRecord) {
  struct Case {
    const char* name;
    std::function<void(Json::Value&)> change;
    bool ok;
    std::function<void(const TENANT_CLIENT_INFO&)> check;
  };
  // Stands in where there is nothing to check, as in the refused cases.
  auto none = [](const TENANT_CLIENT_INFO&) {};
  const std::vector<Case> cases = {
      {"no tenant id", [](Json::Value& t) { t.removeMember("tenantId"); }, false, none},
      {"empty group id", [](Json::Value& t) { t["groupId"] = ""; }, false, none},
      {"no build URL", [](Json::Value& t) { t.removeMember("buildURL"); }, false, none},
      {"no installation path", [](Json::Value& t) { t.removeMember("clientInstallationPath"); }, false, none},
      {"tenant id of 40", [](Json::Value& t) { t["tenantId"] = std::string(40, 't'); }, false, none},
      {"tenant id of 39", [](Json::Value& t) { t["tenantId"] = std::string(39, 't'); }, true,
       [](const TENANT_CLIENT_INFO& i) { EXPECT_EQ(std::strlen(i.szTenantId), 39u); }},
      {"zero validity", [](Json::Value& t) { t["validityPeriod"] = 0; }, true,
       [](const TENANT_CLIENT_INFO& i) {
         // A zero period counts as no validity at all: the flag is cleared and the seconds keep
         // their preset 777 rather than becoming 0.
         EXPECT_EQ(i.bIsValidityPresent, 0);
         EXPECT_EQ(i.llValiditySeconds, 777) << "left as it was";
       }},
      {"validity rounds toward zero", [](Json::Value& t) { t["validityPeriod"] = 1999; }, true,
       [](const TENANT_CLIENT_INFO& i) { EXPECT_EQ(i.llValiditySeconds, 1); }},
      {"no locale", [](Json::Value& t) { t.removeMember("locale"); }, true,
       [](const TENANT_CLIENT_INFO& i) { EXPECT_STREQ(i.szLocale, "en"); }},
      {"locale of 6", [](Json::Value& t) { t["locale"] = "en-GBX"; }, false, none},
      {"no ptpSts", [](Json::Value& t) { t.removeMember("ptpSts"); }, true,
       [](const TENANT_CLIENT_INFO& i) { EXPECT_EQ(i.bIsPTPEnable, 1); }},
      {"proxy off leaves the proxy fields", [](Json::Value& t) { t["isProxySet"] = false; }, true,
       [](const TENANT_CLIENT_INFO& i) {
         // With isProxySet false the members proxyServer and proxyPort are still in the JSON, yet
         // the preset values survive, so the flag decides whether they are read.
         EXPECT_EQ(i.bIsProxySet, 0);
         EXPECT_STREQ(i.wszProxyServer, L"untouched");
         EXPECT_EQ(i.wProxyPort, 9);
       }},
      {"no password", [](Json::Value& t) { t.removeMember("password"); }, true,
       [](const TENANT_CLIENT_INFO& i) { EXPECT_EQ(i.bIsPasswordPresent, 0); }},
      {"a number for a text", [](Json::Value& t) { t["groupId"] = 5; }, false, none},
      {"a text for a number", [](Json::Value& t) { t["proxyPort"] = "3128"; }, false, none},
      {"no CDN address", [](Json::Value& t) { t.removeMember("cdnURL"); }, true,
       [](const TENANT_CLIENT_INFO& i) { EXPECT_STREQ(i.wszCdnURL, L""); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json::Value tenant = FullTenant();
    c.change(tenant);
    TENANT_CLIENT_INFO info;
    InitTenantClientInfo(&info);
    // Recognisable values set after the initialisation. They tell a field the parser left alone
    // from one it wrote with an empty or zero value.
    info.llValiditySeconds = 777;
    std::wcscpy(info.wszProxyServer, L"untouched");
    info.wProxyPort = 9;
    EXPECT_EQ(ParseTenantClientInfo(FastJsonText(tenant).c_str(), &info), c.ok);
    if (c.ok) c.check(info);
  }
  TENANT_CLIENT_INFO info;
  // Covers text that is not JSON, JSON that is cut off, and valid JSON whose top level is an array
  // or a string instead of an object.
  for (const char* text : {"", "not json", "[1,2]", "\"text\"", "{\"tenantId\":"}) {
    InitTenantClientInfo(&info);
    EXPECT_FALSE(ParseTenantClientInfo(text, &info)) << text;
  }
  EXPECT_FALSE(ParseTenantClientInfo(nullptr, &info));
  EXPECT_FALSE(ParseTenantClientInfo("{}", nullptr));
}

TEST_F(TenantFile, RewritingKeepsOtherMembersAndReadsBackEqual) {
  Json::Value tenant = FullTenant();
  // FullTenant has no such member. It can survive the rewrite only if the writer starts from the
  // JSON already in the file and changes the members it knows.
  tenant["futureMember"] = "kept";
  WriteTenant(tenant);
  char json[kTenantFileBufferSize];
  ASSERT_TRUE(ReadTenantClientInfo(kTenantPath, json, sizeof(json)));
  TENANT_CLIENT_INFO info;
  InitTenantClientInfo(&info);
  ASSERT_TRUE(ParseTenantClientInfo(json, &info));

  // The new texts are at least as long as the ones they replace, so no tail of an old text stays
  // behind a terminator. The memcmp at the end would count such leftover bytes as a difference.
  std::strcpy(info.szTenantId, "tenant-0002");
  std::wcscpy(info.wszProxyServer, L"proxy2.example.test");
  info.wProxyPort = 8080;
  std::strcpy(info.szGroupName, "Support");
  ASSERT_TRUE(WriteTenantClientInfo(&info, kTenantPath));

  // Read through the reference cipher first, so the members are confirmed on disk before the
  // agent's own reader is used again.
  const Json::Value written = FileJson();
  EXPECT_EQ(written["tenantId"].asString(), "tenant-0002");
  EXPECT_EQ(written["proxyServer"].asString(), "proxy2.example.test");
  EXPECT_EQ(written["proxyPort"].asInt(), 8080);
  EXPECT_EQ(written["groupName"].asString(), "Support");
  EXPECT_EQ(written["validityPeriod"].asInt64(), 86400000) << "milliseconds, as the file is read";
  EXPECT_EQ(written["futureMember"].asString(), "kept");
  EXPECT_EQ(written["cdnURL"].asString(), tenant["cdnURL"].asString());
  EXPECT_EQ(written["ptpSts"].asInt(), 0);
  EXPECT_EQ(written["csPrtNo"].asInt(), 8443);

  // What the file holds now parses into the record that was written.
  ASSERT_TRUE(ReadTenantClientInfo(kTenantPath, json, sizeof(json)));
  TENANT_CLIENT_INFO back;
  InitTenantClientInfo(&back);
  ASSERT_TRUE(ParseTenantClientInfo(json, &back));
  std::strcpy(back.szGroupName, info.szGroupName);  // not read by the parser
  // Compares all bytes, including those behind the terminators and between fields. This works
  // because both records start from InitTenantClientInfo; a record that skipped it could differ in
  // bytes that mean nothing.
  EXPECT_EQ(std::memcmp(&back, &info, sizeof(info)), 0);
}

// WriteTenantClientInfo merges into the existing content, so a file it cannot read must stop the
// write. Otherwise members that exist only in that file would be lost.
TEST_F(TenantFile, DamagedOrOverlongFilesAreRefusedAndLeftAlone) {
  const std::string valid = ReferenceFile(FastJsonText(FullTenant()));
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The cases fail at different steps. Twelve base64 characters decode to 9 bytes, which is no
  // whole block. 2048 letters A decode to 1536 bytes, which is 192 whole blocks, so the block
  // check does not catch them. The array deciphers correctly and fails only as a tenant object.
  const std::vector<Case> cases = {
      {"empty", ""},
      {"not a multiple of 8 bytes", valid.substr(0, 12)},
      {"not base64", std::string(64, '#')},
      {"another file key", Base64(reference::BlowfishEcbEncrypt("other-key", Pad(FastJsonText(FullTenant()))))},
      {"2048 bytes", std::string(2048, 'A')},
      {"over-long", valid + std::string(2100, 'A')},
      {"not a tenant object", ReferenceFile("[1,2,3]\n")},
      {"a pad byte other than the last is wrong", BadPaddingFile(FastJsonText(FullTenant()))},
  };
  TENANT_CLIENT_INFO info;
  InitTenantClientInfo(&info);
  // An empty tenant id is refused for its own sake, as a later test shows. With an id set, that
  // cannot be why the write fails.
  std::strcpy(info.szTenantId, "t");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(machine_.Agent("clagnt.dat"), c.bytes);
    char json[kTenantFileBufferSize];
    // Reading deciphers without judging the JSON, so the file holding an array gets no expectation
    // here. The write below must still refuse it.
    if (std::string(c.name) != "not a tenant object") {
      EXPECT_FALSE(ReadTenantClientInfo(kTenantPath, json, sizeof(json)));
    }
    EXPECT_FALSE(WriteTenantClientInfo(&info, kTenantPath));
    EXPECT_EQ(FileBytes(), c.bytes) << "the file is not overwritten";
  }
  std::filesystem::remove(machine_.Agent("clagnt.dat"));
  char json[kTenantFileBufferSize];
  EXPECT_FALSE(ReadTenantClientInfo(kTenantPath, json, sizeof(json)));
}

TEST_F(TenantFile, TextsTooLongForTheFileAreNotWritten) {
  WriteTenant(FullTenant());
  const std::string before = FileBytes();
  TENANT_CLIENT_INFO info;
  char json[kTenantFileBufferSize];
  ASSERT_TRUE(ReadTenantClientInfo(kTenantPath, json, sizeof(json)));
  InitTenantClientInfo(&info);
  ASSERT_TRUE(ParseTenantClientInfo(json, &info));
  // 1500 letters and the other members together exceed the 1527 bytes of JSON that the writers
  // take. The check has to come before the file is touched.
  std::wstring url(1500, L'u');
  std::wcscpy(info.wszBuildURL, url.c_str());
  EXPECT_FALSE(WriteTenantClientInfo(&info, kTenantPath));
  EXPECT_EQ(FileBytes(), before);

  // The largest text the writers take: 1527 bytes give 1528 cipher bytes and 2040 characters.
  char out[kTenantFileBufferSize];
  EXPECT_TRUE(EncryptEncodeTenantInfo(std::string(1527, 'j').c_str(), out, sizeof(out)));
  EXPECT_EQ(std::strlen(out), 2040u);
  // A known filling shows whether a refused call wrote into the buffer.
  std::memset(out, 'k', sizeof(out));
  // One byte more costs a whole block: 1528 is a multiple of 8, so the padding adds eight bytes,
  // giving 1536 cipher bytes and 2048 characters.
  EXPECT_FALSE(EncryptEncodeTenantInfo(std::string(1528, 'j').c_str(), out, sizeof(out)));
  EXPECT_EQ(out[0], 'k') << "nothing written";
}

TEST_F(TenantFile, AFailedWriteLeavesTheFileWhole) {
  WriteTenant(FullTenant());
  const std::string before = FileBytes();
  Json::Value changed = FullTenant();
  changed["tenantId"] = "other";
  {
    // The new content is written beside the file first; it cannot take the file's place.
    plat::testing::FailingRename renames(EIO);
    // The failing rename is in force until the closing brace. After it renames work again, which
    // the successful update further down relies on.
    plat::testing::ScopedHostFs scoped(renames);
    EXPECT_FALSE(WriteTenantInfoFile(kTenantPath, "abc", 3));
    EXPECT_FALSE(CTenantInfo::UpdateJSONToFile(changed));
  }
  EXPECT_EQ(FileBytes(), before);
  // A failed write also clears up after itself: neither of the two attempts may leave its
  // temporary file.
  EXPECT_TRUE(plat::testing::TempFilesIn(machine_.Agent("")).empty());
  EXPECT_TRUE(CTenantInfo::UpdateJSONToFile(changed));
  EXPECT_EQ(FileJson()["tenantId"].asString(), "other");
}

// A narrow text of the record that is not UTF-8 would come back from the JSON writer as U+FFFD:
// another text, longer than its field allows. The parser refuses such texts in a file, and the
// writer refuses them in a record, leaving the file as it is.
TEST_F(TenantFile, TextsThatAreNotUtf8AreRefusedInFileAndRecord) {
  const std::string json = FastJsonText(FullTenant());
  // Four ways of not being UTF-8: the byte FF, which never occurs; C3 without its second byte; ED
  // A0 80, an encoded surrogate; and C0 AE, an overlong form of a full stop. The first literal is
  // split because the digits 001 would otherwise be read as part of the hex escape.
  struct FileCase {
    const char* good;
    const char* bad;
  } fileCases[] = {
      {"tenant-0001",
       "tenant-\xFF"
       "001"},
      {"group-7", "group-\xC3"},
      {"pkg-secret", "pkg-\xED\xA0\x80secret"},
      {"de-DE", "de\xC0\xAE"},
  };
  for (const auto& c : fileCases) {
    SCOPED_TRACE(c.good);
    std::string text = json;
    // The bytes are exchanged in the finished text, not in a Json::Value, because the JSON writer
    // would turn them into U+FFFD and the parser would never see them.
    text.replace(text.find(c.good), std::strlen(c.good), c.bad);
    TENANT_CLIENT_INFO info;
    InitTenantClientInfo(&info);
    EXPECT_FALSE(ParseTenantClientInfo(text.c_str(), &info));
  }

  WriteTenant(FullTenant());
  const std::string before = FileBytes();
  TENANT_CLIENT_INFO parsed;
  InitTenantClientInfo(&parsed);
  ASSERT_TRUE(ParseTenantClientInfo(json.c_str(), &parsed));
  struct RecordCase {
    const char* name;
    std::function<void(TENANT_CLIENT_INFO&)> change;
  };
  // U+FFFD takes three bytes in UTF-8, so 39 bad bytes would come back as 117. The case of 40
  // letters leaves no room for a terminator in the field, and the last one lacks the id that the
  // parser requires.
  const std::vector<RecordCase> recordCases = {
      // 39 bytes fit the field, but 39 replacement characters would not.
      {"tenant id", [](TENANT_CLIENT_INFO& i) { std::memset(i.szTenantId, 0xFF, 39); }},
      {"group id", [](TENANT_CLIENT_INFO& i) { std::strcpy(i.szGroupId, "g\xC3"); }},
      {"group name", [](TENANT_CLIENT_INFO& i) { std::strcpy(i.szGroupName, "Sales \xFE"); }},
      {"password", [](TENANT_CLIENT_INFO& i) { std::strcpy(i.szPassword, "\x80secret"); }},
      {"locale", [](TENANT_CLIENT_INFO& i) { std::strcpy(i.szLocale, "d\xE9"); }},
      {"tenant id filling its field", [](TENANT_CLIENT_INFO& i) { std::memset(i.szTenantId, 't', 40); }},
      {"no tenant id", [](TENANT_CLIENT_INFO& i) { i.szTenantId[0] = '\0'; }},
  };
  for (const auto& c : recordCases) {
    SCOPED_TRACE(c.name);
    TENANT_CLIENT_INFO info = parsed;
    c.change(info);
    EXPECT_FALSE(WriteTenantClientInfo(&info, kTenantPath));
    EXPECT_EQ(FileBytes(), before);
  }
  // The unchanged record is accepted, so the refusals above come from the changes and not from the
  // starting record.
  EXPECT_TRUE(WriteTenantClientInfo(&parsed, kTenantPath));
}

// The file holds the tenant's secrets: a new file and every rewrite of an old one are readable by
// the owner only, and so are the temporary files on the way.
TEST_F(TenantFile, TheFileIsTheOwnersOnly) {
  // Gives 0 when the file cannot be examined, which never equals 0600. The mask drops the file
  // type bits and keeps the permissions.
  const auto mode = [&] {
    struct stat st;
    return stat(machine_.Agent("clagnt.dat").c_str(), &st) == 0 ? st.st_mode & 0777 : 0u;
  };
  // With no mask the permissions are entirely the writer's doing. Under a strict mask such as 077,
  // a file created with 0666 would come out as 0600 and the test would prove nothing.
  const mode_t umaskWas = umask(0);
  char encoded[kTenantFileBufferSize];
  ASSERT_TRUE(EncryptEncodeTenantInfo(FastJsonText(FullTenant()).c_str(), encoded, sizeof(encoded)));
  ASSERT_TRUE(WriteTenantInfoFile(kTenantPath, encoded, static_cast<DWORD>(std::strlen(encoded))));
  umask(umaskWas);
  EXPECT_EQ(mode(), 0600u);

  TENANT_CLIENT_INFO info;
  InitTenantClientInfo(&info);
  ASSERT_TRUE(ParseTenantClientInfo(FastJsonText(FullTenant()).c_str(), &info));
  const std::vector<std::pair<const char*, std::function<bool()>>> writers = {
      {"WriteTenantClientInfo", [&] { return WriteTenantClientInfo(&info, kTenantPath); }},
      {"UpdateJSONToFile", [&] { return CTenantInfo::UpdateJSONToFile(FullTenant()); }},
  };
  for (const auto& [name, write] : writers) {
    SCOPED_TRACE(name);
    // Opened up again before each writer, so that a writer which carried over the old file's
    // permissions would show 0644.
    ASSERT_EQ(chmod(machine_.Agent("clagnt.dat").c_str(), 0644), 0);  // as an earlier version left it
    ASSERT_TRUE(write());
    EXPECT_EQ(mode(), 0600u);
  }
}

// Writers of whole records in another process and in a thread at once: every file they leave is
// one record whole (each once wrote the same temporary file and left mixtures of both). Then
// writers that each change their own member: no change is lost.
TEST_F(TenantFile, WritersInProcessesAndThreadsNeitherTearTheFileNorLoseChanges) {
  Json::Value tenant = FullTenant();
  WriteTenant(tenant);
  TENANT_CLIENT_INFO a;
  InitTenantClientInfo(&a);
  ASSERT_TRUE(ParseTenantClientInfo(FastJsonText(tenant).c_str(), &a));
  TENANT_CLIENT_INFO b = a;
  // The two records differ in the length of both texts, so a file holding parts of both would not
  // pass for either one.
  std::strcpy(a.szTenantId, "tenant-a");
  std::strcpy(a.szGroupName, "group of a");
  std::strcpy(b.szTenantId, "tenant-bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb");
  std::strcpy(b.szGroupName, "group of b, which is a good deal longer than the group of a");
  // Which writer came last does not matter, but the id and the group name must come from the same
  // record.
  const auto wholeRecord = [&](int) {
    const Json::Value t = FileJson();
    const std::string id = t["tenantId"].asString();
    const std::string group = t["groupName"].asString();
    return (id == a.szTenantId && group == a.szGroupName) || (id == b.szTenantId && group == b.szGroupName);
  };
  EXPECT_EQ(plat::testing::RoundsGoneWrong(60,
                                           {[&](int) { return WriteTenantClientInfo(&a, kTenantPath); },
                                            [&](int) { return WriteTenantClientInfo(&b, kTenantPath); }},
                                           wholeRecord),
            0);

  // Makes a writer that changes one member. The change is applied inside the callback, to the text
  // UpdateTenantInfoFile passes in; working from a copy read earlier would undo what others wrote
  // in between. Returning false reports that the text could not be parsed.
  const auto setMember = [](const char* name) {
    return [name](int round) {
      return UpdateTenantInfoFile(kTenantPath, [&](const char* json, std::string& out) {
        Json::Value t;
        if (!ReadJsonText(json, json + std::strlen(json), t)) return false;
        t[name] = round;
        out = FastJsonText(t);
        return true;
      });
    };
  };
  // All three members must carry the current round's number. A change overwritten by another
  // writer would show as the number of an earlier round, or as 0 in the first.
  const auto allKept = [&](int round) {
    const Json::Value t = FileJson();
    return t["first"].asInt() == round && t["second"].asInt() == round && t["third"].asInt() == round &&
           t["tenantId"].asString() == a.szTenantId;
  };
  // Follows its own change with a whole record. The record must keep the members it does not know,
  // first, second and third, even while the other writers are changing two of them.
  const auto thirdAndRecord = [&](int round) {
    return setMember("third")(round) && WriteTenantClientInfo(&a, kTenantPath);
  };
  EXPECT_EQ(plat::testing::RoundsGoneWrong(60, {setMember("first"), setMember("second"), thirdAndRecord}, allKept), 0);
  EXPECT_TRUE(plat::testing::TempFilesIn(machine_.Agent("")).empty());
}

// A writer killed before its rename leaves its temporary file; the next write removes it.
TEST_F(TenantFile, TemporaryFileOfAKilledWriterIsRemovedByTheNextWrite) {
  WriteTenant(FullTenant());
  const std::string before = FileBytes();
  Json::Value changed = FullTenant();
  changed["tenantId"] = "other";
  ASSERT_TRUE(plat::testing::WriterKilledHalfWay([&] { CTenantInfo::UpdateJSONToFile(changed); }));
  EXPECT_EQ(plat::testing::TempFilesIn(machine_.Agent("")).size(), 1u);
  // The kill came before the rename, so the old content is still in place, byte for byte.
  EXPECT_EQ(FileBytes(), before);
  ASSERT_TRUE(CTenantInfo::UpdateJSONToFile(changed));
  EXPECT_TRUE(plat::testing::TempFilesIn(machine_.Agent("")).empty());
}

// The holder is one instance for the whole process and counts references. This fixture keeps its
// own count of what a test took, so that TearDown can return exactly the rest, also after an
// assertion ended the test early.
class TenantHolder : public TenantFile {
 protected:
  void TearDown() override {
    // Every test gives back what it took; a leftover instance would leak into the next test.
    while (references_-- > 0) CTenantInfo::releaseInstance();
  }
  // A null result carries no reference, so it is not counted; releasing for it would take away
  // someone else's.
  CTenantInfo* Take(int populate) {
    CTenantInfo* instance = CTenantInfo::getInstance(populate);
    if (instance != nullptr) ++references_;
    return instance;
  }
  // Tests give back through this and not through releaseInstance directly, or TearDown would
  // release the same reference twice.
  void Release() {
    --references_;
    CTenantInfo::releaseInstance();
  }
  // Returns a marker for a refused key, so that a table can hold refusals and values alike. On
  // success the value belongs to the caller and is freed with free.
  std::string Text(CTenantInfo* t, const char* name) {
    char* value = nullptr;
    if (!t->GetTenantInfoOfGivenKey(name, &value)) return "<false>";
    std::string out(value);
    std::free(value);
    return out;
  }

  int references_ = 0;
};

TEST_F(TenantHolder, InstanceLivesWhileReferencedAndRereadsTheFileAfterwards) {
  EXPECT_EQ(Take(1), nullptr) << "no file";
  WriteTenant(FullTenant());
  CTenantInfo* first = Take(1);
  ASSERT_NE(first, nullptr) << "no instance was left behind by the failure";
  CTenantInfo* second = Take(1);
  EXPECT_EQ(first, second);
  EXPECT_EQ(Text(second, "tenantId"), "tenant-0001");

  Json::Value changed = FullTenant();
  changed["tenantId"] = "tenant-0003";
  // A change on disk does not reach a living instance. It shows only after PopulateTenantInfo, or
  // in an instance created later.
  WriteTenant(changed);
  Release();
  EXPECT_EQ(Text(first, "tenantId"), "tenant-0001") << "one reference keeps the instance and its values";
  ASSERT_TRUE(first->PopulateTenantInfo(nullptr));
  EXPECT_EQ(Text(first, "tenantId"), "tenant-0003");
  Release();
  CTenantInfo::releaseInstance();  // at zero: nothing happens

  // The old instance last held tenant-0003, so reading tenant-0001 proves that a new one was
  // filled from the file. Comparing pointers would not, since a new object may get the old
  // address.
  WriteTenant(FullTenant());
  CTenantInfo* fresh = Take(1);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(Text(fresh, "tenantId"), "tenant-0001") << "the last release destroyed the instance";
}

// The type of the output pointer selects the overload, and the three treat odd values differently:
// text refuses empty and numeric members, flags accept all four cases, numbers refuse negative and
// textual ones.
TEST_F(TenantHolder, ValuesByKey) {
  Json::Value tenant = FullTenant();
  tenant["empty"] = "";
  tenant["negative"] = -4;
  // Larger than 32 bits; the number overload keeps the low 32, so 0x100000005 reads as 5.
  tenant["big"] = Json::UInt64{0x100000005ull};
  tenant["textFlag"] = "yes";
  WriteTenant(tenant);
  CTenantInfo* t = Take(1);
  ASSERT_NE(t, nullptr);

  struct TextCase {
    const char* name;
    const char* value;
  };
  for (const auto& c : std::vector<TextCase>{
           {"csUrl", "cs.example.test"}, {"missing", "<false>"}, {"empty", "<false>"}, {"csPrtNo", "<false>"}}) {
    EXPECT_EQ(Text(t, c.name), c.value) << c.name;
  }

  struct FlagCase {
    const char* name;
    bool value;
  };
  // A missing or empty member succeeds with false, so a caller cannot tell an absent flag from one
  // that is off. Non-empty text counts as true.
  for (const auto& c :
       std::vector<FlagCase>{{"onPrem", true}, {"missing", false}, {"textFlag", true}, {"empty", false}}) {
    bool* value = nullptr;
    ASSERT_TRUE(t->GetTenantInfoOfGivenKey(c.name, &value)) << c.name;
    EXPECT_EQ(*value, c.value) << c.name;
    std::free(value);
  }

  struct NumberCase {
    const char* name;
    bool ok;
    int value;
  };
  for (const auto& c : std::vector<NumberCase>{{"csPrtNo", true, 8443},
                                               {"onPrem", true, 1},
                                               {"big", true, 5},
                                               {"missing", false, 0},
                                               {"negative", false, 0},
                                               {"csUrl", false, 0}}) {
    int* value = nullptr;
    EXPECT_EQ(t->GetTenantInfoOfGivenKey(c.name, &value), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(*value, c.value) << c.name;
    }
    // Freed in refused cases too: the pointer started as null, and free accepts null.
    std::free(value);
  }
  char* text = nullptr;
  EXPECT_FALSE(t->GetTenantInfoOfGivenKey(nullptr, &text));
  // The cast is needed because a bare nullptr would fit the text, flag and number overloads
  // equally well.
  EXPECT_FALSE(t->GetTenantInfoOfGivenKey("csUrl", static_cast<char**>(nullptr)));
}

TEST_F(TenantHolder, UpdatesAndSavesTheFile) {
  WriteTenant(FullTenant());
  const std::string before = FileBytes();
  // A null value and an empty object are both refused before the file is touched, so an
  // unpopulated object cannot wipe the tenant.
  EXPECT_FALSE(CTenantInfo::UpdateJSONToFile(Json::Value()));
  EXPECT_FALSE(CTenantInfo::UpdateJSONToFile(Json::Value(Json::objectValue)));
  EXPECT_EQ(FileBytes(), before);

  CTenantInfo* t = Take(1);
  ASSERT_NE(t, nullptr);
  // A copy, so editing it changes neither the instance nor the file. UpdateJSONToFile then changes
  // only the file and SetTenantObject only the instance; both are needed to keep the two in step.
  Json::Value copy = t->GetTenantObject();
  copy["csUrl"] = "new.example.test";
  ASSERT_TRUE(CTenantInfo::UpdateJSONToFile(copy));
  t->SetTenantObject(copy);
  EXPECT_EQ(FileJson()["csUrl"].asString(), "new.example.test");
  EXPECT_EQ(Text(t, "csUrl"), "new.example.test");

  // Puts the old address back on disk. The new one can then return only from the instance's
  // memory, through SaveToFile.
  WriteTenant(FullTenant());
  ASSERT_TRUE(t->SaveToFile());
  EXPECT_EQ(FileJson()["csUrl"].asString(), "new.example.test");
}

// Many threads take and give back references while the instance comes and goes. With a reference
// taken outside the lock, a thread could be handed an instance another thread is destroying.
TEST_F(TenantHolder, ManyThreadsTakeAndReleaseAtOnce) {
  WriteTenant(FullTenant());
  constexpr int kThreads = 8;
  constexpr int kRounds = 100;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      for (int r = 0; r < kRounds; ++r) {
        // Calls getInstance directly because Take counts in a plain int, which threads must not
        // change at once. Each successful take is paired with the release at the end of the round.
        CTenantInfo* t = CTenantInfo::getInstance(1);
        if (t == nullptr) {
          ++wrong;
          continue;
        }
        char* value = nullptr;
        // The value is read while this thread still holds its reference; after the release the
        // instance may be gone.
        if (!t->GetTenantInfoOfGivenKey("tenantId", &value) || std::strcmp(value, "tenant-0001") != 0) ++wrong;
        std::free(value);
        CTenantInfo::releaseInstance();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  CTenantInfo::releaseInstance();  // nothing is left: this does nothing
  // Proves that the 800 takes and releases balanced: a surviving instance would still hold the
  // tenant object. This reference is counted, so TearDown returns it.
  EXPECT_EQ(Take(0)->GetTenantObject().isNull(), true) << "a new, unpopulated instance";
}

}  // namespace
