/*
 * Computes MD5 digests of memory buffers, in one call or piece by piece. The order for pieces is
 * Md5Init, any number of Md5Update calls, then Md5Final, with all state in the caller's context.
 * Md5Update gathers bytes into 64-byte blocks and runs each full block through the transform;
 * Md5Final pads the message, adds its bit length and writes the digest. GetBufferMd5 makes that
 * sequence on a local context, and CompareBufferMd5 builds on it.
 */
#include <cstring>

#include "agent/core/md5.h"

// The buffer side of MD5: context, update, final and the block transform, all the class's own code.

namespace {

// A bitwise choice: where b has a 1 the result is c's bit, since d ^ (c ^ d) is c, and where b has
// a 0 it is d's. G chooses in the same way between b and c, with d as the selector.
inline uint32_t F(uint32_t b, uint32_t c, uint32_t d) { return d ^ (b & (c ^ d)); }
inline uint32_t G(uint32_t b, uint32_t c, uint32_t d) { return c ^ (d & (b ^ c)); }
inline uint32_t H(uint32_t b, uint32_t c, uint32_t d) { return b ^ (c ^ d); }
inline uint32_t I(uint32_t b, uint32_t c, uint32_t d) { return c ^ (b | ~d); }

// Each step waits for b, the step before's result: everything that does not need b is summed first,
// and each round function takes b in its last operation.
template <uint32_t (*Fn)(uint32_t, uint32_t, uint32_t)>
inline void Step(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, uint32_t k, int s) {
  // Unsigned sums wrap modulo 2^32, as MD5 requires. The rotation needs s from 1 to 31, because a
  // shift by 32 is undefined; the steps use 4 to 23.
  const uint32_t t = a + x + k + Fn(b, c, d);
  a = b + ((t << s) | (t >> (32 - s)));
}
// G's two halves share no bit, so they may be added one at a time: the half without b first.
template <>
inline void Step<G>(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, uint32_t k, int s) {
  // This body spells G out instead of calling it, so a change to one has to be made in the other.
  const uint32_t t = (a + x + k + (c & ~d)) + (b & d);
  a = b + ((t << s) | (t >> (32 - s)));
}

// The 64 steps of RFC 1321: round functions, sine-derived constants and rotation amounts.
inline void Transform(uint32_t* state, const uint32_t* x) {
  // The four names trade places from step to step: the word one step updates is passed as b to the
  // next, which makes the steps strictly sequential.
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  Step<F>(a, b, c, d, x[0], 0xd76aa478, 7);
  Step<F>(d, a, b, c, x[1], 0xe8c7b756, 12);
  Step<F>(c, d, a, b, x[2], 0x242070db, 17);
  Step<F>(b, c, d, a, x[3], 0xc1bdceee, 22);
  Step<F>(a, b, c, d, x[4], 0xf57c0faf, 7);
  Step<F>(d, a, b, c, x[5], 0x4787c62a, 12);
  Step<F>(c, d, a, b, x[6], 0xa8304613, 17);
  Step<F>(b, c, d, a, x[7], 0xfd469501, 22);
  Step<F>(a, b, c, d, x[8], 0x698098d8, 7);
  Step<F>(d, a, b, c, x[9], 0x8b44f7af, 12);
  Step<F>(c, d, a, b, x[10], 0xffff5bb1, 17);
  Step<F>(b, c, d, a, x[11], 0x895cd7be, 22);
  Step<F>(a, b, c, d, x[12], 0x6b901122, 7);
  Step<F>(d, a, b, c, x[13], 0xfd987193, 12);
  Step<F>(c, d, a, b, x[14], 0xa679438e, 17);
  Step<F>(b, c, d, a, x[15], 0x49b40821, 22);
  // From here the words are taken out of order: step i of this round, from 0, uses word (5i + 1)
  // mod 16, so 1, 6, 11, 0.
  Step<G>(a, b, c, d, x[1], 0xf61e2562, 5);
  Step<G>(d, a, b, c, x[6], 0xc040b340, 9);
  Step<G>(c, d, a, b, x[11], 0x265e5a51, 14);
  Step<G>(b, c, d, a, x[0], 0xe9b6c7aa, 20);
  Step<G>(a, b, c, d, x[5], 0xd62f105d, 5);
  Step<G>(d, a, b, c, x[10], 0x02441453, 9);
  Step<G>(c, d, a, b, x[15], 0xd8a1e681, 14);
  Step<G>(b, c, d, a, x[4], 0xe7d3fbc8, 20);
  Step<G>(a, b, c, d, x[9], 0x21e1cde6, 5);
  Step<G>(d, a, b, c, x[14], 0xc33707d6, 9);
  Step<G>(c, d, a, b, x[3], 0xf4d50d87, 14);
  Step<G>(b, c, d, a, x[8], 0x455a14ed, 20);
  Step<G>(a, b, c, d, x[13], 0xa9e3e905, 5);
  Step<G>(d, a, b, c, x[2], 0xfcefa3f8, 9);
  Step<G>(c, d, a, b, x[7], 0x676f02d9, 14);
  Step<G>(b, c, d, a, x[12], 0x8d2a4c8a, 20);
  // Word (3i + 5) mod 16: 5, 8, 11, 14.
  Step<H>(a, b, c, d, x[5], 0xfffa3942, 4);
  Step<H>(d, a, b, c, x[8], 0x8771f681, 11);
  Step<H>(c, d, a, b, x[11], 0x6d9d6122, 16);
  Step<H>(b, c, d, a, x[14], 0xfde5380c, 23);
  Step<H>(a, b, c, d, x[1], 0xa4beea44, 4);
  Step<H>(d, a, b, c, x[4], 0x4bdecfa9, 11);
  Step<H>(c, d, a, b, x[7], 0xf6bb4b60, 16);
  Step<H>(b, c, d, a, x[10], 0xbebfbc70, 23);
  Step<H>(a, b, c, d, x[13], 0x289b7ec6, 4);
  Step<H>(d, a, b, c, x[0], 0xeaa127fa, 11);
  Step<H>(c, d, a, b, x[3], 0xd4ef3085, 16);
  Step<H>(b, c, d, a, x[6], 0x04881d05, 23);
  Step<H>(a, b, c, d, x[9], 0xd9d4d039, 4);
  Step<H>(d, a, b, c, x[12], 0xe6db99e5, 11);
  Step<H>(c, d, a, b, x[15], 0x1fa27cf8, 16);
  Step<H>(b, c, d, a, x[2], 0xc4ac5665, 23);
  // Word 7i mod 16: 0, 7, 14, 5.
  Step<I>(a, b, c, d, x[0], 0xf4292244, 6);
  Step<I>(d, a, b, c, x[7], 0x432aff97, 10);
  Step<I>(c, d, a, b, x[14], 0xab9423a7, 15);
  Step<I>(b, c, d, a, x[5], 0xfc93a039, 21);
  Step<I>(a, b, c, d, x[12], 0x655b59c3, 6);
  Step<I>(d, a, b, c, x[3], 0x8f0ccc92, 10);
  Step<I>(c, d, a, b, x[10], 0xffeff47d, 15);
  Step<I>(b, c, d, a, x[1], 0x85845dd1, 21);
  Step<I>(a, b, c, d, x[8], 0x6fa87e4f, 6);
  Step<I>(d, a, b, c, x[15], 0xfe2ce6e0, 10);
  Step<I>(c, d, a, b, x[6], 0xa3014314, 15);
  Step<I>(b, c, d, a, x[13], 0x4e0811a1, 21);
  Step<I>(a, b, c, d, x[4], 0xf7537e82, 6);
  Step<I>(d, a, b, c, x[11], 0xbd3af235, 10);
  Step<I>(c, d, a, b, x[2], 0x2ad7d2bb, 15);
  Step<I>(b, c, d, a, x[9], 0xeb86d391, 21);
  // The block's result is added to the old state, not stored over it; this chains each block to
  // those before.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

inline void TransformBytes(uint32_t* state, const unsigned char* block) {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) {
    const unsigned char* p = block + 4 * i;
    // Built byte by byte, so neither the host's byte order nor the input's alignment matters:
    // bytes 01 02 03 04 give 0x04030201.
    x[i] = uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
  }
  Transform(state, x);
}

}  // namespace

