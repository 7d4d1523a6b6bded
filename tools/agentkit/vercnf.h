// Builds "ver.cnf" files for the tests, independently of editioninfo: the layout is written out
// here byte by byte and the checksum comes from zlib. The one builder of the file, for the kit's
// installations and for the tests of the library that reads it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace agentkit {

// Offsets of the file and of the record within it.
constexpr size_t kRecordAt = 16;
constexpr size_t kRecordSize = 1060;
constexpr size_t kVersionByte = kRecordAt + 1056;  // file offset of the version major
constexpr size_t kPatchByte = kRecordAt + 1058;
constexpr size_t kInfoBytes = 1048;  // the product information: numbers and texts, record 0..1047

struct VerCnfContent {
  uint8_t major = 10;
  uint8_t minor = 6;
  uint8_t patchMajor = 2;
  uint8_t patchMinor = 1;
  uint32_t firstNumber = 0x01020304;
  uint32_t secondNumber = 0xA0B0C0D0;
  std::u16string firstText = u"Vuzori Agent";
  std::u16string secondText = u"B\u00FCro \u00E9dition \U0001F600";
  std::string trailing = std::string("\x00\x7F\xFF tail", 8);
};

// A whole file: every byte the library must keep (the first header word, bytes 8 to 15, the
// reserved record bytes, the bytes behind the text terminators, the trailing bytes) holds a
// recognisable pattern.
std::string MakeVerCnf(const VerCnfContent& content = {});

// Stores the right checksum for the bytes from offset 8.
void FixChecksum(std::string& file);
bool ChecksumMatches(const std::string& file);

// A byte of the record as restored (halves exchanged back).
uint8_t RecordByte(const std::string& file, size_t recordOffset);

// The file offsets where two files differ.
std::string DiffOffsets(const std::string& a, const std::string& b);

}  // namespace agentkit
