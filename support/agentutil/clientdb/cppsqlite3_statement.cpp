/*
 * Runs a prepared statement as often as needed: bind values, run it with ExecDML or ExecQuery,
 * Reset, then bind again. Binds by name resolve to an index and use the indexed ones. The
 * statement is either owned, and finalized at the end, or lent by the connection with the flag
 * inUse_, and then handed back reset and without bindings. Queries made here only borrow the
 * statement, so they must be done before this object finishes it.
 */
#include <sqlite3.h>

#include <utility>

#include "support/agentutil/clientdb/cppsqlite3.h"
#include "support/agentutil/clientdb/cppsqlite3_detail.h"

CppSQLite3Statement::CppSQLite3Statement() = default;

CppSQLite3Statement::CppSQLite3Statement(sqlite3* db, sqlite3_stmt* statement) : db_(db), statement_(statement) {}

CppSQLite3Statement::CppSQLite3Statement(sqlite3* db, sqlite3_stmt* statement, bool* inUse)
    : db_(db), statement_(statement), inUse_(inUse) {}

// The flag moves along with the statement, so just one object hands a kept statement back.
CppSQLite3Statement::CppSQLite3Statement(CppSQLite3Statement&& other) noexcept
    : db_(other.db_),
      statement_(std::exchange(other.statement_, nullptr)),
      inUse_(std::exchange(other.inUse_, nullptr)) {}

CppSQLite3Statement& CppSQLite3Statement::operator=(CppSQLite3Statement&& other) noexcept {
  if (this == &other) return *this;
  // The statement held before is finished first: left alone it would keep the connection from
  // ever closing.
  cppsqlite3_detail::FinalizeQuietly(*this);
  db_ = other.db_;
  statement_ = std::exchange(other.statement_, nullptr);
  inUse_ = std::exchange(other.inUse_, nullptr);
  return *this;
}

CppSQLite3Statement::~CppSQLite3Statement() { cppsqlite3_detail::FinalizeQuietly(*this); }

void CppSQLite3Statement::CheckDB() const { cppsqlite3_detail::Require(db_ != nullptr, "Database not open"); }

void CppSQLite3Statement::CheckStatement() const {
  cppsqlite3_detail::Require(statement_ != nullptr, "Null Virtual Machine pointer");
}

int CppSQLite3Statement::ExecDML() {
  CheckDB();
  CheckStatement();
  const int rc = sqlite3_step(statement_);
  if (rc == SQLITE_DONE) {
    // The count belongs to the connection's latest insert, update or delete: after an update of 3
    // rows, a BEGIN run here returns 3 as well.
    const int changes = sqlite3_changes(db_);
    const int reset = sqlite3_reset(statement_);
    if (reset != SQLITE_OK) throw CppSQLite3Exception(reset, sqlite3_errmsg(db_));
    return changes;
  }
  // Any outcome but SQLITE_DONE ends here, a returned row included. After a failed step,
  // sqlite3_reset returns that step's error code again.
  const int reset = sqlite3_reset(statement_);
  throw CppSQLite3Exception(reset, sqlite3_errmsg(db_));
}

CppSQLite3Query CppSQLite3Statement::ExecQuery() {
  CheckDB();
  CheckStatement();
  const int rc = sqlite3_step(statement_);
  if (rc == SQLITE_DONE) return CppSQLite3Query(db_, statement_, true, false);
  if (rc == SQLITE_ROW) return CppSQLite3Query(db_, statement_, false, false);
  const int reset = sqlite3_reset(statement_);
  throw CppSQLite3Exception(reset, sqlite3_errmsg(db_));
}

void CppSQLite3Statement::Bind(int param, const char* value) {
  CheckStatement();
  // Parameters count from 1. SQLite copies the text up to its terminating zero, so the caller's
  // buffer can go at once; a null pointer binds NULL.
  const int rc = sqlite3_bind_text(statement_, param, value, -1, SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) throw CppSQLite3Exception(rc, "Error binding string param");
}

