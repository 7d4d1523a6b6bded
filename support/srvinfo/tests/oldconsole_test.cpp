// The old console's data: its client table and its database, through the record that names it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/agentutil/clientdb/cppsqlite3.h"
#include "support/srvinfo/oldconsole.h"
#include "support/srvinfo/srvinfo.h"
#include "support/srvinfo/tests/srvinfo_fixture.h"

namespace {

using namespace srvinfo;
using plat::testing::WriteHostFile;
using srvinfo_test::MakeRecordFile;
using srvinfo_test::PlainRecord;
using srvinfo_test::SrvInfoTest;

// The explicit length is needed because the bytes contain zeros, which would end a plain C string.
// Bytes 4 and 5, 34 12, are the little-endian word 0x1234 that the tests expect in productWord.
const std::string kVersion("\x0A\x00\x05\x00\x34\x12\x07\x00\x09\x01", 10);
const std::string kDate("DATE-EIGHTEEN-BYTE", 18);

// A client table of `records` records; the console machine's own record at `own` (none for -1).
std::string ClientTable(uint32_t records, int own, const char* magic = "ACCT") {
  std::string table(magic, 4);
  // The count is stored low byte first, so 3 records give 03 00 00 00.
  for (int i = 0; i < 4; ++i) table.push_back(static_cast<char>((records >> (8 * i)) & 0xFF));
  for (uint32_t r = 0; r < records; ++r) {
    std::string record(kClientRecordBytes, '\0');
    // 0x05 differs from 0x01 only by the bit 4 that marks the console machine. The other records
    // get filler letters below, so a reader that picks the wrong record returns visibly wrong
    // values.
    record[kClientFlagsAt] = static_cast<int>(r) == own ? 0x05 : 0x01;
    record.replace(kProductVersionAt, 10, static_cast<int>(r) == own ? kVersion : std::string(10, 'v'));
    record.replace(kVdbDateAt, 18, static_cast<int>(r) == own ? kDate : std::string(18, 'd'));
    table += record;
  }
  return table;
}

// The console database at a Windows path: clients of every type, and the console machine's row of
// type 4.
void WriteConsoleDatabase(const std::string& path, int clients, const char* vdbDate) {
  CppSQLite3DB db;
  db.Open(path.c_str());
  db.ExecDML("create table client_master (guid text, client_type integer);");
  db.ExecDML("create table clientav (guid text, ProductVersion text, VdbDate text);");
  for (int i = 0; i < clients; ++i) {
    // The second client gets type 6, which contains the bit 4 (4 + 2); the rest get type 1, which
    // does not.
    const int type = i == 1 ? 6 : 1;
    db.ExecDML(
        ("insert into client_master values ('g" + std::to_string(i) + "', " + std::to_string(type) + ");").c_str());
  }
  DbBinaryField field;
  // The version has zero bytes and is bound as a C string below, so it must be encoded to text
  // first or it would be cut at the first zero.
  field.SetBinary(reinterpret_cast<const unsigned char*>(kVersion.data()), 10);
  CppSQLite3Statement insert = db.CompileStatement("insert into clientav values (?, ?, ?);");
  // One compiled statement serves both rows, with all three parameters bound again before each
  // run.
  for (const char* guid : {"g0", "g1"}) {
    insert.Bind(1, guid);
    insert.Bind(2, reinterpret_cast<const char*>(field.GetEncoded()));
    insert.Bind(3, vdbDate);
    insert.ExecDML();
  }
  db.Close();
}

class OldConsoleTest : public SrvInfoTest {
 protected:
  // The console's record names the old console of that version, installed in C:\Old (a console of
  // version 10.0 is the console's own App Paths entry, in C:\Console).
  void NameOldConsole(BYTE major, BYTE minor) {
    InstallConsole();
    // Major times 100 plus minor gives the number in the name: 4.6 becomes hubsvc406.exe, 7.60
    // hubsvc760.exe and 10.0 hubsvc1000.exe.
    const std::wstring name = L"hubsvc" + std::to_wstring(major * 100 + minor) + L".exe";
    // InstallConsole has already registered hubsvc1000.exe; adding it again would move that entry
    // from C:\Console to C:\Old.
    if (name != L"hubsvc1000.exe") AddAppPath(name, (L"C:\\Old\\" + name).c_str());
    std::filesystem::create_directories(Host("Old/config"));
    std::filesystem::create_directories(Host("Console/config"));
    // The record is rewritten on each call, so a test can switch to another old console halfway
    // through.
    WriteHostFile(ConsoleRecordHost(), MakeRecordFile(PlainRecord(0, major, minor, name, "", 0)));
  }
};

TEST_F(OldConsoleTest, ClientTableOfAVersionFourConsole) {
  NameOldConsole(4, 6);
  WriteHostFile(Host("Old/catable.dat"), ClientTable(3, 1));
  // Both outputs start at -1, so the 3 and the 0 checked below must have been written by the call.
  int count = -1;
  int error = -1;
  ASSERT_TRUE(GetOldClientInfo(&count, &error));
  EXPECT_EQ(count, 3);
  EXPECT_EQ(error, 0);

  OLD_CLIENT_AV_INFO info;
  ASSERT_TRUE(GetOldClientAVInfo(&info, &error));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info.productVersion), 10), kVersion);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info.vdbDate), 18), kDate);
  EXPECT_EQ(info.productWord, 0x1234);
}