// The gathering buffer is not cleared: with a zero count none of its bytes is read before being
// written.
BOOL CMd5::Md5Init(Md5Context* context) {
  if (context == nullptr) return FALSE;
  context->countLow = 0;
  context->countHigh = 0;
  context->state[0] = 0x67452301;
  context->state[1] = 0xEFCDAB89;
  context->state[2] = 0x98BADCFE;
  context->state[3] = 0x10325476;
  return TRUE;
}

BOOL CMd5::Md5Update(Md5Context* context, const unsigned char* bytes, unsigned length) {
  if (context == nullptr || bytes == nullptr) return FALSE;
  // Bytes waiting in the buffer, taken before the count moves on: after 70 bytes countLow is 560,
  // 560 >> 3 is 70, and 70 & 63 is 6.
  unsigned index = (context->countLow >> 3) & 63;
  const uint32_t bits = length << 3;
  context->countLow += bits;
  // A sum smaller than what was added has wrapped, so one is carried. The shift by 3 above drops
  // the top three bits of length, and length >> 29 restores them: for 0x20000000 bytes, bits is 0
  // and countHigh grows by 1.
  if (context->countLow < bits) ++context->countHigh;
  context->countHigh += length >> 29;
  // Complete a partly gathered block first, then take whole blocks straight from the input.
  if (index != 0) {
    const unsigned room = 64 - index;
    if (length < room) {
      std::memcpy(context->buffer + index, bytes, length);
      return TRUE;
    }
    std::memcpy(context->buffer + index, bytes, room);
    TransformBytes(context->state, context->buffer);
    bytes += room;
    length -= room;
  }
  for (; length >= 64; bytes += 64, length -= 64) TransformBytes(context->state, bytes);
  // The buffer is logically empty at this point, so the tail of 1 to 63 bytes goes to its start.
  if (length != 0) std::memcpy(context->buffer, bytes, length);
  return TRUE;
}

