// The asset database's helpers against database files of a simulated machine, read back with
// SQLite itself.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "inventory/database.h"
#include "inventory/delta.h"
#include "inventory/sqlexec.h"
#include "inventory/tests/inventory_fixture.h"

namespace inventory_test {
namespace {

using namespace inventory;

// Checks how the asset database is opened, created, probed and closed, and how values are bound to
// statements. The helpers under test use the simulated machine's path, while File opens the same
// database by its host path with plain SQLite, so stored data is judged without relying on them.
// Tables() holds the expected schema, which the first two tests compare with what was created. The
// later tests provoke failures: a missing folder, a locked file and a damaged one, each of which
// must be reported without altering stored data.
constexpr const wchar_t* kDatabase = L"C:\\Program Files\\Norvale\\Scanner\\REPORT\\hwinventory.db";
// The same path as kDatabase, for the tests that call CppSQLite3DB::Open directly and so go round
// OpenDatabase and its table creation.
constexpr const char* kDatabaseUtf8 = "C:\\Program Files\\Norvale\\Scanner\\REPORT\\hwinventory.db";

struct Table {
  const char* name;
  uint32_t id;
  std::vector<std::string> columns;  // "name type"
};

// The order matters: the first kOpenedTables entries are the ones OpenDatabase creates, the rest
// are made only through CreateTableIfNotExists.
const std::vector<Table>& Tables() {
  static const std::vector<Table> tables = {
      {"SysInfo",
       TABLE_ID_SYSINFO,
       {"ComputerName varchar",
        "DomainName varchar",
        "PlatformID integer",
        "OSID integer",
        "OSName varchar",
        "OSVersion varchar",
        "OSServicePack integer",
        "OSSystemType varchar",
        "OSManufacturer varchar",
        "OSPartialKey varchar",
        "SystemStartTime integer",
        "SystemLastShutDownTime integer",
        "BIOSDate varchar",
        "BIOSVersion varchar",
        "BIOSManufacturer varchar",
        "BIOSSerialNo varchar",
        "ProcessorCoreCount integer",
        "ProcessorLogicalCoreCount integer",
        "ProcessorName varchar",
        "ProcessorFrequency varchar",
        "ProcessorManufacturer varchar",
        "ProcessorVersion varchar",
        "SystemManufacturer varchar",
        "SystemModel varchar",
        "MBoardName varchar",
        "MBoardManufacturer varchar",
        "MBoardModel varchar",
        "MBoardSerial varchar",
        "PhysicalMemorySize integer",
        "VirtualMemorySize integer"}},
      {"Installed_Programs",
       TABLE_ID_INSTALLED_PROGRAMS,
       {"Name varchar", "Publisher varchar", "InstalledDate integer", "ProgramSize integer", "Version1 integer",
        "Version2 integer", "Version3 integer", "Version4 integer", "PartialKey varchar",
        "LicenseStatus integer unsigned"}},
      {"LocalUsers",
       TABLE_ID_LOCAL_USERS,
       {"UserName varchar", "AccountType integer", "LastLogonTime integer", "AccountStatus integer"}},
      {"Adapters", TABLE_ID_ADAPTERS, {"Name varchar", "Type integer"}},
      {"DiskStorage",
       TABLE_ID_DISK_STORAGE,
       {"DiskNumber integer", "MediaType integer", "VolumeName varchar", "FileSystem varchar", "TotalSize integer",
        "FreeSpace integer", "IsVolEncrypted integer"}},
      {"NetworkAdapter",
       TABLE_ID_NETWORK_ADAPTER,
       {"MacAddress varchar", "Name varchar", "Description varchar", "DHCPEnabled integer", "AutoConfigure integer",
        "NetBiosOverTcpip integer", "IsTunnelAdapter integer"}},
      {"NetworkAdapterAddresses",
       TABLE_ID_DISK_NETWORK_ADAPTER_ADDRESSES,
       {"MacAddress varchar", "Name varchar", "IPAddress varchar", "AddressType integer", "AddressIndex integer",
        "AddressQualifier integer"}},
      {"UsbMassStorageDevices",
       TABLE_ID_USB_MASS_STORAGE_DEVICES,
       {"SerialNumber varchar", "VendorId integer", "ProductID integer", "ProductName varchar", "VendorName varchar",
        "DriveLetter varchar", "StorageCapacity integer"}},
      // Known to the creator, made by no open.
      {"Printers", TABLE_ID_PRINTERS, {"Name varchar", "Location varchar"}},
      {"Installed_Updates",
       TABLE_ID_INSTALLED_UPDATES,
       {"Title varchar", "Publisher varchar", "InstalledDate integer"}},
      {"asset_management",
       TABLE_ID_ASSET_MANAGEMENT,
       {"incident_date integer", "category_id integer", "username varchar", "asset_name varchar", "asset_id integer",
        "details varchar", "m_id varchar", "g_id integer"}},
      {"MemorySlots", TABLE_ID_MEMORY_SLOTS, {"Name varchar", "Size integer"}},
      {"StatusChange", TABLE_ID_STATUS_CHANGE, {"Flag integer"}},
  };
  return tables;
}
// Counts from SysInfo to UsbMassStorageDevices. A table added to the open belongs before Printers,
// with this number raised by one.
constexpr size_t kOpenedTables = 8;

// The database file read with SQLite directly.
class File {
 public:
  // Takes a host path, not a simulated one. SQLite creates the file when it does not exist, which
  // the closing test uses for its second database.
  explicit File(const std::string& host) { EXPECT_EQ(sqlite3_open(host.c_str(), &db_), SQLITE_OK); }
  ~File() { sqlite3_close(db_); }
  // Returns one text per row with the columns joined by blanks, so ('a', 2) becomes "a 2". NULL
  // and the empty text look the same here; a test that must tell them apart has to ask in SQL.
  std::vector<std::string> Column(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
    // When the prepare failed, s is still null: the loop is skipped, the finalize does nothing and
    // the result is empty.
    while (s != nullptr && sqlite3_step(s) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(s); ++i) {
        if (i > 0) row += " ";
        const auto* text = sqlite3_column_text(s, i);
        row += text == nullptr ? "" : reinterpret_cast<const char*>(text);
      }
      out.push_back(row);
    }
    sqlite3_finalize(s);
    return out;
  }
  // Hands back SQLite's result code so that the caller can assert on it; the text may hold several
  // statements.
  int Exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr); }

 private:
  sqlite3* db_ = nullptr;
};

