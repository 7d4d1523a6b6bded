// The client database exports of agentutil, loaded from the agent folder of a simulated machine.
// The file is inspected with SQLite directly, independently of the exports.
#include "support/agentutil/clientdb/clientdb.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/paths.h"
#include "platform/base/textconv.h"
#include "support/agentutil/tests/agent_machine.h"
#include "support/tracelog/tracelog.h"

namespace {

using namespace agentutil_test;
using Bytes = std::vector<unsigned char>;

// The permission bits of a host file, or -1 when it is missing.
int Mode(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// A connection of the test's own to the database file, for looking at what the exports stored.
class RawDb {
 public:
  explicit RawDb(const std::string& host) {
    if (sqlite3_open(host.c_str(), &db_) != SQLITE_OK) ADD_FAILURE() << "cannot open " << host;
  }
  ~RawDb() { sqlite3_close(db_); }
  // The rows of a query, each as its columns' texts ("<null>" for NULL).
  std::vector<std::vector<std::string>> Rows(const std::string& sql) {
    std::vector<std::vector<std::string>> rows;
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sqlite3_errmsg(db_);
      return rows;
    }
    while (sqlite3_step(s) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(s); ++i) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
        row.emplace_back(text ? std::string(text, static_cast<size_t>(sqlite3_column_bytes(s, i))) : "<null>");
      }
      rows.push_back(row);
    }
    sqlite3_finalize(s);
    return rows;
  }
  void Exec(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) ADD_FAILURE() << error;
    sqlite3_free(error);
  }

 private:
  sqlite3* db_ = nullptr;
};

class ClientDb : public ::testing::Test {
 protected:
  // A connection, or null when the database cannot be opened.
  void* Open() {
    void* db = nullptr;
    return AU(CLOpenDatabase)(&db) ? db : nullptr;
  }
  std::string File() const { return machine_.Agent("config/clntinfo.db"); }
  bool Set(DWORD id, int type, const std::string& data) {
    void* db = Open();
    if (db == nullptr) return false;
    const bool ok = AU(CLSetDataByType)(db, id, type, static_cast<DWORD>(data.size()), data.data());
    AU(CLCloseDatabase)(db);
    return ok;
  }
  bool Get(DWORD id, int type, std::string& buffer) {
    void* db = Open();
    if (db == nullptr) return false;
    const bool ok = AU(CLGetDataByType)(db, id, type, static_cast<int>(buffer.size()), buffer.data());
    AU(CLCloseDatabase)(db);
    return ok;
  }
  bool AddTask(DWORD id, const std::string& data) {
    void* db = Open();
    if (db == nullptr) return false;
    const bool ok = AU(CLAddPendingTask)(db, id, CLIENTDB_TYPE_BINARY, static_cast<DWORD>(data.size()), data.data());
    AU(CLCloseDatabase)(db);
    return ok;
  }
  // The queued tasks as (id, data), or "<false>" as the one element when the call fails.
  std::vector<std::pair<int, std::string>> TakeTasks() {
    void* db = Open();
    PENDING_TASK_LIST* list = nullptr;
    std::vector<std::pair<int, std::string>> tasks;
    if (db == nullptr) return {{-1, "<no database>"}};
    if (!AU(CLGetPendingTasks)(db, &list)) tasks.emplace_back(-1, "<false>");
    if (list != nullptr) {
      for (const PENDING_TASK* t : *list) {
        tasks.emplace_back(t->ID,
                           std::string(reinterpret_cast<const char*>(t->Data), static_cast<size_t>(t->DataLength)));
      }
    }
    EXPECT_TRUE(AU(CLFreePendingTasksObjcet)(&list));
    EXPECT_EQ(list, nullptr);
    AU(CLCloseDatabase)(db);
    return tasks;
  }

  AgentMachine machine_;
};

TEST_F(ClientDb, ANewDatabaseHasExactlyTheSchema) {
  EXPECT_FALSE(std::filesystem::exists(File()));
  void* db = Open();
  ASSERT_NE(db, nullptr) << "a missing file is created";
  EXPECT_TRUE(AU(CLCloseDatabase)(db));
  const std::vector<std::vector<std::string>> schema = {
      {"CREATE TABLE ClientInfo (ID integer PRIMARY KEY ASC, Type integer, Data blob );"},
      {"CREATE TABLE PendingTasks (ID integer, Type integer, Data blob );"},
      {"CREATE TABLE EvtLatSync (ID integer PRIMARY KEY ASC, Frequncy integer, LastSync integer );"},
  };
  // As the sqlite3 command-line tool prints them (.schema).
  const char* query = "select sql || ';' from sqlite_master order by rowid;";
  EXPECT_EQ(RawDb(File()).Rows(query), schema);

  ASSERT_TRUE(Set(25, CLIENTDB_TYPE_BINARY, "keep"));
  db = Open();
  AU(CLCloseDatabase)(db);
  EXPECT_EQ(RawDb(File()).Rows(query), schema) << "opening again changes nothing";
  EXPECT_EQ(RawDb(File()).Rows("select count(*) from ClientInfo;")[0][0], "1");
  EXPECT_EQ(RawDb(File()).Rows("PRAGMA journal_mode;")[0][0], "wal") << "the file keeps a write-ahead log";
}

