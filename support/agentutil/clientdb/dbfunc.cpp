// The client database exports. Each catches every exception at its boundary: a failure is a false
// result and a log line, never an exception in the caller.
#include <algorithm>
#include <cwchar>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "agent/core/textconv.h"
#include "support/agentutil/agentutil.h"
#include "support/agentutil/clientdb/clientdb.h"
#include "support/agentutil/clientdb/dbkeeper.h"
#include "support/agentutil/clientdb/dblog.h"
#include "support/agentutil/clientdb/rpservdb.h"

namespace {

constexpr wchar_t kDatabaseFile[] = L"clntinfo.db";
// What the bounded concatenation reports for a path that does not fit.
constexpr unsigned kInsufficientBuffer = 0x8007007Au;

// Within a process, a fetch-and-clear of the queued rows must not interleave with an append; the
// write transaction does the same between processes.
std::mutex& PendingTaskLock() {
  static std::mutex lock;
  return lock;
}

#define DBFUNC_ERROR(function, format, ...) \
  CLIENTDB_LOG(LOG_LEVEL_ERROR, function, kDbFuncSource, format __VA_OPT__(, ) __VA_ARGS__)

CppSQLite3DB* Connection(void* handle) { return static_cast<CppSQLite3DB*>(handle); }

// Connections to the agent's own database that callers closed, kept for the next open of the same
// file: an open then costs a look at the file in place of opening it, setting its pragmas, reading
// its schema and parsing its statements again; its tables are made sure of again only when
// another connection committed since they last were. A kept connection holds no lock and no
// statement that reads (every statement is reset when done), so it is no different from a closed
// one to other connections; one whose file was removed or replaced is closed, not reused. The
// agent calls from a few threads at once: a few idle connections serve them all.
class ConnectionPool {
 public:
  // A kept connection open on the file `path` names now, its tables made sure of again if anything
  // changed the schema since they last were; null when there is none.
  std::unique_ptr<CppSQLite3DB> Take(const char* path) {
    std::string host;
    CppSQLite3DB::FileId file;
    if (!CppSQLite3DB::HostPathOf(path, host, &file)) return nullptr;
    for (;;) {
      Idle entry;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it =
            std::find_if(idle_.begin(), idle_.end(), [&](const Idle& e) { return e.db->HostPath() == host; });
        if (it == idle_.end()) return nullptr;
        entry = std::move(*it);
        idle_.erase(it);
      }
      // One that no longer serves (its file removed or replaced) is closed here.
      if (MakeReady(entry, host, file)) {
        Lend(entry.db.get(), entry.schemaVersion);
        return std::move(entry.db);
      }
    }
  }

  // Lends out a connection whose tables were made sure of at schema version `version`.
  void Lend(CppSQLite3DB* db, int version) {
    std::lock_guard<std::mutex> lock(mutex_);
    lent_[db] = version;
  }

  // Keeps a connection the caller closes; false when it is none of the pool's (the caller closes
  // it as before).
  bool GiveBack(CppSQLite3DB* db) {
    std::unique_ptr<CppSQLite3DB> owned(db);
    Idle evicted;  // closed outside the lock
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = lent_.find(db);
    if (it == lent_.end()) {
      owned.release();
      return false;
    }
    const int version = it->second;
    lent_.erase(it);
    bool idle = false;
    try {
      idle = db->IsOpen() && db->IsAutoCommitOn();  // a transaction left open would hold the file
    } catch (...) {
    }
    if (!idle) return true;
    if (idle_.size() == kMaxIdle) {
      evicted = std::move(idle_.front());
      idle_.erase(idle_.begin());
    }
    idle_.push_back({std::move(owned), version});
    return true;
  }

 private:
  static constexpr size_t kMaxIdle = 4;
  struct Idle {
    std::unique_ptr<CppSQLite3DB> db;
    int schemaVersion = -1;
  };

