// Texts enciphered with Blowfish (ECB, PKCS#5 padding) and kept as base64, the stored form of the
// identity values and the form handed to the protection product.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace agentutil {

// Enciphers `plain` under `key` and writes the base64 text into `out` (zeroed first). False for an
// empty plain text or key, or when the base64 text and its terminator do not fit `outSize`.
bool EncipherToBase64(const std::string& key, std::string_view plain, char* out, size_t outSize);

// Deciphers a stored base64 text into `out` as a zero-terminated text. False, with `out`
// unchanged, for a text that is not well-formed base64 (standard alphabet, length a multiple of 4,
// "=" only at the end), cipher bytes that are not a non-zero multiple of 8 or more than `outSize`,
// and padding that is not PKCS#5 (which is also what a value written under another key gives).
bool DecipherFromBase64(const std::string& key, std::string_view base64, char* out, size_t outSize);

}  // namespace agentutil
