#include <sqlite3.h>

#include <atomic>
#include <cstring>
#include <string>

#include "platform/base/ownerfiles.h"
#include "support/agentutil/clientdb/cppsqlite3.h"
#include "support/agentutil/clientdb/cppsqlite3_detail.h"

namespace {

constexpr const char* kInMemory = ":memory:";

// The host file behind a database name: a Windows path goes through the system root's mapping
// (`flags` as GetDatabaseHostPathA takes them).
std::string HostDatabasePath(const char* fileName, DWORD flags, CppSQLite3DB::FileId* fileId = nullptr) {
  if (fileId != nullptr) *fileId = {};
  if (fileName != nullptr && std::strcmp(fileName, kInMemory) == 0) return kInMemory;
  DATABASE_FILE_ID id{};
  std::string hostPath;
  DWORD got = 0;
  // One call maps the path when it fits the first buffer (it always does in practice); a second
  // round only when it did not, or the path grew between asking its size and taking it.
  for (DWORD size = 1024; fileName != nullptr; size = got + 1) {
    hostPath.resize(size);
    got = GetDatabaseHostPathExA(fileName, flags, size != 0 ? hostPath.data() : nullptr, size, &id);
    if (got == 0 || got < size) break;
  }
  if (got == 0) throw CppSQLite3Exception(SQLITE_CANTOPEN, "unable to open database file");
  hostPath.resize(got);
  if (fileId != nullptr) *fileId = {id.Device, id.Inode};
  return hostPath;
}

sqlite3* OpenConnection(const std::string& hostPath) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open(hostPath.c_str(), &db);
  if (rc != SQLITE_OK) {
    CppSQLite3Exception error(rc, sqlite3_errmsg(db));
    sqlite3_close_v2(db);
    throw error;
  }
  return db;
}

}  // namespace

CppSQLite3DB::CppSQLite3DB() = default;

CppSQLite3DB::~CppSQLite3DB() {
  try {
    Close();
  } catch (...) {
  }
}

void CppSQLite3DB::Open(const char* fileName) { OpenMapped(fileName, 0); }

void CppSQLite3DB::OpenOwnerOnly(const char* fileName) { OpenMapped(fileName, DATABASE_PATH_OWNER_ONLY); }

void CppSQLite3DB::OpenMapped(const char* fileName, uint32_t flags) {
  // A second open would otherwise leave the first connection behind, open and unreachable.
  Close();
  FileId before;
  std::string host = HostDatabasePath(fileName, flags, &before);
  db_ = OpenConnection(host);
  hostPath_ = std::move(host);
  SetBusyTimeout(busyTimeoutMs_);
  // The file SQLite opened is the one the path led to before and after the open, unless it was
  // replaced twice in between; when the two differ, SQLite's own check serves instead.
  if (!before.Known()) return;
  FileId after;
  try {
    host = HostDatabasePath(fileName, 0, &after);
  } catch (const CppSQLite3Exception&) {
    return;
  }
  if (host == hostPath_ && after == before) fileId_ = before;
}

bool CppSQLite3DB::HostPathOf(const char* fileName, std::string& hostPath, FileId* fileId) {
  try {
    hostPath = HostDatabasePath(fileName, DATABASE_PATH_OWNER_ONLY, fileId);
    return true;
  } catch (const CppSQLite3Exception&) {
    return false;
  }
}

bool CppSQLite3DB::IsOpenOnHost(const std::string& hostPath) { return IsOpenOnHost(hostPath, FileId()); }