class Database : public Machine {
 protected:
  void SetUp() override {
    Machine::SetUp();
    InstallProduct();
  }
  // The host's path of the file that kDatabase names on the simulated machine.
  std::string Host() const { return root_.Host(std::string(kProductHost) + "/REPORT/hwinventory.db"); }
};

TEST_F(Database, ANewDatabaseHoldsTheEightTablesWithTheirColumns) {
  CppSQLite3DB db;
  // Starts at a value that is not a success, so the check for 0 shows that the call really cleared
  // it.
  uint32_t error = 99;
  ASSERT_TRUE(OpenDatabase(kDatabase, &db, &error));
  EXPECT_EQ(error, 0u);
  EXPECT_TRUE(CloseDatabase(&db));
  EXPECT_FALSE(db.IsOpen());

  File file(Host());
  std::vector<std::string> names;
  for (size_t i = 0; i < kOpenedTables; ++i) names.push_back(Tables()[i].name);
  // SQLite's default text order compares bytes, as std::sort does on these names, so both lists
  // come out alike.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(file.Column("select name from sqlite_master where type = 'table' order by name"), names);
  for (size_t i = 0; i < kOpenedTables; ++i) {
    const Table& t = Tables()[i];
    // The type is lowered in the query because the expected texts are in lower case, whatever case
    // the create statement uses.
    EXPECT_EQ(file.Column(std::string("select name, lower(type) from pragma_table_info('") + t.name + "')"), t.columns)
        << t.name;
    EXPECT_EQ(file.Column(std::string("select count(*) from ") + t.name), std::vector<std::string>{"0"});
    // Stored as written, the blank before the closing parenthesis included.
    const auto sql = file.Column(std::string("select sql from sqlite_master where name = '") + t.name + "'");
    // Asserted rather than expected, because the next lines index the first element.
    ASSERT_EQ(sql.size(), 1u);
    // A search from the end limited to position 0 is a starts-with test.
    EXPECT_EQ(sql[0].rfind(std::string("CREATE TABLE ") + t.name + " (", 0), 0u) << sql[0];
    EXPECT_EQ(sql[0].substr(sql[0].size() - 2), " )") << sql[0];
  }
  EXPECT_EQ(file.Column("pragma encoding"), std::vector<std::string>{"UTF-8"});

  // A second open finds every table and creates nothing; the rows stay.
  ASSERT_EQ(file.Exec("insert into Adapters values ('Video One', 0)"), SQLITE_OK);
  ASSERT_TRUE(OpenDatabase(kDatabase, &db, &error));
  EXPECT_EQ(IsTableExists(&db, "Adapters", &error), 1);
  EXPECT_TRUE(CloseDatabase(&db));
  EXPECT_NE(Log().find("Table Id == TABLE_ID_USB_MASS_STORAGE_DEVICES."), std::string::npos);
}

