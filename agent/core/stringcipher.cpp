#include "agent/core/stringcipher.h"

#include <climits>
#include <cstring>
#include <vector>

#include "agent/core/base64.h"
#include "agent/core/blowfish.h"
#include "agent/core/stringkey.h"
#include "agent/core/textconv.h"

namespace {

// The schedule covers the key text's bytes; a context is zeroed first so that nothing of an earlier
// call's stack survives into it.
bool KeyedContext(const std::string& key, BlowfishContext& context) {
  if (key.empty()) return false;
  context = BlowfishContext{};
  BlowfishSetKey(&context, reinterpret_cast<const unsigned char*>(key.data()), static_cast<unsigned>(key.size()));
  return true;
}

bool Encipher(const BlowfishContext& context, const char* plain, size_t length, std::vector<unsigned char>& cipher) {
  if (length == 0 || length > UINT_MAX) return false;
  const auto* bytes = reinterpret_cast<const unsigned char*>(plain);
  unsigned padded = 0;
  if (!BlowfishEncryptBuffer(&context, bytes, static_cast<unsigned>(length), nullptr, &padded)) return false;
  cipher.assign(padded, 0);
  return BlowfishEncryptBuffer(&context, bytes, static_cast<unsigned>(length), cipher.data(), &padded);
}

bool Decode(const char* base64, size_t length, std::vector<unsigned char>& bytes) {
  if (length == 0 || length > INT_MAX) return false;
  bytes.assign(static_cast<size_t>(Base64DecodedCapacity(static_cast<int>(length))), 0);
  int decoded = 0;
  if (Base64Decode(base64, static_cast<int>(length), bytes.data(), &decoded) == 0) return false;
  bytes.resize(static_cast<size_t>(decoded));
  return true;
}

}  // namespace

bool EncryptEncodeString(const char* plain, char* output, const unsigned* outputSize) {
  if (plain == nullptr || output == nullptr || outputSize == nullptr || *outputSize == 0) return false;
  BlowfishContext context;
  std::vector<unsigned char> cipher;
  if (!KeyedContext(StringCipherKey(), context) || !Encipher(context, plain, std::strlen(plain), cipher)) {
    return false;
  }
  const int size = *outputSize > INT_MAX ? INT_MAX : static_cast<int>(*outputSize);
  return Base64Encode(cipher.data(), static_cast<int>(cipher.size()), output, size) > 0;
}

bool DecodeDecryptString(const char* base64, unsigned length, char* output, unsigned outputSize) {
  if (base64 == nullptr || output == nullptr || length == 0 || outputSize == 0) return false;
  std::vector<unsigned char> bytes;
  BlowfishContext context;
  if (!Decode(base64, length, bytes) || !KeyedContext(StringCipherKey(), context)) return false;
  return BlowfishDecryptBuffer(&context, bytes.data(), static_cast<unsigned>(bytes.size()), output, outputSize);
}

bool EncryptEncodeStringWithKey(const char* key, const char* plain, std::string& output) {
  if (key == nullptr || plain == nullptr) return false;
  if (*plain == '\0') {
    output.clear();
    return true;
  }
  BlowfishContext context;
  std::vector<unsigned char> cipher;
  if (!KeyedContext(key, context) || !Encipher(context, plain, std::strlen(plain), cipher)) return false;
  const int length = static_cast<int>(cipher.size());
  std::vector<char> text(static_cast<size_t>(Base64EncodedSize(length)), '\0');
  if (Base64Encode(cipher.data(), length, text.data(), static_cast<int>(text.size())) != 1) return false;
  output.assign(text.data());
  return true;
}

bool DecodeDecryptStringWithKey(const char* key, const char* base64, std::string& output) {
  if (key == nullptr || base64 == nullptr) return false;
  if (*base64 == '\0') {
    output.clear();
    return true;
  }
  std::vector<unsigned char> bytes;
  BlowfishContext context;
  if (!Decode(base64, std::strlen(base64), bytes) || !KeyedContext(key, context)) return false;
  std::vector<char> plain(bytes.size(), '\0');
  if (!BlowfishDecryptBuffer(&context, bytes.data(), static_cast<unsigned>(bytes.size()), plain.data(),
                             static_cast<unsigned>(plain.size()))) {
    return false;
  }
  output.assign(plain.data());
  return true;
}

// The wide forms: the text to UTF-8, the narrow form with the same key, the result back.
namespace {

using NarrowForm = bool (*)(const char*, const char*, std::string&);

bool ThroughUtf8(NarrowForm narrowForm, const char* key, const wchar_t* text, std::wstring& output) {
  std::string narrow, result;
  if (key == nullptr || !ConvertWideCharToUTF8(text, narrow) || !narrowForm(key, narrow.c_str(), result)) return false;
  return ConvertUTF8ToWideString(result, output);
}

}  // namespace

bool EncryptEncodeStringWithKeyW(const char* key, const wchar_t* plain, std::wstring& output) {
  return ThroughUtf8(EncryptEncodeStringWithKey, key, plain, output);
}

bool DecodeDecryptStringWithKeyW(const char* key, const wchar_t* base64, std::wstring& output) {
  return ThroughUtf8(DecodeDecryptStringWithKey, key, base64, output);
}
