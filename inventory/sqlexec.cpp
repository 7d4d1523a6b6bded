// Bound statements with their expanded text in the log.
#include "inventory/sqlexec.h"

#include "inventory/invlog.h"

namespace inventory {
namespace {

// Builds the form the log shows; BindAll never uses it. A text's single quotes are doubled, so
// O'Brien becomes 'O''Brien'.
std::string Literal(const SqlValue& value) {
  switch (value.kind()) {
    case SqlValue::Kind::Null:
      return "NULL";
    case SqlValue::Kind::Integer:
      return std::to_string(value.number());
    case SqlValue::Kind::Text:
      break;
  }
  std::string out = "'";
  for (char ch : value.text()) {
    out += ch;
    if (ch == '\'') out += '\'';
  }
  return out + "'";
}

}  // namespace

std::string ExpandedSql(std::string_view sql, const SqlValues& values) {
  std::string out;
  auto next = values.begin();
  char quote = 0;
  for (char ch : sql) {
    // Inside quotes a "?" is plain text: "a = '?' AND b = ?" with 5 gives "a = '?' AND b = 5". A
    // doubled quote closes and reopens the literal at once, so it needs no case of its own.
    if (quote != 0) {
      if (ch == quote) quote = 0;
      out += ch;
    } else if (ch == '\'' || ch == '"') {
      quote = ch;
      out += ch;
    } else if (ch == '?' && next != values.end()) {
      out += Literal(*next++);
    } else {
      out += ch;
    }
  }
  return out;
}

namespace {

void BindAll(CppSQLite3Statement& statement, const SqlValues& values) {
  // SQLite numbers its parameters from 1.
  int index = 1;
  for (const SqlValue& value : values) {
    switch (value.kind()) {
      case SqlValue::Kind::Null:
        statement.BindNull(index);
        break;
      case SqlValue::Kind::Integer:
        statement.Bind(index, static_cast<int64_t>(value.number()));
        break;
      case SqlValue::Kind::Text:
        statement.Bind(index, value.text().c_str());
        break;
    }
    ++index;
  }
}

}  // namespace

int ExecBound(CppSQLite3DB& db, const char* function, const char* sql, const SqlValues& values, unsigned level) {
  // Logged before compiling, so a statement that throws is already in the log. The "%s" keeps
  // percent signs in the values from being read as formats.
  WriteToLogExA(static_cast<INT>(level), INV_MODULE, function, "hwinvdb.cpp", __LINE__, "%s",
                ExpandedSql(sql, values).c_str());
  CppSQLite3Statement statement = db.CompileStatement(sql);
  BindAll(statement, values);
  return statement.ExecDML();
}

std::vector<SqlRow> SelectBound(CppSQLite3DB& db, const char* sql, const SqlValues& values) {
  CppSQLite3Statement statement = db.CompileStatement(sql);
  BindAll(statement, values);
  std::vector<SqlRow> rows;
  for (CppSQLite3Query query = statement.ExecQuery(); !query.Eof(); query.NextRow()) {
    SqlRow row;
    for (int i = 0; i < query.NumFields(); ++i) {
      // NULL is tested first so that it stays distinct from an empty text.
      if (query.FieldIsNull(i)) {
        row.emplace_back(std::nullopt);
      } else {
        row.emplace_back(std::string(query.FieldValue(i)));
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace inventory
