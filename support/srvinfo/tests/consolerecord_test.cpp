// The record file "srvinfo.dat": the bytes the system writes, the checksum that guards them, and
// what a damaged or missing file does.
#include <gtest/gtest.h>

#include <filesystem>
#include <cwchar>
#include <string>

#include "platform/base/tests/fault_fs.h"
#include "support/srvinfo/consolerecord.h"
#include "support/srvinfo/tests/srvinfo_fixture.h"

namespace {

using namespace srvinfo;
using plat::testing::ReadHostFile;
using plat::testing::WriteHostFile;
using srvinfo_test::MakeRecordFile;
using srvinfo_test::PlainRecord;

// Sixteen different characters, so that a shifted or partly copied data field cannot compare
// equal.
const std::string kMsData = "0123456789ABCDEF";

// A record with every field set. The two bytes of the period, 0x1E and 0x2D, differ, so a swapped
// byte order shows in the file.
CONSOLE_RECORD Sample() {
  CONSOLE_RECORD record{};
  record.multiServer = 1;
  record.major = 7;
  record.minor = 60;
  std::wcscpy(record.subKey, L"hubsvc760.exe");
  std::copy(kMsData.begin(), kMsData.end(), record.multiServerData);
  record.migrationPeriod = 0x1E2D;
  return record;
}

// Gives each test a temporary root that holds the folder but no record file. The same file has two
// names: HostFile for the test's own access and File for the code under test.
class ConsoleRecordTest : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(root_.Host("c/Console")); }
  std::string HostFile() const { return root_.Host("c/Console/srvinfo.dat"); }
  const wchar_t* File() const { return L"C:\\Console\\srvinfo.dat"; }

  plat::testing::TempSysroot root_;
};

// The file is compared with bytes that the fixture builds, not only read back. A mistake made
// alike in writing and reading would pass the second half of the test but not the first.
TEST_F(ConsoleRecordTest, WrittenFileIsByteExactAndReadsBackEqual) {
  const CONSOLE_RECORD record = Sample();
  int error = -1;
  ASSERT_TRUE(WriteConsoleRecordFile(&record, File(), &error));
  EXPECT_EQ(error, 0);
  EXPECT_EQ(ReadHostFile(HostFile()), MakeRecordFile(PlainRecord(1, 7, 60, L"hubsvc760.exe", kMsData, 0x1E2D)));

  CONSOLE_RECORD back;
  ASSERT_TRUE(ReadConsoleRecordFile(&back, File(), &error));
  EXPECT_EQ(error, 0);
  EXPECT_EQ(back.multiServer, 1);
  EXPECT_EQ(back.major, 7);
  EXPECT_EQ(back.minor, 60);
  EXPECT_EQ(std::wstring(back.subKey), L"hubsvc760.exe");
  EXPECT_EQ(std::string(std::begin(back.multiServerData), std::end(back.multiServerData)), kMsData);
  EXPECT_EQ(back.migrationPeriod, 0x1E2D);
  EXPECT_TRUE(VerifyConsoleRecordFile(File()));
}

TEST_F(ConsoleRecordTest, OneChangedByteIsRefusedForReadingAndWriting) {
  const std::string good = MakeRecordFile(PlainRecord(1, 10, 0, L"hubsvc1000.exe", kMsData, 5), "tail bytes");
  // The last offset lies in the tail, which shows that the checksum also covers the bytes after
  // the record.
  for (size_t at : {size_t{4}, size_t{8}, size_t{300}, size_t{548}, good.size() - 1}) {
    std::string bad = good;
    bad[at] = static_cast<char>(bad[at] ^ 0x01);
    WriteHostFile(HostFile(), bad);
    CONSOLE_RECORD record;
    int error = -1;
    EXPECT_FALSE(ReadConsoleRecordFile(&record, File(), &error)) << at;
    EXPECT_EQ(error, 0) << at;  // the file opened: not the missing-file error
    EXPECT_FALSE(VerifyConsoleRecordFile(File())) << at;
    // A file that fails its check is not replaced even by a valid record, so the damaged bytes
    // must still be there afterwards.
    const CONSOLE_RECORD replacement = Sample();
    EXPECT_FALSE(WriteConsoleRecordFile(&replacement, File(), &error)) << at;
    EXPECT_EQ(ReadHostFile(HostFile()), bad) << at;
  }
  // The reserved word is not covered by the checksum.
  std::string reserved = good;
  reserved[0] = 0x55;
  WriteHostFile(HostFile(), reserved);
  EXPECT_TRUE(VerifyConsoleRecordFile(File()));
}

