// Texts enciphered with Blowfish (ECB, PKCS#5 padding) and carried as base64: the one routine pair
// under every such form of the system (the string routines, the tenant file, the identity values,
// the texts of transfers in parts). Each of those keeps its own arguments and results around it.
//
// The key schedule and every work buffer (padded plain text, cipher bytes, deciphered bytes) are
// wiped before the call returns, whatever its outcome. Deciphering checks every pad byte, not only
// the last: a value under another key or a damaged one is refused rather than cut at a guess. The
// base64 side is the system's own codec (base64.h), so its decoder's rules hold here too.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

enum class CipherTextStatus {
  kOk,
  kRefused,     // an empty key or text, or a null output
  kTooLong,     // over kCipherTextMaxBytes
  kNoRoom,      // the output cannot hold the result; nothing was written
  kNotBlocks,   // the cipher bytes are not a non-zero multiple of 8
  kBadPadding,  // a pad byte does not hold the pad count (1 to 8)
};

// The most cipher bytes a call handles (16 MiB): the system's values are identifiers, settings, a
// small file and request texts, and server answers are already capped below this.
inline constexpr size_t kCipherTextMaxBytes = size_t(16) << 20;

// The bytes the base64 text of `plainLength` plain bytes takes, its terminator included; 0 for an
// empty text or one over the cap.
size_t CipherTextSize(size_t plainLength);

// Enciphers `plain` under `key` (at most its first 56 bytes count) and writes the base64 text with
// a terminator; `outSize` must be at least CipherTextSize. Only those bytes are written, and none
// on failure.
CipherTextStatus EncipherText(std::string_view key, std::string_view plain, char* out, size_t outSize);
// The same into a string, which is left as it was on failure.
CipherTextStatus EncipherText(std::string_view key, std::string_view plain, std::string& base64);

// Decodes `base64` and deciphers it under `key`. The plain text is the deciphered text up to its
// first zero byte, written with a terminator. The output must hold as many bytes as the cipher text
// (the rule of the Blowfish family); on failure nothing is written.
CipherTextStatus DecipherText(std::string_view key, std::string_view base64, char* out, size_t outSize);
// The same into a string, which is left as it was on failure.
CipherTextStatus DecipherText(std::string_view key, std::string_view base64, std::string& plain);
// The deciphering half alone, for cipher bytes already decoded.
CipherTextStatus DecipherTextBytes(std::string_view key, const unsigned char* cipher, size_t length,
                                   std::string& plain);
