/*
 * Writes a complete version file byte by byte and offers the means to check and compare such
 * files. The layout is a 16-byte header, a 1060-byte record stored with the halves of each byte
 * exchanged, then free trailing bytes. The checksum sits at offset 4 and covers offset 8 to the
 * end, so after a change to those bytes FixChecksum must run before ChecksumMatches can hold
 * again.
 */
#include "tools/agentkit/vercnf.h"

#include <zlib.h>

namespace agentkit {
namespace {

// Its own inverse, so it serves writing and reading alike: 0x4A becomes 0xA4 and back.
uint8_t Swap(uint8_t b) { return static_cast<uint8_t>((b << 4) | (b >> 4)); }

void Put32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}

// Each text field is 520 bytes wide, so with the terminator the caller may pass at most 259 UTF-16
// units.
void PutText(std::string& record, size_t at, const std::u16string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    record[at + 2 * i] = static_cast<char>(text[i] & 0xFF);
    record[at + 2 * i + 1] = static_cast<char>(text[i] >> 8);
  }
  record[at + 2 * text.size()] = 0;
  record[at + 2 * text.size() + 1] = 0;
}

}  // namespace

std::string MakeVerCnf(const VerCnfContent& content) {
  std::string record(kRecordSize, '\0');
  for (size_t i = 0; i < kRecordSize; ++i) record[i] = static_cast<char>(0x40 + i % 61);  // leftovers
  Put32(record, 0, content.firstNumber);
  PutText(record, 4, content.firstText);
  PutText(record, 524, content.secondText);
  Put32(record, 1044, content.secondNumber);
  record[1056] = static_cast<char>(content.major);
  record[1057] = static_cast<char>(content.minor);
  record[1058] = static_cast<char>(content.patchMajor);
  record[1059] = static_cast<char>(content.patchMinor);

  std::string file(kRecordAt, '\0');
  Put32(file, 0, 0x5A17C0DE);
  for (size_t i = 8; i < 16; ++i) file[i] = static_cast<char>(0xE0 + i);
  for (char c : record) file.push_back(static_cast<char>(Swap(static_cast<uint8_t>(c))));
  file += content.trailing;
  FixChecksum(file);
  return file;
}

static uint32_t Checksum(const std::string& file) {
  const auto* p = reinterpret_cast<const Bytef*>(file.data() + 8);
  // The file must hold at least 8 bytes, or this length wraps round.
  return static_cast<uint32_t>(crc32(crc32(0, nullptr, 0), p, static_cast<uInt>(file.size() - 8)));
}

void FixChecksum(std::string& file) { Put32(file, 4, Checksum(file)); }

bool ChecksumMatches(const std::string& file) {
  uint32_t stored = 0;
  for (int i = 0; i < 4; ++i) stored |= static_cast<uint32_t>(static_cast<uint8_t>(file[4 + i])) << (8 * i);
  return stored == Checksum(file);
}

uint8_t RecordByte(const std::string& file, size_t recordOffset) {
  return Swap(static_cast<uint8_t>(file[kRecordAt + recordOffset]));
}

// Bytes are compared up to the shorter length; equal files give an empty string.
std::string DiffOffsets(const std::string& a, const std::string& b) {
  std::string out;
  if (a.size() != b.size()) out += "size " + std::to_string(a.size()) + "/" + std::to_string(b.size()) + " ";
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (a[i] != b[i]) out += std::to_string(i) + " ";
  }
  return out;
}

}  // namespace agentkit
