// What both directions of a transfer in parts check and read: a part's MD5 as text, and the
// enciphered texts: Blowfish (ECB, PKCS#5 padding) under the payload key, carried as base64. The
// steps log their failures under `function`, the transfer they are a step of.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// Enciphers `text` and writes it as base64. False when a step fails.
bool EncipherToBase64(const char* function, const std::string& key, const std::string& text, std::string& out);
// Reads base64 into bytes. False for an empty text: the system's decoder reads any other.
bool DecodeBase64(const char* text, size_t length, std::vector<unsigned char>& bytes);
// Deciphers bytes into a text. False when they are not the cipher's whole blocks and padding
// (every pad byte holding the pad count); `out` is then left as it was.
bool DecipherBytes(const char* function, const std::string& key, const std::vector<unsigned char>& bytes,
                   std::string& out);
// Both of the above.
bool DecipherFromBase64(const char* function, const std::string& key, const char* text, size_t length,
                        std::string& out);

// 32 lower-case hexadecimal digits of a file's MD5 (narrow path); empty when it cannot be read.
std::string TransferFileMd5Hex(const std::string& path);
