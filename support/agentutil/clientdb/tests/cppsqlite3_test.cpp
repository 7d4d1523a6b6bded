/*
 * Exercises the C++ wrapper around SQLite from single calls up to whole connections. The tests on
 * the shared fixture open an in-memory database with three known rows and read them through a
 * scalar, a stepped query, a result table or a prepared statement. Failures are turned into text
 * by one helper, so a test compares the code's name, its number and the detail in one go. The
 * later tests work on files in a temporary system root, where they check path mapping, file
 * permissions, whether a kept connection still has the right file, and whether another connection
 * has committed.
 */
#include "support/agentutil/clientdb/cppsqlite3.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <utility>
#include <string>
#include <vector>

#include "platform/testing/testkit.h"

namespace {

// Runs `action` and returns the message of the wrapper exception it throws ("" when none).
std::string ThrownMessage(const std::function<void()>& action) {
  try {
    action();
  } catch (const CppSQLite3Exception& e) {
    return e.errorMessage();
  }
  return "";
}

// Rebuilt for each test, since a ":memory:" database lives and dies with its connection; a test
// may add rows or close db_ without affecting the next.
class WrapperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_.Open(":memory:");
    db_.ExecDML("create table t (ID integer, Name text, Stamp text);");
    // Name is NULL in row 2 and Stamp is NULL in row 3, for the default values, while the Stamps
    // '0' and '12a' give the date test a number and a text that is no number.
    db_.ExecDML("insert into t values (1, 'one', '0');");
    db_.ExecDML("insert into t values (2, NULL, '12a');");
    db_.ExecDML("insert into t values (3, 'three', NULL);");
  }
  CppSQLite3DB db_;
};

// A code without a name in the wrapper, such as 26 or -1, still shows its number:
// "UNKNOWN_ERROR[26]: detail". 1000 is the code the wrapper's own errors carry, as the later tests
// show.
TEST(CppSQLite3Exception, MessageNamesTheCode) {
  struct Case {
    int code;
    const char* message;
  };
  const std::vector<Case> cases = {
      {0, "SQLITE_OK[0]: detail"},
      {5, "SQLITE_BUSY[5]: detail"},
      {25, "SQLITE_RANGE[25]: detail"},
      {26, "UNKNOWN_ERROR[26]: detail"},
      {100, "SQLITE_ROW[100]: detail"},
      {101, "SQLITE_DONE[101]: detail"},
      {1000, "CPPSQLITE_ERROR[1000]: detail"},
      {-1, "UNKNOWN_ERROR[-1]: detail"},
  };
  for (const auto& c : cases) {
    CppSQLite3Exception e(c.code, "detail");
    EXPECT_STREQ(e.errorMessage(), c.message);
    EXPECT_EQ(e.errorCode(), c.code);
    const CppSQLite3Exception copy(e);
    EXPECT_STREQ(copy.errorMessage(), c.message);
  }
  EXPECT_STREQ(CppSQLite3Exception(1, nullptr).errorMessage(), "SQLITE_ERROR[1]: ");
}

// ExecScalar has three outcomes: a value (3 rows counted), an exception when the query gives no
// row, and the second argument when a row is there but its value is NULL.
TEST_F(WrapperTest, ScalarsAndTableExistence) {
  EXPECT_EQ(db_.ExecScalar("select count(*) from t;"), 3);
  EXPECT_EQ(ThrownMessage([&] { db_.ExecScalar("select ID from t where ID = 99;"); }),
            "CPPSQLITE_ERROR[1000]: Invalid scalar query");
  EXPECT_EQ(db_.ExecScalar("select NULL;", 42), 42);

  EXPECT_TRUE(db_.TableExists("t"));
  EXPECT_FALSE(db_.TableExists("missing"));
  // The name is bound: quotes in it are part of the name, not of the query.
  EXPECT_FALSE(db_.TableExists("x' or '1'='1"));
  EXPECT_FALSE(db_.TableExists("t'; drop table t; --"));
  EXPECT_TRUE(db_.TableExists("t"));
}