  static bool MakeReady(Idle& entry, const std::string& host, const CppSQLite3DB::FileId& file) {
    if (!entry.db->IsOpenOnHost(host, file)) return false;
    try {
      // Only this connection committed since its tables were made sure of: they still are.
      if (entry.db->NoOtherCommits()) {
        entry.db->SetTablesMadeSure(true);
        return true;
      }
      entry.db->WatchOtherCommits();  // before the look: a commit after it is seen at the next reuse
      int version = entry.db->SchemaVersion();
      if (version != entry.schemaVersion) {
        const char* failed = nullptr;
        if (!rpservdb::CreateTablesIfNotPresent(
                entry.db.get(), {rpservdb::kClientInfo, rpservdb::kPendingTasks, rpservdb::kEvtLatSync}, &failed)) {
          return false;
        }
        version = entry.db->SchemaVersion();
      }
      entry.schemaVersion = version;
      entry.db->SetTablesMadeSure(true);
      return true;
    } catch (const CppSQLite3Exception&) {
      return false;
    }
  }

  std::mutex mutex_;
  std::vector<Idle> idle_;
  std::unordered_map<CppSQLite3DB*, int> lent_;
};

ConnectionPool& Pool() {
  static ConnectionPool pool;  // closed with the library, as the keeper's connection is
  return pool;
}

// The UTF-8 form of a database path. Every open names the same path, so the last conversion is
// kept and handed out again for the same wide text (the conversion depends on nothing else).
bool PathToUtf8(const wchar_t* path, std::string& utf8) {
  static std::mutex mutex;
  static std::wstring lastPath;
  static std::string lastUtf8;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (!lastPath.empty() && lastPath == path) {
      utf8 = lastUtf8;
      return true;
    }
  }
  if (!ConvertWideCharToUTF8(path, utf8)) return false;
  std::lock_guard<std::mutex> lock(mutex);
  lastPath = path;
  lastUtf8 = utf8;
  return true;
}

// The frame of the exports that log: "Entry." and "Exit.", "Invalid inputs." for missing inputs,
// `failure` (a format that may use `id`) when the step fails, and nothing thrown past the export.
template <class Step>
bool RunExport(const char* function, bool inputsValid, const char* failure, int id, Step step) {
  DbTrace trace(function, kDbFuncSource);
  if (!inputsValid) {
    DBFUNC_ERROR(function, "Invalid inputs.");
    return false;
  }
  try {
    if (step()) return true;
    DBFUNC_ERROR(function, failure, id);
  } catch (...) {
    DBFUNC_ERROR(function, "exception generated so returning.");
  }
  return false;
}

// Opens the database file in `folder` (a buffer of MAX_PATH characters, to which the file name is
// appended) and creates its missing tables: all three in the agent's own database, ClientInfo in
// another agent's.
bool OpenIn(wchar_t* folder, void** handle, bool ownDatabase) {
  const char* const function = "CLOpenDatabase";
  const size_t length = wcsnlen(folder, MAX_PATH);
  if (length + std::wcslen(kDatabaseFile) >= MAX_PATH) {
    DBFUNC_ERROR(function, "StringCchCatW failed (ErrCode -> 0x%X)", kInsufficientBuffer);
    return false;
  }
  std::wcscat(folder, kDatabaseFile);
  std::string path;
  if (!PathToUtf8(folder, path)) {
    DBFUNC_ERROR(function, "ConvertWideCharToUTF8 failed.");
    return false;
  }
  if (ownDatabase) {
    std::unique_ptr<CppSQLite3DB> kept = Pool().Take(path.c_str());
    if (kept != nullptr) {
      *handle = kept.release();
      return true;
    }
  }
  std::unique_ptr<CppSQLite3DB> db(new (std::nothrow) CppSQLite3DB());
  if (db == nullptr) {
    DBFUNC_ERROR(function, "new failed.");
    return false;
  }
  try {
    // Client records include the uninstall password and the agent's identity: the owner's alone.
    db->OpenOwnerOnly(path.c_str());
    // The agent's own database keeps a write-ahead log (see dbkeeper.h), in which a commit is not
    // flushed to the disk on its own (the log is, when it is copied back into the file); a crash
    // of a process still loses no committed write. Another agent's database keeps its settings.
    if (ownDatabase) db->ExecDML("PRAGMA synchronous=NORMAL;");
  } catch (const CppSQLite3Exception& e) {
    DBFUNC_ERROR(function, "Exception = %s", e.errorMessage());
    return false;  // the connection closes with its object
  }
  const char* failed = nullptr;
  const bool created =
      ownDatabase ? rpservdb::CreateTablesIfNotPresent(
                        db.get(), {rpservdb::kClientInfo, rpservdb::kPendingTasks, rpservdb::kEvtLatSync}, &failed)
                  : rpservdb::CreateTablesIfNotPresent(db.get(), {rpservdb::kClientInfo}, &failed);
  if (!created) {
    DBFUNC_ERROR(function, "CreateTableIfNotPresent failed (table = %s).", failed);
    return false;
  }
  // Only now: a new file gets its journal mode once it has a header to keep it in.
  if (ownDatabase) {
    db->SetTablesMadeSure(true);
    KeepDatabaseOpen(path.c_str());
    int version = -1;  // unknown: checked again at the next reuse
    try {
      db->WatchOtherCommits();
      version = db->SchemaVersion();
    } catch (const CppSQLite3Exception&) {
    }
    Pool().Lend(db.get(), version);
  }
  *handle = db.release();
  return true;
}

}  // namespace