TEST_F(Database, EveryKnownTableIdCreatesItsTableAndOthersFail) {
  CppSQLite3DB db;
  // A database in memory exists only inside its connection, so the columns are read back through
  // db further down and not through File.
  db.Open(":memory:");
  uint32_t error = 99;
  for (const Table& t : Tables()) {
    ASSERT_TRUE(CreateTableIfNotExists(&db, t.id, &error)) << t.name;
    EXPECT_EQ(error, 0u);
    ASSERT_TRUE(CreateTableIfNotExists(&db, t.id, &error)) << t.name;  // again: nothing happens
  }
  // Ids that no entry of Tables() is expected to use. The error is checked for each, since the
  // successful calls before have left it at 0.
  for (uint32_t id : {4u, 14u, 0xFFFFFFFFu}) {
    EXPECT_FALSE(CreateTableIfNotExists(&db, id, &error)) << id;
    EXPECT_EQ(error, kErrDatabase);
  }
  EXPECT_NE(Log().find("Invalid Table Id. Failed."), std::string::npos);
  for (const Table& t : Tables()) {
    CppSQLite3Query q =
        db.ExecQuery((std::string("select name, lower(type) from pragma_table_info('") + t.name + "')").c_str());
    std::vector<std::string> columns;
    for (; !q.Eof(); q.NextRow()) columns.push_back(std::string(q.GetStringField(0)) + " " + q.GetStringField(1));
    EXPECT_EQ(columns, t.columns) << t.name;
  }
}

TEST_F(Database, AMissingReportFolderFailsTheOpen) {
  // The folder can only be removed when it is empty, so its placeholder file goes first.
  std::remove(root_.Host(std::string(kProductHost) + "/REPORT/.keep").c_str());
  ASSERT_EQ(::rmdir(root_.Host(std::string(kProductHost) + "/REPORT").c_str()), 0);
  CppSQLite3DB db;
  uint32_t error = 0;
  EXPECT_FALSE(OpenDatabase(kDatabase, &db, &error));
  EXPECT_EQ(error, kErrDatabase);
  // A failed open must not leave a half-open connection behind.
  EXPECT_FALSE(db.IsOpen());
  uint32_t* noError = nullptr;
  EXPECT_FALSE(OpenDatabase(kDatabase, &db, noError));
  EXPECT_FALSE(OpenDatabase(nullptr, &db, &error));
}

