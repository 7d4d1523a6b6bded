/*
 * Tests the text layer that pads a text, enciphers it with Blowfish in ECB mode and writes the
 * result as Base64, and the way back. Deciphering is tried in three forms: into a caller's buffer,
 * into a string, and from raw cipher bytes without Base64. Expected values are built independently
 * from the OpenSSL helpers and Pkcs5. The other tests tie each kind of refusal to its status and
 * check that refused calls leave the output as it was.
 */
#include "agent/core/ciphertext.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "openssl_reference.h"

// GoogleTest finds this by argument-dependent lookup when it prints a status, so it stands outside
// the unnamed namespace, and failures show a name instead of a number.
void PrintTo(CipherTextStatus status, std::ostream* os) {
  // Indexed by the value of the status, so the names must follow the order of the enumerators, and
  // a new status needs a name here.
  static const char* const kNames[] = {"kOk", "kRefused", "kTooLong", "kNoRoom", "kNotBlocks", "kBadPadding"};
  *os << kNames[static_cast<int>(status)];
}

namespace {

using reference::Base64;
using Status = CipherTextStatus;

std::string Pkcs5(const std::string& text) {
  // The pad is 1 to 8 bytes, never 0: a text of 7 bytes gets one byte of value 1, a text of 8 gets
  // eight bytes of value 8.
  const size_t pad = 8 - text.size() % 8;
  return text + std::string(pad, static_cast<char>(pad));
}

// Plain bytes without a zero byte, which would end the deciphered text.
std::string PlainBytes(size_t n) {
  std::string text = reference::RandomBytes(n);
  for (char& c : text) c = c == '\0' ? 'z' : c;
  return text;
}

// The pointer is good only while the string lives and is not changed. A temporary string lasts
// long enough for a call made in the same expression.
const unsigned char* Bytes(const std::string& text) { return reinterpret_cast<const unsigned char*>(text.data()); }

TEST(CipherText, MatchesOpenSslBlowfishEcbAndBase64BothWays) {
  const std::vector<std::string> keys = {"k", "6937", "ZRTMWXNAHOPL3862", reference::RandomBytes(56),
                                         reference::RandomBytes(70)};
  for (const std::string& key : keys) {
    for (size_t length : {1u, 7u, 8u, 9u, 15u, 16u, 17u, 100u}) {
      SCOPED_TRACE("key of " + std::to_string(key.size()) + " bytes, text of " + std::to_string(length));
      const std::string plain = PlainBytes(length);
      // The key is cut to 56 bytes for the reference, so the 70-byte key checks that the text
      // layer ignores what lies beyond.
      const std::string cipher = reference::BlowfishEcbEncrypt(key.substr(0, 56), Pkcs5(plain));
      const std::string expected = Base64(cipher);
      // The size includes the terminator: 7 bytes encipher to 8, which take 12 characters, so 13.
      ASSERT_EQ(CipherTextSize(length), expected.size() + 1);

      // Only the text and its terminator are written.
      std::string out(expected.size() + 4, '#');
      // The stated room leaves out the last three bytes of the buffer, which act as guards.
      ASSERT_EQ(EncipherText(key, plain, out.data(), expected.size() + 1), Status::kOk);
      EXPECT_EQ(out, expected + '\0' + "###");
      std::string encoded;
      ASSERT_EQ(EncipherText(key, plain, encoded), Status::kOk);
      EXPECT_EQ(encoded, expected);

      // The output needs the cipher's length, no more; the text and terminator are all it gets.
      std::string back(cipher.size() + 2, '#');
      ASSERT_EQ(DecipherText(key, expected, back.data(), cipher.size()), Status::kOk);
      // The places of the pad bytes must still hold "#", so the padding is never copied out. For a
      // text of 7 bytes the buffer has 10: the text, the terminator and two guards.
      EXPECT_EQ(back, plain + '\0' + std::string(cipher.size() + 1 - length, '#'));
      std::string text = "stale";
      ASSERT_EQ(DecipherText(key, expected, text), Status::kOk);
      EXPECT_EQ(text, plain);
      text = "stale";
      // Takes the cipher bytes as they are, without the Base64 step, and must give the same text.
      ASSERT_EQ(DecipherTextBytes(key, Bytes(cipher), cipher.size(), text), Status::kOk);
      EXPECT_EQ(text, plain);
    }
  }
}

// A pad byte that does not hold the pad count is refused wherever it stands, in a one-block text
// and in the last block of a longer one; nothing is written.
TEST(CipherText, EveryPadPositionIsChecked) {
  const std::string key = "pad key";
  for (const std::string& lead : {std::string(), std::string("01234567")}) {
    for (unsigned pad = 1; pad <= 8; ++pad) {
      // The text part shrinks as the pad grows, so the last block stays 8 bytes: pad 3 gives
      // "abcde" and three bytes of 3, pad 8 gives no text at all in that block.
      const std::string good = lead + std::string("abcdefg", 8 - pad) + std::string(pad, static_cast<char>(pad));
      std::string text;
      ASSERT_EQ(DecipherText(key, Base64(reference::BlowfishEcbEncrypt(key, good)), text), Status::kOk) << pad;
      EXPECT_EQ(text, good.substr(0, good.size() - pad));
      for (unsigned at = 0; at < pad; ++at) {
        SCOPED_TRACE("pad " + std::to_string(pad) + ", pad byte " + std::to_string(at) + ", lead " + lead);
        std::string bad = good;
        // Flipping this bit turns a pad byte of 3 into 0x43. In the last position that makes the
        // count itself invalid; in an earlier one the count stays valid and only a check of each
        // pad byte can notice.
        bad[good.size() - pad + at] ^= 0x40;
        const std::string cipher = reference::BlowfishEcbEncrypt(key, bad);
        // More than the 16 cipher bytes at most, so lack of room cannot be the reason for the
        // refusal.
        std::string out(32, '#');
        EXPECT_EQ(DecipherText(key, Base64(cipher), out.data(), out.size()), Status::kBadPadding);
        EXPECT_EQ(out, std::string(32, '#'));
        text = "kept";
        EXPECT_EQ(DecipherText(key, Base64(cipher), text), Status::kBadPadding);
        EXPECT_EQ(DecipherTextBytes(key, Bytes(cipher), cipher.size(), text), Status::kBadPadding);
        EXPECT_EQ(text, "kept");
      }
    }
  }
  for (const char last : {'\0', '\x09', '\xFF'}) {
    const std::string cipher = reference::BlowfishEcbEncrypt(key, "1234567" + std::string(1, last));
    std::string text = "kept";
    EXPECT_EQ(DecipherText(key, Base64(cipher), text), Status::kBadPadding) << int(last);
    EXPECT_EQ(text, "kept");
  }
}

TEST(CipherText, EmptyTextsKeysAndBoundariesOfEight) {
  std::string text = "kept";
  char out[64];
  std::memset(out, '#', sizeof(out));
  // A valid cipher text for a 7-byte plain text, so that the cases using it are refused for their
  // key or output alone.
  const std::string eight = Base64(reference::BlowfishEcbEncrypt("k", Pkcs5("1234567")));
  struct Case {
    const char* what;
    Status status;
    Status expected;
  } cases[] = {
      {"empty text", EncipherText("k", "", out, sizeof(out)), Status::kRefused},
      {"empty text, string form", EncipherText("k", "", text), Status::kRefused},
      {"empty key", EncipherText("", "x", out, sizeof(out)), Status::kRefused},
      {"null output", EncipherText("k", "x", nullptr, sizeof(out)), Status::kRefused},
      {"decipher empty text", DecipherText("k", "", out, sizeof(out)), Status::kRefused},
      {"decipher empty text, string form", DecipherText("k", "", text), Status::kRefused},
      {"decipher empty key", DecipherText("", eight, text), Status::kRefused},
      {"decipher null output", DecipherText("k", eight, nullptr, sizeof(out)), Status::kRefused},
      {"no cipher bytes", DecipherTextBytes("k", nullptr, 0, text), Status::kNotBlocks},
      {"null cipher bytes", DecipherTextBytes("k", nullptr, 8, text), Status::kRefused},
      {"4 bytes", DecipherText("k", Base64("1234"), text), Status::kNotBlocks},
      {"7 bytes", DecipherText("k", Base64("1234567"), text), Status::kNotBlocks},
      {"9 bytes", DecipherText("k", Base64("123456789"), text), Status::kNotBlocks},
      {"12 bytes", DecipherText("k", Base64("123456789012"), text), Status::kNotBlocks},
      {"15 bytes", DecipherTextBytes("k", Bytes("123456789012345"), 15, text), Status::kNotBlocks},
      {"8 bytes into 7", DecipherText("k", eight, out, 7), Status::kNoRoom},
      {"text of 7 needs 13 characters", EncipherText("k", "1234567", out, 12), Status::kNoRoom},
  };
  // The statuses were collected while the table was built. A null pointer is reported as
  // kNotBlocks when the length is 0, but as kRefused when the length is 8.
  for (const auto& c : cases) EXPECT_EQ(c.status, c.expected) << c.what;
  EXPECT_EQ(text, "kept") << "refused calls leave the string";
  EXPECT_EQ(std::string(out, sizeof(out)), std::string(64, '#')) << "refused calls write nothing";

  // Texts on either side of a block boundary: a whole block of padding when the text fills its
  // blocks, so 7 bytes take 8 and 8 take 16.
  const struct Boundary {
    size_t length;
    size_t cipher;
  } boundaries[] = {{7, 8}, {8, 16}, {9, 16}, {15, 16}, {16, 24}};
  for (const auto& b : boundaries) {
    const std::string plain(b.length, 'p');
    std::string encoded;
    ASSERT_EQ(EncipherText("k", plain, encoded), Status::kOk);
    // Base64 turns each started group of three bytes into four characters: 8 cipher bytes give 12,
    // 16 give 24.
    EXPECT_EQ(encoded.size(), (b.cipher + 2) / 3 * 4) << b.length;
    // Room is judged by the cipher's length, not the text's: 8 characters and a terminator would
    // fit in 15 bytes, but the cipher has 16.
    EXPECT_EQ(DecipherText("k", encoded, out, b.cipher - 1), Status::kNoRoom) << b.length;
    ASSERT_EQ(DecipherText("k", encoded, out, b.cipher), Status::kOk) << b.length;
    EXPECT_EQ(std::string(out), plain);
  }

  // A zero byte ends the deciphered text, as it ends a text in a buffer.
  std::string withZero;
  // The explicit length of 5 carries the bytes after the zero into the cipher; the text is cut
  // only when it is deciphered.
  ASSERT_EQ(EncipherText("k", std::string("ab\0cd", 5), withZero), Status::kOk);
  ASSERT_EQ(DecipherText("k", withZero, text), Status::kOk);
  EXPECT_EQ(text, "ab");
}

TEST(CipherText, SizesAreCapped) {
  EXPECT_EQ(CipherTextSize(0), 0u);
  EXPECT_EQ(CipherTextSize(kCipherTextMaxBytes), 0u);
  // The cap applies to the padded length: one byte below the maximum pads to exactly the maximum,
  // while a text of the maximum length would need another block.
  EXPECT_EQ(CipherTextSize(kCipherTextMaxBytes - 1), (kCipherTextMaxBytes + 2) / 3 * 4 + 1);

  std::string largest(kCipherTextMaxBytes - 1, 'L');
  std::string encoded, text;
  ASSERT_EQ(EncipherText("k", largest, encoded), Status::kOk);
  ASSERT_EQ(DecipherText("k", encoded, text), Status::kOk);
  // A plain comparison, so that a failure does not print two texts of this size.
  EXPECT_TRUE(text == largest) << "the largest text comes back";

  largest.push_back('L');
  EXPECT_EQ(EncipherText("k", largest, encoded), Status::kTooLong);
  // Relies on the refused call above having left encoded with the largest valid text. One more
  // group of four characters takes it past the limit.
  EXPECT_EQ(DecipherText("k", encoded + "AAAA", text), Status::kTooLong);
  // Eight bytes over keeps the length a multiple of the block size, so the size is the only ground
  // for refusal.
  const std::vector<unsigned char> over(kCipherTextMaxBytes + 8, 0);
  EXPECT_EQ(DecipherTextBytes("k", over.data(), over.size(), text), Status::kTooLong);
}

}  // namespace
