#include "support/agentutil/clientdb/dbkeeper.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/base/paths.h"
#include "platform/base/textconv.h"
#include "support/agentutil/clientdb/cppsqlite3.h"

namespace {

struct Keeper {
  std::mutex mutex;
  std::string hostPath;  // the file kept open: the same Windows path may name another file later
  std::unique_ptr<CppSQLite3DB> db;
};

// The switch to the log reads the header and then upgrades to a write lock, which SQLite refuses
// at once, without asking the busy handler, while another connection writes (another process
// creating the file or switching it too). So it is tried again here, within the busy time-out.
void SwitchToWriteAheadLog(CppSQLite3DB& db) {
  using std::chrono::milliseconds;
  const auto deadline = std::chrono::steady_clock::now() + milliseconds(db.BusyTimeout());
  milliseconds pause(1);
  for (;;) {
    try {
      db.ExecDML("PRAGMA journal_mode=WAL;");
      return;
    } catch (const CppSQLite3Exception& e) {
      if ((e.errorCode() & 0xff) != SQLITE_BUSY || std::chrono::steady_clock::now() >= deadline) throw;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, milliseconds(25));
  }
}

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
    db->OpenOwnerOnly(path);
    // Once per process and file: a database made by an agent without the log is switched over
    // here. The read then opens the log and maps its index; afterwards the connection holds no
    // lock.
    SwitchToWriteAheadLog(*db);
    db->ExecQuery("select count(*) from sqlite_master;");
    keeper.db = std::move(db);
    keeper.hostPath = host;
  } catch (const CppSQLite3Exception&) {
  }
}
