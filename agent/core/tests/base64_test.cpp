/*
 * Checks the Base64 encoder, decoder and character helpers against known texts, odd input and
 * round trips. Encode and Decode size their buffers with the library's own size functions, so
 * those are tested along with the conversion. Both helpers expect a return value of 1, so calls
 * that should be refused go to the library directly.
 */
#include "agent/core/base64.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "openssl_reference.h"

namespace {

std::string Encode(const std::string& bytes) {
  // Base64EncodedSize counts the terminator: one byte gives four characters and a zero, so 5. The
  // terminator is checked and then dropped to leave the bare text.
  std::string out(static_cast<size_t>(Base64EncodedSize(static_cast<int>(bytes.size()))), '#');
  EXPECT_EQ(Base64Encode(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()),
                         out.data(), static_cast<int>(out.size())),
            1);
  EXPECT_EQ(out.back(), '\0');
  out.pop_back();
  return out;
}

std::string Decode(const std::string& text) {
  // One guard byte past the documented capacity catches a decoder that writes too far.
  const int capacity = Base64DecodedCapacity(static_cast<int>(text.size()));
  // The count starts at -1, so a decoder that reports success without setting it would be noticed
  // by the callers' comparisons.
  std::string out(static_cast<size_t>(capacity) + 1, '#');
  int n = -1;
  EXPECT_EQ(Base64Decode(text.data(), static_cast<int>(text.size()), reinterpret_cast<unsigned char*>(out.data()), &n),
            1);
  EXPECT_EQ(out.back(), '#');
  EXPECT_LE(n, capacity);
  return out.substr(0, static_cast<size_t>(n));
}

TEST(Base64, Rfc4648Vectors) {
  struct Case {
    std::string plain, encoded;
  } cases[] = {
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"abc", "YWJj"},
      {std::string(1, '\0'), "AA=="},
      {std::string(2, '\0'), "AAA="},
      {"\xfb\xff\xbf", "+/+/"},
  };
  // Each pair is checked in both directions, with remainders of one, two and no bytes after the
  // last group of three.
  for (const auto& c : cases) {
    EXPECT_EQ(Encode(c.plain), c.encoded);
    EXPECT_EQ(Decode(c.encoded), c.plain) << c.encoded;
  }
}

TEST(Base64, DecoderQuirksAreKept) {
  struct Case {
    const char* what;
    std::string text, bytes;
  } cases[] = {
      // Missing positions read as "A", so a short text still yields a whole group.
      {"two characters", "QQ", std::string("\x41\x00\x00", 3)},
      {"one character", "Q", std::string("\x40\x00\x00", 3)},
      {"six characters", "YWJjZA", std::string("abcd\x00\x00", 6)},
      // A character outside the alphabet keeps its place and decodes as 63, like "/".
      {"slash", "YW/j", "ao\xE3"},
      {"line break", "YW\nj", "ao\xE3"},
      {"asterisk", "YW*j", "ao\xE3"},
      {"line break between groups", "YWJj\nYWJj", std::string("abc\xFD\x85\x89\x8C\x00\x00", 9)},
      // "=" drops only the byte of its own position and does not end the text.
      {"= = then more", "YQ==YWJj", "aabc"},
      {"= then a character", "YQ=jYWJj",
       "a\xE3"
       "abc"},
      {"= in the fourth place", "YWI=", "ab"},
  };
  // Compared as hex so that a failure shows zero and non-ASCII bytes. In "YQ=jYWJj" the "=" still
  // counts as 63: its low two bits and the 35 of "j" make the third byte 0xE3.
  for (const auto& c : cases) EXPECT_EQ(ToHex(Decode(c.text)), ToHex(c.bytes)) << c.what;
}

TEST(Base64, CharacterHelpers) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (unsigned v = 0; v < 64; ++v) {
    EXPECT_EQ(Base64CharFromValue(v), alphabet[v]);
    EXPECT_EQ(Base64ValueFromChar(alphabet[v]), v);
    EXPECT_TRUE(IsBase64Char(alphabet[v]));
  }
  // "=" is accepted as a character of the text although it has no value of its own and reads as
  // 63.
  EXPECT_TRUE(IsBase64Char('='));
  for (char c : {'\0', '\n', ' ', '-', '_', '*', '\x80'}) {
    EXPECT_FALSE(IsBase64Char(c)) << int(c);
    EXPECT_EQ(Base64ValueFromChar(c), 63u);
  }
  EXPECT_EQ(Base64ValueFromChar('='), 63u);
}

TEST(Base64, ReturnValuesAndBadInput) {
  const unsigned char bytes[] = {'a', 'b', 'c', 'd'};
  char out[16];
  std::memset(out, '#', sizeof(out));
  struct Case {
    const char* what;
    int result, expected;
  } cases[] = {
      {"encode null bytes", Base64Encode(nullptr, 3, out, 16), -1},
      {"encode null output", Base64Encode(bytes, 3, nullptr, 16), -1},
      {"encode zero length", Base64Encode(bytes, 0, out, 16), 0},
      {"encode negative length", Base64Encode(bytes, -5, out, 16), -5},
      {"encode into 8 bytes (needs 9)", Base64Encode(bytes, 4, out, 8), 0},
  };
  // The calls ran while the table was being built, so the check of the output after this loop
  // covers all five together.
  for (const auto& c : cases) EXPECT_EQ(c.result, c.expected) << c.what;
  EXPECT_EQ(std::string(out, sizeof(out)), std::string(16, '#')) << "nothing written";
  EXPECT_EQ(Base64Encode(bytes, 4, out, 9), 1);
  EXPECT_STREQ(out, "YWJjZA==");
  // Eight characters and the terminator fill indexes 0 to 8, so index 9 is the first that must
  // stay as it was.
  EXPECT_EQ(out[9], '#');

  unsigned char decoded[8] = {};
  int n = 77;
  EXPECT_EQ(Base64Decode("YWJj", 0, decoded, &n), 0);
  EXPECT_EQ(n, 77) << "the count is untouched";
  EXPECT_EQ(Base64Decode(nullptr, 4, decoded, &n), 0);
  EXPECT_EQ(Base64Decode("YWJj", 4, nullptr, &n), 0);
  EXPECT_EQ(Base64Decode("YWJj", 4, decoded, nullptr), 0);
  EXPECT_EQ(n, 77);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(decoded), 8), std::string(8, '\0'));
}

TEST(Base64, RoundTripsEveryLength) {
  std::string bytes;
  // Starts at 1 because encoding zero bytes returns 0, which Encode would report as a failure.
  for (int i = 1; i < 300; ++i) {
    // 37 is odd, so the low byte of the product takes all 256 values before it repeats, and the
    // longer texts hold every byte value.
    bytes.push_back(static_cast<char>(i * 37 + 11));
    EXPECT_EQ(Decode(Encode(bytes)), bytes) << i;
  }
}

}  // namespace
