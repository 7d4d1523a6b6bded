/*
 * Checks the text encryption of the core: a text is padded to 8-byte blocks, enciphered with
 * Blowfish in ECB mode and written as base64, and decoding reverses this and verifies the padding.
 * The expected texts come from a reference cipher through StandardEncode. The same path is tried
 * through the forms that take a key, their wide versions, the forms with the built-in key and
 * fixed buffers, and the installer's names. Since all share one format, a value written by one
 * form can be read by another that uses the same key.
 */
#include "agent/core/stringcipher.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "agent/core/base64.h"
#include "agent/core/stringkey.h"
#include "openssl_reference.h"

namespace {

// Adds 1 to 8 bytes, each holding the number added: 7 characters gain a single 1, while 8
// characters gain eight bytes of 8. Because padding is always present, the decoder can tell from
// the last byte how much to remove.
std::string Pkcs5(const std::string& text) {
  const size_t pad = 8 - text.size() % 8;
  return text + std::string(pad, static_cast<char>(pad));
}

// Only the cipher is independent here: the base64 step is the core's own Base64Encode. The result
// is returned as a C string, so Base64EncodedSize must count the terminator.
std::string StandardEncode(const std::string& key, const std::string& text) {
  const std::string cipher = reference::BlowfishEcbEncrypt(key, Pkcs5(text));
  std::vector<char> out(static_cast<size_t>(Base64EncodedSize(static_cast<int>(cipher.size()))));
  Base64Encode(reinterpret_cast<const unsigned char*>(cipher.data()), static_cast<int>(cipher.size()), out.data(),
               static_cast<int>(out.size()));
  return out.data();
}

TEST(StringCipher, KeyedFormsMatchAStandardBlowfishAndBase64) {
  // The texts of 7, 8 and 9 bytes lie around the block boundary, where a padding mistake would
  // show.
  struct Case {
    std::string key, text;
  } cases[] = {
      {"6937", "x"},
      {"tenant key", "1234567"},
      {"k", "12345678"},
      {"a much longer key text of forty bytes!!", "123456789"},
      {std::string(70, 'K'), "{\"tenant\":\"value with \xc3\xa9\"}"},
  };
  for (const auto& c : cases) {
    std::string encoded;
    ASSERT_TRUE(EncryptEncodeStringWithKey(c.key.c_str(), c.text.c_str(), encoded));
    // Blowfish takes at most 56 key bytes, so the 70-character key must act like its first 56.
    EXPECT_EQ(encoded, StandardEncode(c.key.substr(0, 56), c.text)) << c.text;
    std::string plain = "stale";
    ASSERT_TRUE(DecodeDecryptStringWithKey(c.key.c_str(), encoded.c_str(), plain));
    EXPECT_EQ(plain, c.text);
  }
  // An 8-byte text gains a whole block of padding: 16 bytes, 24 base64 characters.
  std::string encoded;
  ASSERT_TRUE(EncryptEncodeStringWithKey("k", "12345678", encoded));
  EXPECT_EQ(encoded.size(), 24u);
}

TEST(StringCipher, EmptyTextsAndRefusals) {
  std::string out = "stale";
  // An empty text gives an empty result, not the block of pure padding that the general rule would
  // produce.
  EXPECT_TRUE(EncryptEncodeStringWithKey("k", "", out));
  EXPECT_EQ(out, "");
  out = "stale";
  EXPECT_TRUE(DecodeDecryptStringWithKey("k", "", out));
  EXPECT_EQ(out, "");

  std::string twelveBytes;  // decodes to 12 bytes: not a whole number of blocks
  ASSERT_TRUE(EncryptEncodeStringWithKey("k", "1234567", twelveBytes));
  twelveBytes += "AAAA";
  out = "kept";
  // The calls run while the table is being built and share out; the loop afterwards only reports.
  // Wrongly deciphered bytes can end in valid padding by chance, so the last row counts as wrong
  // only if the original text comes back.
  struct Case {
    const char* what;
    bool result;
  } cases[] = {
      {"null key", EncryptEncodeStringWithKey(nullptr, "x", out)},
      {"null text", EncryptEncodeStringWithKey("k", nullptr, out)},
      {"empty key", EncryptEncodeStringWithKey("", "x", out)},
      {"decode null key", DecodeDecryptStringWithKey(nullptr, "AAAAAAAAAAA=", out)},
      {"decode null text", DecodeDecryptStringWithKey("k", nullptr, out)},
      {"decode 12 bytes", DecodeDecryptStringWithKey("k", twelveBytes.c_str(), out)},
      {"decode under another key",
       DecodeDecryptStringWithKey("other", StandardEncode("k", "1234567").c_str(), out) && out == "1234567"},
  };
  for (const auto& c : cases) EXPECT_FALSE(c.result) << c.what;
}

// Every pad byte must hold the pad count, not only the last one: a wrong pad byte is a damaged
// value or one written under another key.
TEST(StringCipher, EveryPadByteIsChecked) {
  // Five characters need three pad bytes, so the second and third rows damage the first and the
  // middle one while the last byte stays right. The fourth row hides its wrong byte inside a full
  // block of padding.
  const struct Case {
    std::string padded;
    bool good;
  } cases[] = {
      {std::string("12345\x03\x03\x03", 8), true},
      {std::string("12345\x01\x03\x03", 8), false},
      {std::string("12345\x03\x01\x03", 8), false},
      {std::string("12345678\x08\x08\x08\x07\x08\x08\x08\x08", 16), false},
  };
  for (const auto& c : cases) {
    // The text is already padded by hand, so it goes to the cipher without Pkcs5, which would add
    // a correct block behind the damaged one.
    const std::string cipher = reference::BlowfishEcbEncrypt(kDefaultStringKey, c.padded);
    std::vector<char> text(static_cast<size_t>(Base64EncodedSize(static_cast<int>(cipher.size()))));
    Base64Encode(reinterpret_cast<const unsigned char*>(cipher.data()), static_cast<int>(cipher.size()), text.data(),
                 static_cast<int>(text.size()));
    std::string keyed = "kept";
    EXPECT_EQ(DecodeDecryptStringWithKey(kDefaultStringKey, text.data(), keyed), c.good) << ToHex(c.padded);
    char builtIn[32] = "kept";
    // Both forms use the same key here, so they have to agree on every row.
    EXPECT_EQ(
        DecodeDecryptString(text.data(), static_cast<unsigned>(std::strlen(text.data())), builtIn, sizeof(builtIn)),
        c.good)
        << ToHex(c.padded);
    // A refused value leaves the output as it was.
    const std::string expected = c.good ? "12345" : "kept";
    EXPECT_EQ(keyed, expected);
    EXPECT_EQ(std::string(builtIn), expected);
  }
}

TEST(StringCipher, WideFormsGoThroughUtf8) {
  // In UTF-8 this is 17 bytes: 3 for "Caf", 2 for the accented letter, 3 for each Chinese
  // character, 4 for the last symbol and 2 spaces. Padding makes it 24, which base64 writes as 32
  // characters.
  const std::wstring text = L"Caf\u00e9 \u4e2d\u6587 \U0001F600";
  std::wstring encoded, plain;
  ASSERT_TRUE(EncryptEncodeStringWithKeyW("wide key", text.c_str(), encoded));
  const std::string expected = StandardEncode("wide key", "Caf\xc3\xa9 \xe4\xb8\xad\xe6\x96\x87 \xf0\x9f\x98\x80");
  // Base64 is plain ASCII, so widening it character by character is exact.
  EXPECT_EQ(encoded, std::wstring(expected.begin(), expected.end()));
  ASSERT_TRUE(DecodeDecryptStringWithKeyW("wide key", encoded.c_str(), plain));
  EXPECT_EQ(plain, text);
  EXPECT_FALSE(EncryptEncodeStringWithKeyW(nullptr, L"x", encoded));
  EXPECT_FALSE(EncryptEncodeStringWithKeyW("k", nullptr, encoded));
  EXPECT_FALSE(DecodeDecryptStringWithKeyW("k", nullptr, plain));
}

TEST(StringCipher, BuiltInKeyFormsRoundTripAndFitTheirBuffers) {
  const char* text = "tenant key text";  // 15 bytes: 16 cipher bytes, 24 characters and a terminator
  char out[40];
  std::memset(out, '#', sizeof(out));
  unsigned size = 25;
  ASSERT_TRUE(EncryptEncodeString(text, out, &size));
  EXPECT_EQ(size, 25u) << "the size is read, never updated";
  EXPECT_EQ(std::string(out), StandardEncode(kDefaultStringKey, text));
  // The byte right behind the given size must keep its filler.
  EXPECT_EQ(out[25], '#');

  char plain[32];
  std::memset(plain, '#', sizeof(plain));
  // 16 is the least that works: the buffer has to hold the deciphered block, 15 characters and one
  // pad byte, and the terminator ends up in the place of the pad.
  ASSERT_TRUE(DecodeDecryptString(out, static_cast<unsigned>(std::strlen(out)), plain, 16));
  EXPECT_STREQ(plain, text);
  EXPECT_EQ(plain[16], '#');

  // Too small for the text with its terminator, or for the deciphered blocks: refused, nothing past
  // the given size is touched.
  char small[40];
  std::memset(small, '#', sizeof(small));
  // One less than the 24 characters and their terminator need.
  size = 24;
  EXPECT_FALSE(EncryptEncodeString(text, small, &size));
  EXPECT_EQ(std::string(small, sizeof(small)), std::string(40, '#'));
  EXPECT_FALSE(DecodeDecryptString(out, static_cast<unsigned>(std::strlen(out)), small, 15));
  EXPECT_EQ(std::string(small, sizeof(small)), std::string(40, '#'));

  // Set back to a sufficient size, so that each encoding row fails for the reason it names.
  size = 25;
  // Unlike the forms that take a key, this one refuses an empty text. The truncated row has 20
  // characters, which decode to 15 bytes and so to no whole number of blocks.
  struct Case {
    const char* what;
    bool result;
  } cases[] = {
      {"null text", EncryptEncodeString(nullptr, out, &size)},
      {"null output", EncryptEncodeString(text, nullptr, &size)},
      {"null size", EncryptEncodeString(text, out, nullptr)},
      {"empty text", EncryptEncodeString("", out, &size)},
      {"decode null text", DecodeDecryptString(nullptr, 4, plain, 16)},
      {"decode null output", DecodeDecryptString(out, 24, nullptr, 16)},
      {"decode zero length", DecodeDecryptString(out, 0, plain, 16)},
      {"decode zero size", DecodeDecryptString(out, 24, plain, 0)},
      {"decode truncated text", DecodeDecryptString(out, 20, plain, 32)},
  };
  unsigned zero = 0;
  EXPECT_FALSE(EncryptEncodeString(text, out, &zero));
  for (const auto& c : cases) EXPECT_FALSE(c.result) << c.what;
}

}  // namespace

