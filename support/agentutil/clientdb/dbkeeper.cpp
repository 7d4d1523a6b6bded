#include "support/agentutil/clientdb/dbkeeper.h"

#include <memory>
#include <mutex>
#include <string>

#include "platform/base/paths.h"
#include "platform/base/textconv.h"
#include "support/agentutil/clientdb/cppsqlite3.h"

namespace {

struct Keeper {
  std::mutex mutex;
  std::string hostPath;  // the file kept open: the same Windows path may name another file later
  std::unique_ptr<CppSQLite3DB> db;
};

// Destroyed when the library is unloaded, which closes the connection.
Keeper& TheKeeper() {
  static Keeper keeper;
  return keeper;
}

}  // namespace

void KeepDatabaseOpen(const char* path) {
  std::wstring wide;
  std::string host;
  if (path == nullptr || !plat::Utf8ToWide(path, wide) || !plat::MapPath(wide, host)) return;
  Keeper& keeper = TheKeeper();
  std::lock_guard<std::mutex> lock(keeper.mutex);
  if (keeper.db != nullptr && keeper.hostPath == host) return;
  try {
    auto db = std::make_unique<CppSQLite3DB>();
    db->Open(path);
    // Once per process and file: a database made by an agent without the log is switched over
    // here. The read then opens the log and maps its index; afterwards the connection holds no
    // lock.
    db->ExecDML("PRAGMA journal_mode=WAL;");
    db->ExecQuery("select count(*) from sqlite_master;");
    keeper.db = std::move(db);
    keeper.hostPath = host;
  } catch (const CppSQLite3Exception&) {
  }
}