// A query stands on its first row as soon as ExecQuery returns, so Eof is asked before the first
// read, and NextRow comes after it.
TEST_F(WrapperTest, QueryReadsTypedFieldsAndRefusesBadIndexes) {
  CppSQLite3Query q = db_.ExecQuery("select ID, Name from t order by ID;");
  ASSERT_FALSE(q.Eof());
  EXPECT_EQ(q.NumFields(), 2);
  EXPECT_EQ(q.FieldIndex("Name"), 1);
  EXPECT_STREQ(q.FieldName(0), "ID");
  EXPECT_STRCASEEQ(q.FieldDeclType(0), "integer");
  EXPECT_EQ(q.GetIntField("ID"), 1);
  EXPECT_STREQ(q.GetStringField(1), "one");
  q.NextRow();
  EXPECT_TRUE(q.FieldIsNull("Name"));
  EXPECT_STREQ(q.GetStringField("Name", "none"), "none");
  EXPECT_EQ(q.GetInt64Field(0), 2);
  EXPECT_EQ(ThrownMessage([&] { q.FieldValue(2); }), "CPPSQLITE_ERROR[1000]: Invalid field index requested");
  EXPECT_EQ(ThrownMessage([&] { q.FieldValue(-1); }), "CPPSQLITE_ERROR[1000]: Invalid field index requested");
  // Field names are matched with regard to case: the column is "ID", so "id" is not found.
  EXPECT_EQ(ThrownMessage([&] { q.FieldValue("id"); }), "CPPSQLITE_ERROR[1000]: Invalid field name requested");
  q.NextRow();
  q.NextRow();
  EXPECT_TRUE(q.Eof());

  // Moving hands the statement over; the source is empty afterwards.
  CppSQLite3Query moved = std::move(q);
  EXPECT_TRUE(moved.Eof());
  // Asking a moved-from query throws instead of answering true, so it cannot be mistaken for a
  // query that ran out of rows.
  EXPECT_EQ(ThrownMessage([&] { q.Eof(); }), "CPPSQLITE_ERROR[1000]: Null Virtual Machine pointer");
}

TEST_F(WrapperTest, SqlFailuresCarrySqliteCodeAndText) {
  const std::string syntax = ThrownMessage([&] { db_.ExecQuery("selec 1;"); });
  EXPECT_EQ(syntax.rfind("SQLITE_ERROR[1]: ", 0), 0u) << syntax;
  const std::string dml = ThrownMessage([&] { db_.ExecDML("insert into nowhere values (1);"); });
  EXPECT_EQ(dml, "SQLITE_ERROR[1]: no such table: nowhere");
  EXPECT_EQ(ThrownMessage([&] { db_.GetTable("select * from nowhere;"); }), "SQLITE_ERROR[1]: no such table: nowhere");

  // A connection object that was never opened reports the wrapper's own code 1000 for these calls,
  // not a SQLite code, while Close on it does not throw.
  CppSQLite3DB closed;
  EXPECT_EQ(ThrownMessage([&] { closed.ExecDML("select 1;"); }), "CPPSQLITE_ERROR[1000]: Database not open");
  EXPECT_EQ(ThrownMessage([&] { closed.ExecQuery("select 1;"); }), "CPPSQLITE_ERROR[1000]: Database not open");
  EXPECT_EQ(ThrownMessage([&] { closed.IsAutoCommitOn(); }), "CPPSQLITE_ERROR[1000]: Database not open");
  EXPECT_NO_THROW(closed.Close());
}

