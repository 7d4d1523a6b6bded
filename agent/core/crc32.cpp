#include "agent/core/crc32.h"

#include <string>

#include "agent/core/textconv.h"

void InitCrc32Table(uint32_t* table) {
  if (table == nullptr) return;
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t v = i;
    for (int bit = 0; bit < 8; ++bit) v = (v & 1) ? (v >> 1) ^ 0xEDB88320u : v >> 1;
    table[i] = v;
  }
}

bool UpdateCrc32(const uint32_t* table, const unsigned char* bytes, uint32_t length, uint32_t* crc) {
  if (table == nullptr || bytes == nullptr || crc == nullptr) return false;
  uint32_t c = *crc;
  // Four bytes are folded into the value at once and then shifted out one table step at a time:
  // the same sum as taking them one by one, with one step less on the dependency chain per byte.
  for (; length >= 4; bytes += 4, length -= 4) {
    c ^= uint32_t{bytes[0]} | (uint32_t{bytes[1]} << 8) | (uint32_t{bytes[2]} << 16) | (uint32_t{bytes[3]} << 24);
    c = table[c & 0xFF] ^ (c >> 8);
    c = table[c & 0xFF] ^ (c >> 8);
    c = table[c & 0xFF] ^ (c >> 8);
    c = table[c & 0xFF] ^ (c >> 8);
  }
  for (; length != 0; ++bytes, --length) c = table[(c ^ *bytes) & 0xFF] ^ (c >> 8);
  *crc = c;
  return true;
}

bool GetBufferCrc32(const uint32_t* table, const unsigned char* bytes, uint32_t length, uint32_t* crc) {
  if (crc == nullptr) return false;
  uint32_t c = 0xFFFFFFFFu;
  if (!UpdateCrc32(table, bytes, length, &c)) return false;
  *crc = c;
  return true;
}

bool GetStringCrc32A(const uint32_t* table, const char* text, uint32_t* crc) {
  if (text == nullptr || crc == nullptr) return false;
  uint32_t c = 0xFFFFFFFFu;
  if (!UpdateCrc32(table, reinterpret_cast<const unsigned char*>(text),
                   static_cast<uint32_t>(std::char_traits<char>::length(text)), &c)) {
    return false;
  }
  *crc = ~c;
  return true;
}

bool GetStringCrc32W(const uint32_t* table, const wchar_t* text, uint32_t* crc) {
  if (text == nullptr || crc == nullptr) return false;
  // The sum covers the text as the system stores wide text: UTF-16, low byte first.
  std::string bytes;
  if (!ConvertWideToUTF16LE(text, bytes)) return false;
  uint32_t c = 0xFFFFFFFFu;
  if (!UpdateCrc32(table, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<uint32_t>(bytes.size()),
                   &c)) {
    return false;
  }
  *crc = ~c;
  return true;
}

uint32_t SwapNibbles(unsigned char* buffer, uint32_t length) {
  if (buffer == nullptr) return 0;
  for (uint32_t i = 0; i < length; ++i) buffer[i] = static_cast<unsigned char>((buffer[i] << 4) | (buffer[i] >> 4));
  return length;
}