// A database an earlier agent left, with its rollback journal: its records stay and it is switched
// to the write-ahead log.
TEST_F(ClientDb, AnEarlierDatabaseIsKeptAndSwitchedToTheLog) {
  {
    RawDb old(File());
    old.Exec("create table ClientInfo (ID integer PRIMARY KEY ASC, Type integer, Data blob );");
    old.Exec("insert into ClientInfo values (25, 1, 3);");
  }
  EXPECT_EQ(RawDb(File()).Rows("PRAGMA journal_mode;")[0][0], "delete");
  std::string value(4, '.');
  ASSERT_TRUE(Get(25, 1, value));
  EXPECT_EQ(value, std::string("\x03\0\0\0", 4));
  EXPECT_EQ(RawDb(File()).Rows("PRAGMA journal_mode;")[0][0], "wal");
  EXPECT_EQ(RawDb(File()).Rows("select count(*) from sqlite_master;")[0][0], "3") << "the missing tables made";
}

// Another process in a write transaction while this one writes: every step waits for it (within
// the busy time-out) instead of failing. The first open of an earlier agent's database switches
// it to the log, which has read the file when it asks for the write lock.
TEST_F(ClientDb, WritersWaitForAnotherWriter) {
  RawDb writer(File());
  for (const char* table : {"ClientInfo", "PendingTasks", "EvtLatSync"}) {
    writer.Exec(std::string("create table ") + table + " (ID integer, Type integer, Data blob );");
  }
  void* db = nullptr;
  struct Case {
    const char* name;
    std::function<bool()> step;
  };
  const std::vector<Case> cases = {
      {"the first open", [&] { return (db = Open()) != nullptr; }},
      {"a record", [&] { return AU(CLSetDataByType)(db, 2, 3, 3, "abc"); }},
      {"a fetch of the queue",
       [&] {
         PENDING_TASK_LIST* list = nullptr;
         return AU(CLGetPendingTasks)(db, &list) && list == nullptr;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writer.Exec("begin immediate;");
    const auto start = std::chrono::steady_clock::now();  // before the writer can end
    std::thread ender([&writer] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      writer.Exec("commit;");
    });
    const bool done = c.step();
    const auto waited = std::chrono::steady_clock::now() - start;
    ender.join();
    EXPECT_TRUE(done);
    EXPECT_GE(waited, std::chrono::milliseconds(250));
    EXPECT_EQ(RawDb(File()).Rows("PRAGMA journal_mode;")[0][0], "wal");
  }
  AU(CLCloseDatabase)(db);
}

// A closed connection is kept for the next open of the same file, which must still behave as a
// fresh open: a file removed or replaced meanwhile is the one read, a table another connection
// dropped is made again, and a file made readable by all is the owner's alone again.
TEST_F(ClientDb, EveryOpenSeesTheFileAsItIsNow) {
  std::string value(4, '.');
  ASSERT_TRUE(Set(25, 1, std::string("\x07\0\0\0", 4)));
  ASSERT_TRUE(Get(25, 1, value));
  ASSERT_EQ(value, std::string("\x07\0\0\0", 4));

  // Replaced by another file with another value (as a restore from a copy would).
  const std::string other = File() + ".other";
  {
    RawDb copy(other);
    copy.Exec("create table ClientInfo (ID integer PRIMARY KEY ASC, Type integer, Data blob );");
    copy.Exec("insert into ClientInfo values (25, 1, 9);");
  }
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(File() + suffix);
  std::filesystem::rename(other, File());
  ASSERT_TRUE(Get(25, 1, value));
  EXPECT_EQ(value, std::string("\x09\0\0\0", 4)) << "the replaced file";
  EXPECT_EQ(RawDb(File()).Rows("select count(*) from sqlite_master where type='table';")[0][0], "3")
      << "the replacement gets the missing tables";

  // Removed with its side files: the next open makes a new database.
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(File() + suffix);
  EXPECT_FALSE(Get(25, 1, value));
  EXPECT_TRUE(std::filesystem::exists(File()));
  EXPECT_TRUE(AddTask(7, "task"));

  // A table dropped by another connection.
  RawDb(File()).Exec("drop table PendingTasks;");
  EXPECT_TRUE(AddTask(8, "again")) << "the table is made again at the open";
  EXPECT_EQ(RawDb(File()).Rows("select ID from PendingTasks;"), (std::vector<std::vector<std::string>>{{"8"}}));

  // Made readable by all between two calls.
  ASSERT_EQ(chmod(File().c_str(), 0644), 0);
  void* db = Open();
  ASSERT_NE(db, nullptr);
  AU(CLCloseDatabase)(db);
  EXPECT_EQ(Mode(File()), 0600);
}

// The tables are made sure of when a connection is opened or reused, not again at every step: on a
// connection left open, a table another connection drops fails every step on it (nothing stored,
// nothing read), and one made again is used at once.
TEST_F(ClientDb, StepsSeeTablesDroppedAndMadeAgainWhileOpen) {
  struct Case {
    const char* table;
    const char* create;
    const char* row;  // what the steps that read find
    std::vector<std::function<bool(void*)>> steps;
  };
  const std::vector<Case> cases = {
      {"ClientInfo",
       "create table ClientInfo (ID integer PRIMARY KEY ASC, Type integer, Data blob );",
       "insert into ClientInfo values (25, 1, 9);",
       {[this](void* db) {
          char buffer[4] = {};
          return AU(CLGetDataByType)(db, 25, 1, 4, buffer) && buffer[0] == 9;
        },
        [this](void* db) { return AU(CLSetDataByType)(db, 26, 3, 3, "abc"); },
        [this](void* db) { return AU(CLDeleteDataById)(db, 26); }}},
      {"PendingTasks",
       "create table PendingTasks (ID integer, Type integer, Data blob );",
       "insert into PendingTasks values (14, 3, 'xabc');",
       {[this](void* db) {
          PENDING_TASK_LIST* list = nullptr;
          const bool ok = AU(CLGetPendingTasks)(db, &list) && list != nullptr && list->size() == 1;
          AU(CLFreePendingTasksObjcet)(&list);
          return ok;
        },
        [this](void* db) { return AU(CLAddPendingTask)(db, 14, 3, 3, "abc"); }}},
      {"EvtLatSync",
       "create table EvtLatSync (ID integer PRIMARY KEY ASC, Frequncy integer, LastSync integer );",
       "insert into EvtLatSync values (121, 10, 5);",
       {[this](void* db) {
          int frequency = 0;
          ULONGLONG last = 0;
          return AU(CLGetDataByEvtID)(db, 121, &frequency, &last) && frequency == 10 && last == 5;
        },
        [this](void* db) { return AU(CLAddEventLastSync)(db, 122, 10, 6); }}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    void* db = Open();
    ASSERT_NE(db, nullptr);
    RawDb(File()).Exec(std::string("drop table ") + c.table + ";");
    for (const auto& step : c.steps) EXPECT_FALSE(step(db)) << "the table is gone";
    {
      RawDb raw(File());
      raw.Exec(c.create);
      raw.Exec(c.row);
    }
    for (const auto& step : c.steps) EXPECT_TRUE(step(db)) << "the table is back";
    AU(CLCloseDatabase)(db);
  }
  EXPECT_EQ(RawDb(File()).Rows("select count(*) from sqlite_master where type='table';")[0][0], "3");
}

// A kept connection looks into the schema again at its next open only when another connection
// committed since it last did: its own commits, however many, do not count, and another's counts
// also when this connection committed after it.
TEST_F(ClientDb, ReusedConnectionsMakeTablesAnotherDroppedAgain) {
  struct Case {
    const char* table;
    bool ownCommitAfterTheDrop;  // the drop lands while a connection is lent out, which then writes
  };
  const std::vector<Case> cases = {
      {"PendingTasks", false}, {"ClientInfo", false}, {"EvtLatSync", false},
      {"PendingTasks", true},  {"EvtLatSync", true},
  };
  const auto tables = [this] {
    return RawDb(File()).Rows("select name from sqlite_master where type='table' order by name;");
  };
  const std::vector<std::vector<std::string>> all = {{"ClientInfo"}, {"EvtLatSync"}, {"PendingTasks"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.table) + (c.ownCommitAfterTheDrop ? ", own commit after" : ""));
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(Set(2, CLIENTDB_TYPE_TEXT, "warm")) << "only this process writes";
    ASSERT_EQ(tables(), all);
    if (c.ownCommitAfterTheDrop) {
      void* db = Open();
      ASSERT_NE(db, nullptr);
      RawDb(File()).Exec(std::string("drop table ") + c.table + ";");
      EXPECT_TRUE(AU(CLSetDataByType)(db, 3, CLIENTDB_TYPE_TEXT, 3, "own"));
      AU(CLCloseDatabase)(db);
    } else {
      RawDb(File()).Exec(std::string("drop table ") + c.table + ";");
    }
    void* db = Open();
    ASSERT_NE(db, nullptr);
    AU(CLCloseDatabase)(db);
    EXPECT_EQ(tables(), all) << "made again at the open";
  }
  EXPECT_TRUE(AddTask(9, "at last"));
  EXPECT_EQ(TakeTasks(), (std::vector<std::pair<int, std::string>>{{9, "at last"}}));
}

// Client records include keys and credentials: the database and the files SQLite keeps beside it
// are the owner's alone, whether the file is new or an earlier agent left it readable by all.
TEST_F(ClientDb, FilesAreReadableByTheOwnerOnly) {
  void* db = Open();
  ASSERT_NE(db, nullptr);
  ASSERT_TRUE(AU(CLSetDataByType)(db, 2, 3, 3, "abc"));
  AU(CLCloseDatabase)(db);
  for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_EQ(Mode(File() + suffix), 0600) << "new" << suffix;

  // Another agent's database, in use by that agent (so its log and index are there) with mode 0644.
  std::filesystem::create_directories(machine_.Root("c/OldAgent"));
  const std::string old = machine_.Root("c/OldAgent/clntinfo.db");
  RawDb other(old);
  other.Exec(
      "PRAGMA journal_mode=WAL; create table ClientInfo (ID integer PRIMARY KEY ASC, Type integer, Data blob );");
  other.Exec("insert into ClientInfo values (2, 1, 5);");
  for (const char* suffix : {"", "-wal", "-shm"}) ASSERT_EQ(chmod((old + suffix).c_str(), 0644), 0);
  wchar_t folder[MAX_PATH] = L"C:\\OldAgent\\";
  ASSERT_TRUE(AU(CLOpenDatabaseWithPath)(&db, folder));
  int value = 0;
  EXPECT_TRUE(AU(CLGetDataByType)(db, 2, 1, sizeof(value), &value));
  EXPECT_EQ(value, 5);
  AU(CLCloseDatabase)(db);
  for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_EQ(Mode(old + suffix), 0600) << "earlier" << suffix;
}

TEST_F(ClientDb, RecordsByType) {
  const std::string raw("\x00\x01\x27zz'\xff", 7);
  struct Step {
    const char* what;
    DWORD id;
    int type;
    std::string data;  // written when not empty...
    bool writes;       // ...and the write's result
    int readType;
    size_t readSize;
    bool reads;
    std::string read;  // the buffer afterwards ('.' where the read left it alone)
  };
  const std::vector<Step> steps = {
      {"binary with zero, escape and quote", 30, 3, raw, true, 3, 7, true, raw},
      {"shorter record fills only its length", 30, 3, "", true, 3, 10, true, raw + "..."},
      {"too small a buffer", 30, 3, "", true, 3, 4, false, "...."},
      {"other type is not found", 30, 3, "", true, 1, 4, false, "...."},
      {"integer", 15, 1, std::string("\x01\x00\x00\x00", 4), true, 1, 4, true, std::string("\x01\x00\x00\x00", 4)},
      {"negative integer refused", 15, 1, std::string("\xff\xff\xff\xff", 4), false, 1, 4, true,
       std::string("\x01\x00\x00\x00", 4)},
      {"integer into 2 bytes", 15, 1, "", true, 1, 2, true, std::string("\x01\x00", 2)},
      {"replaced, not added", 30, 3, "second", true, 3, 6, true, "second"},
      {"text", 70, 2, std::string("user\0", 5), true, 2, 8, true, std::string("user\0...", 8)},
      {"text that does not fit", 70, 2, "", true, 2, 4, false, "...."},
      {"unknown type refused", 31, 7, "x", false, 7, 1, false, "."},
      {"zero-length binary refused", 32, 3, std::string(), false, 3, 1, false, "."},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    if (!s.data.empty() || !s.writes) {
      EXPECT_EQ(Set(s.id, s.type, s.data), s.writes);
    }
    std::string buffer(s.readSize, '.');
    EXPECT_EQ(Get(s.id, s.readType, buffer), s.reads);
    EXPECT_EQ(buffer, s.read);
  }
  EXPECT_EQ(RawDb(File()).Rows("select count(*) from ClientInfo where ID = 30;")[0][0], "1");

  void* db = Open();
  ASSERT_NE(db, nullptr);
  char out[4];
  EXPECT_FALSE(AU(CLSetDataByType)(db, 0, 3, 1, "x"));
  EXPECT_FALSE(AU(CLSetDataByType)(db, 5, 3, 1, nullptr));
  EXPECT_FALSE(AU(CLGetDataByType)(db, 0, 3, 4, out));
  EXPECT_FALSE(AU(CLGetDataByType)(nullptr, 5, 3, 4, out));
  EXPECT_TRUE(AU(CLDeleteDataById)(db, 30));
  EXPECT_TRUE(AU(CLDeleteDataById)(db, 30)) << "nothing to delete is no failure";
  EXPECT_FALSE(AU(CLDeleteDataById)(db, 0));
  EXPECT_TRUE(AU(CLCloseDatabase)(db));
  EXPECT_FALSE(AU(CLCloseDatabase)(nullptr));
  std::string buffer(7, '.');
  EXPECT_FALSE(Get(30, 3, buffer));
}

TEST_F(ClientDb, PendingTasksComeBackInOrderAndOnlyOnce) {
  EXPECT_EQ(TakeTasks(), (std::vector<std::pair<int, std::string>>{})) << "empty: true, nothing handed out";
  const std::vector<std::pair<int, std::string>> queued = {
      {14, "first"}, {15, std::string("\0'\x01", 3)}, {14, "first"}};
  for (const auto& [id, data] : queued) ASSERT_TRUE(AddTask(static_cast<DWORD>(id), data));
  EXPECT_EQ(RawDb(File()).Rows("select count(*) from PendingTasks;")[0][0], "3") << "same id twice: two rows";
  EXPECT_EQ(TakeTasks(), queued);
  EXPECT_EQ(TakeTasks(), (std::vector<std::pair<int, std::string>>{}));

  void* db = Open();
  ASSERT_NE(db, nullptr);
  PENDING_TASK_LIST* list = nullptr;
  EXPECT_FALSE(AU(CLGetPendingTasks)(nullptr, &list));
  EXPECT_FALSE(AU(CLAddPendingTask)(db, 0, 3, 1, "x"));
  EXPECT_FALSE(AU(CLAddPendingTask)(db, 14, 3, 1, nullptr));
  AU(CLCloseDatabase)(db);
  EXPECT_TRUE(AU(CLFreePendingTasksObjcet)(nullptr));
}

// A row that cannot be read fails the fetch, and nothing is lost: the rows stay queued.
TEST_F(ClientDb, AFailedFetchLeavesEveryRowQueued) {
  ASSERT_TRUE(AddTask(14, "good"));
  RawDb(File()).Exec("insert into PendingTasks values (15, 3, char(5, 1, 9));");  // an escape of nothing
  ASSERT_TRUE(AddTask(14, "also good"));
  EXPECT_EQ(TakeTasks(), (std::vector<std::pair<int, std::string>>{{-1, "<false>"}}));
  EXPECT_EQ(RawDb(File()).Rows("select count(*) from PendingTasks;")[0][0], "3");

  RawDb(File()).Exec("delete from PendingTasks where ID = 15;");
  EXPECT_EQ(TakeTasks(), (std::vector<std::pair<int, std::string>>{{14, "good"}, {14, "also good"}}));
}

TEST_F(ClientDb, EventTimes) {
  void* db = Open();
  ASSERT_NE(db, nullptr);
  int frequency = 0;
  ULONGLONG last = 0;
  EXPECT_FALSE(AU(CLAddEventLastSync)(db, 114, 0, 1700000000));
  EXPECT_FALSE(AU(CLAddEventLastSync)(db, 114, 1439, 0));
  EXPECT_FALSE(AU(CLAddEventLastSync)(db, 0, 1439, 1700000000));
  EXPECT_FALSE(AU(CLGetDataByEvtID)(db, 114, &frequency, &last)) << "nothing stored";
  ASSERT_TRUE(AU(CLAddEventLastSync)(db, 114, 1439, 1700000000));
  ASSERT_TRUE(AU(CLGetDataByEvtID)(db, 114, &frequency, &last));
  EXPECT_EQ(frequency, 1439);
  EXPECT_EQ(last, 1700000000u);
  // Kept as a signed 32-bit value, as the table has always held it.
  ASSERT_TRUE(AU(CLAddEventLastSync)(db, 121, 10, 0x80000001ull));
  ASSERT_TRUE(AU(CLGetDataByEvtID)(db, 121, &frequency, &last));
  EXPECT_EQ(static_cast<int64_t>(last), -2147483647);
  EXPECT_FALSE(AU(CLGetDataByEvtID)(db, 121, nullptr, &last));
  AU(CLCloseDatabase)(db);
  EXPECT_EQ(RawDb(File()).Rows("select count(*) from EvtLatSync;")[0][0], "2");
}

// Another agent's database: only ClientInfo is made there, and a missing table is a failure.
TEST_F(ClientDb, DatabaseOfAnotherFolder) {
  std::filesystem::create_directories(machine_.Root("c/OldAgent"));
  wchar_t folder[MAX_PATH] = L"C:\\OldAgent\\";
  void* db = nullptr;
  ASSERT_TRUE(AU(CLOpenDatabaseWithPath)(&db, folder));
  EXPECT_STREQ(folder, L"C:\\OldAgent\\clntinfo.db") << "the file name is appended in place";
  EXPECT_TRUE(AU(CLSetDataByType)(db, 2, 3, 3, "abc"));
  EXPECT_FALSE(AU(CLAddPendingTask)(db, 14, 3, 3, "abc")) << "no PendingTasks table: not stored";
  PENDING_TASK_LIST* list = nullptr;
  EXPECT_FALSE(AU(CLGetPendingTasks)(db, &list));
  EXPECT_EQ(list, nullptr);
  EXPECT_FALSE(AU(CLAddEventLastSync)(db, 114, 1439, 5));
  AU(CLCloseDatabase)(db);
  EXPECT_EQ(RawDb(machine_.Root("c/OldAgent/clntinfo.db")).Rows("select name from sqlite_master;"),
            (std::vector<std::vector<std::string>>{{"ClientInfo"}}));

  wchar_t tooLong[MAX_PATH];
  std::wmemset(tooLong, L'a', MAX_PATH - 5);
  tooLong[MAX_PATH - 5] = L'\0';
  EXPECT_FALSE(AU(CLOpenDatabaseWithPath)(&db, tooLong));
  EXPECT_FALSE(AU(CLOpenDatabaseWithPath)(nullptr, folder));
  EXPECT_FALSE(AU(CLOpenDatabase)(nullptr));
}

// Opens that alternate between the agent's own folder and another reach each its own file.
TEST_F(ClientDb, OpensAlternatingBetweenFoldersReachTheirOwnFiles) {
  std::filesystem::create_directories(machine_.Root("c/OldAgent"));
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(Set(static_cast<DWORD>(round), CLIENTDB_TYPE_TEXT, "own"));
    wchar_t folder[MAX_PATH] = L"C:\\OldAgent\\";
    void* db = nullptr;
    ASSERT_TRUE(AU(CLOpenDatabaseWithPath)(&db, folder));
    EXPECT_TRUE(AU(CLSetDataByType)(db, static_cast<DWORD>(10 + round), CLIENTDB_TYPE_TEXT, 6, "other"));
    AU(CLCloseDatabase)(db);
  }
  EXPECT_EQ(RawDb(File()).Rows("select ID, Data from ClientInfo order by ID;"),
            (std::vector<std::vector<std::string>>{{"1", "own"}, {"2", "own"}}));
  EXPECT_EQ(RawDb(machine_.Root("c/OldAgent/clntinfo.db")).Rows("select ID, Data from ClientInfo order by ID;"),
            (std::vector<std::vector<std::string>>{{"11", "other"}, {"12", "other"}}));
}

