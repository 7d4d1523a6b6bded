// Enciphered texts handed to the protection product: the cipher of the identity pair and the
// tenant id.
#include <cstdio>
#include <string>

#include "platform/base/time.h"
#include "support/agentutil/agentutil.h"
#include "support/agentutil/blowfish_text.h"
#include "support/agentutil/cipher_keys.h"
#include "support/agentutil/guard.h"

namespace {

using namespace agentutil;

// The longest plain text the reader of these ciphers takes.
constexpr size_t kMaxPlain = 511;

// A JSON string literal of a caller's text: quotes, backslashes and control characters escaped, so
// that no value can change the shape of the object. Other characters stay as they are.
std::string JsonString(const char* text) {
  std::string out = "\"";
  for (const char* p = text; *p != '\0'; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof(escaped), "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Seconds since 1970 (UTC) on the system's clock.
long long UnixSeconds() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  const long long ticks = static_cast<long long>(now.dwHighDateTime) << 32 | now.dwLowDateTime;
  constexpr long long kUnixEpoch = 116444736000000000LL;  // 1970-01-01 in 100 ns since 1601
  return (ticks - kUnixEpoch) / 10000000LL;
}

}  // namespace

AGENTUTIL_API bool GenerateCipher(const char* pgval, const char* cgval, const BYTE* key, int keyLength, char* out,
                                  int outSize, BOOL withTimestamp) {
  return Guard([&] {
    if (pgval == nullptr || cgval == nullptr || key == nullptr || keyLength <= 0 || out == nullptr || outSize <= 0) {
      return false;
    }
    std::string plain = "{\"pgval\":" + JsonString(pgval) + ", \"cgval\":" + JsonString(cgval);
    // The time-stamp form carries the time of the cipher as a number, so that the text stays JSON.
    if (withTimestamp) plain += ", \"tstamp\":" + std::to_string(UnixSeconds());
    plain += "}";
    if (plain.size() > kMaxPlain) return false;
    return EncipherToBase64(std::string(reinterpret_cast<const char*>(key), static_cast<size_t>(keyLength)), plain, out,
                            static_cast<size_t>(outSize));
  });
}

AGENTUTIL_API bool EncryptTenantId(const char* tenantId, char* out, int outSize) {
  return Guard([&] {
    if (tenantId == nullptr || out == nullptr || outSize <= 0) return false;
    const std::string id(tenantId);
    if (id.size() > kMaxPlain) return false;
    std::string key = TenantIdKey();
    const bool ok = EncipherToBase64(key, id, out, static_cast<size_t>(outSize));
    WipeKey(key);
    return ok;
  });
}
