/*
 * Turns texts into enciphered base64 and back, reporting each failure as false and logging cipher
 * failures under the caller's function name. Reading back can take two steps, DecodeBase64 and
 * then DecipherBytes, or one through DecipherFromBase64.
 */
#include "comm/serverlink/transfercipher.h"

#include <climits>

#include "agent/core/base64.h"
#include "agent/core/ciphertext.h"
#include "comm/serverlink/sllog.h"

bool EncipherToBase64(const char* function, const std::string& key, const std::string& text, std::string& out) {
  if (EncipherText(key, text, out) != CipherTextStatus::kOk) {
    SL_LOG_AS(function, serverlink::kLogError, "Encryption 1 failed.");
    return false;
  }
  return true;
}

bool DecodeBase64(const char* text, size_t length, std::vector<unsigned char>& bytes) {
  // The decoder takes int lengths, so the bound must hold before the casts below.
  if (text == nullptr || length == 0 || length > INT_MAX / 2) return false;
  bytes.assign(static_cast<size_t>(Base64DecodedCapacity(static_cast<int>(length))) + 2, 0);
  int decoded = 0;
  if (Base64Decode(text, static_cast<int>(length), bytes.data(), &decoded) != 1 || decoded < 0) return false;
  // The buffer was sized by capacity; cutting it to the decoded count keeps filler zeros out of
  // what DecipherBytes reads.
  bytes.resize(static_cast<size_t>(decoded));
  return true;
}

bool DecipherBytes(const char* function, const std::string& key, const std::vector<unsigned char>& bytes,
                   std::string& out) {
  if (DecipherTextBytes(key, bytes.data(), bytes.size(), out) != CipherTextStatus::kOk) {
    SL_LOG_AS(function, serverlink::kLogError, "Decryption failed.");
    return false;
  }
  return true;
}

bool DecipherFromBase64(const char* function, const std::string& key, const char* text, size_t length,
                        std::string& out) {
  // An empty text is no answer to decipher: it fails as its decoding does, before any step logs.
  if (text == nullptr || length == 0) return false;
  if (DecipherText(key, std::string_view(text, length), out) != CipherTextStatus::kOk) {
    SL_LOG_AS(function, serverlink::kLogError, "Decryption failed.");
    return false;
  }
  return true;
}
