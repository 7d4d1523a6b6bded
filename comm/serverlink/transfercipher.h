// What both directions of a transfer in parts check and read: a part's MD5 as text, and the
// enciphered texts: Blowfish (ECB, PKCS#5 padding) under the payload key, carried as base64.
#pragma once

#include <cstddef>
#include <string>

// Enciphers `text` and writes it as base64. False when a step fails.
bool EncipherToBase64(const std::string& key, const std::string& text, std::string& out);
// Reads base64 and deciphers it into a text. False for an empty or undecodable text or one whose
// padding is not the cipher's.
bool DecipherFromBase64(const std::string& key, const char* text, size_t length, std::string& out);

// 32 lower-case hexadecimal digits of a file's MD5 (narrow path); empty when it cannot be read.
std::string TransferFileMd5Hex(const std::string& path);