bool CppSQLite3DB::IsOpenOnHost(const std::string& hostPath, const FileId& fileId) {
  if (db_ == nullptr || hostPath_ == kInMemory || hostPath != hostPath_) return false;
  // The mapping's stat of the path, just taken, tells whether it still leads to the open file.
  if (fileId_.Known() && fileId.Known()) return fileId == fileId_;
  // SQLite's own check: the path now leads to another file, or the open one has no name left.
  int moved = 1;
  return sqlite3_file_control(db_, "main", SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK && moved == 0;
}

int CppSQLite3DB::SchemaVersion() {
  CppSQLite3Statement statement = KeptStatement("PRAGMA schema_version;");
  CppSQLite3Query query = statement.ExecQuery();
  if (query.Eof() || query.NumFields() < 1) throw CppSQLite3Exception(CPPSQLITE_ERROR, "Invalid scalar query");
  return query.GetIntField(0, 0);
}

namespace {

// SQLite's own number of log frames at which a commit copies the log back (its default hook's).
constexpr int kAutoCheckpointFrames = 1000;
// Fields of the index header: whether it is set up, the log's last valid frame, the log's salts.
constexpr size_t kIsInitOffset = 12;
constexpr size_t kLastFrameOffset = 16;
constexpr size_t kSaltOffset = 32;
constexpr size_t kSaltSize = 8;

}  // namespace

bool CppSQLite3DB::ReadLogHeader(LogHeader& header) const {
  if (db_ == nullptr || !inLogMode_) return false;
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || file == nullptr ||
      file->pMethods == nullptr || file->pMethods->iVersion < 2 || file->pMethods->xShmMap == nullptr) {
    return false;
  }
  // The index's first region holds the header twice. A writer writes the second copy, then the
  // first; a reader takes the first, then the second, and trusts them only when they agree and
  // say the index is set up (SQLite's own read of the header without a lock).
  constexpr int kRegionSize = 32768;
  constexpr size_t kSize = sizeof(header.bytes);
  volatile void* region = nullptr;
  if (file->pMethods->xShmMap(file, 0, kRegionSize, 0, &region) != SQLITE_OK || region == nullptr) return false;
  const volatile unsigned char* copies = static_cast<const volatile unsigned char*>(region);
  unsigned char second[kSize];
  for (size_t i = 0; i < kSize; ++i) header.bytes[i] = copies[i];
  std::atomic_thread_fence(std::memory_order_seq_cst);
  for (size_t i = 0; i < kSize; ++i) second[i] = copies[kSize + i];
  return std::memcmp(header.bytes, second, kSize) == 0 && header.bytes[kIsInitOffset] != 0;
}

bool CppSQLite3DB::WatchOtherCommits() {
  watching_ = false;
  if (db_ == nullptr) return false;
  if (!inLogMode_) {
    // Asked until it is seen: mapping the index of a connection without the log would create it.
    try {
      CppSQLite3Query mode = ExecQuery("PRAGMA journal_mode;");
      inLogMode_ = !mode.Eof() && std::strcmp(mode.GetStringField(0, ""), "wal") == 0;
    } catch (const CppSQLite3Exception&) {
      return false;
    }
    if (!inLogMode_) return false;
  }
  if (!hooked_) {
    sqlite3_commit_hook(db_, &CppSQLite3DB::OnCommit, this);
    // Takes the place of SQLite's default hook, whose copying back it does the same.
    sqlite3_wal_hook(db_, &CppSQLite3DB::OnLogWritten, this);
    hooked_ = true;
  }
  watching_ = ReadLogHeader(expected_);
  return watching_;
}

bool CppSQLite3DB::NoOtherCommits() {
  LogHeader now;
  return watching_ && ReadLogHeader(now) && now == expected_;
}

// Called within this connection's commit, which holds the log's write lock: the header is as the
// last commit of any connection left it, and stays so until this commit ends.
int CppSQLite3DB::OnCommit(void* self) {
  auto* db = static_cast<CppSQLite3DB*>(self);
  if (db->watching_ && !(db->ReadLogHeader(db->beforeOwn_) && db->beforeOwn_ == db->expected_)) db->watching_ = false;
  return 0;  // the commit goes on
}

// Called after this connection's commit, the write lock released, with the log's frame count that
// commit left. The header read now is that commit's own when it shows that count and the salts
// from before it; a commit of another connection since would have added frames or started the
// log afresh with new salts.
int CppSQLite3DB::OnLogWritten(void* self, sqlite3* connection, const char* name, int frames) {
  auto* db = static_cast<CppSQLite3DB*>(self);
  if (db->watching_) {
    LogHeader now;
    bool own = frames >= 0 && db->ReadLogHeader(now);
    if (own) {
      uint32_t lastFrame = 0;  // in the machine's byte order, as the whole index is
      std::memcpy(&lastFrame, now.bytes + kLastFrameOffset, sizeof(lastFrame));
      own = lastFrame == static_cast<uint32_t>(frames) &&
            std::memcmp(now.bytes + kSaltOffset, db->beforeOwn_.bytes + kSaltOffset, kSaltSize) == 0;
    }
    if (own) {
      db->expected_ = now;
    } else {
      db->watching_ = false;
    }
  }
  if (frames >= kAutoCheckpointFrames) sqlite3_wal_checkpoint(connection, name);
  return SQLITE_OK;
}