// A table that cannot be counted for another reason than its absence is never taken for missing:
// creating it would not help, and the step that fills a missing table would refill it.
TEST_F(Database, ABusyOrDamagedTableIsNotTakenForAMissingOne) {
  {
    // The three blocks share one file and depend on their order: this one stores a row, the second
    // checks that it survived, and the third overwrites the file.
    CppSQLite3DB db;
    uint32_t error = 0;
    ASSERT_TRUE(OpenDatabase(kDatabase, &db, &error));
    db.ExecDML("insert into LocalUsers values ('ines', 2, -1, 1)");
    EXPECT_EQ(IsTableExists(&db, "LocalUsers", &error), 1);
    EXPECT_EQ(error, 0u);
    // Printers is not among the opened tables, so it is truly absent. Absence has its own result
    // and error code, apart from the unreadable case below.
    EXPECT_EQ(IsTableExists(&db, "Printers", &error), kTableMissing);
    EXPECT_EQ(error, kErrTableCount);
    // The name carries a second statement. It must count as unreadable and not as missing, and the
    // next line shows that the drop was not carried out.
    EXPECT_EQ(IsTableExists(&db, "Printers; drop table LocalUsers", &error), kTableUnreadable);
    EXPECT_EQ(IsTableExists(&db, "LocalUsers", &error), 1);
    CloseDatabase(&db);
  }
  {
    // Busy: another connection holds the file.
    File other(Host());
    // The exclusive transaction stays open until the rollback below, so other connections cannot
    // even read, and its inserted row is never committed.
    ASSERT_EQ(other.Exec("begin exclusive; insert into LocalUsers values ('kai', 2, -1, 1);"), SQLITE_OK);
    CppSQLite3DB db;
    // A wait of 50 milliseconds keeps the expected failures quick.
    db.SetBusyTimeout(50);
    // SQLite does not read the file while opening it, so this succeeds in spite of the lock, which
    // is met by the first query.
    db.Open(kDatabaseUtf8);
    uint32_t error = 0;
    EXPECT_EQ(IsTableExists(&db, "LocalUsers", &error), kTableUnreadable);
    EXPECT_EQ(error, kErrDatabase);
    // Printers does not exist, yet the answer is not kTableMissing: with the file locked the
    // schema cannot be read, so absence cannot be established.
    EXPECT_EQ(IsTableExists(&db, "Printers", &error), kTableUnreadable);
    db.Close();
    CppSQLite3DB opening;
    opening.SetBusyTimeout(50);
    EXPECT_FALSE(OpenDatabase(kDatabase, &opening, &error));
    EXPECT_EQ(error, kErrDatabase);
    ASSERT_EQ(other.Exec("rollback"), SQLITE_OK);
    // Only the first block's row is left, so neither the rolled back insert nor the failed open
    // has changed the table.
    EXPECT_EQ(other.Column("select UserName from LocalUsers"), std::vector<std::string>{"ines"});
  }
  {
    // Damaged: the file is no database; opening it changes nothing.
    const std::string garbage(8192, '\x5a');
    plat::testing::WriteHostFile(Host(), garbage);
    CppSQLite3DB db;
    uint32_t error = 0;
    EXPECT_FALSE(OpenDatabase(kDatabase, &db, &error));
    EXPECT_EQ(error, kErrDatabase);
    // Opened directly because OpenDatabase has just refused the file; as with the lock, the damage
    // shows only at the first query.
    db.Open(kDatabaseUtf8);
    EXPECT_EQ(IsTableExists(&db, "SysInfo", &error), kTableUnreadable);
    EXPECT_EQ(error, kErrDatabase);
    db.Close();
    // Compared byte by byte after the close, so a write made on closing would be noticed as well.
    EXPECT_EQ(plat::testing::ReadHostFile(Host()), garbage);
  }
  EXPECT_NE(Log().find("Query select count(*) failed. (Err = "), std::string::npos);
}

