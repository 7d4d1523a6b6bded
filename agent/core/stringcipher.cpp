/*
 * Checks the arguments, chooses the key and passes the text to EncipherText or DecipherText,
 * reducing their status to true or false. The buffer forms use the agent's string key, the others
 * the caller's key. The wide forms wrap the narrow ones between two UTF-8 conversions, so the
 * empty-text rule holds for them as well.
 */
#include "agent/core/stringcipher.h"

#include <string.h>  // explicit_bzero

#include "agent/core/ciphertext.h"
#include "agent/core/stringkey.h"
#include "agent/core/textconv.h"

namespace {

// The string key in force for one call; a key from the settings is wiped when the call ends.
class StringKey {
 public:
  StringKey() : text_(StringCipherKey()) {}
  // explicit_bzero, because a plain memset just before destruction could be optimized away.
  ~StringKey() { explicit_bzero(text_.data(), text_.size()); }
  StringKey(const StringKey&) = delete;
  StringKey& operator=(const StringKey&) = delete;

  std::string_view text() const { return text_; }

 private:
  std::string text_;
};

}  // namespace

bool EncryptEncodeString(const char* plain, char* output, const unsigned* outputSize) {
  if (plain == nullptr || output == nullptr || outputSize == nullptr || *outputSize == 0) return false;
  // The temporary StringKey lives to the end of the full expression, so its view stays valid
  // during the call and the key is wiped right after.
  return EncipherText(StringKey().text(), plain, output, *outputSize) == CipherTextStatus::kOk;
}

bool DecodeDecryptString(const char* base64, unsigned length, char* output, unsigned outputSize) {
  if (base64 == nullptr || output == nullptr || length == 0 || outputSize == 0) return false;
  return DecipherText(StringKey().text(), std::string_view(base64, length), output, outputSize) ==
         CipherTextStatus::kOk;
}

bool EncryptEncodeStringWithKey(const char* key, const char* plain, std::string& output) {
  if (key == nullptr || plain == nullptr) return false;
  // Tested before the key is used, so an empty text succeeds even under an empty key.
  if (*plain == '\0') {
    output.clear();
    return true;
  }
  return EncipherText(key, plain, output) == CipherTextStatus::kOk;
}

bool DecodeDecryptStringWithKey(const char* key, const char* base64, std::string& output) {
  if (key == nullptr || base64 == nullptr) return false;
  if (*base64 == '\0') {
    output.clear();
    return true;
  }
  return DecipherText(key, base64, output) == CipherTextStatus::kOk;
}

// The wide forms: the text to UTF-8, the narrow form with the same key, the result back.
namespace {

using NarrowForm = bool (*)(const char*, const char*, std::string&);

// The cipher result goes to a local first, so a refused key or a failed cipher call returns before
// `output` is touched.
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