// The fields of the old record are replaced while the bytes behind it are carried over. The
// checksum covers both parts and has to be computed again over the new record and the old tail.
TEST_F(ConsoleRecordTest, WritingKeepsTheBytesAfterTheRecord) {
  WriteHostFile(HostFile(), MakeRecordFile(PlainRecord(0, 4, 6, L"old.exe", "", 9), "kept as found"));
  const CONSOLE_RECORD record = Sample();
  int error = -1;
  ASSERT_TRUE(WriteConsoleRecordFile(&record, File(), &error));
  EXPECT_EQ(ReadHostFile(HostFile()),
            MakeRecordFile(PlainRecord(1, 7, 60, L"hubsvc760.exe", kMsData, 0x1E2D), "kept as found"));
}

// Verifying and reading answer different questions. A missing file passes the check, since
// otherwise the first record could never be written, but reading it fails with an error value of
// its own.
TEST_F(ConsoleRecordTest, MissingShortAndMalformedFiles) {
  CONSOLE_RECORD record;
  int error = -1;
  EXPECT_FALSE(ReadConsoleRecordFile(&record, File(), &error));
  EXPECT_EQ(error, SRVINFO_ERROR_NO_RECORD_FILE);
  EXPECT_TRUE(VerifyConsoleRecordFile(File()));  // nothing there to distrust

  // An existing file of five bytes is too short to pass and, unlike a missing one, is distrusted.
  WriteHostFile(HostFile(), std::string(5, '\0'));
  EXPECT_FALSE(VerifyConsoleRecordFile(File()));
  EXPECT_FALSE(ReadConsoleRecordFile(&record, File(), &error));

  // A checksum that holds over a record that is cut short.
  WriteHostFile(HostFile(), MakeRecordFile(PlainRecord(1, 7, 60, L"x", "", 1).substr(0, 100)));
  // The check looks at the checksum alone; that the record is complete is tested only by reading.
  EXPECT_TRUE(VerifyConsoleRecordFile(File()));
  EXPECT_FALSE(ReadConsoleRecordFile(&record, File(), &error));

  // A name without its terminator, and one that is no UTF-16.
  std::string plain = PlainRecord(1, 7, 60, std::wstring(260, L'n'), "", 1);
  WriteHostFile(HostFile(), MakeRecordFile(plain));
  EXPECT_FALSE(ReadConsoleRecordFile(&record, File(), &error));
  // 0xD800 is the first half of a surrogate pair and is invalid without the second.
  plain = PlainRecord(1, 7, 60, std::wstring(1, static_cast<wchar_t>(0xD800)), "", 1);
  WriteHostFile(HostFile(), MakeRecordFile(plain));
  EXPECT_FALSE(ReadConsoleRecordFile(&record, File(), &error));
  EXPECT_FALSE(ReadConsoleRecordFile(nullptr, File(), &error));
}

TEST_F(ConsoleRecordTest, NameMustLeaveRoomForItsTerminator) {
  CONSOLE_RECORD record = Sample();
  std::wmemset(record.subKey, L'n', MAX_PATH);
  uint8_t bytes[kRecordBytes];
  EXPECT_FALSE(EncodeConsoleRecord(record, bytes));
  int error = -1;
  EXPECT_FALSE(WriteConsoleRecordFile(&record, File(), &error));
  // The name is refused before anything is created on disk.
  EXPECT_FALSE(std::filesystem::exists(HostFile()));
  // A zero in the last place leaves 259 characters, the longest name that fits.
  record.subKey[MAX_PATH - 1] = L'\0';
  EXPECT_TRUE(EncodeConsoleRecord(record, bytes));
}

// The space runs out at once, after 8 bytes or after 300. Each time the write must report failure,
// and the old record must stay complete because it is replaced only by a finished file.
TEST_F(ConsoleRecordTest, WriteCutShortLeavesTheOldFileWhole) {
  const std::string old = MakeRecordFile(PlainRecord(0, 4, 6, L"old.exe", "", 9));
  WriteHostFile(HostFile(), old);
  const CONSOLE_RECORD record = Sample();
  for (size_t room : {size_t{0}, size_t{8}, size_t{300}}) {
    plat::testing::FullDisk disk(room);
    plat::testing::ScopedHostFs scoped(disk);
    int error = -1;
    EXPECT_FALSE(WriteConsoleRecordFile(&record, File(), &error)) << room;
  }
  EXPECT_EQ(ReadHostFile(HostFile()), old);
  // The folder must hold the old record and nothing else.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root_.Host("c/Console")),
                          std::filesystem::directory_iterator()),
            1);  // no temporary file left behind
}

}  // namespace