#include "agent/core/setupcipher.h"

namespace {

// The installer side's names reach the same routines: what it writes the core reads, and the reverse.
TEST(SetupCipher, InstallerNamesShareTheBytes) {
  std::string fromSetup, fromCore, plain;
  ASSERT_TRUE(setup::EncryptStringWithKey("k", "12345678", fromSetup));
  EXPECT_EQ(fromSetup.size(), 24u) << "an 8-byte text gains a whole block of padding";
  ASSERT_TRUE(DecodeDecryptStringWithKey("k", fromSetup.c_str(), plain));
  EXPECT_EQ(plain, "12345678");
  ASSERT_TRUE(EncryptEncodeStringWithKey("k", "from the core", fromCore));
  ASSERT_TRUE(setup::DecryptStringWithKey("k", fromCore.c_str(), plain));
  EXPECT_EQ(plain, "from the core");
  // Decoded length not a multiple of 8: refused. Every shorter text: the decode buffer holds it.
  for (const char* text : {"A", "AB", "ABC", "ABCDE", "ABCDEF", "ABCDEFGHIJ"}) {
    EXPECT_FALSE(setup::DecryptStringWithKey("k", text, plain)) << text;
  }
  // The padded length is the next multiple of 8 above the text length, never the length itself: 8
  // gives 16, and so does 13.
  EXPECT_EQ(setup::BlowfishPaddedLength(8), 16u);
  EXPECT_EQ(setup::BlowfishPaddedLength(13), 16u);
  // The two conversions must be inverse: 37 lies past the 26 capitals, so it becomes the small
  // letter l and then 37 again.
  EXPECT_EQ(setup::Base64CharToValue(setup::Base64ValueToChar(37)), 37u);
}

}  // namespace