void CppSQLite3DB::Close() {
  if (db_ == nullptr) return;
  FinalizeKept();
  sqlite3_db_release_memory(db_);
  if (sqlite3_close_v2(db_) != SQLITE_OK) throw CppSQLite3Exception(CPPSQLITE_ERROR, "Unable to close database");
  db_ = nullptr;
  hostPath_.clear();
  fileId_ = {};
  tablesMadeSure_ = false;
  inLogMode_ = false;
  hooked_ = false;
  watching_ = false;
}

void CppSQLite3DB::SetBusyTimeout(int milliseconds) {
  busyTimeoutMs_ = milliseconds;
  if (db_ != nullptr) sqlite3_busy_timeout(db_, busyTimeoutMs_);
}

void CppSQLite3DB::CheckDB() const { cppsqlite3_detail::Require(db_ != nullptr, "Database not open"); }

int CppSQLite3DB::ExecDML(const char* sql) {
  CheckDB();
  char* error = nullptr;
  const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &error);
  if (rc != SQLITE_OK) throw CppSQLite3Exception(rc, error, true);
  return sqlite3_changes(db_);
}

sqlite3_stmt* CppSQLite3DB::Compile(const char* sql) {
  CheckDB();
  sqlite3_stmt* statement = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr);
  if (rc != SQLITE_OK) throw CppSQLite3Exception(rc, sqlite3_errmsg(db_));
  return statement;
}

CppSQLite3Query CppSQLite3DB::ExecQuery(const char* sql) {
  sqlite3_stmt* statement = Compile(sql);
  const int rc = sqlite3_step(statement);
  if (rc == SQLITE_DONE) return CppSQLite3Query(db_, statement, true, true);
  if (rc == SQLITE_ROW) return CppSQLite3Query(db_, statement, false, true);
  const int finalized = sqlite3_finalize(statement);
  throw CppSQLite3Exception(finalized, sqlite3_errmsg(db_));
}

int CppSQLite3DB::ExecScalar(const char* sql, int nullValue) {
  CppSQLite3Query query = ExecQuery(sql);
  if (query.Eof() || query.NumFields() < 1) throw CppSQLite3Exception(CPPSQLITE_ERROR, "Invalid scalar query");
  return query.GetIntField(0, nullValue);
}

bool CppSQLite3DB::TableExists(const char* table) {
  // The name is bound, never spliced into the text, so no name can change what the query does.
  CppSQLite3Statement statement = KeptStatement("select count(*) from sqlite_master where type='table' and name=?1;");
  statement.Bind(1, table);
  CppSQLite3Query query = statement.ExecQuery();
  if (query.Eof() || query.NumFields() < 1) throw CppSQLite3Exception(CPPSQLITE_ERROR, "Invalid scalar query");
  return query.GetIntField(0, 0) > 0;
}

CppSQLite3Table CppSQLite3DB::GetTable(const char* sql) {
  CheckDB();
  char** results = nullptr;
  int rows = 0;
  int columns = 0;
  char* error = nullptr;
  const int rc = sqlite3_get_table(db_, sql, &results, &rows, &columns, &error);
  if (rc != SQLITE_OK) throw CppSQLite3Exception(rc, error, true);
  return CppSQLite3Table(results, rows, columns);
}

CppSQLite3Statement CppSQLite3DB::CompileStatement(const char* sql) { return CppSQLite3Statement(db_, Compile(sql)); }

CppSQLite3Statement CppSQLite3DB::KeptStatement(const char* sql) {
  CheckDB();
  Kept& kept = kept_[sql];
  if (kept.inUse) return CompileStatement(sql);
  if (kept.statement == nullptr) kept.statement = Compile(sql);
  kept.inUse = true;
  return CppSQLite3Statement(db_, kept.statement, &kept.inUse);
}

void CppSQLite3DB::FinalizeKept() {
  // A statement still lent out is finished here too; its holder must not outlive the connection.
  for (auto& entry : kept_) sqlite3_finalize(entry.second.statement);
  kept_.clear();
}

void CppSQLite3DB::EnableForeignKeys(bool enable) {
  CheckDB();
  if (sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_FKEY, enable ? 1 : 0, nullptr) != SQLITE_OK) {
    throw CppSQLite3Exception(CPPSQLITE_ERROR, "sqlite3_db_config failed.");
  }
}

bool CppSQLite3DB::IsAutoCommitOn() {
  CheckDB();
  return sqlite3_get_autocommit(db_) != 0;
}
