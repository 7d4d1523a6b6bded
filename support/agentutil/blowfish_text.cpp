/*
 * Enciphers text to base64 and deciphers it again under a text key. Both functions check their
 * arguments before the cipher routines run and turn the routines' status into true or false.
 */
#include "support/agentutil/blowfish_text.h"

#include <cstring>

#include "agent/core/base64.h"
#include "agent/core/ciphertext.h"

namespace agentutil {
namespace {

bool IsWellFormedBase64(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return false;
  // At most two signs count as padding: of "Q===" the third is left for the loop below, which
  // refuses it.
  size_t padding = 0;
  while (padding < 2 && text[text.size() - 1 - padding] == '=') ++padding;
  for (size_t i = 0; i < text.size() - padding; ++i) {
    const char c = text[i];
    if (!IsBase64Char(c) || c == '=') return false;
  }
  return true;
}

}  // namespace

bool EncipherToBase64(const std::string& key, std::string_view plain, char* out, size_t outSize) {
  if (key.empty() || plain.empty() || out == nullptr || outSize == 0) return false;
  // Wipes the buffer's earlier contents, even when enciphering then fails.
  std::memset(out, 0, outSize);
  return EncipherText(key, plain, out, outSize) == CipherTextStatus::kOk;
}

bool DecipherFromBase64(const std::string& key, std::string_view base64, char* out, size_t outSize) {
  if (key.empty() || out == nullptr || outSize == 0 || !IsWellFormedBase64(base64)) return false;
  return DecipherText(key, base64, out, outSize) == CipherTextStatus::kOk;
}

}  // namespace agentutil