// Unlike a query, a table is addressed by row: a getter that takes a row number makes that row
// current, and calls without one, such as FieldIsNull, then read from it. Rows and fields count
// from 0.
TEST_F(WrapperTest, TableRowsDefaultsAndDates) {
  CppSQLite3Table table = db_.GetTable("select ID, Name, Stamp from t order by ID;");
  EXPECT_EQ(table.NumRows(), 3);
  EXPECT_EQ(table.NumFields(), 3);
  EXPECT_STREQ(table.FieldName(2), "Stamp");
  EXPECT_STREQ(table.GetStringFieldOrDefault(0, "Name"), "one");
  EXPECT_EQ(table.GetIntFieldOrDefault(2, 0), 3);
  EXPECT_TRUE(table.FieldIsNull("Stamp"));  // row 2 is current now
  EXPECT_STREQ(table.GetStringFieldOrDefault(1, 1, "none"), "none");
  EXPECT_EQ(ThrownMessage([&] { table.SetRow(3); }), "CPPSQLITE_ERROR[1000]: Invalid row index requested");
  EXPECT_EQ(ThrownMessage([&] { table.SetRow(-1); }), "CPPSQLITE_ERROR[1000]: Invalid row index requested");
  EXPECT_EQ(ThrownMessage([&] { table.FieldValue("stamp"); }), "CPPSQLITE_ERROR[1000]: Invalid field name requested");

  char buffer[64];
  // GetDateField reads the text as seconds since 1970 and writes the date into the caller's
  // buffer. "0" gives the epoch, "12a" is not a whole number and comes back as it is, and NULL
  // gives the default passed last.
  EXPECT_STREQ(table.GetDateField(0, "Stamp", buffer, sizeof(buffer)), "1 Jan 1970 (00:00:00)");
  EXPECT_STREQ(table.GetDateField(1, 2, buffer, sizeof(buffer)), "12a");
  EXPECT_STREQ(table.GetDateField(2, 2, buffer, sizeof(buffer), "never"), "never");
  EXPECT_EQ(table.GetDateField(0, 2, nullptr, 10), nullptr);
  EXPECT_EQ(table.GetDateField(0, 2, buffer, 0), nullptr);
  char small[8];
  // The date needs 21 characters and a terminator, 22 in all. In 8 the result is an empty string
  // in the caller's buffer, not a date cut short.
  const char* cut = table.GetDateField(0, 2, small, sizeof(small));
  EXPECT_EQ(cut, small);
  EXPECT_STREQ(small, "");

  CppSQLite3Table moved = std::move(table);
  EXPECT_EQ(moved.NumRows(), 3);
  EXPECT_EQ(ThrownMessage([&] { table.NumRows(); }), "CPPSQLITE_ERROR[1000]: Null Results pointer");
}

// 1678786013 is 19430 days of 86400 seconds, which leads to 14 March 2023, plus 34013 seconds,
// which is 09:26:53 in UTC. Empty text counts as 0 and so becomes the epoch, while a negative
// number is handed back unchanged.
TEST(CppSQLite3Table, DateFieldFormatsSecondsSince1970) {
  CppSQLite3DB db;
  db.Open(":memory:");
  db.ExecDML("create table d (S text);");
  db.ExecDML("insert into d values ('1678786013');");
  db.ExecDML("insert into d values ('');");
  db.ExecDML("insert into d values ('-5');");
  CppSQLite3Table table = db.GetTable("select S from d;");
  char buffer[64];
  EXPECT_STREQ(table.GetDateField(0, 0, buffer, sizeof(buffer)), "14 Mar 2023 (09:26:53)");
  EXPECT_STREQ(table.GetDateField(1, 0, buffer, sizeof(buffer)), "1 Jan 1970 (00:00:00)");
  EXPECT_STREQ(table.GetDateField(2, 0, buffer, sizeof(buffer)), "-5");
}

