#include <sqlite3.h>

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

void CppSQLite3DB::Close() {
  if (db_ == nullptr) return;
  FinalizeKept();
  sqlite3_db_release_memory(db_);
  if (sqlite3_close_v2(db_) != SQLITE_OK) throw CppSQLite3Exception(CPPSQLITE_ERROR, "Unable to close database");
  db_ = nullptr;
  hostPath_.clear();
  fileId_ = {};
  tablesMadeSure_ = false;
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
