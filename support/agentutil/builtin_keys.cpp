/*
 * Rebuilds a built-in key in the caller's array by XORing its scrambled table with a mask that
 * depends on position; both entry points share one routine, and the clear bytes are then the
 * caller's to wipe.
 */
#include "support/agentutil/builtin_keys.h"

namespace agentutil {
namespace {

// Each key byte is kept XOR a mask that changes from byte to byte.
constexpr unsigned char kIdentityKeyScrambled[kBuiltInKeyBytes] = {0xF1, 0xF5, 0xFC, 0x8D, 0x55, 0x5B, 0x61, 0x30,
                                                                   0xDB, 0xD2, 0xFE, 0xC5, 0x53, 0x7C, 0x0F};
constexpr unsigned char kTenantIdKeyScrambled[kBuiltInKeyBytes] = {0xD5, 0x98, 0xEA, 0xDA, 0x77, 0x7D, 0x6B, 0x54,
                                                                   0xDA, 0xC9, 0xF4, 0xCE, 0x49, 0x7A, 0x0D};

void Unscramble(const unsigned char (&scrambled)[kBuiltInKeyBytes], unsigned char (&key)[kBuiltInKeyBytes]) {
  for (size_t i = 0; i < kBuiltInKeyBytes; ++i) {
    // The sum is cut to its low byte, so the mask wraps: 0xA5 at index 0, 0xC2 at 1, 0x19 (from
    // 0x119) at 4.
    key[i] = static_cast<unsigned char>(scrambled[i] ^ static_cast<unsigned char>(0xA5 + 29 * i));
  }
}

}  // namespace

void BuiltInIdentityKey(unsigned char (&key)[kBuiltInKeyBytes]) { Unscramble(kIdentityKeyScrambled, key); }

void BuiltInTenantIdKey(unsigned char (&key)[kBuiltInKeyBytes]) { Unscramble(kTenantIdKeyScrambled, key); }

}  // namespace agentutil
