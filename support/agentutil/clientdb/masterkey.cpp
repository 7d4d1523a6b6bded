// The master key that protects what prepsetup hands to agentremove and buildfetch.
#include <cstring>
#include <string>

#include "agent/core/md5.h"
#include "support/agentutil/clientdb/persistinfo.h"
#include "support/agentutil/guard.h"

namespace {

// The interleaved text is built in 208 bytes, so each text holds at most 103 characters.
constexpr size_t kMaxIdentityChars = 103;
constexpr DWORD kKeyBytes = 16;
// Stands in for the characters of the shorter text once it is used up. Every program that derives
// or checks the key derives it here, so this one character is the only definition.
constexpr char kPadding = '#';

}  // namespace

// The interleaved text takes the last character of the first text, then the last of the second, the
// second-last of each, and so on: the shorter text is used up first, and from there the padding
// character takes its place in each pair, so the padding fills the final pairs.
AGENTUTIL_API bool DeriveMasterKey(const char* first, const char* second, BYTE* key, DWORD* size) {
  return agentutil::Guard([&] {
    if (first == nullptr || second == nullptr || key == nullptr || size == nullptr) return false;
    std::memset(key, 0, *size);
    const size_t a = strnlen(first, kMaxIdentityChars + 1);
    const size_t b = strnlen(second, kMaxIdentityChars + 1);
    if (a > kMaxIdentityChars || b > kMaxIdentityChars || *size < kKeyBytes) return false;
    std::string text;
    const size_t longer = a > b ? a : b;
    for (size_t i = 0; i < longer; ++i) {
      text.push_back(i < a ? first[a - 1 - i] : kPadding);
      text.push_back(i < b ? second[b - 1 - i] : kPadding);
    }
    CMd5 md5;
    if (!md5.GetBufferMd5(reinterpret_cast<const unsigned char*>(text.data()), static_cast<unsigned>(text.size()),
                          key)) {
      return false;
    }
    *size = kKeyBytes;
    return true;
  });
}
