// Short texts to printable cipher text and back: Blowfish-ECB with PKCS#5 padding, then base64
// (the routine pair of ciphertext.h). The key schedule is rebuilt on every call and nothing is kept
// between calls.
#pragma once

#include <string>

// Under the agent's string key (see stringkey.h). The output must hold the base64 text of the
// padded cipher (4 characters per started group of 3 bytes, plus one); *outputSize is only read.
bool EncryptEncodeString(const char* plain, char* output, const unsigned* outputSize);
// Decodes `length` base64 characters and deciphers them into `output`, which must hold as many
// bytes as the cipher text; the plain text is the zero-terminated text there. A text whose padding
// does not hold in every pad byte is refused, and a refused call writes nothing.
bool DecodeDecryptString(const char* base64, unsigned length, char* output, unsigned outputSize);

// Under a key text of the caller (its bytes up to the terminator; an empty key is refused). An empty
// text gives an empty output and true. On failure the output is left unchanged.
bool EncryptEncodeStringWithKey(const char* key, const char* plain, std::string& output);
bool DecodeDecryptStringWithKey(const char* key, const char* base64, std::string& output);

// The wide forms go through UTF-8; the key stays narrow.
bool EncryptEncodeStringWithKeyW(const char* key, const wchar_t* plain, std::wstring& output);
bool DecodeDecryptStringWithKeyW(const char* key, const wchar_t* base64, std::wstring& output);