TEST_F(ClientDb, BadFilesGiveAClearFailureAndStayAsTheyWere) {
  // A file that is not a database.
  const std::string text(3000, 'T');
  WriteFile(File(), text);
  void* db = nullptr;
  EXPECT_FALSE(AU(CLOpenDatabase)(&db));
  EXPECT_EQ(ReadFile(File()), text);

  // A database cut short: what cannot be read fails, nothing crashes.
  std::filesystem::remove(File());
  for (DWORD id = 100; id < 400; ++id) ASSERT_TRUE(Set(id, 3, std::string(200, static_cast<char>(id))));
  RawDb(File()).Exec("PRAGMA wal_checkpoint(TRUNCATE);");  // everything into the file itself
  const std::string whole = ReadFile(File());
  WriteFile(File(), whole.substr(0, whole.size() / 2));
  int readable = 0;
  for (DWORD id = 100; id < 400; ++id) {
    std::string buffer(200, '.');
    if (Get(id, 3, buffer)) {
      ++readable;
      EXPECT_EQ(buffer, std::string(200, static_cast<char>(id)));
    }
  }
  EXPECT_LT(readable, 300);

  // No configuration folder.
  std::filesystem::remove_all(machine_.Agent("config"));
  EXPECT_FALSE(AU(CLOpenDatabase)(&db));
  EXPECT_FALSE(std::filesystem::exists(machine_.Agent("config")));
}

