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
std::string HostDatabasePath(const char* fileName, DWORD flags) {
  if (fileName != nullptr && std::strcmp(fileName, kInMemory) == 0) return kInMemory;
  std::string hostPath;
  DWORD got = 0;
  // A second round only when the path grew between asking its size and taking it.
  for (DWORD size = 0; fileName != nullptr; size = got) {
    hostPath.resize(size);
    got = GetDatabaseHostPathA(fileName, flags, size != 0 ? hostPath.data() : nullptr, size);
    if (got == 0 || got < size) break;
  }
  if (got == 0) throw CppSQLite3Exception(SQLITE_CANTOPEN, "unable to open database file");
  hostPath.resize(got);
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

void CppSQLite3DB::Open(const char* fileName) {
  // A second open would otherwise leave the first connection behind, open and unreachable.
  Close();
  db_ = OpenConnection(HostDatabasePath(fileName, 0));
  SetBusyTimeout(busyTimeoutMs_);
}

void CppSQLite3DB::OpenOwnerOnly(const char* fileName) {
  Close();
  db_ = OpenConnection(HostDatabasePath(fileName, DATABASE_PATH_OWNER_ONLY));
  SetBusyTimeout(busyTimeoutMs_);
}

void CppSQLite3DB::Close() {
  if (db_ == nullptr) return;
  sqlite3_db_release_memory(db_);
  if (sqlite3_close_v2(db_) != SQLITE_OK) throw CppSQLite3Exception(CPPSQLITE_ERROR, "Unable to close database");
  db_ = nullptr;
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
  CppSQLite3Statement statement =
      CompileStatement("select count(*) from sqlite_master where type='table' and name=?1;");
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
