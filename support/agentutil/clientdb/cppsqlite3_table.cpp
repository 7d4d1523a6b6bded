/*
 * Holds a whole query result in memory as SQLite's flat array of text pointers and reads typed
 * values out of it. The object owns the array, and a move hands it over. Reads go to the current
 * row, which SetRow chooses; the overloads that take a row move it there and leave it there.
 * IndexOf turns a name into a column index, and the typed getters fetch text through FieldValue
 * before converting it. Reading a table without results throws.
 */
#include <sqlite3.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>

#include "support/agentutil/clientdb/cppsqlite3.h"
#include "support/agentutil/clientdb/cppsqlite3_detail.h"

CppSQLite3Table::CppSQLite3Table() = default;

CppSQLite3Table::CppSQLite3Table(char** results, int rows, int columns)
    : results_(results), rows_(rows), columns_(columns) {}

// The source loses its pointer but keeps its counts, so its next read fails in CheckResults.
CppSQLite3Table::CppSQLite3Table(CppSQLite3Table&& other) noexcept
    : results_(std::exchange(other.results_, nullptr)),
      rows_(other.rows_),
      columns_(other.columns_),
      currentRow_(other.currentRow_) {}

CppSQLite3Table& CppSQLite3Table::operator=(CppSQLite3Table&& other) noexcept {
  // A self-move would otherwise give up the very array it is meant to keep.
  if (this == &other) return *this;
  cppsqlite3_detail::FinalizeQuietly(*this);
  results_ = std::exchange(other.results_, nullptr);
  rows_ = other.rows_;
  columns_ = other.columns_;
  currentRow_ = other.currentRow_;
  return *this;
}

CppSQLite3Table::~CppSQLite3Table() { cppsqlite3_detail::FinalizeQuietly(*this); }

void CppSQLite3Table::Finalize() {
  if (results_ == nullptr) return;
  sqlite3_free_table(results_);
  // Cleared so that a second call returns early instead of freeing the array again.
  results_ = nullptr;
}

void CppSQLite3Table::CheckResults() const { cppsqlite3_detail::Require(results_ != nullptr, "Null Results pointer"); }

int CppSQLite3Table::IndexOf(const char* name) const {
  CheckResults();
  if (name != nullptr) {
    for (int i = 0; i < columns_; ++i) {
      // The first columns_ entries are the names. The match is case-sensitive, and among duplicate
      // names the leftmost column wins.
      if (std::strcmp(name, results_[i]) == 0) return i;
    }
  }
  throw CppSQLite3Exception(CPPSQLITE_ERROR, "Invalid field name requested");
}

int CppSQLite3Table::NumFields() const {
  CheckResults();
  return columns_;
}

int CppSQLite3Table::NumRows() const {
  CheckResults();
  return rows_;
}

const char* CppSQLite3Table::FieldName(int index) const {
  CheckResults();
  if (index < 0 || index > columns_ - 1) throw CppSQLite3Exception(CPPSQLITE_ERROR, "Invalid field index requested");
  return results_[index];
}

// Entries lie row after row behind the names: with 3 columns, field 2 of row 1 is entry (1 + 1) *
// 3 + 2 = 8. Null stands for SQL NULL. The text belongs to the table and goes when its results are
// freed.
const char* CppSQLite3Table::FieldValue(int index) const {
  CheckResults();
  if (index < 0 || index > columns_ - 1) throw CppSQLite3Exception(CPPSQLITE_ERROR, "Invalid field index requested");
  // The first row of the result holds the column names.
  return results_[(currentRow_ + 1) * columns_ + index];
}

const char* CppSQLite3Table::FieldValue(const char* name) const { return FieldValue(IndexOf(name)); }

bool CppSQLite3Table::FieldIsNull(int index) const { return FieldValue(index) == nullptr; }

bool CppSQLite3Table::FieldIsNull(const char* name) const { return FieldIsNull(IndexOf(name)); }

int CppSQLite3Table::GetIntField(int index, int nullValue) const {
  const char* text = FieldValue(index);
  // Only SQL NULL gives nullValue: "12abc" reads as 12, and text without a leading number as 0.
  return text == nullptr ? nullValue : static_cast<int>(std::strtol(text, nullptr, 10));
}

