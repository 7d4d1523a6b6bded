// rpinfo.dat: the file against a reference made with Python's struct and zlib, the readers' and
// section writers' refusals, and the build address that never reads past its field.
#include "setup/installer/rpinfo.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/base/textconv.h"
#include "platform/testing/testkit.h"

namespace {

// The path as the code under test sees it; Host() gives the same file inside the temporary root.
constexpr const wchar_t* kPath = L"C:\\Package\\rpinfo.dat";
constexpr const char* kUrl = "https://console.example/build/1200";

// The reference record: bytes (i * 37 + 11) & 0xFF up to the build address, then the address.
// Python made its file thus:
//   rec = bytearray((i*37+11)&0xFF for i in range(5367))
//   url = "https://console.example/build/1200".encode("utf-16-le"); rec += url + bytes(2048-len(url))
//   sw = bytes(((b<<4)|(b>>4))&0xFF for b in rec); f = struct.pack("<II", 0, zlib.crc32(sw)) + sw
constexpr uint32_t kReferenceCrc = 0x37183721;      // zlib.crc32(sw), the header's checksum
constexpr uint32_t kReferenceFileCrc = 0x303fe9ff;  // zlib.crc32(f), the whole file

// The pattern starts 11, 48, 85 and, as 37 is odd, does not repeat within 256 bytes, so a section
// read from a slightly wrong offset would differ. The address begins at the odd offset 5367 and is
// filled in byte by byte; the high bytes of its UTF-16LE characters stay zero from the initial
// fill.
std::vector<unsigned char> ReferenceRecord() {
  std::vector<unsigned char> record(setup::kRPRecordSize, 0);
  for (uint32_t i = 0; i < setup::kRPBuildUrlOffset; ++i) record[i] = static_cast<unsigned char>((i * 37 + 11) & 0xFF);
  for (size_t i = 0; kUrl[i] != '\0'; ++i)
    record[setup::kRPBuildUrlOffset + 2 * i] = static_cast<unsigned char>(kUrl[i]);
  return record;
}

// The bitwise form of the CRC that zlib computes, with the reflected polynomial, all ones at the
// start and an inversion at the end. It is written out here so that the expected value does not
// come from the code under test.
uint32_t Crc32(const std::string& bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char b : bytes) {
    crc ^= b;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ ((crc & 1) ? 0xEDB88320u : 0);
  }
  return crc ^ 0xFFFFFFFFu;
}

class RPDatFile : public ::testing::Test {
 protected:
  std::string Host() const { return root_.Host("c/Package/rpinfo.dat"); }
  std::string Bytes() const { return plat::testing::ReadHostFile(Host()); }
  // Builds a new record for the call, because the writers take a buffer they may change. An ASSERT
  // that fails in here leaves this helper but not the calling test.
  void WriteReference() {
    std::vector<unsigned char> record = ReferenceRecord();
    DWORD error = 1;
    ASSERT_TRUE(setup::WriteRPDatFile(record.data(), kPath, &error));
    EXPECT_EQ(error, 0u);
  }
  // Creates the folder but no file, so a test that writes nothing sees a missing file.
  void SetUp() override { std::filesystem::create_directories(root_.Host("c/Package")); }
  plat::testing::TempSysroot root_;
};

