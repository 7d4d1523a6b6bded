// The enciphered identity values, the ciphers handed to the protection product, and the MAC text.
#include <gtest/gtest.h>
#include <json/json.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>

#include "agent/core/tests/openssl_reference.h"
#include "platform/base/clock.h"
#include "platform/netinfo/adapters.h"
#include "support/agentutil/agentutil.h"
#include "support/agentutil/builtin_keys.h"
#include "support/agentutil/tests/agent_machine.h"

namespace {

using namespace agentutil_test;

// 36 characters. Padding adds 4, so the cipher is 40 bytes and its Base64 text 56 characters, the
// sizes the tests below rely on.
constexpr char kGuid[] = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";

using reference::Base64;

// EVP_DecodeBlock returns three bytes for every four characters and counts each '=' as a zero
// byte, so those are taken off again: 44 characters with one '=' give 33 - 1 = 32 bytes. The text
// must be valid Base64, because the -1 returned otherwise becomes a huge size and resize throws.
std::string FromBase64(const std::string& text) {
  std::string out(3 * text.size() / 4 + 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  out.resize(static_cast<size_t>(n) - std::count(text.begin(), text.end(), '='));
  return out;
}

// Pads to whole 8-byte blocks, each added byte holding the number added. That number is 1 to 8 and
// never 0: 36 characters get four bytes of 4, and a text of 8 characters gets a whole extra block.
std::string Pkcs5(std::string text) {
  const size_t pad = 8 - text.size() % 8;
  return text.append(pad, static_cast<char>(pad));
}

std::string BuiltInIdentityKey() {
  unsigned char key[agentutil::kBuiltInKeyBytes];
  agentutil::BuiltInIdentityKey(key);
  // The length is passed explicitly, so a zero byte inside the key would not cut it short.
  return std::string(reinterpret_cast<char*>(key), sizeof(key));
}

std::string BuiltInTenantIdKey() {
  unsigned char key[agentutil::kBuiltInKeyBytes];
  agentutil::BuiltInTenantIdKey(key);
  return std::string(reinterpret_cast<char*>(key), sizeof(key));
}

// SetStored and Stored work on the raw text of the settings file, while Guid goes through the
// library. A test can thus check what was written apart from what is read back, or plant a value
// the library would not write.
class Identity : public ::testing::Test {
 protected:
  // Replaces the whole file, so every other setting in it is gone afterwards.
  void SetStored(const std::string& key, const std::string& value) {
    WriteFile(machine_.Conf(), "[ADMIN_CONSOLE_CLIENT_AGENT_SECTION]\n" + key + "=" + value + "\n");
  }
  // The stored value of a key of ovraconf.ini, as the file holds it.
  std::string Stored(const std::string& key) {
    const std::string conf = ReadFile(machine_.Conf());
    const size_t at = conf.find(key + "=");
    if (at == std::string::npos) return "<missing>";
    const size_t start = at + key.size() + 1;
    return conf.substr(start, conf.find_first_of("\r\n", start) - start);
  }
  // size is both the real buffer length and the size told to the library. The '#' fill leaves no
  // accidental zeros, and c_str() cuts the result at the terminator that the library wrote.
  std::string Guid(int size = 100) {
    std::string out(static_cast<size_t>(size), '#');
    return AU(GetClientGUID)(out.data(), size) ? std::string(out.c_str()) : "<failed>";
  }

  AgentMachine machine_;
};

TEST_F(Identity, GuidIsStoredAsStandardBlowfishUnderTheIdentityKey) {
  ASSERT_TRUE(AU(SetClientGUID)(kGuid));
  const std::string stored = Stored("clientguid");
  EXPECT_EQ(stored.size(), 56u) << "40 cipher bytes";
  // The reference decryption leaves the padding on, hence the comparison with the padded GUID. It
  // shows that the stored form can be read by a separate Blowfish implementation and not only by
  // the library itself.
  EXPECT_EQ(reference::BlowfishEcbDecrypt(BuiltInIdentityKey(), FromBase64(stored)), Pkcs5(kGuid));
  EXPECT_EQ(Guid(), kGuid);
  char text[100];
  ASSERT_TRUE(AU(GetClientGUIDText)(text, sizeof(text)));
  EXPECT_EQ(std::string(text), stored);

  // The cipher needs 40 bytes of the caller's buffer.
  EXPECT_EQ(Guid(39), "<failed>");
  // The text with its terminator needs only 37 bytes, but the padded blocks are deciphered at full
  // length, so the 4 pad bytes need room too.
  EXPECT_EQ(Guid(40), kGuid);

  ASSERT_TRUE(AU(SetClientUDI)("device-0001"));
  char udi[64];
  ASSERT_TRUE(AU(GetClientUDI)(udi, sizeof(udi)));
  EXPECT_STREQ(udi, "device-0001");
  EXPECT_EQ(Guid(), kGuid) << "each value has its own key";
}

TEST_F(Identity, LengthsUpToTheLongestStorableText) {
  // The lengths surround the block borders: 7 still fits one block, while 8 and 9 both take two.
  // 191 is the longest that can be stored: 192 padded bytes make 256 Base64 characters.
  for (size_t length : {1u, 7u, 8u, 9u, 100u, 191u}) {
    const std::string plain(length, 'g');
    ASSERT_TRUE(AU(SetClientGUID)(plain.c_str())) << length;
    // length / 8 + 1 is the number of blocks including the padding, and (bytes + 2) / 3 the number
    // of Base64 groups rounded up. 100 characters give 104 bytes, 35 groups and 140 characters.
    EXPECT_EQ(Stored("clientguid").size(), 4 * ((8 * (length / 8 + 1) + 2) / 3)) << length;
    EXPECT_EQ(Guid(256), plain) << length;
  }
  // 192 characters would need 268 stored characters: refused, and the stored value is kept.
  const std::string before = Stored("clientguid");
  EXPECT_FALSE(AU(SetClientGUID)(std::string(192, 'g').c_str()));
  EXPECT_FALSE(AU(SetClientGUID)(""));
  EXPECT_FALSE(AU(SetClientGUID)(nullptr));
  EXPECT_EQ(Stored("clientguid"), before);
}

// Each value passes the earlier checks and fails at a later one where possible. The plain GUID has
// 36 characters, a multiple of 4, and is refused for its '-'; "twelve bytes" is valid Base64 but
// not a multiple of 8 bytes; a pad count must be 1 to 8, and all pad bytes must equal it.
TEST_F(Identity, StoredValuesThatAreNoCipherFail) {
  const std::string key = BuiltInIdentityKey();
  // Padding whose last byte is right (3) but whose other pad bytes are not.
  const std::string badPadding = Base64(reference::BlowfishEcbEncrypt(key, std::string("12345\x01\x02\x03", 8)));
  struct Case {
    std::string stored;
    const char* why;
  } cases[] = {
      {"", "empty"},
      {kGuid, "plain text"},
      {Base64(reference::BlowfishEcbEncrypt(key, Pkcs5("x"))).substr(0, 11), "length not a multiple of 4"},
      {Base64("twelve bytes"), "12 bytes are no whole blocks"},
      {"A=AAAAAAAAA=", "padding inside"},
      {Base64(reference::BlowfishEcbEncrypt("another key", Pkcs5(kGuid))), "another key"},
      {Base64(reference::BlowfishEcbEncrypt(key, std::string(8, '\x09'))), "pad count 9"},
      {Base64(reference::BlowfishEcbEncrypt(key, std::string(8, '\0'))), "pad count 0"},
      {badPadding, "pad bytes differ"},
      {Base64(reference::BlowfishEcbEncrypt(key, std::string("12345\x01\x03\x03", 8))), "first pad byte differs"},
  };
  for (const auto& c : cases) {
    SetStored("clientguid", c.stored);
    // The whole buffer is compared afterwards, so even a partly deciphered text left behind would
    // be noticed.
    std::string out(100, '#');
    EXPECT_FALSE(AU(GetClientGUID)(out.data(), 100)) << c.why;
    EXPECT_EQ(out, std::string(100, '#')) << c.why << ": the buffer is left alone";
  }
  // A missing value is a failure for the deciphering getter, but the getter of the stored text
  // succeeds with an empty string.
  WriteFile(machine_.Conf(), "");
  EXPECT_EQ(Guid(), "<failed>") << "missing";
  char text[8] = "#######";
  ASSERT_TRUE(AU(GetClientGUIDText)(text, sizeof(text)));
  EXPECT_STREQ(text, "");
  EXPECT_FALSE(AU(GetClientGUID)(nullptr, 100));
  EXPECT_FALSE(AU(GetClientGUID)(text, 0));

  // A stored text too long for the caller leaves the caller's buffer alone.
  ASSERT_TRUE(AU(SetClientGUID)(kGuid));
  std::strcpy(text, "keep");
  // The stored text has 56 characters and the buffer 8 cells. The call still returns TRUE, so its
  // result doesn't tell the caller that a text was copied.
  ASSERT_TRUE(AU(GetClientGUIDText)(text, sizeof(text)));
  EXPECT_STREQ(text, "keep");
}

// The key setting is read on every call, without reloading the library: the GUID is written and
// read under the custom key, then no longer opens once the setting is emptied.
TEST_F(Identity, IdentityKeyIsASettingWithTheBuiltInDefault) {
  WriteFile(machine_.Adv(), "[ADMIN_CONSOLE_CLIENT_AGENT_ADV_SECTION]\nidentitycipherkey=lab-key-0042\n");
  ASSERT_TRUE(AU(SetClientGUID)(kGuid));
  EXPECT_EQ(reference::BlowfishEcbDecrypt("lab-key-0042", FromBase64(Stored("clientguid"))), Pkcs5(kGuid));
  EXPECT_EQ(Guid(), kGuid);
  WriteFile(machine_.Adv(), "[ADMIN_CONSOLE_CLIENT_AGENT_ADV_SECTION]\nidentitycipherkey=\n");
  EXPECT_EQ(Guid(), "<failed>") << "an empty setting is the built-in key, which did not write this value";
}

TEST_F(Identity, GuidOfAnotherInstallation) {
  WriteFile(machine_.Root("d/OldAgent/config/ovraconf.ini"),
            "[ADMIN_CONSOLE_CLIENT_AGENT_SECTION]\nclientguid=" + std::string(kGuid) + "\n");
  // The folder is an in-out argument: the call extends it in place to the full path of the
  // settings file. That is why the tests use arrays with spare room and not literals, and a fresh
  // array for each call that must succeed.
  wchar_t folder[MAX_PATH] = L"D:\\OldAgent";
  char out[100];
  ASSERT_TRUE(AU(GetClientGUIDFromPath)(folder, MAX_PATH, out, sizeof(out)));
  EXPECT_EQ(std::wstring(folder), L"D:\\OldAgent\\config\\ovraconf.ini");
  EXPECT_STREQ(out, kGuid) << "read as it is";

  wchar_t trailing[MAX_PATH] = L"D:\\OldAgent\\";
  ASSERT_TRUE(AU(GetClientGUIDFromPath)(trailing, MAX_PATH, out, sizeof(out)));
  EXPECT_EQ(std::wstring(trailing), L"D:\\OldAgent\\config\\ovraconf.ini");

  wchar_t missing[MAX_PATH] = L"D:\\Nothing";
  std::strcpy(out, "x");
  // A folder without a settings file is no failure. The old "x" is replaced by an empty text, so
  // the caller has to look at the text to know whether a GUID was found.
  ASSERT_TRUE(AU(GetClientGUIDFromPath)(missing, MAX_PATH, out, sizeof(out)));
  EXPECT_STREQ(out, "");

  // The folder buffer must hold the extended path: nothing is written past its capacity.
  wchar_t small[20];
  std::fill(std::begin(small), std::end(small), L'#');
  std::wcscpy(small, L"D:\\OldAgent");
  // The extended path has 11 + 8 + 12 = 31 characters and needs 32 cells. The array really has 20,
  // so cell 16, the first one past the stated capacity, can be checked without leaving it.
  EXPECT_FALSE(AU(GetClientGUIDFromPath)(small, 16, out, sizeof(out)));
  EXPECT_EQ(small[16], L'#');
  EXPECT_FALSE(AU(GetClientGUIDFromPath)(folder, MAX_PATH, nullptr, 10));

  // The deciphering form, on a value written by this agent's key.
  ASSERT_TRUE(AU(SetClientGUID)(kGuid));
  // A copy of this machine's own settings stands for the other installation. It opens because the
  // same identity key is in force for writing and reading.
  WriteFile(machine_.Root("d/Enciphered/config/ovraconf.ini"), ReadFile(machine_.Conf()));
  wchar_t enciphered[MAX_PATH] = L"D:\\Enciphered";
  ASSERT_TRUE(AU(GetClientGUIDFromPathDecrypted)(enciphered, MAX_PATH, out, sizeof(out)));
  EXPECT_STREQ(out, kGuid);
  EXPECT_EQ(std::wstring(enciphered), L"D:\\Enciphered\\config\\ovraconf.ini");
  wchar_t plainFolder[MAX_PATH] = L"D:\\OldAgent";
  // The same folder succeeded above with the plain form; its GUID is not enciphered, so
  // deciphering it must fail.
  EXPECT_FALSE(AU(GetClientGUIDFromPathDecrypted)(plainFolder, MAX_PATH, out, sizeof(out)));
}

TEST_F(Identity, GenerateCipherGivesJsonUnderTheCallersKey) {
  const std::string key = "0123456789abcdef";
  const auto* keyBytes = reinterpret_cast<const BYTE*>(key.data());
  char out[64];
  ASSERT_TRUE(AU(GenerateCipher)("abc", "def", keyBytes, 16, out, sizeof(out), FALSE));
  ASSERT_EQ(std::strlen(out), 44u) << "30 characters, 32 cipher bytes";
  EXPECT_EQ(reference::BlowfishEcbDecrypt(key, FromBase64(out)), Pkcs5("{\"pgval\":\"abc\", \"cgval\":\"def\"}"));
  // 32 bytes make 11 Base64 groups, 44 characters, so 45 is the smallest size that works.
  EXPECT_FALSE(AU(GenerateCipher)("abc", "def", keyBytes, 16, out, 44, FALSE)) << "no room for the terminator";

  // The time-stamp form carries the time as a number, and every form parses as JSON, whatever the
  // caller's values hold.
  plat::ManualClock clock((1700000000LL + 11644473600LL) * 10000000LL);
  // The clock counts 100-nanosecond ticks from 1601. 11644473600 is the number of seconds from
  // 1601 to 1970, so the time set is Unix second 1700000000, which must come back as tstamp.
  plat::SetClock(&clock);
  char big[512];
  ASSERT_TRUE(AU(GenerateCipher)("a\"b\\c\n", "00:1A", keyBytes, 16, big, sizeof(big), TRUE));
  // The default clock is put back right after the call, because clock is a local object and must
  // not stay installed once the test ends.
  plat::SetClock(nullptr);
  std::string plain = reference::BlowfishEcbDecrypt(key, FromBase64(big));
  // The last byte of the padding holds its length, so dropping that many bytes leaves the bare
  // JSON.
  plain.resize(plain.size() - static_cast<unsigned char>(plain.back()));
  EXPECT_EQ(plain, "{\"pgval\":\"a\\\"b\\\\c\\u000a\", \"cgval\":\"00:1A\", \"tstamp\":1700000000}");
  Json::Value parsed;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
  ASSERT_TRUE(reader->parse(plain.data(), plain.data() + plain.size(), &parsed, &errors)) << errors;
  EXPECT_EQ(parsed["pgval"].asString(), "a\"b\\c\n");
  EXPECT_EQ(parsed["tstamp"].asInt64(), 1700000000);

  // The JSON around the two values takes 24 characters, so this one has 24 + 500 + 1 = 525.
  EXPECT_FALSE(AU(GenerateCipher)(std::string(500, 'p').c_str(), "c", keyBytes, 16, big, sizeof(big), FALSE))
      << "more than 511 characters";
  EXPECT_FALSE(AU(GenerateCipher)(nullptr, "c", keyBytes, 16, big, sizeof(big), FALSE));
  EXPECT_FALSE(AU(GenerateCipher)("p", "c", nullptr, 16, big, sizeof(big), FALSE));
  EXPECT_FALSE(AU(GenerateCipher)("p", "c", keyBytes, 0, big, sizeof(big), FALSE));
  EXPECT_FALSE(AU(GenerateCipher)("p", "c", keyBytes, 16, big, 0, FALSE));
}

TEST_F(Identity, TenantIdUnderTheTenantKey) {
  char out[1024];
  ASSERT_TRUE(AU(EncryptTenantId)("tenant-42", out, sizeof(out)));
  EXPECT_EQ(reference::BlowfishEcbDecrypt(BuiltInTenantIdKey(), FromBase64(out)), Pkcs5("tenant-42"));
  WriteFile(machine_.Adv(), "[ADMIN_CONSOLE_CLIENT_AGENT_ADV_SECTION]\ntenantidcipherkey=tenant-lab\n");
  ASSERT_TRUE(AU(EncryptTenantId)("tenant-42", out, sizeof(out)));
  EXPECT_EQ(reference::BlowfishEcbDecrypt("tenant-lab", FromBase64(out)), Pkcs5("tenant-42"));

  // 511 characters are padded to 512 bytes and 684 Base64 characters. 512 characters would need
  // 696, which also fits in out, so the refusal comes from the limit on the text and not from the
  // buffer.
  EXPECT_TRUE(AU(EncryptTenantId)(std::string(511, 't').c_str(), out, sizeof(out)));
  EXPECT_FALSE(AU(EncryptTenantId)(std::string(512, 't').c_str(), out, sizeof(out)));
  EXPECT_FALSE(AU(EncryptTenantId)("tenant-42", out, 24)) << "16 cipher bytes need 25";
  EXPECT_TRUE(AU(EncryptTenantId)("tenant-42", out, 25));
  EXPECT_FALSE(AU(EncryptTenantId)(nullptr, out, sizeof(out)));
}

// The adapter list writes the address with dashes and the result uses colons. 17 characters and
// the terminator need exactly 18 bytes; a smaller buffer is refused and left as it was.
TEST_F(Identity, MacOfTheFirstAdapter) {
  WriteFile(machine_.Root(plat::netinfo::kAdaptersFixture),
            "eth0 00-1A-2B-3C-4D-5E 192.168.1.10/24 192.168.1.1 first\neth1 02-00-00-00-00-01 - - second\n");
  char out[18];
  ASSERT_TRUE(AU(getMAC)(out, sizeof(out)));
  EXPECT_STREQ(out, "00:1A:2B:3C:4D:5E");
  char small[10] = "#########";
  EXPECT_FALSE(AU(getMAC)(small, sizeof(small)));
  EXPECT_STREQ(small, "#########");
  EXPECT_FALSE(AU(getMAC)(out, 17));
  WriteFile(machine_.Root(plat::netinfo::kAdaptersFixture), "# none\n");
  EXPECT_FALSE(AU(getMAC)(out, sizeof(out)));
}

}  // namespace
