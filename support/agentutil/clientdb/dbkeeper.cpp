#include "support/agentutil/clientdb/dbkeeper.h"

#include <sqlite3.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>

#include "platform/base/ownerfiles.h"
#include "platform/base/time.h"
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
  const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(std::max(db.BusyTimeout(), 0));
  DWORD pause = 1;
  for (;;) {
    try {
      db.ExecDML("PRAGMA journal_mode=WAL;");
      return;
    } catch (const CppSQLite3Exception& e) {
      if ((e.errorCode() & 0xff) != SQLITE_BUSY || GetTickCount64() >= deadline) throw;
    }
    Sleep(pause);
    pause = std::min<DWORD>(pause * 2, 25);
  }
}

// The host file a database path names now; false when it names none.
bool HostPath(const char* path, std::string& host) {
  DWORD got = 0;
  for (DWORD size = 0;; size = got) {
    host.resize(size);
    got = GetDatabaseHostPathA(path, 0, size != 0 ? host.data() : nullptr, size);
    if (got == 0) return false;
    if (got < size) break;
  }
  host.resize(got);
  return true;
}

// Destroyed when the library is unloaded, which closes the connection.
Keeper& TheKeeper() {
  static Keeper keeper;
  return keeper;
}

}  // namespace

void KeepDatabaseOpen(const char* path) {
  std::string host;
  if (path == nullptr || !HostPath(path, host)) return;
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