// One compiled statement serves many runs: values are bound by name or by position, then ExecDML
// runs it and returns the number of changed rows. The insert needs no Reset between its runs.
TEST_F(WrapperTest, StatementsBindAndRunAgain) {
  CppSQLite3Statement insert = db_.CompileStatement("insert into t values (:id, :name, NULL);");
  for (int id = 10; id < 13; ++id) {
    insert.Bind(":id", id);
    insert.Bind(":name", "it's");
    EXPECT_EQ(insert.ExecDML(), 1);
  }
  // Parameters count from 1, so position 1 is :id. The NULL name replaces the "it's" bound before
  // and keeps this row out of the count of 3 below.
  insert.BindNull(":name");
  insert.Bind(1, int64_t{13});
  EXPECT_EQ(insert.ExecDML(), 1);
  EXPECT_EQ(db_.ExecScalar("select count(*) from t where Name = 'it''s';"), 3);
  EXPECT_EQ(ThrownMessage([&] { insert.Bind(":nope", 1); }),
            "CPPSQLITE_ERROR[1000]: Parameter ':nope' is not valid for this statement");
  // A refused bind carries SQLite's own code with the wrapper's text.
  const unsigned char blob[] = {1, 2};
  // The insert has two parameters, so position 9 is out of range for each kind of value. The
  // lambdas run later, in the loop, and hold references to insert and blob, which both outlive it.
  const std::vector<std::pair<std::function<void()>, const char*>> badBinds = {
      {[&] { insert.Bind(9, "x"); }, "SQLITE_RANGE[25]: Error binding string param"},
      {[&] { insert.Bind(9, 1); }, "SQLITE_RANGE[25]: Error binding int param"},
      {[&] { insert.Bind(9, int64_t{1}); }, "SQLITE_RANGE[25]: Error binding int64 param"},
      {[&] { insert.Bind(9, 1.5); }, "SQLITE_RANGE[25]: Error binding double param"},
      {[&] { insert.Bind(9, blob, 2); }, "SQLITE_RANGE[25]: Error binding blob param"},
      {[&] { insert.BindNull(9); }, "SQLITE_RANGE[25]: Error binding NULL param"},
  };
  for (const auto& [bind, message] : badBinds) EXPECT_EQ(ThrownMessage(bind), message);

  CppSQLite3Statement select = db_.CompileStatement("select Name from t where ID = ?1;");
  select.Bind(1, 11);
  {
    CppSQLite3Query q = select.ExecQuery();
    ASSERT_FALSE(q.Eof());
    EXPECT_STREQ(q.GetStringField(0), "it's");
  }
  // SQLite refuses new bindings on a statement that is part way through its rows; Reset takes it
  // back to the start first.
  select.Reset();
  select.Bind(1, 99);
  EXPECT_TRUE(select.ExecQuery().Eof());
  select.Finalize();
  EXPECT_EQ(ThrownMessage([&] { select.ExecQuery(); }), "CPPSQLITE_ERROR[1000]: Null Virtual Machine pointer");

  // A failed step resets the statement, which stays usable.
  db_.ExecDML("create table u (ID integer primary key);");
  CppSQLite3Statement unique = db_.CompileStatement("insert into u values (?1);");
  unique.Bind(1, 1);
  unique.ExecDML();
  // The key 1 is in the table already and still bound, so the second run breaks the primary key.
  // Binding 2 afterwards works without a Reset by the caller.
  const std::string failure = ThrownMessage([&] { unique.ExecDML(); });
  EXPECT_EQ(failure.rfind("SQLITE_CONSTRAINT[19]: ", 0), 0u) << failure;
  unique.Bind(1, 2);
  EXPECT_EQ(unique.ExecDML(), 1);
}

TEST_F(WrapperTest, ConnectionSettings) {
  EXPECT_TRUE(db_.IsAutoCommitOn());
  db_.ExecDML("begin;");
  EXPECT_FALSE(db_.IsAutoCommitOn());
  db_.ExecDML("commit;");
  EXPECT_NO_THROW(db_.EnableForeignKeys(true));
  EXPECT_EQ(db_.ExecScalar("pragma foreign_keys;"), 1);
  db_.Close();
  EXPECT_FALSE(db_.IsOpen());
}

TEST(DbBinaryField, SwitchesFormInPlace) {
  // The bytes include a zero and a single quote (0x27). A zero left in the encoded text would cut
  // short the string built from it below, and a quote would end an SQL literal early.
  const unsigned char raw[] = {0x00, 0x01, 0x27, 0xFF};
  DbBinaryField field;
  field.SetBinary(raw, sizeof(raw));
  const std::string encoded(reinterpret_cast<const char*>(field.GetEncoded()));
  EXPECT_EQ(encoded.find('\''), std::string::npos);

  DbBinaryField back;
  back.SetEncoded(reinterpret_cast<const unsigned char*>(encoded.c_str()));
  ASSERT_EQ(back.GetBinaryLength(), 4);
  EXPECT_EQ(std::vector<unsigned char>(back.GetBinary(), back.GetBinary() + 4),
            std::vector<unsigned char>(raw, raw + 4));

  DbBinaryField empty;
  empty.SetBinary(nullptr, 0);
  EXPECT_STREQ(reinterpret_cast<const char*>(empty.GetEncoded()), "x");

  DbBinaryField broken;
  // SetEncoded accepts this text without an exception; the failure shows up only when GetBinary
  // decodes it.
  broken.SetEncoded(reinterpret_cast<const unsigned char*>("\x05\x01"));
  EXPECT_EQ(ThrownMessage([&] { broken.GetBinary(); }), "CPPSQLITE_ERROR[1000]: Cannot decode binary");
}

