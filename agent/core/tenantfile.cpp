// Reading, deciphering, enciphering and writing the tenant file.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "agent/core/base64.h"
#include "agent/core/blowfish.h"
#include "agent/core/stringcipher.h"
#include "agent/core/tenantinfo.h"
#include "platform/base/file_rewrite.h"
#include "platform/base/files.h"

namespace {

// The file key, enciphered under the agent's string key. Every program that reads or writes the
// tenant file holds this same text: changing it makes every existing file unreadable.
constexpr char kTenantKeyText[] = "myEnS6KRhiBc+VHTfhbZTw==";

// The key schedule of the file key, deciphered afresh for each use and wiped afterwards.
bool TenantFileContext(BlowfishContext& context) {
  char key[16] = {};
  const bool ok = DecodeDecryptString(kTenantKeyText, sizeof(kTenantKeyText) - 1, key, sizeof(key));
  const size_t length = ok ? strnlen(key, sizeof(key) - 1) : 0;
  if (length > 0) {
    context = BlowfishContext{};
    BlowfishSetKey(&context, reinterpret_cast<const unsigned char*>(key), static_cast<unsigned>(length));
  }
  std::memset(key, 0, sizeof(key));
  return length > 0;
}

struct FileCloser {
  void operator()(FILE* file) const { std::fclose(file); }
};

// The file holds the tenant's secrets: every rewrite leaves it readable by its owner only.
constexpr plat::RewriteOptions kReplaceTenantFile{.ownerOnly = true};
// A rewrite that starts from the file reads at most what a reader reads.
constexpr plat::RewriteOptions kChangeTenantFile{.ownerOnly = true, .maxBytes = kTenantFileBufferSize};

// The JSON text of the file's bytes, by the readers' rules: an empty file, or one of the buffer's
// size or more, was not made by a writer.
bool DecodeFileBytes(const std::string& bytes, char* output, DWORD outputSize) {
  if (bytes.empty() || bytes.size() >= kTenantFileBufferSize) return false;
  return DecodeDecryptTenantInfo(bytes.c_str(), static_cast<DWORD>(bytes.size()), output, outputSize);
}

plat::EditOutcome Refuse() {
  SetLastError(ERROR_INVALID_DATA);
  return plat::EditOutcome::kRefuse;
}

}  // namespace

bool DecodeDecryptTenantInfo(const char* base64, DWORD lengthRead, char* output, DWORD outputSize) {
  if (base64 == nullptr || lengthRead == 0 || output == nullptr || outputSize == 0) return false;
  // The cipher text is decoded into a buffer of the file's size. The writers produce whole groups of
  // the standard alphabet only; anything else is a damaged file, which the decoder alone would turn
  // into cipher text.
  const size_t length = std::strlen(base64);
  if (length == 0 || length % 4 != 0 || length > kTenantFileBufferSize / 3 * 4) return false;
  for (size_t i = 0; i < length; ++i) {
    if (!IsBase64Char(base64[i])) return false;
  }
  unsigned char cipher[kTenantFileBufferSize] = {};
  int cipherLength = 0;
  if (Base64Decode(base64, static_cast<int>(length), cipher, &cipherLength) == 0) return false;
  BlowfishContext context;
  if (!TenantFileContext(context)) return false;
  std::memset(output, 0, outputSize);
  return BlowfishDecryptBuffer(&context, cipher, static_cast<unsigned>(cipherLength), output, outputSize);
}

bool EncryptEncodeTenantInfo(const char* text, char* output, DWORD outputSize) {
  if (text == nullptr || output == nullptr || outputSize == 0) return false;
  BlowfishContext context;
  if (!TenantFileContext(context)) return false;
  const auto length = static_cast<unsigned>(std::strlen(text));
  unsigned padded = 0;
  if (!BlowfishEncryptBuffer(&context, reinterpret_cast<const unsigned char*>(text), length, nullptr, &padded) ||
      padded == 0 || padded > kTenantFileBufferSize * 2) {
    return false;
  }
  std::vector<unsigned char> cipher(padded + 1, 0);
  unsigned capacity = padded + 1;
  if (!BlowfishEncryptBuffer(&context, reinterpret_cast<const unsigned char*>(text), length, cipher.data(),
                             &capacity)) {
    return false;
  }
  if (static_cast<DWORD>(Base64EncodedSize(static_cast<int>(padded))) > outputSize) return false;
  std::memset(output, 0, outputSize);
  return Base64Encode(cipher.data(), static_cast<int>(padded), output, static_cast<int>(outputSize)) == 1;
}

bool WriteTenantInfoFile(const wchar_t* path, const char* data, DWORD length) {
  if (path == nullptr || data == nullptr || length == 0) return false;
  const std::string content(data, length);
  const auto replace = [&](const std::string*, std::string& replacement) {
    replacement = content;
    return plat::EditOutcome::kReplace;
  };
  return plat::RewriteFile(path, replace, kReplaceTenantFile).ok();
}

bool UpdateTenantInfoFile(const wchar_t* path, const TenantTextChange& change) {
  if (path == nullptr) return false;
  const auto edit = [&](const std::string* current, std::string& replacement) {
    char json[kTenantFileBufferSize] = {};
    std::string text;
    char encoded[kTenantFileBufferSize] = {};
    if (current == nullptr || !DecodeFileBytes(*current, json, sizeof(json)) || !change(json, text) ||
        !EncryptEncodeTenantInfo(text.c_str(), encoded, sizeof(encoded))) {
      return Refuse();
    }
    replacement.assign(encoded, strnlen(encoded, sizeof(encoded)));
    return plat::EditOutcome::kReplace;
  };
  return plat::RewriteFile(path, edit, kChangeTenantFile).ok();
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