TEST_F(ClientDb, FailuresAreLoggedUnderTheSystemsNames) {
  auto setOptions = reinterpret_cast<decltype(&::SetEventLoggerOptions)>(
      GetProcAddress(GetModuleHandleW(L"tracelog.dll"), "SetEventLoggerOptions"));
  ASSERT_NE(setOptions, nullptr);
  std::filesystem::create_directories(machine_.Agent("eventlog"));
  ASSERT_TRUE(setOptions(L"C:\\Program Files\\Vuzori\\Agent\\eventlog\\db.log",
                         L"C:\\Program Files\\Vuzori\\Agent\\eventlog\\db.bak", 15, 1000000));
  // Each situation of the failure table, and the lines it must leave in the log.
  struct Case {
    const char* what;
    std::function<void()> action;
    std::vector<const wchar_t*> lines;
  };
  const std::vector<Case> cases = {
      {"record not found",
       [&] {
         std::string b(4, '.');
         EXPECT_FALSE(Get(99, 3, b));
       },
       {L"[ERROR] No records found [rpservdb rpservdb::RetrieveDataByType:",
        L"[ERROR] RetrieveDataByType failed. [dbfunc RPGetDataByType:", L"[DEBUG] Entry. [dbfunc CLOpenDatabase:",
        L"[DEBUG] Exit. [rpservdb rpservdb::RetrieveDataByType:"}},
      {"missing input",
       [&] {
         void* db = Open();
         char out[4];
         EXPECT_FALSE(AU(CLGetDataByType)(db, 0, 3, 4, out));
         EXPECT_FALSE(AU(CLAddEventLastSync)(db, 114, 0, 5));
         AU(CLCloseDatabase)(db);
       },
       {L"[ERROR] Invalid inputs. [dbfunc RPGetDataByType:", L"[ERROR] Invalid inputs. [dbfunc CLAddEventLastSync:"}},
      {"record larger than the buffer",
       [&] {
         ASSERT_TRUE(Set(30, 3, std::string(16, 'r')));
         std::string b(4, '.');
         EXPECT_FALSE(Get(30, 3, b));
       },
       {L"[ERROR] Insufficient buffer size [rpservdb rpservdb::RetrieveDataByType:"}},
      {"stored text that does not decode",
       [&] {
         RawDb(File()).Exec("insert into ClientInfo values (31, 3, char(5, 1, 9));");
         std::string b(4, '.');
         EXPECT_FALSE(Get(31, 3, b));
       },
       {L"[ERROR] Exception = CPPSQLITE_ERROR[1000]: Cannot decode binary [rpservdb rpservdb::RetrieveDataByType:"}},
      {"delete fails",
       [&] {
         RawDb(File()).Exec(
             "create trigger keep31 before delete on ClientInfo begin select raise(abort, 'kept'); end;");
         void* db = Open();
         EXPECT_FALSE(AU(CLDeleteDataById)(db, 31));
         AU(CLCloseDatabase)(db);
         RawDb(File()).Exec("drop trigger keep31;");
       },
       {L"[ERROR] ExecQuery failed for deleteing record.table = ClientInfo, id = 31 [rpservdb "
        L"rpservdb::DeleteDataById:",
        L"[ERROR] ExecDML failed for deleteing record. [rpservdb rpservdb::DeleteDataById:",
        L"[ERROR] DeleteDataById failed for 31. [dbfunc CLDeletetDataById:"}},
      {"empty queue",
       [&] { EXPECT_EQ(TakeTasks(), (std::vector<std::pair<int, std::string>>{})); },
       {L"[ERROR] No records found [rpservdb rpservdb::RetrieveAllDataFromTable:",
        L"[ERROR] RetrieveAllDataFromTable failed. [dbfunc CLGetPendingTasks:",
        L"[DEBUG] Entry. [dbfunc CLFreePendingTasksObjcet:", L"[DEBUG] Exit. [dbfunc CLFreePendingTasksObjcet:"}},
      {"queue that cannot be cleared",
       [&] {
         ASSERT_TRUE(AddTask(14, "a"));
         ASSERT_TRUE(AddTask(15, "b"));
         RawDb(File()).Exec(
             "create trigger keepq before delete on PendingTasks begin select raise(abort, 'kept'); end;");
         EXPECT_EQ(TakeTasks(), (std::vector<std::pair<int, std::string>>{{-1, "<false>"}}));
         RawDb(File()).Exec("drop trigger keepq;");
         EXPECT_EQ(TakeTasks(), (std::vector<std::pair<int, std::string>>{{14, "a"}, {15, "b"}}));
       },
       {L"[ERROR] 2 records found [rpservdb rpservdb::RetrieveAllDataFromTable:",
        L"[ERROR] ExecDML failed for deleteing record. [rpservdb rpservdb::DeleteAllDataFromTable:",
        L"[ERROR] DeleteAllDataFromTable failed. [dbfunc CLGetPendingTasks:"}},
      {"append fails",
       [&] {
         RawDb(File()).Exec("create trigger noadd before insert on PendingTasks begin select raise(abort, 'no'); end;");
         EXPECT_FALSE(AddTask(14, "c"));
         RawDb(File()).Exec("drop trigger noadd;");
       },
       {L"[ERROR] InsertDataByType failed. [dbfunc CLAddPendingTask:"}},
      {"event not found",
       [&] {
         void* db = Open();
         int frequency = 0;
         ULONGLONG last = 0;
         EXPECT_FALSE(AU(CLGetDataByEvtID)(db, 121, &frequency, &last));
         AU(CLCloseDatabase)(db);
       },
       {L"[ERROR] No records found [rpservdb rpservdb::RetrieveDataForEvent:",
        L"[ERROR] RetrieveDataByType failed. [dbfunc CLGetDataByEvtID:"}},
      {"file that cannot be opened or named",
       [&] {
         wchar_t missing[MAX_PATH] = L"C:\\NoSuchFolder\\";
         void* db = nullptr;
         EXPECT_FALSE(AU(CLOpenDatabaseWithPath)(&db, missing));
         wchar_t tooLong[MAX_PATH];
         std::wmemset(tooLong, L'a', MAX_PATH - 5);
         tooLong[MAX_PATH - 5] = L'\0';
         EXPECT_FALSE(AU(CLOpenDatabaseWithPath)(&db, tooLong));
         EXPECT_FALSE(AU(CLOpenDatabase)(nullptr));
       },
       {L"[ERROR] Exception = SQLITE_CANTOPEN[14]: unable to open database file [dbfunc CLOpenDatabase:",
        L"[ERROR] StringCchCatW failed (ErrCode -> 0x8007007A) [dbfunc CLOpenDatabase:",
        L"[ERROR] NULL == ppvDbConn. [dbfunc CLOpenDatabase:"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.action();
    std::wstring log;
    ASSERT_TRUE(plat::Utf16leToWide(ReadFile(machine_.Agent("eventlog/db.log")), log));
    for (const wchar_t* expected : c.lines) {
      EXPECT_NE(log.find(expected), std::wstring::npos) << plat::WideToUtf8Lossy(expected);
    }
  }
  std::wstring log;
  ASSERT_TRUE(plat::Utf16leToWide(ReadFile(machine_.Agent("eventlog/db.log")), log));
  EXPECT_EQ(log.find(L"CLSetDataByType"), std::wstring::npos) << "the writer of records logs nothing";
  EXPECT_EQ(log.find(L"CLCloseDatabase"), std::wstring::npos);
}

// Two other processes writing at once while this one fetches the queue: every record and every
// queued task arrives, none twice.
TEST_F(ClientDb, ThreeProcessesLoseNothing) {
  constexpr DWORD kPerProcess = 150;
  const std::string module =
      plat::WideToUtf8Lossy(plat::HostToWindowsPath(AgentMachine::ModuleFolder() + "/agentutil.dll"));
  std::vector<pid_t> writers;
  for (const char* base : {"1000", "2000"}) {
    const std::string count = std::to_string(kPerProcess);
    char* argv[] = {const_cast<char*>(CLIENTDB_WRITER), const_cast<char*>(base),
                    const_cast<char*>(count.c_str()),   const_cast<char*>(base[0] == '1' ? "14" : "15"),
                    const_cast<char*>(module.c_str()),  nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, CLIENTDB_WRITER, nullptr, nullptr, argv, environ), 0);
    writers.push_back(pid);
  }
  std::multiset<std::string> fetched;
  bool running = true;
  while (running) {
    for (const auto& task : TakeTasks()) fetched.insert(task.second);
    running = false;
    for (pid_t& pid : writers) {
      int status = 0;
      if (pid != 0 && waitpid(pid, &status, WNOHANG) == pid) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        pid = 0;
      }
      running = running || pid != 0;
    }
  }
  for (const auto& task : TakeTasks()) fetched.insert(task.second);
  EXPECT_EQ(fetched.size(), 2 * kPerProcess);
  EXPECT_EQ(std::set<std::string>(fetched.begin(), fetched.end()).size(), 2 * kPerProcess) << "none twice";
  EXPECT_EQ(fetched.count("<false>"), 0u);
  EXPECT_EQ(RawDb(File()).Rows("select count(*) from ClientInfo;")[0][0], std::to_string(2 * kPerProcess));
  for (DWORD id : {1000u, 1149u, 2000u, 2149u}) {
    std::string buffer(16, '\0');
    ASSERT_TRUE(Get(id, 3, buffer));
    EXPECT_EQ(std::string(buffer.c_str()), "blob " + std::to_string(id));
  }
}

}  // namespace