TEST(DbFormatBuffer, QuotesTexts) {
  DbFormatBuffer sql;
  EXPECT_STREQ(sql.Format("select %Q, %Q, %d;", "it's", nullptr, 5), "select 'it''s', NULL, 5;");
  sql.Clear();
  EXPECT_EQ(static_cast<const char*>(sql), nullptr);
}

// Files of the simulated machine: names are Windows paths, mapped onto the system root.
TEST(CppSQLite3DB, OpensWindowsPathsAndReportsBadFiles) {
  plat::testing::TempSysroot root;
  {
    CppSQLite3DB db;
    db.Open("C:\\Data\\..\\client.db");  // folder C:\Data does not exist; ".." resolves it away
    db.ExecDML("create table a (x integer);");
  }
  EXPECT_FALSE(plat::testing::ReadHostFile(root.Host("c/client.db")).empty());
  {
    CppSQLite3DB db;
    db.Open("c:\\CLIENT.DB");  // names match without regard to case
    EXPECT_TRUE(db.TableExists("a"));
  }

  CppSQLite3DB missingFolder;
  const std::string cantOpen = ThrownMessage([&] { missingFolder.Open("C:\\No\\Such\\Folder\\x.db"); });
  EXPECT_EQ(cantOpen.rfind("SQLITE_CANTOPEN[14]: ", 0), 0u) << cantOpen;
  EXPECT_FALSE(missingFolder.IsOpen());

  plat::testing::WriteHostFile(root.Host("c/text.db"), std::string(4096, 'A'));
  CppSQLite3DB notADatabase;
  // Open succeeds on a file that is no database, because SQLite reads the header only at the first
  // real use. The error then comes from the query, and the file must be left as it was.
  notADatabase.Open("C:\\text.db");
  const std::string message = ThrownMessage([&] { notADatabase.TableExists("a"); });
  EXPECT_EQ(message, "UNKNOWN_ERROR[26]: file is not a database");
  EXPECT_EQ(plat::testing::ReadHostFile(root.Host("c/text.db")), std::string(4096, 'A'));
}

// A database that holds secrets is its owner's alone, and so is every file SQLite keeps beside it,
// whichever journal it keeps; one an earlier version left readable by all is made so on open.
TEST(CppSQLite3DB, OwnerOnlyDatabasesAndTheirSideFiles) {
  struct Case {
    const char* journal;  // a persistent journal stays after the commit, the log while connected
    std::vector<std::string> sideFiles;
  };
  const std::vector<Case> cases = {{"PERSIST", {"-journal"}}, {"WAL", {"-wal", "-shm"}}};
  // Gives the permission bits, or -1 when the file does not exist, so a side file that was never
  // made fails the comparison with 0600.
  const auto mode = [](const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.journal);
    plat::testing::TempSysroot root;
    const std::string file = root.Host("c/secret.db");
    CppSQLite3DB db;
    db.OpenOwnerOnly("C:\\secret.db");
    EXPECT_EQ(mode(file), 0600) << "before the first write";
    db.ExecDML((std::string("PRAGMA journal_mode=") + c.journal + ";").c_str());
    db.ExecDML("create table a (x integer);");
    db.ExecDML("insert into a values (1);");
    for (const std::string& side : c.sideFiles) EXPECT_EQ(mode(file + side), 0600) << side;

    // The first connection stays open while the modes are loosened: SQLite removes the log and its
    // index when the last connection closes, and nothing would be left to tighten.
    ASSERT_EQ(chmod(file.c_str(), 0644), 0);
    for (const std::string& side : c.sideFiles) ASSERT_EQ(chmod((file + side).c_str(), 0644), 0);
    CppSQLite3DB again;
    again.OpenOwnerOnly("C:\\secret.db");
    EXPECT_EQ(mode(file), 0600) << "tightened on open";
    for (const std::string& side : c.sideFiles) EXPECT_EQ(mode(file + side), 0600) << side << " tightened on open";
    EXPECT_EQ(again.ExecScalar("select x from a;"), 1);
  }
}

