// The table-access steps of the client database. Every step works on one of the three tables of
// the schema only (any other name is refused), checks that its table exists, binds every value it
// is given, and catches the wrapper's exceptions: a failure is a false result (logged where the
// step logs), never an exception.
#pragma once

#include <initializer_list>

#include "platform/wintypes.h"
#include "support/agentutil/clientdb/clientdb.h"
#include "support/agentutil/clientdb/cppsqlite3.h"

namespace rpservdb {

inline constexpr const char* kClientInfo = "ClientInfo";
inline constexpr const char* kPendingTasks = "PendingTasks";
inline constexpr const char* kEvtLatSync = "EvtLatSync";

// True when the table exists or was created with the schema's statement.
bool CreateTableIfNotPresent(CppSQLite3DB* db, const char* table);
// The same for several tables, asking the schema once; on failure `failed` names the first table
// that could not be made.
bool CreateTablesIfNotPresent(CppSQLite3DB* db, std::initializer_list<const char*> tables, const char** failed);

// Writes one record. Refused (false, nothing written): a missing table, a zero id, length or data,
// a negative type-1 value, an unknown type.
bool InsertDataByType(CppSQLite3DB* db, const char* table, int type, DWORD id, DWORD length, const void* data);
bool InsertDataForEvent(CppSQLite3DB* db, const char* table, int eventId, int frequency, ULONGLONG lastSync);

// Reads one record into `buffer` (see CLGetDataByType).
bool RetrieveDataByType(CppSQLite3DB* db, const char* table, int type, DWORD id, void* buffer, int bufferSize);
bool RetrieveDataForEvent(CppSQLite3DB* db, const char* table, int eventId, int* frequency, ULONGLONG* lastSync);

enum class RetrieveAllResult { kRows, kEmpty, kFailed };
// Every row in the order it was queued, as a new list in *list (left untouched unless kRows).
RetrieveAllResult RetrieveAllDataFromTable(CppSQLite3DB* db, const char* table, PENDING_TASK_LIST** list);

bool DeleteDataById(CppSQLite3DB* db, const char* table, DWORD id);
bool DeleteAllDataFromTable(CppSQLite3DB* db, const char* table);

// Releases a list made by RetrieveAllDataFromTable; null is accepted.
void FreePendingTaskList(PENDING_TASK_LIST* list);

// BEGIN IMMEDIATE takes the write lock at once, so a read-then-delete cannot interleave with a
// writer in another process, and two writers queue on the busy time-out instead of one failing
// half-way. Rolled back unless committed.
class WriteTransaction {
 public:
  explicit WriteTransaction(CppSQLite3DB& db);
  WriteTransaction(const WriteTransaction&) = delete;
  WriteTransaction& operator=(const WriteTransaction&) = delete;
  ~WriteTransaction();
  void Commit();

 private:
  CppSQLite3DB& db_;
  bool open_;
};

}  // namespace rpservdb
