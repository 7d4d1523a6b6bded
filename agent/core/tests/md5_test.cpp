/*
 * Checks the in-memory side of CMd5 against published vectors and against OpenSSL. Digests are
 * compared as lower-case hex, through the one-call GetBufferMd5 and through the Md5Init, Md5Update
 * and Md5Final sequence on a context, which leaves its result in ctx.digest. Further tests set the
 * context or the block state by hand to reach the bit counter and the transform directly. The last
 * one covers comparison and refused arguments.
 */
#include "agent/core/md5.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "openssl_reference.h"

namespace {

std::string BufferMd5(const std::string& bytes) {
  CMd5 md5;
  unsigned char digest[16];
  EXPECT_TRUE(md5.GetBufferMd5(reinterpret_cast<const unsigned char*>(bytes.data()),
                               static_cast<unsigned>(bytes.size()), digest));
  return ToHex(std::string(reinterpret_cast<char*>(digest), 16));
}

TEST(Md5, Rfc1321TestSuite) {
  struct Case {
    const char* text;
    const char* digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) EXPECT_EQ(BufferMd5(c.text), c.digest) << '"' << c.text << '"';
}

TEST(Md5, MatchesOpenSslAcrossBlockBoundariesAndPieces) {
  // The fixed seed repeats the piece sizes on each run, while the data comes from OpenSSL's
  // generator and changes.
  std::mt19937 rng(1321);
  const std::string data = reference::RandomBytes(4096);
  // Padding needs one marker byte and eight length bytes. 55 + 9 = 64 still fits one block, while
  // 56 spills into a second; 119 + 9 = 128 is the same edge one block later.
  for (size_t length : {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 1000, 4096}) {
    const std::string bytes = data.substr(0, length);
    const std::string expected = ToHex(reference::Md5(bytes));
    EXPECT_EQ(BufferMd5(bytes), expected) << length;
    // The same bytes fed in uneven pieces through the context operations.
    CMd5 md5;
    Md5Context ctx{};
    ASSERT_TRUE(md5.Md5Init(&ctx));
    for (size_t at = 0; at < length;) {
      // A piece is 0 to 99 bytes long. A zero leaves the position where it was and the loop draws
      // again, so empty updates are exercised too.
      const size_t piece = std::min<size_t>(length - at, rng() % 100);
      ASSERT_TRUE(
          md5.Md5Update(&ctx, reinterpret_cast<const unsigned char*>(bytes.data()) + at, static_cast<unsigned>(piece)));
      at += piece;
    }
    ASSERT_TRUE(md5.Md5Final(&ctx));
    EXPECT_EQ(ToHex(std::string(reinterpret_cast<char*>(ctx.digest), 16)), expected) << "pieces " << length;
  }
}

TEST(Md5, BitCountCarriesIntoTheHighWord) {
  // Past 512 MiB the bit count no longer fits 32 bits.
  CMd5 md5;
  Md5Context ctx{};
  ASSERT_TRUE(md5.Md5Init(&ctx));
  ctx.countLow = 0xFFFFFFF8u;  // one byte short of the carry, at the end of a block
  const unsigned char byte = 'x';
  ASSERT_TRUE(md5.Md5Update(&ctx, &byte, 1));
  EXPECT_EQ(ctx.countLow, 0u);
  EXPECT_EQ(ctx.countHigh, 1u);
  // The starting count is 0x1FFFFFFF bytes, and its remainder modulo 64 is 63, so the new byte
  // lands in the last place of the buffer. Adding its 8 bits to 0xFFFFFFF8 wraps the low word to 0
  // and carries 1 into the high word.
  EXPECT_EQ(ctx.buffer[63], 'x');
}

TEST(Md5, TransformAddsOneBlockIntoTheState) {
  // The padded empty message is one block: 0x80 then zeros, bit count 0.
  uint32_t block[16] = {0x80};
  uint32_t state[4] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476};
  CMd5 md5;
  // The block is passed as sixteen 32-bit words and the result is added to the four state words in
  // place, so state must hold the MD5 starting values beforehand.
  ASSERT_TRUE(md5.Md5Transform(block, state));
  EXPECT_EQ(state[0], 0xd98c1dd4u);  // d41d8cd9... read little-endian
  EXPECT_FALSE(md5.Md5Transform(nullptr, state));
  EXPECT_FALSE(md5.Md5Transform(block, nullptr));
}

TEST(Md5, CompareAndBadInput) {
  CMd5 md5;
  const unsigned char abc[] = {'a', 'b', 'c'};
  std::string expected = FromHex("900150983cd24fb0d6963f7d28e17f72");
  int equal = -1;
  ASSERT_TRUE(md5.CompareBufferMd5(abc, 3, reinterpret_cast<const unsigned char*>(expected.data()), &equal));
  EXPECT_EQ(equal, 1);
  // Flips the lowest bit of the last byte, 0x72 to 0x73, so a comparison that stopped early would
  // miss it. A mismatch is still a successful call; the answer is in equal.
  expected[15] ^= 1;
  ASSERT_TRUE(md5.CompareBufferMd5(abc, 3, reinterpret_cast<const unsigned char*>(expected.data()), &equal));
  EXPECT_EQ(equal, 0);

  unsigned char digest[16] = {};
  Md5Context ctx{};
  struct Case {
    const char* what;
    BOOL result;
  } cases[] = {
      {"null bytes", md5.GetBufferMd5(nullptr, 0, digest)},
      {"null digest", md5.GetBufferMd5(abc, 3, nullptr)},
      {"compare null expected", md5.CompareBufferMd5(abc, 3, nullptr, &equal)},
      {"compare null equal", md5.CompareBufferMd5(abc, 3, digest, nullptr)},
      {"init null", md5.Md5Init(nullptr)},
      {"update null context", md5.Md5Update(nullptr, abc, 3)},
      {"update null bytes", md5.Md5Update(&ctx, nullptr, 3)},
      {"final null", md5.Md5Final(nullptr)},
  };
  // The calls already ran while the table was being filled, so this loop only reads their results.
  for (const auto& c : cases) EXPECT_FALSE(c.result) << c.what;
  EXPECT_EQ(std::string(reinterpret_cast<char*>(digest), 16), std::string(16, '\0')) << "no digest written on failure";
}

}  // namespace