// A kept connection serves again only while the path leads to the file it has open: told by the
// stat the path mapping takes anyway where the file is known, by SQLite's own check elsewhere.
TEST(CppSQLite3DB, KnowsWhetherThePathStillLeadsToItsFile) {
  struct Case {
    const char* name;
    const char* path;  // opened, then mapped again after the change
    std::function<void(plat::testing::TempSysroot&)> change;
    bool sameFile;
  };
  // Writing a new file and renaming it over the old one puts a different file behind the same
  // path. Writing into client.db itself would keep the file the connection has open, and there
  // would be no change to notice.
  const auto replace = [](plat::testing::TempSysroot& root) {
    plat::testing::WriteHostFile(root.Host("c/Data/new.tmp"), "");
    std::filesystem::rename(root.Host("c/Data/new.tmp"), root.Host("c/Data/client.db"));
  };
  const auto remove = [](plat::testing::TempSysroot& root) { std::filesystem::remove(root.Host("c/Data/client.db")); };
  const std::vector<Case> cases = {
      {"unchanged", "C:\\Data\\client.db", [](plat::testing::TempSysroot&) {}, true},
      {"replaced", "C:\\Data\\client.db", replace, false},
      {"removed", "C:\\Data\\client.db", remove, false},
      {"another spelling, unchanged", "C:\\DATA\\Client.db", [](plat::testing::TempSysroot&) {}, true},
      {"another spelling, replaced", "C:\\DATA\\Client.db", replace, false},
      {"another spelling, removed", "C:\\DATA\\Client.db", remove, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    plat::testing::TempSysroot root;
    std::filesystem::create_directories(root.Host("c/Data"));
    {
      CppSQLite3DB made;
      made.OpenOwnerOnly("C:\\Data\\client.db");
      made.ExecDML("create table a (x integer);");
    }
    CppSQLite3DB db;
    db.OpenOwnerOnly(c.path);
    c.change(root);
    std::string host;
    CppSQLite3DB::FileId file;
    // HostPathOf must succeed even when the file has been removed. The file id it fills in is what
    // the first check compares; the check without an id leaves the question to SQLite, and the two
    // must agree.
    ASSERT_TRUE(CppSQLite3DB::HostPathOf(c.path, host, &file));
    EXPECT_EQ(db.IsOpenOnHost(host, file), c.sameFile);
    EXPECT_EQ(db.IsOpenOnHost(host), c.sameFile) << "SQLite's own check";
    EXPECT_FALSE(db.IsOpenOnHost(host + "x", file)) << "another path";
  }
}

// Whether another connection committed, told from the log's shared index without a transaction:
// this connection's own commits never count, another's always does (also when this connection
// commits after it), and a database without the log tells nothing (and gets no index file).
TEST(CppSQLite3DB, TellsCommitsOfOtherConnectionsFromItsOwn) {
  struct Case {
    const char* name;
    std::function<void(CppSQLite3DB& own, CppSQLite3DB& other)> between;
    bool noOtherCommits;
  };
  const std::vector<Case> cases = {
      {"nothing", [](CppSQLite3DB&, CppSQLite3DB&) {}, true},
      {"own commits",
       [](CppSQLite3DB& own, CppSQLite3DB&) {
         for (int i = 0; i < 3; ++i) own.ExecDML("insert into a values (1);");
         own.ExecDML("begin immediate; insert into a values (2); commit;");
       },
       true},
      {"own read and an empty write transaction",
       [](CppSQLite3DB& own, CppSQLite3DB&) {
         own.ExecScalar("select count(*) from a;");
         own.ExecDML("begin immediate; commit;");
       },
       true},
      {"another's commit", [](CppSQLite3DB&, CppSQLite3DB& other) { other.ExecDML("insert into a values (3);"); },
       false},
      {"another's schema change", [](CppSQLite3DB&, CppSQLite3DB& other) { other.ExecDML("drop table a;"); }, false},
      {"another's commit, then own",
       [](CppSQLite3DB& own, CppSQLite3DB& other) {
         other.ExecDML("insert into a values (3);");
         own.ExecDML("insert into a values (4);");
       },
       false},
      {"own, another's, own",
       [](CppSQLite3DB& own, CppSQLite3DB& other) {
         own.ExecDML("insert into a values (4);");
         other.ExecDML("insert into a values (3);");
         own.ExecDML("insert into a values (4);");
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    plat::testing::TempSysroot root;
    std::filesystem::create_directories(root.Host("c/Data"));
    CppSQLite3DB own;
    own.Open("C:\\Data\\client.db");
    own.ExecDML("PRAGMA journal_mode=WAL; create table a (x integer);");
    CppSQLite3DB other;
    other.Open("C:\\Data\\client.db");
    other.ExecScalar("select count(*) from a;");
    // WatchOtherCommits sets the point to compare with, and NoOtherCommits answers for the time
    // since. Asking twice gives the same answer; a new watch forgets the commits seen so far.
    ASSERT_TRUE(own.WatchOtherCommits());
    EXPECT_TRUE(own.NoOtherCommits());
    c.between(own, other);
    EXPECT_EQ(own.NoOtherCommits(), c.noOtherCommits);
    EXPECT_EQ(own.NoOtherCommits(), c.noOtherCommits) << "asked again";
    EXPECT_TRUE(own.WatchOtherCommits()) << "watched afresh";
    EXPECT_TRUE(own.NoOtherCommits());
  }

  plat::testing::TempSysroot root;
  std::filesystem::create_directories(root.Host("c/Data"));
  CppSQLite3DB rollback;
  rollback.Open("C:\\Data\\rollback.db");
  rollback.ExecDML("create table a (x integer);");
  // Without the log both calls return false. A false from NoOtherCommits therefore means "changed
  // or not known", and a caller cannot take it as proof that another connection committed.
  EXPECT_FALSE(rollback.WatchOtherCommits());
  EXPECT_FALSE(rollback.NoOtherCommits());
  EXPECT_FALSE(std::filesystem::exists(root.Host("c/Data/rollback.db-shm")));
  CppSQLite3DB memory;
  memory.Open(":memory:");
  EXPECT_FALSE(memory.WatchOtherCommits());
  CppSQLite3DB closed;
  EXPECT_FALSE(closed.WatchOtherCommits());
  EXPECT_FALSE(closed.NoOtherCommits());
}

// Watching takes the place of SQLite's hook that copies the log back into the file as it grows:
// the log still stops growing at SQLite's usual length.
TEST(CppSQLite3DB, WatchedConnectionsStillCopyTheLogBack) {
  plat::testing::TempSysroot root;
  std::filesystem::create_directories(root.Host("c/Data"));
  CppSQLite3DB db;
  db.Open("C:\\Data\\client.db");
  db.ExecDML("PRAGMA journal_mode=WAL; create table a (x integer);");
  ASSERT_TRUE(db.WatchOtherCommits());
  // Outside a transaction each insert is a commit of its own and adds at least one page to the
  // log, so 2500 of them go well past the 1000 pages at which SQLite copies the log back by
  // default.
  for (int i = 0; i < 2500; ++i) db.ExecDML("insert into a values (1);");
  // A commit that starts the log afresh cannot be told from another's: the watch starts again.
  EXPECT_TRUE(db.WatchOtherCommits());
  db.ExecDML("insert into a values (1);");
  EXPECT_TRUE(db.NoOtherCommits());
  // A page in the log takes its size plus a header of 24 bytes. With pages of 4096 bytes the limit
  // is 1100 * 4120 = 4532000 bytes, while 2500 pages in a log that never started again would take
  // 10300000. The 100 pages above 1000 are slack.
  const auto pageSize = static_cast<uintmax_t>(db.ExecScalar("PRAGMA page_size;"));
  EXPECT_LT(std::filesystem::file_size(root.Host("c/Data/client.db-wal")), 1100 * (pageSize + 24))
      << "the log was copied back and started again";
  EXPECT_EQ(db.ExecScalar("select count(*) from a;"), 2501);
}

}  // namespace
