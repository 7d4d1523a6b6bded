/*
 * Tests the reading of MSICONF.DAT: when a file counts as valid, which error a failed read gives,
 * and which of two folders supplies the version. Images come from MsiConfImage and are put into
 * the agent folder. Once a file has passed its checksum the process does not test it again, so a
 * test that needs a fresh check calls ResetMsiConfVerified first.
 */
#include "deploy/buildfetch/msiconf.h"

#include <gtest/gtest.h>

#include <string>

#include "deploy/buildfetch/helpers.h"
#include "deploy/buildfetch/tests/fixture.h"
#include "deploy/buildfetch/tests/msiconf_util.h"

namespace buildfetch {
namespace {

using plat::testing::WriteHostFile;
using testing::MsiConfImage;
using testing::PutLe32;

class MsiConfTest : public testing::MachineTest {
 protected:
  std::wstring Path() const { return agent + L"MSICONF.DAT"; }
  void Put(const std::string& bytes) const { WriteHostFile(AgentHost("MSICONF.DAT"), bytes); }
  bool Read(BYTE* record, DWORD* error) const { return ReadMsiConfMainRecord(Path().c_str(), record, error); }
};

TEST_F(MsiConfTest, FilesByTheirChecksum) {
  struct Case {
    const char* name;
    std::string bytes;
    bool valid;
  };
  // Bytes 4 to 7 hold the checksum and the data it covers starts at 8, so one flipped bit at 4
  // damages the field itself and one at 100 damages the record.
  std::string wrongCrc = MsiConfImage(10, 1);
  wrongCrc[4] ^= 0x01;
  std::string changedRecord = MsiConfImage(10, 1);
  changedRecord[100] ^= 0x01;
  // The checksum is right for the 92 bytes after the header, so only the length can be at fault: a
  // file needs at least 8 + 2642 = 2650 bytes.
  std::string shortFile(100, '\0');
  PutLe32(shortFile, 4, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(shortFile.data() + 8), 92)));
  const Case cases[] = {
      {"exactly 2650 bytes, no entries", MsiConfImage(10, 1), true},
      {"with both entry lists", MsiConfImage(10, 1, 3, 2), true},
      {"another marker", MsiConfImage(10, 1, 0, 0, "ABCD"), true},
      {"wrong checksum field", wrongCrc, false},
      {"a changed record byte", changedRecord, false},
  };
  for (const Case& c : cases) {
    // Without the reset, the first valid file would let the damaged ones pass unchecked.
    ResetMsiConfVerified();
    Put(c.bytes);
    BYTE record[kMsiConfMainRecordBytes] = {};
    // Primed with 77 to show that the call sets the error to 0 itself, even when it fails.
    DWORD error = 77;
    EXPECT_EQ(Read(record, &error), c.valid) << c.name;
    EXPECT_EQ(error, 0u) << c.name;  // a damaged file has no system error
    if (c.valid) {
      EXPECT_EQ(record[kMsiConfMajorOffset], 10) << c.name;
      EXPECT_EQ(record[kMsiConfMinorOffset], 1) << c.name;
    }
  }
  ResetMsiConfVerified();
  Put(shortFile);  // its checksum matches, but it holds no record
  BYTE record[kMsiConfMainRecordBytes] = {};
  DWORD error = 0;
  EXPECT_FALSE(Read(record, &error));
  EXPECT_NE(error, 0u);
}

TEST_F(MsiConfTest, MissingFileGivesTheSystemError) {
  BYTE record[kMsiConfMainRecordBytes] = {};
  DWORD error = 0;
  EXPECT_FALSE(Read(record, &error));
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_FALSE(ReadMsiConfMainRecord(nullptr, record, &error));
}

TEST_F(MsiConfTest, ChecksumIsTestedOncePerProcess) {
  Put(MsiConfImage(10, 1));
  BYTE record[kMsiConfMainRecordBytes] = {};
  DWORD error = 0;
  ASSERT_TRUE(Read(record, &error));
  // Changed after the first read, checksum field left stale: read again without a new test.
  std::string changed = MsiConfImage(10, 1);
  // Offsets count from the start of the record, which lies behind the 8-byte header.
  changed[8 + kMsiConfMinorOffset] = 5;
  // Makes the stored checksum wrong as well, so a second test would reject the file.
  changed[4] ^= 0x10;
  Put(changed);
  ASSERT_TRUE(Read(record, &error));
  EXPECT_EQ(record[kMsiConfMinorOffset], 5);
}

TEST_F(MsiConfTest, VersionPrefersTheFileBesideTheProgram) {
  const std::wstring product = L"C:\\Program Files\\Norvale\\";
  WriteHostFile(root.Host("c/Program Files/Norvale/MSICONF.DAT"), MsiConfImage(9, 3));
  int16_t major = 0, minor = 0;
  // The agent folder has no MSICONF.DAT yet, so the version comes from the product folder: 9.3.
  // Once both files exist, the agent's 10.1 wins.
  ASSERT_TRUE(GetMsiConfVersionIn(agent.c_str(), product.c_str(), &major, &minor));
  EXPECT_EQ(major, 9);
  EXPECT_EQ(minor, 3);
  ResetMsiConfVerified();
  Put(MsiConfImage(10, 1));
  ASSERT_TRUE(GetMsiConfVersionIn(agent.c_str(), product.c_str(), &major, &minor));
  EXPECT_EQ(major, 10);
  EXPECT_EQ(minor, 1);
  WCHAR name[32] = {};
  ASSERT_TRUE(FormatProductExeName(major, minor, name, 32, kProductClientAgent));
  // Each number takes two digits, so 10 and 1 become "1001".
  EXPECT_STREQ(name, L"AGENTSVC1001.EXE");
  EXPECT_FALSE(GetMsiConfVersionIn(L"C:\\nowhere\\", nullptr, &major, &minor));
}

}  // namespace
}  // namespace buildfetch