TEST_F(RPDatFile, WrittenFileMatchesTheReferenceAndReadsBackEqual) {
  WriteReference();
  const std::string file = Bytes();
  // The record is 5367 + 2048 = 7415 bytes, and the 8-byte header makes the file 7423.
  ASSERT_EQ(file.size(), setup::kRPFileSize);
  EXPECT_EQ(Crc32(file), kReferenceFileCrc);
  uint32_t header[2];
  // Takes both header words in the byte order of the host, which matches the file on a
  // little-endian machine.
  std::memcpy(header, file.data(), 8);
  EXPECT_EQ(header[0], 0u);
  EXPECT_EQ(header[1], kReferenceCrc);
  const std::vector<unsigned char> record = ReferenceRecord();
  for (uint32_t i = 0; i < setup::kRPRecordSize; ++i) {
    const unsigned char b = record[i];
    // Record byte i is stored at 8 + i with its halves swapped: the first byte, 0x0B, is stored as
    // 0xB0.
    ASSERT_EQ(static_cast<unsigned char>(file[8 + i]), static_cast<unsigned char>((b << 4) | (b >> 4))) << i;
  }

  // The 0xEE fill would betray bytes that the reader did not set.
  std::vector<unsigned char> back(setup::kRPRecordSize, 0xEE);
  DWORD error = 1;
  ASSERT_TRUE(setup::ReadRPDatFileContents(back.data(), kPath, &error));
  EXPECT_EQ(error, 0u);
  EXPECT_EQ(back, record);
  EXPECT_EQ(setup::RPDatBuildUrl(back.data()), L"https://console.example/build/1200");
  EXPECT_TRUE(setup::IsRPDatFileValid(kPath));

  // Each section reads back as its part of the record.
  struct Section {
    bool (*read)(unsigned char*, const wchar_t*, DWORD*);
    uint32_t offset;
    uint32_t size;
  };
  const std::vector<Section> sections = {
      {setup::ReadRPDatStatus, setup::kRPStatusOffset, setup::kRPStatusSize},
      {setup::ReadRPDatCloudIdInfo, setup::kRPCloudIdOffset, setup::kRPCloudIdSize},
      {setup::ReadRPDatConnInfo, setup::kRPConnOffset, setup::kRPConnSize},
      {setup::ReadRPDatTail, setup::kRPTailOffset, setup::kRPTailSize},
  };
  // Each reader fills a buffer of exactly its section's size with the plain bytes, the halves
  // already swapped back.
  for (const Section& s : sections) {
    std::vector<unsigned char> part(s.size, 0xEE);
    ASSERT_TRUE(s.read(part.data(), kPath, &error)) << s.offset;
    EXPECT_TRUE(std::equal(part.begin(), part.end(), record.begin() + s.offset)) << s.offset;
  }
}

TEST_F(RPDatFile, AlteredFileIsRefusedByReaderAndSectionWriters) {
  WriteReference();
  std::string file = Bytes();
  // Byte 100 of the file is byte 92 of the record, behind the header, so one changed bit there no
  // longer fits the stored checksum.
  file[100] = static_cast<char>(file[100] ^ 0x01);
  plat::testing::WriteHostFile(Host(), file);
  EXPECT_FALSE(setup::IsRPDatFileValid(kPath));
  std::vector<unsigned char> record(setup::kRPRecordSize, 0xEE);
  DWORD error = 0;
  EXPECT_FALSE(setup::ReadRPDatFileContents(record.data(), kPath, &error));
  EXPECT_NE(error, 0u);
  // A refused read clears the whole buffer, so the caller gets neither altered data nor its own
  // old bytes.
  EXPECT_EQ(record, std::vector<unsigned char>(setup::kRPRecordSize, 0));

  using Writer = bool (*)(unsigned char*, const wchar_t*, DWORD*);
  const std::vector<std::pair<Writer, uint32_t>> writers = {
      {setup::WriteRPDatStatus, setup::kRPStatusSize},
      {setup::WriteRPDatCloudIdInfo, setup::kRPCloudIdSize},
      {setup::WriteRPDatConnInfo, setup::kRPConnSize},
      {setup::WriteRPDatTail, setup::kRPTailSize},
  };
  // The section writers check the existing file before they change it. Otherwise a new checksum
  // over the altered bytes would make the file look valid again. The comparison proves that the
  // refusal leaves the file as it was.
  for (const auto& [write, size] : writers) {
    std::vector<unsigned char> part(size, 0x42);
    EXPECT_FALSE(write(part.data(), kPath, &error)) << size;
    EXPECT_EQ(Bytes(), file) << size;
  }
}

TEST_F(RPDatFile, HeaderFirstWordIsNotChecked) {
  WriteReference();
  std::string file = Bytes();
  // The checksum covers the bytes from offset 8 on, so a changed first word does not make the file
  // invalid.
  file.replace(0, 4, "\x01\x02\x03\x04", 4);
  plat::testing::WriteHostFile(Host(), file);
  std::vector<unsigned char> record(setup::kRPRecordSize);
  DWORD error = 1;
  EXPECT_TRUE(setup::ReadRPDatFileContents(record.data(), kPath, &error));
  EXPECT_EQ(record, ReferenceRecord());
}

