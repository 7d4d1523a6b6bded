/*
 * Walks the result rows of an SQLite statement and reads their fields by index or name. The
 * creator takes the first step and passes its outcome as eof, so callers loop while Eof is false,
 * read the fields, then call NextRow. Getters by name look up the index and hand on to those by
 * index. A query either owns its statement and finalizes it, or borrows it from a
 * CppSQLite3Statement.
 */
#include <sqlite3.h>

#include <cstring>
#include <utility>

#include "support/agentutil/clientdb/cppsqlite3.h"
#include "support/agentutil/clientdb/cppsqlite3_detail.h"

CppSQLite3Query::CppSQLite3Query() = default;

CppSQLite3Query::CppSQLite3Query(sqlite3* db, sqlite3_stmt* statement, bool eof, bool ownsStatement)
    : db_(db),
      statement_(statement),
      eof_(eof),
      columns_(statement != nullptr ? sqlite3_column_count(statement) : 0),
      ownsStatement_(ownsStatement) {}

// Taking the statement out of the source leaves it null there, so only one object can finalize it;
// the source then fails CheckStatement.
CppSQLite3Query::CppSQLite3Query(CppSQLite3Query&& other) noexcept
    : db_(other.db_),
      statement_(std::exchange(other.statement_, nullptr)),
      eof_(other.eof_),
      columns_(other.columns_),
      ownsStatement_(other.ownsStatement_) {}

CppSQLite3Query& CppSQLite3Query::operator=(CppSQLite3Query&& other) noexcept {
  if (this == &other) return *this;
  cppsqlite3_detail::FinalizeQuietly(*this);
  db_ = other.db_;
  statement_ = std::exchange(other.statement_, nullptr);
  eof_ = other.eof_;
  columns_ = other.columns_;
  ownsStatement_ = other.ownsStatement_;
  return *this;
}

CppSQLite3Query::~CppSQLite3Query() { cppsqlite3_detail::FinalizeQuietly(*this); }

void CppSQLite3Query::CheckStatement() const {
  cppsqlite3_detail::Require(statement_ != nullptr, "Null Virtual Machine pointer");
}

void CppSQLite3Query::CheckIndex(int index) const {
  CheckStatement();
  // With 3 columns, 0 to 2 pass; a result without columns refuses every index.
  if (index < 0 || index > columns_ - 1) throw CppSQLite3Exception(CPPSQLITE_ERROR, "Invalid field index requested");
}

int CppSQLite3Query::NumFields() const {
  CheckStatement();
  return columns_;
}

int CppSQLite3Query::FieldIndex(const char* name) const {
  CheckStatement();
  if (name != nullptr) {
    // The match is case-sensitive, and when two columns share a name the leftmost wins.
    for (int i = 0; i < columns_; ++i) {
      const char* column = sqlite3_column_name(statement_, i);
      if (column != nullptr && std::strcmp(name, column) == 0) return i;
    }
  }
  throw CppSQLite3Exception(CPPSQLITE_ERROR, "Invalid field name requested");
}

const char* CppSQLite3Query::FieldName(int index) const {
  CheckIndex(index);
  return sqlite3_column_name(statement_, index);
}

const char* CppSQLite3Query::FieldDeclType(int index) const {
  CheckIndex(index);
  return sqlite3_column_decltype(statement_, index);
}

int CppSQLite3Query::FieldDataType(int index) const {
  CheckIndex(index);
  return sqlite3_column_type(statement_, index);
}

const char* CppSQLite3Query::FieldValue(int index) const {
  CheckIndex(index);
  // SQLite owns the returned text, which lasts only until the next step, reset or finalize, so
  // copy what must be kept. A NULL field gives a null pointer.
  return reinterpret_cast<const char*>(sqlite3_column_text(statement_, index));
}

const char* CppSQLite3Query::FieldValue(const char* name) const { return FieldValue(FieldIndex(name)); }

bool CppSQLite3Query::FieldIsNull(int index) const { return FieldDataType(index) == SQLITE_NULL; }

bool CppSQLite3Query::FieldIsNull(const char* name) const { return FieldIsNull(FieldIndex(name)); }

int CppSQLite3Query::GetIntField(int index, int nullValue) const {
  // The type is asked first, because SQLite would turn NULL into 0 and hide it. A value beyond 32
  // bits keeps only its low bits, so 4294967297 reads as 1; GetInt64Field reads it whole.
  return FieldIsNull(index) ? nullValue : sqlite3_column_int(statement_, index);
}

int CppSQLite3Query::GetIntField(const char* name, int nullValue) const {
  return GetIntField(FieldIndex(name), nullValue);
}

int64_t CppSQLite3Query::GetInt64Field(int index, int64_t nullValue) const {
  return FieldIsNull(index) ? nullValue : sqlite3_column_int64(statement_, index);
}

int64_t CppSQLite3Query::GetInt64Field(const char* name, int64_t nullValue) const {
  return GetInt64Field(FieldIndex(name), nullValue);
}

double CppSQLite3Query::GetFloatField(int index, double nullValue) const {
  return FieldIsNull(index) ? nullValue : sqlite3_column_double(statement_, index);
}

double CppSQLite3Query::GetFloatField(const char* name, double nullValue) const {
  return GetFloatField(FieldIndex(name), nullValue);
}

const char* CppSQLite3Query::GetStringField(int index, const char* nullValue) const {
  return FieldIsNull(index) ? nullValue : reinterpret_cast<const char*>(sqlite3_column_text(statement_, index));
}

const char* CppSQLite3Query::GetStringField(const char* name, const char* nullValue) const {
  return GetStringField(FieldIndex(name), nullValue);
}

const unsigned char* CppSQLite3Query::GetBlobField(int index, int& length) const {
  CheckIndex(index);
  // The blob is fetched before its size, since the fetch may convert the value and the size must
  // fit the converted bytes. A zero-length blob gives a null pointer and length 0.
  const auto* blob = static_cast<const unsigned char*>(sqlite3_column_blob(statement_, index));
  length = sqlite3_column_bytes(statement_, index);
  return blob;
}

const unsigned char* CppSQLite3Query::GetBlobField(const char* name, int& length) const {
  return GetBlobField(FieldIndex(name), length);
}

bool CppSQLite3Query::Eof() const {
  CheckStatement();
  return eof_;
}

void CppSQLite3Query::NextRow() {
  CheckStatement();
  const int rc = sqlite3_step(statement_);
  // Nothing here sets eof_ back to false, and a step after the end would start the statement over,
  // so callers stop at Eof.
  if (rc == SQLITE_DONE) {
    eof_ = true;
  } else if (rc != SQLITE_ROW) {
    // Finish the statement before the error leaves, so nothing is left half-run.
    const int code = ownsStatement_ ? sqlite3_finalize(statement_) : sqlite3_reset(statement_);
    statement_ = nullptr;
    throw CppSQLite3Exception(code, sqlite3_errmsg(db_));
  }
}

void CppSQLite3Query::Finalize() {
  // A borrowed statement stays where its last step left it, until its lender resets it or gives it
  // back.
  if (statement_ == nullptr || !ownsStatement_) return;
  const int rc = sqlite3_finalize(statement_);
  statement_ = nullptr;
  if (rc != SQLITE_OK) throw CppSQLite3Exception(rc, sqlite3_errmsg(db_));
}
