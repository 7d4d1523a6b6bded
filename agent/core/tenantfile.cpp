// Reading, deciphering, enciphering and writing the tenant file.
#include <string.h>  // explicit_bzero

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "agent/core/base64.h"
#include "agent/core/ciphertext.h"
#include "agent/core/stringcipher.h"
#include "agent/core/filerewrite.h"
#include "agent/core/tenantinfo.h"
#include "platform/base/files.h"

namespace {

// The file key, enciphered under the agent's string key. Every program that reads or writes the
// tenant file holds this same text: changing it makes every existing file unreadable.
constexpr char kTenantKeyText[] = "myEnS6KRhiBc+VHTfhbZTw==";

// The file key, deciphered afresh for each use and wiped afterwards.
class TenantFileKey {
 public:
  TenantFileKey() {
    if (DecodeDecryptString(kTenantKeyText, sizeof(kTenantKeyText) - 1, key_, sizeof(key_))) {
      length_ = strnlen(key_, sizeof(key_) - 1);
    }
  }
  ~TenantFileKey() { explicit_bzero(key_, sizeof(key_)); }
  TenantFileKey(const TenantFileKey&) = delete;
  TenantFileKey& operator=(const TenantFileKey&) = delete;

  bool ok() const { return length_ > 0; }
  std::string_view text() const { return {key_, length_}; }

 private:
  char key_[16] = {};
  size_t length_ = 0;
};

struct FileCloser {
  void operator()(FILE* file) const { std::fclose(file); }
};

// The file holds the tenant's secrets: every rewrite leaves it readable by its owner only. A
// rewrite that starts from the file reads at most what a reader reads.
constexpr DWORD kTenantFileRewrite = REWRITE_FILE_OWNER_ONLY;
constexpr size_t kChangeReadsAtMost = kTenantFileBufferSize;

// The JSON text of the file's bytes, by the readers' rules: an empty file, or one of the buffer's
// size or more, was not made by a writer.
bool DecodeFileBytes(const std::string& bytes, char* output, DWORD outputSize) {
  if (bytes.empty() || bytes.size() >= kTenantFileBufferSize) return false;
  return DecodeDecryptTenantInfo(bytes.c_str(), static_cast<DWORD>(bytes.size()), output, outputSize);
}

DWORD Refuse() {
  SetLastError(ERROR_INVALID_DATA);
  return REWRITE_FILE_REFUSE;
}

}  // namespace

bool DecodeDecryptTenantInfo(const char* base64, DWORD lengthRead, char* output, DWORD outputSize) {
  if (base64 == nullptr || lengthRead == 0 || output == nullptr || outputSize == 0) return false;
  // The writers produce whole groups of the standard alphabet only, at most a file's size of cipher
  // text; anything else is a damaged file, which the decoder alone would turn into cipher text.
  const size_t length = std::strlen(base64);
  if (length == 0 || length % 4 != 0 || length > kTenantFileBufferSize / 3 * 4) return false;
  for (size_t i = 0; i < length; ++i) {
    if (!IsBase64Char(base64[i])) return false;
  }
  const TenantFileKey key;
  if (!key.ok()) return false;
  std::memset(output, 0, outputSize);
  return DecipherText(key.text(), std::string_view(base64, length), output, outputSize) == CipherTextStatus::kOk;
}

bool EncryptEncodeTenantInfo(const char* text, char* output, DWORD outputSize) {
  if (text == nullptr || output == nullptr || outputSize == 0) return false;
  const TenantFileKey key;
  if (!key.ok()) return false;
  // Fails, writing nothing, for an empty text, a text of two file buffers or more, or a base64 text
  // that would not fit; the output is zero-filled before the text is written.
  const size_t length = std::strlen(text);
  const size_t needed = CipherTextSize(length);
  if (needed == 0 || length >= kTenantFileBufferSize * 2 || needed > outputSize) return false;
  std::memset(output, 0, outputSize);
  return EncipherText(key.text(), std::string_view(text, length), output, outputSize) == CipherTextStatus::kOk;
}

bool WriteTenantInfoFile(const wchar_t* path, const char* data, DWORD length) {
  if (path == nullptr || data == nullptr || length == 0) return false;
  const std::string content(data, length);
  const auto replace = [&](const std::string*, std::string& replacement) -> DWORD {
    replacement = content;
    return REWRITE_FILE_REPLACE;
  };
  return RewriteFileContent(path, kTenantFileRewrite, 0, replace);
}

bool UpdateTenantInfoFile(const wchar_t* path, const TenantTextChange& change) {
  if (path == nullptr) return false;
  const auto edit = [&](const std::string* current, std::string& replacement) -> DWORD {
    char json[kTenantFileBufferSize] = {};
    std::string text;
    char encoded[kTenantFileBufferSize] = {};
    if (current == nullptr || !DecodeFileBytes(*current, json, sizeof(json)) || !change(json, text) ||
        !EncryptEncodeTenantInfo(text.c_str(), encoded, sizeof(encoded))) {
      return Refuse();
    }
    replacement.assign(encoded, strnlen(encoded, sizeof(encoded)));
    return REWRITE_FILE_REPLACE;
  };
  return RewriteFileContent(path, kTenantFileRewrite, kChangeReadsAtMost, edit);
}

bool ReadTenantClientInfo(const wchar_t* path, char* output, DWORD outputSize) {
  if (path == nullptr || output == nullptr || outputSize == 0) return false;
  // One byte more than a file may hold, so that an over-long file is seen and refused rather than
  // read in part.
  char text[kTenantFileBufferSize + 1] = {};
  size_t read = 0;
  {
    std::unique_ptr<FILE, FileCloser> file(_wfsopen(path, L"rb", _SH_DENYWR));
    if (file == nullptr) return false;
    read = std::fread(text, 1, kTenantFileBufferSize, file.get());
  }
  if (read == 0 || read >= kTenantFileBufferSize) return false;
  return DecodeDecryptTenantInfo(text, static_cast<DWORD>(read), output, outputSize);
}