// Closing the inventory's connection leaves SQLite initialised for the process's other connections.
TEST_F(Database, ClosingLeavesOtherConnectionsAndTheLibraryAlone) {
  // Opened before the inventory's connection and used again after its close, so a library shut
  // down in between would show.
  File other(Host() + ".other");
  ASSERT_EQ(other.Exec("create table t (v); insert into t values (1);"), SQLITE_OK);
  CppSQLite3DB db;
  uint32_t error = 0;
  ASSERT_TRUE(OpenDatabase(kDatabase, &db, &error));
  ASSERT_TRUE(CloseDatabase(&db));
  // A library that was shut down would accept a new configuration; a running one refuses it.
  EXPECT_EQ(sqlite3_config(SQLITE_CONFIG_LOG, nullptr, nullptr), SQLITE_MISUSE);
  EXPECT_EQ(other.Column("select v from t"), std::vector<std::string>{"1"});
  SetText(L"SOFTWARE\\Norvale", L"After", L"close");  // the registry store's own connection
  EXPECT_TRUE(CloseDatabase(&db));                    // closing a closed database does nothing
}

// Values are bound, never spliced; the log shows the statement as SQLite expands it.
TEST_F(Database, StatementsBindTheirValuesAndLogTheirExpandedText) {
  CppSQLite3DB db;
  uint32_t error = 0;
  ASSERT_TRUE(OpenDatabase(kDatabase, &db, &error));
  // An independent connection whose expansion is the yardstick. Its table exists only so that the
  // insert can be prepared; the statements are never stepped, so it stays empty.
  sqlite3* reference = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &reference), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(reference, "create table LocalUsers (UserName, AccountType, LastLogonTime, AccountStatus)",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  constexpr const char* kInsert = "insert into LocalUsers values (?, ?, ?, ?);";
  struct Case {
    const char* name;  // null: NULL
    int64_t number;
  };
  // The cases cover a quote, text that looks like SQL, an empty text with a number above the
  // signed 32-bit range, a NULL, and non-ASCII text with a question mark that must not be taken
  // for a placeholder.
  const Case cases[] = {
      {"O'Brien", 2}, {"'); drop table LocalUsers; --", -1}, {"", 4294967295}, {nullptr, 0}, {"m\xc3\xa4rta ?", 3},
  };
  for (const Case& c : cases) {
    const SqlValue name = c.name == nullptr ? SqlValue::Null() : SqlValue(c.name);
    EXPECT_EQ(ExecBound(db, "UpdateLocalUserData()", kInsert, {name, c.number, int64_t{-1}, uint32_t{1}}), 1);
    // SQLite's own expansion of the same statement and values.
    sqlite3_stmt* s = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(reference, kInsert, -1, &s, nullptr), SQLITE_OK);
    if (c.name == nullptr) {
      sqlite3_bind_null(s, 1);
    } else {
      // SQLITE_TRANSIENT makes SQLite keep its own copy; the -1 means the text runs to its
      // terminating zero.
      sqlite3_bind_text(s, 1, c.name, -1, SQLITE_TRANSIENT);
    }
    sqlite3_bind_int64(s, 2, c.number);
    sqlite3_bind_int64(s, 3, -1);
    sqlite3_bind_int64(s, 4, 1);
    // SQLite allocates this text for the caller, so it is released with sqlite3_free once the
    // comparisons are done.
    char* expanded = sqlite3_expanded_sql(s);
    EXPECT_EQ(ExpandedSql(kInsert, {name, c.number, int64_t{-1}, uint32_t{1}}), expanded);
    EXPECT_NE(Log().find(expanded), std::string::npos) << expanded;
    sqlite3_free(expanded);
    sqlite3_finalize(s);
  }
  sqlite3_close(reference);
  CloseDatabase(&db);
  File file(Host());
  // The rows for the empty text and for NULL both begin with the joining blank, so the count below
  // is needed to show that exactly one of them was stored as NULL.
  EXPECT_EQ(file.Column("select UserName, AccountType from LocalUsers"),
            (std::vector<std::string>{"O'Brien 2", "'); drop table LocalUsers; -- -1", " 4294967295", " 0",
                                      "m\xc3\xa4rta ? 3"}));
  EXPECT_EQ(file.Column("select count(*) from LocalUsers where UserName is null"), std::vector<std::string>{"1"});
}

}  // namespace
}  // namespace inventory_test