// Counting needs only a whole header with the right magic, while the AV lookup must also reach the
// console machine's record. That is why some tables pass the first and fail the second.
TEST_F(OldConsoleTest, ClientTableFailures) {
  NameOldConsole(4, 6);
  struct Case {
    const char* what;
    std::string table;
    bool counts;
    bool finds;
  };
  // The short header has 5 of its 8 bytes. The cut table keeps the header, the first record and
  // 100 bytes of the second, which is the console's own: it still counts 2 but the lookup fails.
  const Case cases[] = {
      {"no console record", ClientTable(2, -1), true, false},
      {"wrong magic", ClientTable(2, 0, "ACCX"), false, false},
      {"short header", std::string("ACCT\x02", 5), false, false},
      {"cut record", ClientTable(2, 1).substr(0, 8 + kClientRecordBytes + 100), true, false},
  };
  for (const Case& c : cases) {
    WriteHostFile(Host("Old/catable.dat"), c.table);
    int count = -1;
    int error = -1;
    EXPECT_EQ(GetOldClientInfo(&count, &error), c.counts ? TRUE : FALSE) << c.what;
    OLD_CLIENT_AV_INFO info;
    EXPECT_EQ(GetOldClientAVInfo(&info, &error), c.finds ? TRUE : FALSE) << c.what;
  }
  std::filesystem::remove(Host("Old/catable.dat"));
  int count = -1;
  int error = -1;
  EXPECT_FALSE(GetOldClientInfo(&count, &error));
}