void CppSQLite3Statement::Bind(int param, int value) {
  CheckStatement();
  const int rc = sqlite3_bind_int(statement_, param, value);
  if (rc != SQLITE_OK) throw CppSQLite3Exception(rc, "Error binding int param");
}

void CppSQLite3Statement::Bind(int param, int64_t value) {
  CheckStatement();
  const int rc = sqlite3_bind_int64(statement_, param, value);
  if (rc != SQLITE_OK) throw CppSQLite3Exception(rc, "Error binding int64 param");
}

void CppSQLite3Statement::Bind(int param, double value) {
  CheckStatement();
  const int rc = sqlite3_bind_double(statement_, param, value);
  if (rc != SQLITE_OK) throw CppSQLite3Exception(rc, "Error binding double param");
}

void CppSQLite3Statement::Bind(int param, const unsigned char* blob, int length) {
  CheckStatement();
  // A null pointer binds NULL whatever the length; a non-null one with length 0 binds an empty
  // blob.
  const int rc = sqlite3_bind_blob(statement_, param, blob, length, SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) throw CppSQLite3Exception(rc, "Error binding blob param");
}

void CppSQLite3Statement::BindNull(int param) {
  CheckStatement();
  const int rc = sqlite3_bind_null(statement_, param);
  if (rc != SQLITE_OK) throw CppSQLite3Exception(rc, "Error binding NULL param");
}

int CppSQLite3Statement::BindParameterIndex(const char* param) {
  CheckStatement();
  const int index = sqlite3_bind_parameter_index(statement_, param);
  // Valid indexes start at 1, so 0 means the name was not found. The name includes its prefix, as
  // in ":id".
  if (index == 0) {
    char message[128];
    // sqlite3_snprintf takes the size first and cuts a long name so that the text fits in 127
    // characters and the terminating zero.
    sqlite3_snprintf(sizeof(message), message, "Parameter '%s' is not valid for this statement", param);
    throw CppSQLite3Exception(CPPSQLITE_ERROR, message);
  }
  return index;
}

void CppSQLite3Statement::Bind(const char* param, const char* value) { Bind(BindParameterIndex(param), value); }
void CppSQLite3Statement::Bind(const char* param, int value) { Bind(BindParameterIndex(param), value); }
void CppSQLite3Statement::Bind(const char* param, int64_t value) { Bind(BindParameterIndex(param), value); }
void CppSQLite3Statement::Bind(const char* param, double value) { Bind(BindParameterIndex(param), value); }
void CppSQLite3Statement::Bind(const char* param, const unsigned char* blob, int length) {
  Bind(BindParameterIndex(param), blob, length);
}
void CppSQLite3Statement::BindNull(const char* param) { BindNull(BindParameterIndex(param)); }

void CppSQLite3Statement::Reset() {
  CheckStatement();
  // Bindings survive a reset, so a rerun uses the old values until they are bound anew.
  const int rc = sqlite3_reset(statement_);
  if (rc != SQLITE_OK) throw CppSQLite3Exception(rc, sqlite3_errmsg(db_));
}

void CppSQLite3Statement::Finalize() {
  if (statement_ == nullptr) return;
  if (inUse_ != nullptr) {
    // A kept statement goes back to its connection ready for the next use; a failure of its last
    // step was reported by that step.
    sqlite3_reset(statement_);
    // Makes each parameter NULL for the next borrower and releases the copied values.
    sqlite3_clear_bindings(statement_);
    statement_ = nullptr;
    *std::exchange(inUse_, nullptr) = false;
    return;
  }
  const int rc = sqlite3_finalize(statement_);
  // Dropped before the throw, because SQLite has freed the statement even when it returns the last
  // step's error.
  statement_ = nullptr;
  if (rc != SQLITE_OK) throw CppSQLite3Exception(rc, sqlite3_errmsg(db_));
}
