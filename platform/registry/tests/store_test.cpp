// The store's file: how it is shared with other connections and who may read it.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/registry/registry.h"
#include "platform/registry/tests/regtest.h"
#include "platform/testing/testkit.h"

namespace {

// The permission bits of a host file, or -1 when it is missing.
int Mode(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// A connection of the test's own to the store's file, as another process would hold it.
class RawStore {
 public:
  RawStore() {
    if (sqlite3_open(plat::RegistryStorePath().c_str(), &db_) != SQLITE_OK) ADD_FAILURE() << "cannot open the store";
  }
  ~RawStore() { sqlite3_close(db_); }
  void Exec(const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) ADD_FAILURE() << sql << ": " << error;
    sqlite3_free(error);
  }

 private:
  sqlite3* db_ = nullptr;
};

// Another process in a write transaction on a new store at the moment this one opens it (as when
// several processes create the store together): the switch to the write-ahead log has already
// read the file when it asks for the write lock, and must wait for the writer instead of failing.
TEST(RegistryStore, OpeningANewStoreWaitsForAWriter) {
  plat::testing::TempSysroot root;
  RawStore writer;
  writer.Exec("BEGIN IMMEDIATE");
  const auto start = std::chrono::steady_clock::now();  // before the writer can end
  std::thread ender([&writer] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    writer.Exec("COMMIT");
  });
  regtest::Key key;
  const LSTATUS created = regtest::Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Waited", key);
  const auto waited = std::chrono::steady_clock::now() - start;
  ender.join();
  ASSERT_EQ(created, ERROR_SUCCESS);
  EXPECT_GE(waited, std::chrono::milliseconds(250)) << "waited for the writer";
  EXPECT_EQ(regtest::SetDword(key, L"v", 7), ERROR_SUCCESS);
}

// The store holds settings and credentials: it and the log files SQLite keeps beside it are the
// owner's alone, whether the store is new or an earlier version left it readable by all.
TEST(RegistryStore, FilesAreReadableByTheOwnerOnly) {
  struct Case {
    const char* name;
    bool earlier;  // an existing store and side files of mode 0644
  };
  for (const Case& c : std::vector<Case>{{"new store", false}, {"earlier store", true}}) {
    SCOPED_TRACE(c.name);
    plat::testing::TempSysroot root;
    const std::string file = plat::RegistryStorePath();
    std::unique_ptr<RawStore> earlier;
    if (c.earlier) {
      // Kept open, so that its log and index stay while the store is opened.
      earlier = std::make_unique<RawStore>();
      earlier->Exec("PRAGMA journal_mode=WAL; CREATE TABLE old(x); INSERT INTO old VALUES(1);");
      for (const char* suffix : {"", "-wal", "-shm"}) ASSERT_EQ(chmod((file + suffix).c_str(), 0644), 0) << suffix;
    }
    regtest::Key key;
    ASSERT_EQ(regtest::Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Secret", key), ERROR_SUCCESS);
    ASSERT_EQ(regtest::SetString(key, L"Password", L"p"), ERROR_SUCCESS);
    for (const char* suffix : {"", "-wal", "-shm", "-ver"}) {
      EXPECT_EQ(Mode(file + suffix), 0600) << "registry.db" << suffix;
    }
  }
}

}  // namespace
