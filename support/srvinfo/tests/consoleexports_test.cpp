// The record file's exports against the console installed on the machine, and the compatibility
// decision for an installation that joins it.
#include <gtest/gtest.h>

#include <cwchar>
#include <string>

#include "platform/base/tests/writer_processes.h"
#include "platform/registry/registry.h"
#include "platform/testing/testkit.h"
#include "support/srvinfo/srvinfo.h"
#include "support/srvinfo/tests/srvinfo_fixture.h"

namespace {

using plat::testing::ReadHostFile;
using plat::testing::WriteHostFile;
using srvinfo_test::MakeRecordFile;
using srvinfo_test::PlainRecord;
using srvinfo_test::SrvInfoTest;
using srvinfo_test::View;

const std::string kZeros(16, '\0');
// Exactly 16 characters, the size of the data field, so that a copy fills the field without
// running past it.
const std::string kMsData = "multi-server-16b";

// The record starts zeroed, so everything after the copied name is zero too. The name must leave
// room for its terminator in subKey.
CONSOLE_RECORD Record(BYTE flag, BYTE major, BYTE minor, const wchar_t* name, WORD period) {
  CONSOLE_RECORD record{};
  record.multiServer = flag;
  record.major = major;
  record.minor = minor;
  std::wcscpy(record.subKey, name);
  std::copy(kMsData.begin(), kMsData.end(), record.multiServerData);
  record.migrationPeriod = period;
  return record;
}

// Without a file the call begins with an empty record and sets only the period, so the flag, the
// version and the name stay empty. Of 0x12345 the field keeps 0x2345.
TEST_F(SrvInfoTest, MigrationPeriodStartsARecordWhereThereIsNone) {
  InstallConsole();
  int error = -1;
  ASSERT_TRUE(SetMigrationPeriod(0x12345, &error));  // the low 16 bits
  EXPECT_EQ(error, 0);
  EXPECT_EQ(ReadHostFile(ConsoleRecordHost()), MakeRecordFile(PlainRecord(0, 0, 0, L"", kZeros, 0x2345)));
}

// Each export replaces its own fields and takes the rest from the file. The 999 in the argument is
// ignored and the stored 30 survives; the later period of 45 leaves the flag, version, name and
// data alone. The bytes after the record stay through both writes.
TEST_F(SrvInfoTest, MsInfoKeepsTheMigrationPeriodAndPeriodKeepsTheRest) {
  InstallConsole();
  WriteHostFile(ConsoleRecordHost(), MakeRecordFile(PlainRecord(0, 4, 6, L"hubsvc406.exe", kZeros, 30), "tail"));
  const CONSOLE_RECORD record = Record(1, 7, 60, L"hubsvc760.exe", 999);
  int error = -1;
  ASSERT_TRUE(SetMsInfo(&record, &error));
  EXPECT_EQ(ReadHostFile(ConsoleRecordHost()),
            MakeRecordFile(PlainRecord(1, 7, 60, L"hubsvc760.exe", kMsData, 30), "tail"));
  ASSERT_TRUE(SetMigrationPeriod(45, &error));
  EXPECT_EQ(ReadHostFile(ConsoleRecordHost()),
            MakeRecordFile(PlainRecord(1, 7, 60, L"hubsvc760.exe", kMsData, 45), "tail"));
}

TEST_F(SrvInfoTest, DamagedRecordIsNeverOverwritten) {
  InstallConsole();
  std::string damaged = MakeRecordFile(PlainRecord(1, 7, 60, L"hubsvc760.exe", kZeros, 3));
  // One flipped bit breaks the checksum. Both exports have to read the old record before they
  // change it, so they must refuse; writing anyway would put a valid checksum over damaged fields.
  damaged[100] = static_cast<char>(damaged[100] ^ 0x40);
  WriteHostFile(ConsoleRecordHost(), damaged);
  const CONSOLE_RECORD record = Record(0, 10, 0, L"hubsvc1000.exe", 0);
  int error = -1;
  EXPECT_FALSE(SetMsInfo(&record, &error));
  EXPECT_FALSE(SetMigrationPeriod(1, &error));
  MULTI_SERVER_INFO info;
  EXPECT_FALSE(IsMultiServerMode(&info, &error));
  EXPECT_EQ(ReadHostFile(ConsoleRecordHost()), damaged);
}

// Writers of the record at once: one in another process and two in threads of this one (which
// once shared one temporary name). Each reads the record, changes its fields and writes it back;
// under the writers' lock no change is lost and no write fails.
TEST_F(SrvInfoTest, WritersInProcessesAndThreadsLoseNothing) {
  InstallConsole();
  // The round number goes into the major version and, with 1000 added, into the period, so a value
  // left from an earlier round shows. The period of 0 in this record must not reach the file.
  const auto msInfo = [](int round) {
    const CONSOLE_RECORD record = Record(1, static_cast<BYTE>(round), 60, L"hubsvc760.exe", 0);
    int error = -1;
    return SetMsInfo(&record, &error) == TRUE;
  };
  const auto period = [](int round) {
    int error = -1;
    return SetMigrationPeriod(round + 1000, &error) == TRUE;
  };
  // Holds only if both kinds of change survived. Two writers that read the same old record would
  // undo each other, leaving either the old version or the old period.
  const auto bothKept = [&](int round) {
    return ReadHostFile(ConsoleRecordHost()) ==
           MakeRecordFile(PlainRecord(1, static_cast<uint8_t>(round), 60, L"hubsvc760.exe", kMsData,
                                      static_cast<uint16_t>(round + 1000)));
  };
  // The two msInfo writers store the same values in a round, so the expected file does not depend
  // on the order in which the three finish.
  EXPECT_EQ(plat::testing::RoundsGoneWrong(150, {msInfo, period, msInfo}, bothKept), 0);
  EXPECT_EQ(plat::testing::TempFilesIn(Host("Console")).size(), 0u);
}

// A writer killed before its rename leaves its temporary file; the next write removes it.
TEST_F(SrvInfoTest, TemporaryFileOfAKilledWriterIsRemovedByTheNextWrite) {
  InstallConsole();
  const std::string stored = MakeRecordFile(PlainRecord(0, 4, 6, L"hubsvc406.exe", kZeros, 30));
  WriteHostFile(ConsoleRecordHost(), stored);
  ASSERT_TRUE(plat::testing::WriterKilledHalfWay([] {
    int error = 0;
    SetMigrationPeriod(5, &error);
  }));
  // The new content goes to a temporary file first, so a write that never reached its rename
  // leaves the stored record as it was.
  EXPECT_EQ(plat::testing::TempFilesIn(Host("Console")).size(), 1u);
  EXPECT_EQ(ReadHostFile(ConsoleRecordHost()), stored);
  int error = -1;
  ASSERT_TRUE(SetMigrationPeriod(5, &error));
  EXPECT_TRUE(plat::testing::TempFilesIn(Host("Console")).empty());
}

// The console is deliberately not installed at first, so a valid record and a valid period are
// refused for that reason alone.
TEST_F(SrvInfoTest, RecordExportsNeedTheConsole) {
  const CONSOLE_RECORD record = Record(1, 7, 60, L"hubsvc760.exe", 0);
  int error = -1;
  EXPECT_FALSE(SetMsInfo(&record, &error));
  EXPECT_FALSE(SetMigrationPeriod(1, &error));
  EXPECT_FALSE(SetMsInfo(nullptr, &error));
  CONSOLE_RECORD unterminated = record;
  // Fills the whole name field and leaves no terminator.
  std::wmemset(unterminated.subKey, L'n', MAX_PATH);
  // Installed before the last check, so that the missing terminator is the only reason left for
  // the refusal.
  InstallConsole();
  EXPECT_FALSE(SetMsInfo(&unterminated, &error));
}

// The mode takes two things: the flag in the record and an App Paths entry for the console that
// the record names. With both present, the fields of the record are handed over unchanged.
TEST_F(SrvInfoTest, MultiServerModeNeedsTheNamedConsole) {
  InstallConsole();
  AddAppPath(L"hubsvc760.exe", L"C:\\Old Console\\");
  WriteHostFile(ConsoleRecordHost(), MakeRecordFile(PlainRecord(1, 7, 60, L"hubsvc760.exe", kMsData, 12)));
  MULTI_SERVER_INFO info;
  int error = -1;
  ASSERT_TRUE(IsMultiServerMode(&info, &error));
  EXPECT_EQ(error, 0);
  EXPECT_EQ(info.major, 7);
  EXPECT_EQ(info.minor, 60);
  EXPECT_EQ(std::wstring(info.subKey), L"hubsvc760.exe");
  EXPECT_EQ(std::string(std::begin(info.multiServerData), std::end(info.multiServerData)), kMsData);
  EXPECT_EQ(info.migrationPeriod, 12);

  // The console it names is gone: false, and the flag goes out of the file.
  RemoveAppPath(L"hubsvc760.exe");
  // This query also writes: it clears the flag in the file and leaves the version, name, data and
  // period as they were. The repeated call below then starts from a record whose flag is already
  // 0.
  EXPECT_FALSE(IsMultiServerMode(&info, &error));
  EXPECT_EQ(ReadHostFile(ConsoleRecordHost()), MakeRecordFile(PlainRecord(0, 7, 60, L"hubsvc760.exe", kMsData, 12)));
  EXPECT_EQ(info.migrationPeriod, 12);  // filled all the same
  EXPECT_FALSE(IsMultiServerMode(&info, &error));

  // A name that is no single subkey never counts as registered.
  for (const wchar_t* name : {L"", L"..\\hubsvc1000.exe", L"x\\y"}) {
    // Written anew for each name with the flag set, since a failed query may have cleared it and
    // the next one would then fail for the wrong reason.
    WriteHostFile(ConsoleRecordHost(), MakeRecordFile(PlainRecord(1, 7, 60, name, kMsData, 12)));
    EXPECT_FALSE(IsMultiServerMode(&info, &error));
  }
}

// One App Paths entry to create: the name of its subkey and its Path value.
struct Console {
  const wchar_t* subKey;
  const wchar_t* path;
};

// One row of the table. The two lists are kept apart because the consoles are counted in one
// registry view and the folder is looked up in another. The expected compatible and reason values
// apply only where result is TRUE.
struct CompatCase {
  const char* what;
  std::vector<Console> consoles;  // listed from the 32-bit view
  std::vector<Console> folders;   // App Paths entries of the default view
  BYTE own[2];
  BOOLEAN result;
  BYTE compatible;
  int reason;
  const wchar_t* found;
};

// TRUE means that a decision was reached, even a negative one, which then carries a reason. FALSE
// means that it could not be made, as when the console is listed but its folder is not found.
// Versions compare as numbers, so 7.60 is newer than an own 7.5. Console 11.0 is older than the
// own 12.0 and still refused, because it is not a supported version.
TEST_F(SrvInfoTest, CompatibilityTable) {
  const std::vector<CompatCase> cases = {
      {"no console", {}, {}, {10, 0}, TRUE, 0, SRVINFO_REASON_NO_CONSOLE, L""},
      {"two consoles",
       {{L"hubsvc760.exe", L"C:\\A\\"}, {L"hubsvc1000.exe", L"C:\\B\\"}},
       {},
       {10, 0},
       TRUE,
       0,
       SRVINFO_REASON_SEVERAL_CONSOLES,
       L""},
      {"newer console", {{L"hubsvc760.exe", L"C:\\A\\"}}, {}, {7, 5}, TRUE, 0, SRVINFO_REASON_CONSOLE_NEWER, L""},
      {"unsupported", {{L"hubsvc1100.exe", L"C:\\A\\"}}, {}, {12, 0}, TRUE, 0, SRVINFO_REASON_CONSOLE_UNSUPPORTED, L""},
      {"folder not found", {{L"hubsvc760.exe", L"C:\\A\\"}}, {}, {10, 0}, FALSE, 0, 0, L""},
      {"compatible",
       {{L"HUBSVC760.EXE", L"C:\\A\\"}},
       {{L"hubsvc760.exe", L"C:\\A\\hubsvc760.exe"}},
       {10, 0},
       TRUE,
       1,
       0,
       L"HUBSVC760.EXE"},
  };
  for (const CompatCase& c : cases) {
    // A clean App Paths for every case.
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\App Paths");
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths");
    // Called by hand because googletest prepares the fixture once for the test and not for each
    // row.
    SetUp();
    for (const Console& k : c.consoles) AddAppPath(k.subKey, k.path, View::Bits32);
    for (const Console& k : c.folders) AddAppPath(k.subKey, k.path);
    BYTE compatible = 0xEE;
    CONSOLE_INSTALLATION console;
    // Filled without a terminator, so that the empty name expected in most rows proves that the
    // call cleared it, also when it returns FALSE.
    std::wmemset(console.subKey, L'#', MAX_PATH);
    int reason = -1;
    int error = -1;
    EXPECT_EQ(CheckMultiServerInstallationCompatibility(c.own, &compatible, &console, &reason, &error), c.result)
        << c.what;
    EXPECT_EQ(error, 0) << c.what;
    EXPECT_EQ(std::wstring(console.subKey), c.found) << c.what;
    if (c.result) {
      EXPECT_EQ(compatible, c.compatible) << c.what;
      EXPECT_EQ(reason, c.reason) << c.what;
    }
    // The one compatible row registers hubsvc760, hence 7.60.
    if (c.compatible) {
      EXPECT_EQ(console.major, 7) << c.what;
      EXPECT_EQ(console.minor, 60) << c.what;
    }
  }
}

}  // namespace