int CppSQLite3Table::GetIntField(const char* name, int nullValue) const {
  return GetIntField(IndexOf(name), nullValue);
}

int64_t CppSQLite3Table::GetInt64Field(int index, int64_t nullValue) const {
  const char* text = FieldValue(index);
  return text == nullptr ? nullValue : static_cast<int64_t>(std::strtoll(text, nullptr, 10));
}

int64_t CppSQLite3Table::GetInt64Field(const char* name, int64_t nullValue) const {
  return GetInt64Field(IndexOf(name), nullValue);
}

double CppSQLite3Table::GetFloatField(int index, double nullValue) const {
  const char* text = FieldValue(index);
  return text == nullptr ? nullValue : std::strtod(text, nullptr);
}

double CppSQLite3Table::GetFloatField(const char* name, double nullValue) const {
  return GetFloatField(IndexOf(name), nullValue);
}

const char* CppSQLite3Table::GetStringField(int index, const char* nullValue) const {
  const char* text = FieldValue(index);
  return text == nullptr ? nullValue : text;
}

const char* CppSQLite3Table::GetStringField(const char* name, const char* nullValue) const {
  return GetStringField(IndexOf(name), nullValue);
}

void CppSQLite3Table::SetRow(int row) {
  CheckResults();
  if (row < 0 || row > rows_ - 1) throw CppSQLite3Exception(CPPSQLITE_ERROR, "Invalid row index requested");
  currentRow_ = row;
}

const char* CppSQLite3Table::GetStringFieldOrDefault(int row, int index, const char* nullValue) {
  SetRow(row);
  return GetStringField(index, nullValue);
}

const char* CppSQLite3Table::GetStringFieldOrDefault(int row, const char* name, const char* nullValue) {
  // The row moves before the name is looked up, so an unknown name throws with the new row already
  // current.
  SetRow(row);
  return GetStringField(name, nullValue);
}

int CppSQLite3Table::GetIntFieldOrDefault(int row, int index, int nullValue) {
  SetRow(row);
  return GetIntField(index, nullValue);
}

int CppSQLite3Table::GetIntFieldOrDefault(int row, const char* name, int nullValue) {
  SetRow(row);
  return GetIntField(name, nullValue);
}

namespace {

// Seconds since 1970 as "1 Jan 1970 (00:00:00)" in UTC; false when the text is not all digits or
// the time has no calendar form. A buffer too small for the date is left holding no date.
bool FormatEpochText(const char* text, char* buffer, int bufferSize) {
  for (const char* p = text; *p != '\0'; ++p) {
    // A sign or a space fails too, so GetDateField hands "-5" back as stored.
    if (*p < '0' || *p > '9') return false;
  }
  // The largest value is also a valid result, so overflow shows only in errno, which must not
  // carry an older ERANGE into the test.
  errno = 0;
  const long long seconds = *text == '\0' ? 0 : std::strtoll(text, nullptr, 10);
  if (errno == ERANGE) return false;
  const time_t time = static_cast<time_t>(seconds);
  struct tm calendar {};
  if (gmtime_r(&time, &calendar) == nullptr) return false;
  if (std::strftime(buffer, static_cast<size_t>(bufferSize), "%-d %b %Y (%H:%M:%S)", &calendar) == 0) buffer[0] = '\0';
  return true;
}

}  // namespace

const char* CppSQLite3Table::GetDateField(int row, int index, char* buffer, int bufferSize, const char* nullValue) {
  if (buffer == nullptr || bufferSize <= 0) return nullptr;
  SetRow(row);
  const char* text = FieldValue(index);
  if (text == nullptr) return nullValue;
  // "86400" becomes "2 Jan 1970 (00:00:00)", 22 bytes with its terminator. Refused text comes back
  // from the table's own memory, so the result need not be buffer.
  return FormatEpochText(text, buffer, bufferSize) ? buffer : text;
}

const char* CppSQLite3Table::GetDateField(int row, const char* name, char* buffer, int bufferSize,
                                          const char* nullValue) {
  if (buffer == nullptr || bufferSize <= 0) return nullptr;
  // IndexOf runs before the other overload's SetRow, so an unknown name leaves the current row
  // alone.
  return GetDateField(row, IndexOf(name), buffer, bufferSize, nullValue);
}
