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
  // The new content goes beside the file and replaces it by renaming, so that a failed or cut-off
  // write never leaves a damaged tenant file behind.
  const std::wstring temporary = std::wstring(path) + L".new";
  bool written = false;
  {
    std::unique_ptr<FILE, FileCloser> file(_wfsopen(temporary.c_str(), L"wb", _SH_DENYWR));
    if (file == nullptr) return false;
    written = std::fwrite(data, 1, length, file.get()) == length && std::fflush(file.get()) == 0;
    written = std::fclose(file.release()) == 0 && written;
  }
  if (written && MoveFileExW(temporary.c_str(), path, MOVEFILE_REPLACE_EXISTING)) return true;
  DeleteFileW(temporary.c_str());
  return false;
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