TEST_F(OldConsoleTest, DatabaseOfAVersionTenConsole) {
  NameOldConsole(10, 0);
  WriteConsoleDatabase("C:\\Console\\clnmgr.db", 4, "0");
  int count = -1;
  int error = -1;
  ASSERT_TRUE(GetOldClientInfo(&count, &error));
  EXPECT_EQ(count, 4);

  // The two databases of version 7.60 differ on purpose. A count of 5 shows that clients are
  // counted in C:\Old\clnmgr.db, and the date checked below can only come from the one in
  // C:\Old\config.
  NameOldConsole(7, 60);
  WriteConsoleDatabase("C:\\Old\\clnmgr.db", 5, "0");
  WriteConsoleDatabase("C:\\Old\\config\\clnmgr.db", 2, "1700000000");
  ASSERT_TRUE(GetOldClientInfo(&count, &error));
  EXPECT_EQ(count, 5);

  OLD_CLIENT_AV_INFO info;
  ASSERT_TRUE(GetOldClientAVInfo(&info, &error));
  // The encoded text from the database must come back as the ten raw bytes, zeros included.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info.productVersion), 10), kVersion);
  EXPECT_EQ(info.productWord, 0x1234);
  // 2023-11-14 22:13:20 UTC, a Tuesday; seconds are dropped, milliseconds stay 0.
  const WORD expected[8] = {2023, 11, 2, 14, 22, 13, 0, 0};
  for (int i = 0; i < 8; ++i) {
    // Each WORD is rebuilt low byte first; the shift binds before the OR. The year 2023 is 0x07E7,
    // stored as E7 07. Eight words fill 16 of the 18 bytes, and the third is the weekday, 2 for
    // Tuesday.
    EXPECT_EQ(info.vdbDate[2 * i] | info.vdbDate[2 * i + 1] << 8, expected[i]) << i;
  }
  EXPECT_EQ(info.vdbDate[16], 0);
  EXPECT_EQ(info.vdbDate[17], 0);
}

TEST_F(OldConsoleTest, DatabaseFailures) {
  NameOldConsole(10, 0);
  int count = -1;
  int error = -1;
  EXPECT_FALSE(GetOldClientInfo(&count, &error));                // no database
  EXPECT_FALSE(std::filesystem::exists(Host("Old/clnmgr.db")));  // and none made by looking
  OLD_CLIENT_AV_INFO info;
  for (const char* date : {"0", "-5", "soon"}) {
    std::filesystem::remove(Host("Old/config/clnmgr.db"));
    WriteConsoleDatabase("C:\\Old\\config\\clnmgr.db", 2, date);
    EXPECT_FALSE(GetOldClientAVInfo(&info, &error)) << date;
  }
  WriteHostFile(Host("Old/clnmgr.db"), "not a database at all, just text");
  EXPECT_FALSE(GetOldClientInfo(&count, &error));
}

TEST_F(OldConsoleTest, RecordMustNameASupportedRegisteredConsole) {
  NameOldConsole(8, 0);  // not a version whose files are known
  // The table is in place, so a missing file cannot be the cause of the failure; the version is.
  WriteHostFile(Host("Old/catable.dat"), ClientTable(1, 0));
  int count = -1;
  int error = -1;
  EXPECT_FALSE(GetOldClientInfo(&count, &error));
  NameOldConsole(4, 6);
  // The record and the table stay valid for 4.6, so only the missing App Paths entry can make the
  // next call fail.
  RemoveAppPath(L"hubsvc406.exe");
  EXPECT_FALSE(GetOldClientInfo(&count, &error));
  EXPECT_FALSE(GetOldClientInfo(nullptr, &error));
  EXPECT_FALSE(GetOldClientAVInfo(nullptr, &error));
}

TEST(SecondsToSystemTime, UtcWithoutSeconds) {
  SYSTEMTIME t{};
  // A value set beforehand shows that the conversion leaves the milliseconds as the caller had
  // them.
  t.wMilliseconds = 321;
  // 86399 is 23 * 3600 + 59 * 60 + 59, so the last 59 seconds are what the conversion drops.
  ASSERT_TRUE(SecondsToSystemTime(86399, &t));  // 1970-01-01 23:59:59, a Thursday
  EXPECT_EQ(t.wYear, 1970);
  EXPECT_EQ(t.wMonth, 1);
  EXPECT_EQ(t.wDay, 1);
  EXPECT_EQ(t.wDayOfWeek, 4);
  EXPECT_EQ(t.wHour, 23);
  EXPECT_EQ(t.wMinute, 59);
  EXPECT_EQ(t.wSecond, 0);
  EXPECT_EQ(t.wMilliseconds, 321);
  // Zero is refused like a negative number, so the epoch itself does not convert.
  EXPECT_FALSE(SecondsToSystemTime(0, &t));
  EXPECT_FALSE(SecondsToSystemTime(-1, &t));
}

}  // namespace
