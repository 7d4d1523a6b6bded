// The enciphered texts of transfers in parts against the peer's independent Blowfish (OpenSSL).
#include "comm/serverlink/transfercipher.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/core/tests/openssl_reference.h"
#include "tools/mgmtpeer/transfers.h"

namespace {

constexpr char kKey[] = "ZRTMWXNAHOPL3862";
constexpr char kFunction[] = "transfercipher_test";

std::vector<unsigned char> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

TEST(TransferCipher, TextsMatchThePeersCipherBothWays) {
  // The lengths sit around Blowfish's 8-byte block: 1 and 7 characters are padded up to one block,
  // 8 fill a block and so take a second one of padding alone, and the last text runs over several
  // blocks.
  for (const std::string text : {"x", "1234567", "12345678", "{\"action\":\"uploadDataClient\"}"}) {
    SCOPED_TRACE(text);
    std::string encoded;
    ASSERT_TRUE(EncipherToBase64(kFunction, kKey, text, encoded));
    EXPECT_EQ(encoded, mgmtpeer::EncipherBase64(kKey, text));

    const std::string answer = mgmtpeer::EncipherBase64(kKey, text);
    std::string plain;
    ASSERT_TRUE(DecipherFromBase64(kFunction, kKey, answer.c_str(), answer.size(), plain));
    EXPECT_EQ(plain, text);
    // The same answer now goes through decoding and deciphering as two separate calls, which must
    // give what the combined call gave.
    std::vector<unsigned char> bytes;
    ASSERT_TRUE(DecodeBase64(answer.c_str(), answer.size(), bytes));
    plain.clear();
    ASSERT_TRUE(DecipherBytes(kFunction, kKey, bytes, plain));
    EXPECT_EQ(plain, text);
  }
}

// An answer whose padding is wrong in any byte is not the server's: refused, the output kept.
TEST(TransferCipher, BadPaddingAndEmptyTextsAreRefused) {
  // Each text is one full 8-byte block with two characters of content, so right padding would be
  // six bytes of value 6. The cases spoil the first padding byte, then the last, then give a count
  // of 9, more than a block holds.
  const std::vector<std::string> padded = {
      std::string("{}\x01\x06\x06\x06\x06\x06", 8),
      std::string("{}\x06\x06\x06\x06\x06\x05", 8),
      std::string("{}\x06\x06\x06\x06\x06\x09", 8),
  };
  for (const std::string& block : padded) {
    const std::string cipher = reference::BlowfishEcbEncrypt(kKey, block);
    const std::string answer = mgmtpeer::Base64Text(cipher);
    std::string plain = "kept";
    EXPECT_FALSE(DecipherFromBase64(kFunction, kKey, answer.c_str(), answer.size(), plain)) << ToHex(block);
    EXPECT_FALSE(DecipherBytes(kFunction, kKey, Bytes(cipher), plain)) << ToHex(block);
    EXPECT_EQ(plain, "kept");
  }
  std::string out = "kept";
  EXPECT_FALSE(EncipherToBase64(kFunction, kKey, "", out));
  EXPECT_FALSE(DecipherFromBase64(kFunction, kKey, "", 0, out));
  EXPECT_FALSE(DecipherBytes(kFunction, kKey, {}, out));
  // Twelve bytes are not a multiple of the 8-byte block, so they cannot be a whole enciphered
  // text.
  EXPECT_FALSE(DecipherBytes(kFunction, kKey, Bytes("twelve bytes"), out));
  EXPECT_EQ(out, "kept");
}

}  // namespace
