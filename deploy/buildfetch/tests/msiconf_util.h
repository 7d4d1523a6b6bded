// MSICONF.DAT images made as the product writes them, with zlib's CRC-32 as the reference.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>

namespace buildfetch::testing {

inline void PutLe32(std::string& bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// Marker, CRC-32 of everything after the header, the 2642-byte record with the counts and the
// version, then the two entry lists.
inline std::string MsiConfImage(uint8_t major, uint8_t minor, uint32_t count8 = 0, uint32_t count2048 = 0,
                                const char* marker = "\x01\x01\x01\x01") {
  std::string bytes(8 + 2642 + 8 * count8 + 2048 * count2048, '\0');
  bytes.replace(0, 4, marker, 4);
  PutLe32(bytes, 8 + 2616, count2048);
  PutLe32(bytes, 8 + 2620, count8);
  PutLe32(bytes, 8 + 2628, 0x8080);
  bytes[8 + 2634] = static_cast<char>(major);
  bytes[8 + 2635] = static_cast<char>(minor);
  for (size_t i = 8 + 2642; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  const auto crc = static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(bytes.data() + 8), static_cast<uInt>(bytes.size() - 8)));
  PutLe32(bytes, 4, crc);
  return bytes;
}

}  // namespace buildfetch::testing