CLIENTDB_API bool CLOpenDatabase(void** ppvDbConn) {
  DbTrace trace("CLOpenDatabase", kDbFuncSource);
  if (ppvDbConn == nullptr) {
    DBFUNC_ERROR("CLOpenDatabase", "NULL == ppvDbConn.");
    return false;
  }
  try {
    wchar_t folder[MAX_PATH] = {};
    if (!GetClientAgentConfigDir(folder, MAX_PATH) || folder[0] == L'\0') {
      DBFUNC_ERROR("CLOpenDatabase", "GetClientAgentConfigDir failed.");
      return false;
    }
    return OpenIn(folder, ppvDbConn, true);
  } catch (...) {
    return false;
  }
}

CLIENTDB_API bool CLOpenDatabaseWithPath(void** ppvDbConn, wchar_t* wszCaPath) {
  DbTrace trace("CLOpenDatabase", kDbFuncSource);
  if (ppvDbConn == nullptr || wszCaPath == nullptr) {
    DBFUNC_ERROR("CLOpenDatabase", "NULL == ppvDbConn || NULL == wszCaPath.");
    return false;
  }
  try {
    return OpenIn(wszCaPath, ppvDbConn, false);
  } catch (...) {
    return false;
  }
}

CLIENTDB_API bool CLCloseDatabase(void* pvDbConn) {
  CppSQLite3DB* db = Connection(pvDbConn);
  if (db == nullptr) return false;
  if (Pool().GiveBack(db)) return true;
  bool closed = true;
  try {
    db->Close();
  } catch (...) {
    closed = false;
  }
  delete db;
  return closed;
}

CLIENTDB_API bool CLSetDataByType(void* pvDbConn, DWORD id, int type, DWORD length, const void* data) {
  if (pvDbConn == nullptr || id == 0 || data == nullptr) return false;
  try {
    return rpservdb::InsertDataByType(Connection(pvDbConn), rpservdb::kClientInfo, type, id, length, data);
  } catch (...) {
    return false;
  }
}

CLIENTDB_API bool CLGetDataByType(void* pvDbConn, DWORD id, int type, int bufferSize, void* buffer) {
  return RunExport(
      "RPGetDataByType", pvDbConn != nullptr && id != 0 && buffer != nullptr, "RetrieveDataByType failed.", 0, [&] {
        return rpservdb::RetrieveDataByType(Connection(pvDbConn), rpservdb::kClientInfo, type, id, buffer, bufferSize);
      });
}

CLIENTDB_API bool CLDeleteDataById(void* pvDbConn, DWORD id) {
  return RunExport("CLDeletetDataById", pvDbConn != nullptr && id != 0, "DeleteDataById failed for %d.",
                   static_cast<int>(id),
                   [&] { return rpservdb::DeleteDataById(Connection(pvDbConn), rpservdb::kClientInfo, id); });
}

