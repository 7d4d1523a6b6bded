/*
 * Implements the Blowfish key schedule, the block cipher and the buffer forms built on it.
 * BlowfishSetKey must fill a context before anything else uses it; after that the context is only
 * read. The buffer functions check their arguments, then pass each block through EncipherBlock or
 * DecipherBlock, which turn bytes into big-endian halves and back. Blocks do not depend on each
 * other, so equal plain blocks give equal cipher blocks.
 */
#include "agent/core/blowfish.h"

#include <cstring>

#include "agent/core/blowfish_tables.h"

namespace {

// The additions wrap modulo 2^32, as the cipher requires. Addition and XOR do not mix freely, so
// the order of the four lookups must stay.
inline uint32_t F(const BlowfishContext* c, uint32_t x) {
  return ((c->S[0][x >> 24] + c->S[1][(x >> 16) & 0xFF]) ^ c->S[2][(x >> 8) & 0xFF]) + c->S[3][x & 0xFF];
}

// Each pass does two rounds, with the halves trading roles instead of being swapped. The crossed
// assignment at the end puts them in their standard places.
inline void Encipher(const BlowfishContext* c, uint32_t& left, uint32_t& right) {
  uint32_t l = left ^ c->P[0];
  uint32_t r = right;
  for (int i = 1; i <= 16; i += 2) {
    r ^= F(c, l) ^ c->P[i];
    l ^= F(c, r) ^ c->P[i + 1];
  }
  left = r ^ c->P[17];
  right = l;
}

// The same network with the P entries taken from 17 down to 0, which is what undoes Encipher.
inline void Decipher(const BlowfishContext* c, uint32_t& left, uint32_t& right) {
  uint32_t l = left ^ c->P[17];
  uint32_t r = right;
  for (int i = 16; i >= 1; i -= 2) {
    r ^= F(c, l) ^ c->P[i];
    l ^= F(c, r) ^ c->P[i - 1];
  }
  left = r ^ c->P[0];
  right = l;
}

// Works byte by byte, so neither the machine's byte order nor the alignment of `p` matters.
inline uint32_t LoadBig(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

inline void StoreBig(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

// Both halves are loaded before anything is stored, so `in` and `out` may be the same block; the
// in-place functions rely on this.
inline void EncipherBlock(const BlowfishContext* c, const unsigned char* in, unsigned char* out) {
  uint32_t l = LoadBig(in), r = LoadBig(in + 4);
  Encipher(c, l, r);
  StoreBig(out, l);
  StoreBig(out + 4, r);
}

inline void DecipherBlock(const BlowfishContext* c, const unsigned char* in, unsigned char* out) {
  uint32_t l = LoadBig(in), r = LoadBig(in + 4);
  Decipher(c, l, r);
  StoreBig(out, l);
  StoreBig(out + 4, r);
}

// The plain text ends where its padding starts; the padding's last byte holds its length (1 to 8).
// Only that byte is examined: the cipher does not authenticate, so comparing the others would not
// make a wrong key reliably detectable anyway.
bool CutAtPadding(unsigned char* text, unsigned length) {
  const unsigned pad = text[length - 1];
  if (pad == 0 || pad > 8) return false;
  // Needs a length of at least 8, which the callers ensure. With 16 bytes ending in 3, byte 13
  // becomes 0 and 13 characters remain; the terminator replaces a pad byte and needs no extra
  // room.
  text[length - pad] = 0;
  return true;
}

}  // namespace

void BlowfishSetKey(BlowfishContext* context, const unsigned char* key, unsigned keyLength) {
  if (context == nullptr || key == nullptr || keyLength == 0) return;
  if (keyLength > kBlowfishMaxKeyBytes) keyLength = kBlowfishMaxKeyBytes;
  std::memcpy(context->P, blowfish_detail::kInitialP, sizeof(context->P));
  std::memcpy(context->S, blowfish_detail::kInitialS, sizeof(context->S));
  unsigned k = 0;
  // The key bytes repeat until all 18 words are covered: the key "abc" gives the words "abca",
  // "bcab", "cabc" and so on.
  for (uint32_t& p : context->P) {
    uint32_t word = 0;
    for (int b = 0; b < 4; ++b) {
      word = (word << 8) | key[k];
      k = (k + 1) % keyLength;
    }
    p ^= word;
  }
  // The halves carry on from one call to the next, and each call already uses the entries replaced
  // so far. P must therefore be filled before S, and both in ascending order.
  uint32_t l = 0, r = 0;
  for (int i = 0; i < 18; i += 2) {
    Encipher(context, l, r);
    context->P[i] = l;
    context->P[i + 1] = r;
  }
  for (auto& box : context->S) {
    for (int i = 0; i < 256; i += 2) {
      Encipher(context, l, r);
      box[i] = l;
      box[i + 1] = r;
    }
  }
}

void BlowfishEncryptBlock(const BlowfishContext* context, uint32_t* left, uint32_t* right) {
  if (context == nullptr || left == nullptr || right == nullptr) return;
  Encipher(context, *left, *right);
}

void BlowfishDecryptBlock(const BlowfishContext* context, uint32_t* left, uint32_t* right) {
  if (context == nullptr || left == nullptr || right == nullptr) return;
  Decipher(context, *left, *right);
}

unsigned BlowfishPaddedSize(unsigned length) {
  // Rounds down and then adds a block: 13 gives 8 + 8 = 16, and 16 gives 24. The check comes
  // before the addition, which could wrap.
  const unsigned padded = length - length % 8;
  if (padded > ~0u - 8) return 0;
  return padded + 8;
}

bool BlowfishEncryptBuffer(const BlowfishContext* context, const unsigned char* plain, unsigned length,
                           unsigned char* output, unsigned* outputLength) {
  if (context == nullptr || plain == nullptr || outputLength == nullptr || length == 0) return false;
  const unsigned padded = BlowfishPaddedSize(length);
  if (padded == 0) return false;
  if (output == nullptr) {
    *outputLength = padded;
    return true;
  }
  if (*outputLength < padded) return false;
  // Whole blocks go straight from the plain text; only the last, padded block needs a copy.
  const unsigned whole = length - length % 8;
  for (unsigned i = 0; i < whole; i += 8) EncipherBlock(context, plain + i, output + i);
  unsigned char last[8];
  const unsigned rest = length - whole;
  std::memcpy(last, plain + whole, rest);
  // The pad value equals the number of pad bytes. When the length is a multiple of 8, `rest` is 0
  // and the last block is eight bytes of value 8.
  std::memset(last + rest, static_cast<int>(padded - length), 8 - rest);
  EncipherBlock(context, last, output + whole);
  return true;
}

bool BlowfishDecryptBuffer(const BlowfishContext* context, const unsigned char* cipher, unsigned length, char* output,
                           unsigned outputSize) {
  if (context == nullptr || cipher == nullptr || output == nullptr || length == 0 || length % 8 != 0 ||
      outputSize < length) {
    return false;
  }
  auto* out = reinterpret_cast<unsigned char*>(output);
  for (unsigned i = 0; i < length; i += 8) DecipherBlock(context, cipher + i, out + i);
  return CutAtPadding(out, length);
}

bool BlowfishEncryptInPlace(const BlowfishContext* context, unsigned char* bytes, unsigned length) {
  if (context == nullptr || bytes == nullptr || length == 0 || length % 8 != 0) return false;
  for (unsigned i = 0; i < length; i += 8) EncipherBlock(context, bytes + i, bytes + i);
  return true;
}

bool BlowfishDecryptInPlace(const BlowfishContext* context, unsigned char* bytes, unsigned length) {
  // The length check in BlowfishDecryptBlocks runs first, so CutAtPadding never sees an empty
  // buffer. A refused padding leaves the bytes deciphered.
  return BlowfishDecryptBlocks(context, bytes, length) && CutAtPadding(bytes, length);
}

bool BlowfishDecryptBlocks(const BlowfishContext* context, unsigned char* bytes, unsigned length) {
  if (context == nullptr || bytes == nullptr || length == 0 || length % 8 != 0) return false;
  for (unsigned i = 0; i < length; i += 8) DecipherBlock(context, bytes + i, bytes + i);
  return true;
}
