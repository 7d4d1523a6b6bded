/*
 * Tests Blowfish in ECB mode at three levels: single blocks as two 32-bit halves, whole blocks in
 * place, and buffers with padding. Expected results come from fixed vectors and from the OpenSSL
 * helpers in the reference namespace. A context has to be keyed with BlowfishSetKey before use,
 * and the same keyed context then serves both enciphering and deciphering. The later tests cover
 * key length limits, padded sizes, and which refusals leave the output alone.
 */
#include "agent/core/blowfish.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <random>

#include "openssl_reference.h"

namespace {

// Enciphers a copy of the text under a freshly keyed context. No padding is added, so the text
// must be a non-empty multiple of 8 bytes; BlowfishEncryptInPlace refuses other lengths and the
// expectation here fails.
std::string Encrypt(const std::string& key, const std::string& plain) {
  BlowfishContext ctx{};
  BlowfishSetKey(&ctx, reinterpret_cast<const unsigned char*>(key.data()), static_cast<unsigned>(key.size()));
  std::string out = plain;
  EXPECT_TRUE(
      BlowfishEncryptInPlace(&ctx, reinterpret_cast<unsigned char*>(out.data()), static_cast<unsigned>(out.size())));
  return out;
}

// For tests that make several calls under one key. The context is zeroed first because
// BlowfishSetKey leaves it untouched when the key is empty.
BlowfishContext Keyed(const std::string& key) {
  BlowfishContext ctx{};
  BlowfishSetKey(&ctx, reinterpret_cast<const unsigned char*>(key.data()), static_cast<unsigned>(key.size()));
  return ctx;
}

// The published ECB vectors (key, plain, cipher), and the variable-key-length set: the key
// F0E1D2C3B4A5968778695A4B3C2D1E0F0011223344556677 cut to 1..24 bytes over FEDCBA9876543210.
struct Vector {
  // All three members are hex text. FromHex turns key and plain into bytes before use, while
  // cipher is compared as text.
  const char* key;
  const char* plain;
  // Must be written in upper case, since the computed hex goes through Upper before the
  // comparison.
  const char* cipher;
};
const Vector kVectors[] = {
    {"0000000000000000", "0000000000000000", "4EF997456198DD78"},
    {"FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF", "51866FD5B85ECB8A"},
    {"3000000000000000", "1000000000000001", "7D856F9A613063F2"},
    {"1111111111111111", "1111111111111111", "2466DD878B963C9D"},
    {"0123456789ABCDEF", "1111111111111111", "61F9C3802281B096"},
    {"1111111111111111", "0123456789ABCDEF", "7D0CC630AFDA1EC7"},
    {"FEDCBA9876543210", "0123456789ABCDEF", "0ACEAB0FC6A0A28D"},
    {"7CA110454A1A6E57", "01A1D6D039776742", "59C68245EB05282B"},
    {"0131D9619DC1376E", "5CD54CA83DEF57DA", "B1B8CC0B250F09A0"},
    {"07A1133E4A0B2686", "0248D43806F67172", "1730E5778BEA1DA4"},
    {"3849674C2602319E", "51454B582DDF440A", "A25E7856CF2651EB"},
    {"04B915BA43FEB5B6", "42FD443059577FA2", "353882B109CE8F1A"},
    {"0113B970FD34F2CE", "059B5E0851CF143A", "48F4D0884C379918"},
    {"0170F175468FB5E6", "0756D8E0774761D2", "432193B78951FC98"},
    {"43297FAD38E373FE", "762514B829BF486A", "13F04154D69D1AE5"},
    {"07A7137045DA2A16", "3BDD119049372802", "2EEDDA93FFD39C79"},
    {"04689104C2FD3B2F", "26955F6835AF609A", "D887E0393C2DA6E3"},
    {"37D06BB516CB7546", "164D5E404F275232", "5F99D04F5B163969"},
    {"1F08260D1AC2465E", "6B056E18759F5CCA", "4A057A3B24D3977B"},
    {"584023641ABA6176", "004BD6EF09176062", "452031C1E4FADA8E"},
    {"025816164629B007", "480D39006EE762F2", "7555AE39F59B87BD"},
    {"49793EBC79B3258F", "437540C8698F3CFA", "53C55F9CB49FC019"},
    {"4FB05E1515AB73A7", "072D43A077075292", "7A8E7BFA937E89A3"},
    {"49E95D6D4CA229BF", "02FE55778117F12A", "CF9C5D7A4986ADB5"},
    {"018310DC409B26D6", "1D9D5C5018F728C2", "D1ABB290658BC778"},
    {"1C587F1C13924FEF", "305532286D6F295A", "55CB3774D13EF201"},
    {"0101010101010101", "0123456789ABCDEF", "FA34EC4847B268B2"},
    {"1F1F1F1F0E0E0E0E", "0123456789ABCDEF", "A790795108EA3CAE"},
    {"E0FEE0FEF1FEF1FE", "0123456789ABCDEF", "C39E072D9FAC631D"},
    {"0000000000000000", "FFFFFFFFFFFFFFFF", "014933E0CDAFF6E4"},
    {"FFFFFFFFFFFFFFFF", "0000000000000000", "F21E9A77B71C49BC"},
    {"0123456789ABCDEF", "0000000000000000", "245946885754369A"},
    {"FEDCBA9876543210", "FFFFFFFFFFFFFFFF", "6B5C5A9C5D9E0A5A"},
};
// Entry n - 1 belongs to the key cut to n bytes, so the first one is for the single byte F0 and
// the last for all 24 bytes. The order of the entries is therefore part of the data.
const char* const kVariableKeyCiphers[] = {
    "F9AD597C49DB005E", "E91D21C1D961A6D6", "E9C2B70A1BC65CF3", "BE1E639408640F05", "B39E44481BDB1E6E",
    "9457AA83B1928C0D", "8BB77032F960629D", "E87A244E2CC85E82", "15750E7A4F4EC577", "122BA70B3AB64AE0",
    "3A833C9AFFC537F6", "9409DA87A90F6BF2", "884F80625060B8B4", "1F85031C19E11968", "79D9373A714CA34F",
    "93142887EE3BE15C", "03429E838CE2D14B", "A4299E27469FF67B", "AFD5AED1C1BC96A8", "10851C0E3858DA9F",
    "E6F51ED79B9DB21F", "64A6E14AFD36B46F", "80C7D7D45A5479AD", "05044B62FA52D080",
};

std::string Upper(std::string s) {
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(Blowfish, PublishedEcbVectors) {
  for (const auto& v : kVectors) {
    const std::string cipher = Encrypt(FromHex(v.key), FromHex(v.plain));
    EXPECT_EQ(Upper(ToHex(cipher)), v.cipher) << "key " << v.key;
    // The block routines see the same halves: left is bytes 0..3 big-endian.
    BlowfishContext ctx = Keyed(FromHex(v.key));
    const std::string p = FromHex(v.plain);
    // Reads four bytes as a big-endian word: 01 23 45 67 gives 0x01234567. Going through unsigned
    // char keeps a byte such as 0xEF from being sign-extended, and widening to uint32_t before the
    // shift keeps the top byte out of the sign bit of an int.
    auto word = [](const std::string& s, size_t at) {
      return (uint32_t{static_cast<unsigned char>(s[at])} << 24) |
             (uint32_t{static_cast<unsigned char>(s[at + 1])} << 16) |
             (uint32_t{static_cast<unsigned char>(s[at + 2])} << 8) | uint32_t{static_cast<unsigned char>(s[at + 3])};
    };
    uint32_t l = word(p, 0), r = word(p, 4);
    // The halves are replaced in place, so the two checks below compare the block routine with
    // what BlowfishEncryptInPlace produced for the same block.
    BlowfishEncryptBlock(&ctx, &l, &r);
    EXPECT_EQ(l, word(cipher, 0));
    EXPECT_EQ(r, word(cipher, 4));
    // Works on the enciphered halves left by the call above, with no new key setup, and must bring
    // back the plain words.
    BlowfishDecryptBlock(&ctx, &l, &r);
    EXPECT_EQ(l, word(p, 0));
    EXPECT_EQ(r, word(p, 4));
  }
  const std::string longKey = FromHex("F0E1D2C3B4A5968778695A4B3C2D1E0F0011223344556677");
  // The bounds must match the 24 entries of kVariableKeyCiphers.
  for (size_t n = 1; n <= 24; ++n) {
    EXPECT_EQ(Upper(ToHex(Encrypt(longKey.substr(0, n), FromHex("FEDCBA9876543210")))), kVariableKeyCiphers[n - 1])
        << "key length " << n;
  }
}

TEST(Blowfish, MatchesOpenSslOnRandomKeysAndTexts) {
  // The fixed seed repeats the same sequence of lengths on each run. The keys and texts come from
  // reference::RandomBytes, which does not draw on this generator.
  std::mt19937 rng(20240611);
  for (int i = 0; i < 200; ++i) {
    // Key lengths run from 1 to 56, the range in which every key byte counts; longer keys are cut
    // and have their own test.
    const size_t keyLength = 1 + rng() % 56;
    // Whole blocks only, 8 to 320 bytes, because Encrypt does not pad.
    const size_t blocks = 1 + rng() % 40;
    const std::string key = reference::RandomBytes(keyLength);
    const std::string plain = reference::RandomBytes(blocks * 8);
    const std::string cipher = Encrypt(key, plain);
    ASSERT_EQ(ToHex(cipher), ToHex(reference::BlowfishEcbEncrypt(key, plain))) << "key length " << keyLength;
    // And the other way: what OpenSSL enciphers with our padding, we decipher and cut.
    unsigned padded = 0;
    // At least one byte is kept, since BlowfishEncryptBuffer refuses an empty text. The length
    // need not be a multiple of 8, so pads of different sizes turn up.
    const std::string text = plain.substr(0, 1 + rng() % plain.size());
    BlowfishContext ctx = Keyed(key);
    // With a null output the call only reports the padded size, without enciphering anything.
    ASSERT_TRUE(BlowfishEncryptBuffer(&ctx, reinterpret_cast<const unsigned char*>(text.data()),
                                      static_cast<unsigned>(text.size()), nullptr, &padded));
    // Each pad byte holds the number of pad bytes: a text of 5 bytes pads to 8 and gets three
    // bytes of value 3.
    std::string withPadding = text + std::string(padded - text.size(), static_cast<char>(padded - text.size()));
    const std::string fromOpenSsl = reference::BlowfishEcbEncrypt(key, withPadding);
    // As large as the cipher, because the buffer form refuses an output smaller than its input.
    std::string out(fromOpenSsl.size(), 'x');
    ASSERT_TRUE(BlowfishDecryptBuffer(&ctx, reinterpret_cast<const unsigned char*>(fromOpenSsl.data()),
                                      static_cast<unsigned>(fromOpenSsl.size()), out.data(),
                                      static_cast<unsigned>(out.size())));
    EXPECT_EQ(out.substr(0, text.size()), text);
    // Deciphering puts a terminator where the padding began. There is always room for it, as the
    // padding is at least one byte long.
    EXPECT_EQ(out[text.size()], '\0');
  }
}

TEST(Blowfish, KeysLongerThan56BytesAreCut) {
  const std::string key = reference::RandomBytes(80);
  const std::string plain = reference::RandomBytes(32);
  // Bytes 57 to 80 have no effect on the result.
  EXPECT_EQ(Encrypt(key, plain), Encrypt(key.substr(0, 56), plain));
  // The 56th byte still counts, which shows that the cut is not made any earlier.
  EXPECT_NE(Encrypt(key.substr(0, 55), plain), Encrypt(key.substr(0, 56), plain));
}

TEST(Blowfish, PaddingOfShortAndBlockSizedTexts) {
  struct Case {
    unsigned length;
    unsigned padded;
  } cases[] = {{1, 8}, {7, 8}, {8, 16}, {9, 16}, {15, 16}, {16, 24}};
  const std::string key = "padding key";
  BlowfishContext ctx = Keyed(key);
  for (const auto& c : cases) {
    const std::string plain = reference::RandomBytes(c.length);
    unsigned size = 0;
    ASSERT_TRUE(
        BlowfishEncryptBuffer(&ctx, reinterpret_cast<const unsigned char*>(plain.data()), c.length, nullptr, &size));
    EXPECT_EQ(size, c.padded) << c.length;
    EXPECT_EQ(BlowfishPaddedSize(c.length), c.padded);
    std::string cipher(size + 4, '\x5A');  // a guard past the padded size stays untouched
    // Here size goes in as the room in the output, as set by the query above. It is exactly the
    // padded size, so this also shows that no spare room is required.
    ASSERT_TRUE(BlowfishEncryptBuffer(&ctx, reinterpret_cast<const unsigned char*>(plain.data()), c.length,
                                      reinterpret_cast<unsigned char*>(cipher.data()), &size));
    EXPECT_EQ(size, c.padded) << "the output length is left as it was";
    EXPECT_EQ(cipher.substr(c.padded), std::string(4, '\x5A'));
    // The reference leaves the padding in place, so the pad bytes themselves can be compared, not
    // just the text.
    const std::string clear = reference::BlowfishEcbDecrypt(key, cipher.substr(0, c.padded));
    EXPECT_EQ(clear, plain + std::string(c.padded - c.length, static_cast<char>(c.padded - c.length))) << c.length;
  }
  // A zero-length text has nothing to pad: refused, as is an output below the padded size.
  unsigned size = 0;
  const unsigned char one[9] = {};
  EXPECT_FALSE(BlowfishEncryptBuffer(&ctx, one, 0, nullptr, &size));
  unsigned char out[16];
  // Nine bytes pad to 16, so 15 is one byte short.
  size = 15;
  EXPECT_FALSE(BlowfishEncryptBuffer(&ctx, one, 9, out, &size));
}

TEST(Blowfish, BadInputIsRefusedWithoutWriting) {
  const std::string key = "k";
  BlowfishContext ctx = Keyed(key);
  // Last deciphered byte 0 or 9: refused; the deciphered bytes stay in the output.
  for (char last : {'\0', '\x09', '\xFF'}) {
    // The last byte of the last block is the pad count and must be from 1 to 8. The three values
    // lie just below, just above and far above that range.
    std::string plain = "1234567" + std::string(1, last);
    const std::string cipher = reference::BlowfishEcbEncrypt(key, plain);
    std::string out(8, 'x');
    EXPECT_FALSE(BlowfishDecryptBuffer(&ctx, reinterpret_cast<const unsigned char*>(cipher.data()), 8, out.data(), 8));
    // The pad can only be judged after deciphering, so a false result here does not mean an
    // untouched output. A caller must not use the buffer after a refusal.
    EXPECT_EQ(out, plain);
    // A separate copy, because the in-place form works on the bytes it is given.
    std::string inPlace = cipher;
    EXPECT_FALSE(BlowfishDecryptInPlace(&ctx, reinterpret_cast<unsigned char*>(inPlace.data()), 8));
  }
  unsigned char buf[24] = {};
  char out[24];
  // Filled with a value other than the zeros in buf, so that even zeros written to the output
  // would show.
  std::memset(out, 'o', sizeof(out));
  // Large enough for the 16 bytes that 8 bytes pad to. A null output is accepted as a size query,
  // so the refusal in "encrypt null text" comes from the missing text.
  unsigned size = 24;
  struct Case {
    const char* what;
    bool result;
  } cases[] = {
      {"decrypt 12 bytes", BlowfishDecryptBuffer(&ctx, buf, 12, out, 24)},
      {"decrypt into a smaller output", BlowfishDecryptBuffer(&ctx, buf, 16, out, 8)},
      {"decrypt zero bytes", BlowfishDecryptBuffer(&ctx, buf, 0, out, 24)},
      {"decrypt null input", BlowfishDecryptBuffer(&ctx, nullptr, 8, out, 24)},
      {"decrypt null output", BlowfishDecryptBuffer(&ctx, buf, 8, nullptr, 24)},
      {"decrypt null context", BlowfishDecryptBuffer(nullptr, buf, 8, out, 24)},
      {"encrypt null text", BlowfishEncryptBuffer(&ctx, nullptr, 8, nullptr, &size)},
      {"encrypt null length", BlowfishEncryptBuffer(&ctx, buf, 8, nullptr, nullptr)},
      {"in place 7 bytes", BlowfishEncryptInPlace(&ctx, buf, 7)},
      {"in place 0 bytes", BlowfishEncryptInPlace(&ctx, buf, 0)},
      {"in place null", BlowfishDecryptInPlace(&ctx, nullptr, 8)},
  };
  // All the calls were made while the table was initialized; the two buffer checks after this loop
  // therefore speak for the whole set.
  for (const auto& c : cases) EXPECT_FALSE(c.result) << c.what;
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 24), std::string(24, '\0')) << "refused calls wrote nothing";
  EXPECT_EQ(std::string(out, 24), std::string(24, 'o')) << "refused calls wrote nothing";
  // 0xFFFFFFF8 is a multiple of 8 and would need 8 more bytes, which is 2^32 and does not fit in
  // 32 bits; the result is 0. One byte less needs a single pad byte and gives 0xFFFFFFF8, the
  // largest size that can be reported.
  EXPECT_EQ(BlowfishPaddedSize(0xFFFFFFF8u), 0u);
  EXPECT_EQ(BlowfishPaddedSize(0xFFFFFFF7u), 0xFFFFFFF8u);
}

TEST(Blowfish, SetKeyIgnoresAnEmptyKey) {
  BlowfishContext ctx{};
  // A length of zero with a valid pointer and a null pointer with a length are tried in turn on
  // one context. Either one changing it would break the comparison with the zeroed context.
  BlowfishSetKey(&ctx, reinterpret_cast<const unsigned char*>("x"), 0);
  BlowfishSetKey(&ctx, nullptr, 4);
  BlowfishContext zero{};
  EXPECT_EQ(std::memcmp(&ctx, &zero, sizeof(ctx)), 0);
}

}  // namespace
