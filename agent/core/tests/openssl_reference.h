// OpenSSL as the reference the system's own cipher and digest code is compared against.
#pragma once

#include <string>

namespace reference {

// Blowfish-ECB without padding (OpenSSL keeps Blowfish in its legacy provider). The text's length
// must be a multiple of 8.
std::string BlowfishEcbEncrypt(const std::string& key, const std::string& text);
std::string BlowfishEcbDecrypt(const std::string& key, const std::string& text);
std::string Md5(const std::string& bytes);
// Standard base64 with "=" padding (OpenSSL's encoder).
std::string Base64(const std::string& bytes);
// Bytes from OpenSSL's generator.
std::string RandomBytes(size_t n);

}  // namespace reference

// "0a1b..." <-> bytes, for tables of vectors.
std::string FromHex(const std::string& hex);
std::string ToHex(const std::string& bytes);
