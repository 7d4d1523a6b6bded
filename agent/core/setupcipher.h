// The cipher family under the names the installer-side programs (installer, uninstaller, build
// fetcher, MSI actions) use for it. They are the same routines: what one side enciphers the other
// deciphers, byte for byte. The CRC-32 those programs share is crc32.h.
#pragma once

#include <string>

#include "agent/core/base64.h"
#include "agent/core/blowfish.h"
#include "agent/core/stringcipher.h"

namespace setup {

using ::Base64Decode;
using ::Base64Encode;
using ::BlowfishDecryptBlock;
using ::BlowfishDecryptBuffer;
using ::BlowfishDecryptInPlace;
using ::BlowfishEncryptBlock;
using ::BlowfishEncryptBuffer;
using ::BlowfishEncryptInPlace;
using ::BlowfishSetKey;
using ::DecodeDecryptString;
using ::EncryptEncodeString;
using ::IsBase64Char;

inline char Base64ValueToChar(unsigned value) { return Base64CharFromValue(value); }
inline unsigned Base64CharToValue(char c) { return Base64ValueFromChar(c); }
// The smallest multiple of 8 above the length.
inline unsigned BlowfishPaddedLength(unsigned length) { return BlowfishPaddedSize(length); }

inline bool EncryptStringWithKey(const char* key, const char* plain, std::string& output) {
  return EncryptEncodeStringWithKey(key, plain, output);
}
inline bool DecryptStringWithKey(const char* key, const char* base64, std::string& output) {
  return DecodeDecryptStringWithKey(key, base64, output);
}
inline bool EncryptWideStringWithKey(const char* key, const wchar_t* plain, std::wstring& output) {
  return EncryptEncodeStringWithKeyW(key, plain, output);
}
inline bool DecryptWideStringWithKey(const char* key, const wchar_t* base64, std::wstring& output) {
  return DecodeDecryptStringWithKeyW(key, base64, output);
}

}  // namespace setup
