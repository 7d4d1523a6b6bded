// Blowfish (16 rounds, 64-bit blocks) in ECB mode with PKCS#5 padding. Blocks are two 32-bit halves
// read big-endian, so the cipher text matches every standard Blowfish-ECB implementation, which is
// what lets the installer side, the core and the server read each other's values.
//
// The family holds no state: a key schedule lives in a context that the caller owns for one call.
#pragma once

#include <cstdint>

struct BlowfishContext {
  uint32_t P[18];
  uint32_t S[4][256];
};

// The longest key the schedule takes; longer keys are cut to it.
constexpr unsigned kBlowfishMaxKeyBytes = 56;

// Builds the key schedule. Does nothing for a null context or key or a zero length.
void BlowfishSetKey(BlowfishContext* context, const unsigned char* key, unsigned keyLength);

// One block, halves replaced in place.
void BlowfishEncryptBlock(const BlowfishContext* context, uint32_t* left, uint32_t* right);
void BlowfishDecryptBlock(const BlowfishContext* context, uint32_t* left, uint32_t* right);

// The plain length rounded up to the next multiple of 8, a full 8 more when it already is one.
// 0 when the padded length would not fit in 32 bits.
unsigned BlowfishPaddedSize(unsigned length);

// Pads and enciphers `length` bytes. With a null output only *outputLength is set (to the padded
// size); otherwise *outputLength is the output's capacity, which must hold the padded size, and it
// is left as it was.
bool BlowfishEncryptBuffer(const BlowfishContext* context, const unsigned char* plain, unsigned length,
                           unsigned char* output, unsigned* outputLength);

// Deciphers `length` bytes (a non-zero multiple of 8) into an output of at least that size and cuts
// the text at its padding: the byte where the padding starts becomes 0. A last byte of 0 or above 8
// is refused (the output then keeps the deciphered bytes).
bool BlowfishDecryptBuffer(const BlowfishContext* context, const unsigned char* cipher, unsigned length, char* output,
                           unsigned outputSize);

// ECB over a buffer whose length is a non-zero multiple of 8. Enciphering adds no padding;
// deciphering cuts the text at its padding as BlowfishDecryptBuffer does.
bool BlowfishEncryptInPlace(const BlowfishContext* context, unsigned char* bytes, unsigned length);
bool BlowfishDecryptInPlace(const BlowfishContext* context, unsigned char* bytes, unsigned length);
// Deciphers in place and leaves the padding as it is, for callers that check every pad byte.
bool BlowfishDecryptBlocks(const BlowfishContext* context, unsigned char* bytes, unsigned length);