TEST_F(RPDatFile, SectionWriterUpdatesAValidFileAndStartsAMissingOne) {
  WriteReference();
  unsigned char status = 0x5A;
  DWORD error = 1;
  ASSERT_TRUE(setup::WriteRPDatStatus(&status, kPath, &error));
  // The writer swaps the halves in the caller's own buffer, 0x5A to 0xA5, so a caller who needs
  // the plain bytes afterwards must keep a copy.
  EXPECT_EQ(status, 0xA5);  // left in stored form
  std::vector<unsigned char> record(setup::kRPRecordSize);
  // That the whole record still reads shows that the checksum was renewed along with the section.
  ASSERT_TRUE(setup::ReadRPDatFileContents(record.data(), kPath, &error));
  EXPECT_EQ(record[0], 0x5A);

  // A section written into a new file: the file ends with that section, so the readers of the
  // whole record and of the later sections refuse it.
  ASSERT_EQ(unlink(Host().c_str()), 0);
  EXPECT_FALSE(setup::ReadRPDatFileContents(record.data(), kPath, &error));
  std::vector<unsigned char> conn(setup::kRPConnSize, 0x33);
  ASSERT_TRUE(setup::WriteRPDatConnInfo(conn.data(), kPath, &error));
  // The 159 bytes in front are the 8-byte header and the 151 record bytes that come before the
  // connection data.
  EXPECT_EQ(Bytes().size(), 159u + setup::kRPConnSize);
  // Validity is a matter of the checksum over the bytes present, not of the length. A short file
  // can therefore be valid while the reader of the whole record refuses it.
  EXPECT_TRUE(setup::IsRPDatFileValid(kPath));
  EXPECT_FALSE(setup::ReadRPDatFileContents(record.data(), kPath, &error));
  std::vector<unsigned char> tail(setup::kRPTailSize);
  EXPECT_FALSE(setup::ReadRPDatTail(tail.data(), kPath, &error));
  ASSERT_TRUE(setup::ReadRPDatConnInfo(conn.data(), kPath, &error));
  EXPECT_EQ(conn, std::vector<unsigned char>(setup::kRPConnSize, 0x33));
}

// Fills all 2048 bytes of the address field with 1024 characters and leaves no terminator. The
// last character has to give way to a zero, so 1023 remain.
TEST_F(RPDatFile, BuildAddressWithoutTerminatorIsCut) {
  std::vector<unsigned char> record = ReferenceRecord();
  for (uint32_t i = 0; i < setup::kRPBuildUrlSize; i += 2) {
    record[setup::kRPBuildUrlOffset + i] = 'A';
    record[setup::kRPBuildUrlOffset + i + 1] = 0;
  }
  DWORD error = 1;
  ASSERT_TRUE(setup::WriteRPDatFile(record.data(), kPath, &error));
  std::vector<unsigned char> back(setup::kRPRecordSize);
  ASSERT_TRUE(setup::ReadRPDatFileContents(back.data(), kPath, &error));
  EXPECT_EQ(setup::RPDatBuildUrl(back.data()), std::wstring(1023, L'A'));
  EXPECT_EQ(back[setup::kRPRecordSize - 2], 0);
  EXPECT_EQ(back[setup::kRPRecordSize - 1], 0);
  std::vector<unsigned char> tail(setup::kRPTailSize);
  // The tail section ends with the address field, so its own reader must end the text in the same
  // way: the last character is zero and the one before it is still 'A'.
  ASSERT_TRUE(setup::ReadRPDatTail(tail.data(), kPath, &error));
  EXPECT_EQ(tail[setup::kRPTailSize - 2], 0);
  EXPECT_EQ(tail[setup::kRPTailSize - 4], 'A');
}

TEST_F(RPDatFile, MissingFileAndNullArguments) {
  std::vector<unsigned char> record(setup::kRPRecordSize, 0xEE);
  DWORD error = 0;
  EXPECT_FALSE(setup::ReadRPDatFileContents(record.data(), kPath, &error));
  EXPECT_NE(error, 0u);
  // A missing file counts as valid although reading it fails, so a true result does not prove that
  // there is a record to read.
  EXPECT_TRUE(setup::IsRPDatFileValid(kPath));  // nothing there to be wrong
  // Null for the buffer, the path or the error pointer makes these calls return false.
  EXPECT_FALSE(setup::ReadRPDatFileContents(nullptr, kPath, &error));
  EXPECT_FALSE(setup::WriteRPDatFile(record.data(), nullptr, &error));
  EXPECT_FALSE(setup::WriteRPDatStatus(record.data(), kPath, nullptr));
  // The result is the number of bytes handled.
  EXPECT_EQ(setup::RestoreNibbles(record.data(), 2), 2u);
}

}  // namespace
