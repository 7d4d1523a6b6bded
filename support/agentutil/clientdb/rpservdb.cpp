/*
 * Stores, reads and deletes the client database's records with SQL statements whose values are
 * bound and whose table name comes from a fixed schema. The record steps run their bodies through
 * RunStep, which holds the shared checks and turns the wrapper's exceptions into false; lookups
 * then go through FindRow to get one row. Binary records are encoded into text on the way in and
 * decoded on the way out. The two table-creating functions stand outside RunStep, because it
 * refuses a table that does not exist yet, so they have to run before the record steps can
 * succeed. WriteTransaction is the exception to the no-throw rule: its constructor and Commit let
 * the wrapper's exceptions out.
 */
#include "support/agentutil/clientdb/rpservdb.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <set>
#include <string>

#include "support/agentutil/clientdb/dblog.h"

namespace rpservdb {

namespace {

struct TableSchema {
  const char* name;
  const char* create;
};

// The schema as every agent has created it; other programs read these tables by these names.
constexpr TableSchema kSchema[] = {
    {kClientInfo, "create table IF NOT EXISTS ClientInfo (ID integer PRIMARY KEY ASC, Type integer, Data blob );"},
    {kPendingTasks, "create table IF NOT EXISTS PendingTasks (ID integer, Type integer, Data blob );"},
    {kEvtLatSync,
     "create table IF NOT EXISTS EvtLatSync (ID integer PRIMARY KEY ASC, Frequncy integer, LastSync integer );"},
};

// The schema entry of a table name, or null. Table names are the only text placed into a statement
// rather than bound, so only the schema's own names get that far.
const TableSchema* Schema(const char* table) {
  if (table == nullptr) return nullptr;
  for (const auto& entry : kSchema) {
    if (std::strcmp(entry.name, table) == 0) return &entry;
  }
  return nullptr;
}

// Each logging step creates one before it calls RunStep, so the trace object outlives the step's
// body and its error handling.
class StepTrace : public DbTrace {
 public:
  explicit StepTrace(const char* function) : DbTrace(function, kRpServDbSource) {}
};

#define STEP_ERROR(function, format, ...) \
  CLIENTDB_LOG(LOG_LEVEL_ERROR, function, kRpServDbSource, format __VA_OPT__(, ) __VA_ARGS__)

// The record's 32-bit value from the first (at most) 4 bytes at `data`, little-endian.
int32_t LeadingInt32(const void* data, DWORD length) {
  // Bytes the caller did not supply stay zero: the two bytes 34 12 give 0x1234. Data shorter than
  // 4 bytes therefore never yields a negative value.
  unsigned char bytes[4] = {};
  std::memcpy(bytes, data, length < 4 ? length : 4);
  return static_cast<int32_t>(static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
                              static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24);
}

// Copies a stored record into the caller's buffer by its type. False when it does not fit (the
// buffer is then untouched) or the type is not one the database stores.
bool CopyRecord(int type, const char* text, void* buffer, int bufferSize) {
  const auto size = static_cast<size_t>(bufferSize);
  switch (type) {
    case CLIENTDB_TYPE_INT: {
      const auto value = static_cast<uint32_t>(std::strtol(text, nullptr, 10));
      const unsigned char bytes[4] = {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
                                      static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
      // The low-order byte goes first whatever the host's byte order: 258 is written as 02 01 00
      // 00, and a two-byte buffer receives 02 01.
      std::memcpy(buffer, bytes, size < 4 ? size : 4);
      return true;
    }
    case CLIENTDB_TYPE_TEXT: {
      // A text that does not fit whole would come back without its terminator.
      const size_t length = std::strlen(text) + 1;
      // The terminator counts: "abc" needs a buffer of 4 bytes and is refused with 3.
      if (length > size) {
        STEP_ERROR("rpservdb::RetrieveDataByType", "Insufficient buffer size");
        return false;
      }
      std::memcpy(buffer, text, length);
      return true;
    }
    case CLIENTDB_TYPE_BINARY: {
      DbBinaryField field;
      field.SetEncoded(reinterpret_cast<const unsigned char*>(text));
      const int length = field.GetBinaryLength();
      if (bufferSize < length) {
        STEP_ERROR("rpservdb::RetrieveDataByType", "Insufficient buffer size");
        return false;
      }
      // An empty record copies nothing and still counts as read. The caller learns only success or
      // failure, not how many bytes were written.
      if (length > 0) std::memcpy(buffer, field.GetBinary(), static_cast<size_t>(length));
      return true;
    }
    default:
      return false;
  }
}

// Runs a step on one of the schema's tables, once its inputs are valid and the table exists.
// `function` names the step in the log, or is null for a step that does not log.
template <class Body>
bool RunStep(const char* function, bool inputsValid, CppSQLite3DB* db, const char* table, Body body) {
  // These checks run before the body, so a body may dereference `db` and format `table` into its
  // SQL without testing either again.
  if (!inputsValid || db == nullptr || Schema(table) == nullptr) {
    if (function != nullptr) STEP_ERROR(function, "Invalid inputs.");
    return false;
  }
  // Because the wrapper's exceptions end here, a body can let a failing bind or ExecDML throw
  // instead of checking each call.
  try {
    // A missing table (a database of an older layout) fails the step without a statement run.
    return (db->TablesMadeSure() || db->TableExists(table)) && body();
  } catch (const CppSQLite3Exception& e) {
    if (function != nullptr) STEP_ERROR(function, "Exception = %s", e.errorMessage());
    return false;
  }
}

// A lookup's statement and its first row (the row reads through the statement, so it goes first).
struct OneRow {
  // Members are destroyed in reverse order of declaration, so moving this below the row would end
  // the statement while the row still refers to it.
  CppSQLite3Statement statement;
  CppSQLite3Query row;
};

// Runs `sql` with the values bound in order; false (logged) when it fails or finds no row.
bool FindRow(CppSQLite3DB& db, const char* function, const char* sql, std::initializer_list<int> values,
             OneRow& found) {
  try {
    // Both objects are kept in the caller's `found`, so the row can still be read after this
    // function returns.
    found.statement = db.KeptStatement(sql);
    // SQLite numbers parameters from 1: the values {7, 2} become ?1 = 7 and ?2 = 2.
    int index = 1;
    for (int value : values) found.statement.Bind(index++, value);
    found.row = found.statement.ExecQuery();
  } catch (const CppSQLite3Exception& e) {
    STEP_ERROR(function, "Exception = %s", e.errorMessage());
    STEP_ERROR(function, "ExecQuery failed.");
    return false;
  }
  // Finding no row gives the same false as a failed query; only the log tells the two apart.
  if (found.row.Eof()) {
    STEP_ERROR(function, "No records found");
    return false;
  }
  return true;
}

}  // namespace

WriteTransaction::WriteTransaction(CppSQLite3DB& db) : db_(db), open_(false) {
  db_.ExecDML("begin immediate;");
  // Set only after BEGIN has succeeded. If it throws, the constructor does not complete, the
  // destructor does not run, and no rollback is sent for a transaction that never started.
  open_ = true;
}

WriteTransaction::~WriteTransaction() {
  if (!open_) return;
  // An exception leaving a destructor would end the program, so a failing rollback is swallowed.
  try {
    db_.ExecDML("rollback;");
  } catch (...) {
  }
}

void WriteTransaction::Commit() {
  db_.ExecDML("commit;");
  // Cleared only once the commit has gone through; if it throws, the destructor still rolls back.
  open_ = false;
}

bool CreateTableIfNotPresent(CppSQLite3DB* db, const char* table) {
  const TableSchema* schema = Schema(table);
  if (db == nullptr || schema == nullptr) return false;
  try {
    // IF NOT EXISTS in the statement covers another process creating the table between this check
    // and the creation.
    if (!db->TableExists(schema->name)) db->ExecDML(schema->create);
    return true;
  } catch (const CppSQLite3Exception&) {
    return false;
  }
}

// Reads the existing table names into a set with one query, then creates only those that are
// absent. `db` and `failed` must not be null, and `tables` must not be empty, since a failed query
// reports its first entry.
bool CreateTablesIfNotPresent(CppSQLite3DB* db, std::initializer_list<const char*> tables, const char** failed) {
  *failed = nullptr;
  std::set<std::string> present;
  try {
    for (CppSQLite3Query names = db->ExecQuery("select name from sqlite_master where type='table';"); !names.Eof();
         names.NextRow()) {
      present.insert(names.GetStringField(0));
    }
  } catch (const CppSQLite3Exception&) {
    *failed = *tables.begin();
    return false;
  }
  for (const char* table : tables) {
    // Stops at the first failure. Tables created earlier in the loop are not undone here.
    if (present.count(table) == 0 && !CreateTableIfNotPresent(db, table)) {
      *failed = table;
      return false;
    }
  }
  return true;
}

bool InsertDataByType(CppSQLite3DB* db, const char* table, int type, DWORD id, DWORD length, const void* data) {
  // A missing table (a database of an older layout) is a failure: the record was not stored.
  return RunStep(nullptr, id != 0 && data != nullptr && length != 0, db, table, [&] {
    DbFormatBuffer sql;
    // Replacing works only where ID is the primary key, as in ClientInfo and EvtLatSync.
    // PendingTasks has no such key, so storing the same id twice there leaves two rows.
    CppSQLite3Statement insert = db->KeptStatement(sql.Format("insert or replace into %s values (?1, ?2, ?3);", table));
    insert.Bind(1, static_cast<int>(id));
    insert.Bind(2, type);
    // Declared outside the switch so that the encoded text is still alive when ExecDML runs.
    DbBinaryField field;
    switch (type) {
      case CLIENTDB_TYPE_INT: {
        const int32_t value = LeadingInt32(data, length);
        // Returning here leaves the statement unexecuted: the bytes FF FF FF FF read as -1 and
        // nothing is stored.
        if (value < 0) return false;
        insert.Bind(3, static_cast<int>(value));
        break;
      }
      case CLIENTDB_TYPE_TEXT:
        // The text is bound without its length, so `data` must be zero-terminated; `length` serves
        // only the non-zero check above.
        insert.Bind(3, static_cast<const char*>(data));
        break;
      case CLIENTDB_TYPE_BINARY:
        // Half of INT32_MAX (1073741823) keeps the cast to int positive and leaves room for the
        // encoding to grow, since an escaped byte takes two.
        if (length > static_cast<DWORD>(INT32_MAX / 2)) return false;
        // The encoded form contains no zero byte before its terminator, which is what lets binary
        // data be bound as a C string.
        field.SetBinary(static_cast<const unsigned char*>(data), static_cast<int>(length));
        insert.Bind(3, reinterpret_cast<const char*>(field.GetEncoded()));
        break;
      default:
        return false;
    }
    insert.ExecDML();
    return true;
  });
}

// EvtLatSync holds one row per event, so a second call for the same event replaces its frequency
// and time. A zero in any of the three values is refused.
bool InsertDataForEvent(CppSQLite3DB* db, const char* table, int eventId, int frequency, ULONGLONG lastSync) {
  const char* const function = "rpservdb::InsertDataForEvent";
  StepTrace trace(function);
  return RunStep(function, eventId != 0 && frequency != 0 && lastSync != 0, db, table, [&] {
    DbFormatBuffer sql;
    CppSQLite3Statement insert = db->KeptStatement(sql.Format("insert or replace into %s values (?1, ?2, ?3);", table));
    insert.Bind(1, eventId);
    insert.Bind(2, frequency);
    // Kept as a signed 32-bit value, as every reader of the table expects it.
    insert.Bind(3, static_cast<int>(static_cast<uint32_t>(lastSync)));
    insert.ExecDML();
    return true;
  });
}

bool RetrieveDataByType(CppSQLite3DB* db, const char* table, int type, DWORD id, void* buffer, int bufferSize) {
  const char* const function = "rpservdb::RetrieveDataByType";
  StepTrace trace(function);
  return RunStep(function, id != 0 && buffer != nullptr && bufferSize >= 0, db, table, [&] {
    DbFormatBuffer sql;
    // Must stay in scope until CopyRecord is done, because the text being copied is read from this
    // row.
    OneRow found;
    // The type is part of the lookup, so a record stored under the same id with another type
    // counts as not found.
    return FindRow(*db, function, sql.Format("select * from %s where ID = ?1 and Type = ?2;", table),
                   {static_cast<int>(id), type}, found) &&
           CopyRecord(type, found.row.GetStringField("Data", ""), buffer, bufferSize);
  });
}

bool RetrieveDataForEvent(CppSQLite3DB* db, const char* table, int eventId, int* frequency, ULONGLONG* lastSync) {
  const char* const function = "rpservdb::RetrieveDataForEvent";
  StepTrace trace(function);
  return RunStep(function, eventId != 0 && frequency != nullptr && lastSync != nullptr, db, table, [&] {
    DbFormatBuffer sql;
    OneRow found;
    // Both outputs stay untouched unless a row is found. The column name read next has to keep the
    // spelling used in the schema.
    if (!FindRow(*db, function, sql.Format("select * from %s where ID = ?1;", table), {eventId}, found)) return false;
    *frequency = static_cast<int>(std::strtol(found.row.GetStringField("Frequncy", "0"), nullptr, 10));
    // The stored value is signed and widening extends the sign: 2147483647 comes back unchanged,
    // while -1 comes back with all 64 bits set.
    const auto last = static_cast<int32_t>(std::strtol(found.row.GetStringField("LastSync", "0"), nullptr, 10));
    *lastSync = static_cast<ULONGLONG>(static_cast<int64_t>(last));
    return true;
  });
}

void FreePendingTaskList(PENDING_TASK_LIST* list) {
  if (list == nullptr) return;
  for (PENDING_TASK* item : *list) {
    // Data was allocated as an array and is not freed by deleting the task here, so it goes first,
    // with delete[].
    delete[] item->Data;
    delete item;
  }
  delete list;
}

RetrieveAllResult RetrieveAllDataFromTable(CppSQLite3DB* db, const char* table, PENDING_TASK_LIST** list) {
  const char* const function = "rpservdb::RetrieveAllDataFromTable";
  StepTrace trace(function);
  // Starts as failed, so a refused input, a missing table or an exception part-way needs no
  // assignment of its own. RunStep's own result is ignored below.
  RetrieveAllResult result = RetrieveAllResult::kFailed;
  RunStep(function, list != nullptr, db, table, [&] {
    DbFormatBuffer sql;
    CppSQLite3Query rows;
    try {
      // In the order the rows were queued.
      rows = db->ExecQuery(sql.Format("select ID, Data from %s order by rowid;", table));
    } catch (const CppSQLite3Exception& e) {
      STEP_ERROR(function, "Exception = %s", e.errorMessage());
      STEP_ERROR(function, "ExecQuery failed for RetrieveAllDataFromTable.");
      return false;
    }
    if (rows.Eof()) {
      STEP_ERROR(function, "No records found");
      // Told apart from a failure through `result`, although the body returns false in both cases.
      result = RetrieveAllResult::kEmpty;
      return false;
    }
    // The custom deleter frees the tasks already collected if reading a later row throws.
    std::unique_ptr<PENDING_TASK_LIST, void (*)(PENDING_TASK_LIST*)> items(new PENDING_TASK_LIST(),
                                                                           FreePendingTaskList);
    for (; !rows.Eof(); rows.NextRow()) {
      DbBinaryField field;
      field.SetEncoded(reinterpret_cast<const unsigned char*>(rows.GetStringField("Data", "")));
      const int length = field.GetBinaryLength();
      auto item = std::make_unique<PENDING_TASK>();
      item->ID = static_cast<int32_t>(std::strtol(rows.GetStringField("ID", "0"), nullptr, 10));
      item->DataLength = length;
      // An empty record still gets a one-byte array, so Data points at real storage while
      // DataLength is 0.
      item->Data = new BYTE[length > 0 ? static_cast<size_t>(length) : 1];
      if (length > 0) std::memcpy(item->Data, field.GetBinary(), static_cast<size_t>(length));
      // The task is released only after push_back has succeeded; the other way round, a throwing
      // push_back would lose it.
      items->push_back(item.get());
      item.release();
    }
    // Has to come before the release below, which leaves `items` null.
    STEP_ERROR(function, "%d records found", static_cast<int>(items->size()));
    *list = items.release();
    result = RetrieveAllResult::kRows;
    return true;
  });
  return result;
}

// Succeeds even when no row has this id. In PendingTasks, where ids can repeat, every row with the
// id is removed.
bool DeleteDataById(CppSQLite3DB* db, const char* table, DWORD id) {
  const char* const function = "rpservdb::DeleteDataById";
  StepTrace trace(function);
  return RunStep(function, id != 0, db, table, [&] {
    DbFormatBuffer sql;
    // Caught here rather than in RunStep so that the log also names the table and id; returning
    // false keeps RunStep from logging it again.
    try {
      CppSQLite3Statement remove = db->KeptStatement(sql.Format("delete from %s where ID = ?1;", table));
      remove.Bind(1, static_cast<int>(id));
      remove.ExecDML();
      return true;
    } catch (const CppSQLite3Exception& e) {
      STEP_ERROR(function, "Exception = %s", e.errorMessage());
      STEP_ERROR(function, "ExecQuery failed for deleteing record.table = %s, id = %d", table, static_cast<int>(id));
      STEP_ERROR(function, "ExecDML failed for deleteing record.");
      return false;
    }
  });
}

bool DeleteAllDataFromTable(CppSQLite3DB* db, const char* table) {
  const char* const function = "rpservdb::DeleteAllDataFromTable";
  StepTrace trace(function);
  // There are no further inputs to validate, hence the constant true; RunStep still checks the
  // database and the table name.
  return RunStep(function, true, db, table, [&] {
    DbFormatBuffer sql;
    try {
      db->ExecDML(sql.Format("delete from %s", table));
      return true;
    } catch (const CppSQLite3Exception& e) {
      STEP_ERROR(function, "Exception = %s", e.errorMessage());
      STEP_ERROR(function, "ExecDML failed for deleteing record.");
      return false;
    }
  });
}

}  // namespace rpservdb