CLIENTDB_API bool CLAddPendingTask(void* pvDbConn, DWORD id, int type, DWORD length, const void* data) {
  return RunExport(
      "CLAddPendingTask", pvDbConn != nullptr && id != 0 && data != nullptr, "InsertDataByType failed.", 0, [&] {
        std::lock_guard<std::mutex> lock(PendingTaskLock());
        return rpservdb::InsertDataByType(Connection(pvDbConn), rpservdb::kPendingTasks, type, id, length, data);
      });
}

CLIENTDB_API bool CLGetPendingTasks(void* pvDbConn, PENDING_TASK_LIST** list) {
  DbTrace trace("CLGetPendingTasks", kDbFuncSource);
  if (pvDbConn == nullptr || list == nullptr) {
    DBFUNC_ERROR("CLGetPendingTasks", "Invalid inputs.");
    return false;
  }
  CppSQLite3DB* db = Connection(pvDbConn);
  PENDING_TASK_LIST* rows = nullptr;
  try {
    std::lock_guard<std::mutex> lock(PendingTaskLock());
    // Rows are deleted only together with handing them out: the read and the delete are one
    // transaction, and a read that fails deletes nothing.
    rpservdb::WriteTransaction transaction(*db);
    switch (rpservdb::RetrieveAllDataFromTable(db, rpservdb::kPendingTasks, &rows)) {
      case rpservdb::RetrieveAllResult::kEmpty:
        DBFUNC_ERROR("CLGetPendingTasks", "RetrieveAllDataFromTable failed.");
        return true;
      case rpservdb::RetrieveAllResult::kFailed:
        DBFUNC_ERROR("CLGetPendingTasks", "RetrieveAllDataFromTable failed.");
        return false;
      case rpservdb::RetrieveAllResult::kRows:
        break;
    }
    if (!rpservdb::DeleteAllDataFromTable(db, rpservdb::kPendingTasks)) {
      DBFUNC_ERROR("CLGetPendingTasks", "DeleteAllDataFromTable failed.");
      rpservdb::FreePendingTaskList(rows);
      return false;
    }
    transaction.Commit();
    *list = rows;
    return true;
  } catch (const CppSQLite3Exception& e) {
    CLIENTDB_LOG(LOG_LEVEL_ERROR, "CLGetPendingTasks", kDbFuncSource, "Exception = %s", e.errorMessage());
  } catch (...) {
  }
  DBFUNC_ERROR("CLGetPendingTasks", "exception generated so returning.");
  rpservdb::FreePendingTaskList(rows);
  return false;
}

CLIENTDB_API bool CLFreePendingTasksObjcet(PENDING_TASK_LIST** list) {
  DbTrace trace("CLFreePendingTasksObjcet", kDbFuncSource);
  if (list != nullptr && *list != nullptr) {
    rpservdb::FreePendingTaskList(*list);
    *list = nullptr;
  }
  return true;
}

CLIENTDB_API bool CLAddEventLastSync(void* pvDbConn, int eventId, int frequency, ULONGLONG lastSync) {
  return RunExport("CLAddEventLastSync", pvDbConn != nullptr && eventId != 0 && frequency != 0 && lastSync != 0,
                   "InsertDataByType failed.", 0, [&] {
                     std::lock_guard<std::mutex> lock(PendingTaskLock());
                     return rpservdb::InsertDataForEvent(Connection(pvDbConn), rpservdb::kEvtLatSync, eventId,
                                                         frequency, lastSync);
                   });
}

CLIENTDB_API bool CLGetDataByEvtID(void* pvDbConn, int eventId, int* frequency, ULONGLONG* lastSync) {
  return RunExport("CLGetDataByEvtID",
                   pvDbConn != nullptr && eventId != 0 && frequency != nullptr && lastSync != nullptr,
                   "RetrieveDataByType failed.", 0, [&] {
                     return rpservdb::RetrieveDataForEvent(Connection(pvDbConn), rpservdb::kEvtLatSync, eventId,
                                                           frequency, lastSync);
                   });
}
