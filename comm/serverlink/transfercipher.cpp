#include "comm/serverlink/transfercipher.h"

#include <climits>
#include <cstring>
#include <memory>
#include <vector>

#include "agent/core/base64.h"
#include "agent/core/blowfish.h"
#include "comm/serverlink/sllog.h"

namespace {

// The key schedule is large: it lives on the heap for one call.
std::unique_ptr<BlowfishContext> Schedule(const std::string& key) {
  auto context = std::make_unique<BlowfishContext>();
  BlowfishSetKey(context.get(), reinterpret_cast<const unsigned char*>(key.data()), static_cast<unsigned>(key.size()));
  return context;
}

}  // namespace

bool EncipherToBase64(const char* function, const std::string& key, const std::string& text, std::string& out) {
  if (text.size() > INT_MAX / 2) return false;
  const auto context = Schedule(key);
  const auto* plain = reinterpret_cast<const unsigned char*>(text.data());
  unsigned cipherLength = 0;
  if (!BlowfishEncryptBuffer(context.get(), plain, static_cast<unsigned>(text.size()), nullptr, &cipherLength) ||
      cipherLength == 0) {
    SL_LOG_AS(function, serverlink::kLogError, "Encryption 1 failed.");
    return false;
  }
  std::vector<unsigned char> cipher(cipherLength);
  unsigned capacity = cipherLength;
  if (!BlowfishEncryptBuffer(context.get(), plain, static_cast<unsigned>(text.size()), cipher.data(), &capacity)) {
    SL_LOG_AS(function, serverlink::kLogError, "Encryption 2 failed.");
    return false;
  }
  const int encodedSize = Base64EncodedSize(static_cast<int>(cipherLength));
  std::vector<char> encoded(static_cast<size_t>(encodedSize));
  if (Base64Encode(cipher.data(), static_cast<int>(cipherLength), encoded.data(), encodedSize) != 1) {
    SL_LOG_AS(function, serverlink::kLogError, "Encoding failed.");
    return false;
  }
  out.assign(encoded.data());
  return true;
}

bool DecodeBase64(const char* text, size_t length, std::vector<unsigned char>& bytes) {
  if (text == nullptr || length == 0 || length > INT_MAX / 2) return false;
  bytes.assign(static_cast<size_t>(Base64DecodedCapacity(static_cast<int>(length))) + 2, 0);
  int decoded = 0;
  if (Base64Decode(text, static_cast<int>(length), bytes.data(), &decoded) != 1 || decoded < 0) return false;
  bytes.resize(static_cast<size_t>(decoded));
  return true;
}

bool DecipherBytes(const char* function, const std::string& key, const std::vector<unsigned char>& bytes,
                   std::string& out) {
  const auto context = Schedule(key);
  std::vector<char> plain(bytes.size() + 1, '\0');
  if (bytes.empty() || !BlowfishDecryptBuffer(context.get(), bytes.data(), static_cast<unsigned>(bytes.size()),
                                               plain.data(), static_cast<unsigned>(plain.size()))) {
    SL_LOG_AS(function, serverlink::kLogError, "Decryption failed.");
    return false;
  }
  out.assign(plain.data(), strnlen(plain.data(), plain.size()));
  return true;
}

bool DecipherFromBase64(const char* function, const std::string& key, const char* text, size_t length,
                        std::string& out) {
  std::vector<unsigned char> bytes;
  return DecodeBase64(text, length, bytes) && DecipherBytes(function, key, bytes, out);
}
