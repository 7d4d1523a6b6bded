// Statements of the asset database with bound values. The debug log shows each one as SQLite's
// expanded form (texts single-quoted with their quotes doubled, NULL for a missing one), the text
// the statement would have had if its values were spliced in, while the values themselves never
// become SQL.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/agentutil/clientdb/cppsqlite3.h"

namespace inventory {

// One value for a "?" of a statement: a text, a 64-bit integer, or NULL. It holds its own copy, so
// that statements can be queued and run later.
class SqlValue {
 public:
  SqlValue(std::string_view text) : kind_(Kind::Text), text_(text) {}  // NOLINT: a value list reads as the row
  SqlValue(const std::string& text) : kind_(Kind::Text), text_(text) {}
  SqlValue(const char* text) : kind_(text == nullptr ? Kind::Null : Kind::Text), text_(text == nullptr ? "" : text) {}
  SqlValue(int64_t number) : kind_(Kind::Integer), number_(number) {}
  SqlValue(int32_t number) : kind_(Kind::Integer), number_(number) {}
  SqlValue(uint32_t number) : kind_(Kind::Integer), number_(number) {}
  SqlValue(uint64_t number) : kind_(Kind::Integer), number_(static_cast<int64_t>(number)) {}
  static SqlValue Null() { return SqlValue(static_cast<const char*>(nullptr)); }

  enum class Kind { Text, Integer, Null };
  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  int64_t number() const { return number_; }

 private:
  Kind kind_;
  std::string text_;
  int64_t number_ = 0;
};

using SqlValues = std::vector<SqlValue>;

// The statement with each "?" (outside quoted literals) replaced by its value's literal.
std::string ExpandedSql(std::string_view sql, const SqlValues& values);

// Logs the expanded statement at `level` (debug unless given) under `function`, binds the values and
// runs it: the number of rows changed. Throws CppSQLite3Exception as the wrapper does.
int ExecBound(CppSQLite3DB& db, const char* function, const char* sql, const SqlValues& values,
              unsigned level = 8 /* LOG_LEVEL_DEBUG */);

// A statement kept to be run after a step's scans, so that the scans read the rows as they were.
struct QueuedStatement {
  const char* sql;
  SqlValues values;
};

// The rows of a query with bound values, each column's text (nullopt for NULL) in select order.
using SqlRow = std::vector<std::optional<std::string>>;
std::vector<SqlRow> SelectBound(CppSQLite3DB& db, const char* sql, const SqlValues& values);

}  // namespace inventory
