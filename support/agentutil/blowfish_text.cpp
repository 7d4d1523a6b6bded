#include "support/agentutil/blowfish_text.h"

#include <string.h>

#include <cstring>
#include <vector>

#include "agent/core/base64.h"
#include "agent/core/blowfish.h"

namespace agentutil {
namespace {

bool IsWellFormedBase64(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return false;
  size_t padding = 0;
  while (padding < 2 && text[text.size() - 1 - padding] == '=') ++padding;
  for (size_t i = 0; i < text.size() - padding; ++i) {
    const char c = text[i];
    if (!IsBase64Char(c) || c == '=') return false;
  }
  return true;
}

// Wipes a work buffer that held key material or plain text.
struct Scrubbed {
  std::vector<unsigned char> bytes;
  explicit Scrubbed(size_t n) : bytes(n, 0) {}
  ~Scrubbed() {
    if (!bytes.empty()) explicit_bzero(bytes.data(), bytes.size());
  }
};

struct Schedule {
  BlowfishContext context;
  explicit Schedule(const std::string& key) {
    BlowfishSetKey(&context, reinterpret_cast<const unsigned char*>(key.data()), static_cast<unsigned>(key.size()));
  }
  ~Schedule() { explicit_bzero(&context, sizeof(context)); }
};

}  // namespace

bool EncipherToBase64(const std::string& key, std::string_view plain, char* out, size_t outSize) {
  if (key.empty() || plain.empty() || out == nullptr || outSize == 0) return false;
  const Schedule schedule(key);
  unsigned padded = 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(plain.data());
  const auto length = static_cast<unsigned>(plain.size());
  if (!BlowfishEncryptBuffer(&schedule.context, bytes, length, nullptr, &padded) || padded == 0) return false;
  Scrubbed cipher(padded);
  if (!BlowfishEncryptBuffer(&schedule.context, bytes, length, cipher.bytes.data(), &padded)) return false;
  std::memset(out, 0, outSize);
  return Base64Encode(cipher.bytes.data(), static_cast<int>(padded), out, static_cast<int>(outSize)) == 1;
}

bool DecipherFromBase64(const std::string& key, std::string_view base64, char* out, size_t outSize) {
  if (key.empty() || out == nullptr || outSize == 0 || !IsWellFormedBase64(base64)) return false;
  Scrubbed decoded(static_cast<size_t>(Base64DecodedCapacity(static_cast<int>(base64.size()))));
  int length = 0;
  if (Base64Decode(base64.data(), static_cast<int>(base64.size()), decoded.bytes.data(), &length) != 1) return false;
  const auto n = static_cast<size_t>(length);
  if (n == 0 || n % 8 != 0 || n > outSize) return false;
  const Schedule schedule(key);
  Scrubbed plain(n);
  auto* text = reinterpret_cast<char*>(plain.bytes.data());
  if (!BlowfishDecryptBuffer(&schedule.context, decoded.bytes.data(), static_cast<unsigned>(n), text,
                             static_cast<unsigned>(n))) {
    return false;
  }
  // The decipherer checks the last pad byte only and cuts the text where the padding starts; every
  // pad byte after that cut must hold the pad count too.
  const unsigned char pad = plain.bytes[n - 1];
  for (size_t i = n - pad + 1; i < n; ++i) {
    if (plain.bytes[i] != pad) return false;
  }
  const size_t textLength = std::strlen(text);  // ends at the latest where the padding began
  std::memcpy(out, text, textLength + 1);
  return true;
}

}  // namespace agentutil