BOOL CMd5::Md5Final(Md5Context* context) {
  if (context == nullptr) return FALSE;
  // Saved before padding, because Md5Update counts the padding bytes too and the length stored
  // must be the message's own.
  const uint32_t low = context->countLow, high = context->countHigh;
  static const unsigned char kPadding[64] = {0x80};
  const unsigned index = (low >> 3) & 63;
  // Pads to 56 bytes modulo 64, leaving 8 for the length, and adds at least one byte: index 3
  // gives 53, index 56 gives 64, the whole of kPadding.
  const unsigned padding = index < 56 ? 56 - index : 120 - index;
  if (!Md5Update(context, kPadding, padding)) return FALSE;
  // The buffer now holds exactly 56 bytes, or 14 words; the length fills the last two, low half
  // first.
  uint32_t x[16];
  for (int i = 0; i < 14; ++i) {
    const unsigned char* p = context->buffer + 4 * i;
    x[i] = uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
  }
  x[14] = low;
  x[15] = high;
  Transform(context->state, x);
  for (int i = 0; i < 4; ++i) {
    // Lowest byte first: a state word 0x67452301 is written as 01 23 45 67.
    for (int b = 0; b < 4; ++b) context->digest[4 * i + b] = static_cast<unsigned char>(context->state[i] >> (8 * b));
  }
  return TRUE;
}

// Takes words already decoded, and touches no bit count or buffer.
BOOL CMd5::Md5Transform(const uint32_t* block, uint32_t* state) {
  if (block == nullptr || state == nullptr) return FALSE;
  Transform(state, block);
  return TRUE;
}

// The digest is written only after every step succeeded. A null `bytes` fails even for length 0.
BOOL CMd5::GetBufferMd5(const unsigned char* bytes, unsigned length, unsigned char* digest) {
  if (bytes == nullptr || digest == nullptr) return FALSE;
  Md5Context context{};
  if (!Md5Init(&context) || !Md5Update(&context, bytes, length) || !Md5Final(&context)) return FALSE;
  std::memcpy(digest, context.digest, sizeof(context.digest));
  return TRUE;
}

// The return value says whether a comparison took place and `*equal` holds its outcome; on FALSE
// `*equal` is left untouched.
BOOL CMd5::CompareBufferMd5(const unsigned char* bytes, unsigned length, const unsigned char* expected, int* equal) {
  unsigned char digest[16];
  if (expected == nullptr || equal == nullptr || !GetBufferMd5(bytes, length, digest)) return FALSE;
  *equal = std::memcmp(digest, expected, sizeof(digest)) == 0 ? 1 : 0;
  return TRUE;
}
