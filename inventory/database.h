// The asset database: hwinventory.db in the REPORT folder below the protection product's folder,
// its tables and helpers, and the name of the user the inventory is taken for.
#pragma once

#include <cstdint>
#include <string>

#include "inventory/records.h"
#include "platform/wintypes.h"
#include "support/agentutil/clientdb/cppsqlite3.h"

namespace inventory {

// Error numbers of the inventory.
constexpr uint32_t kErrTableCount = 4;   // a table did not answer its count (it is then created)
constexpr uint32_t kErrDatabase = 5000;  // the database could not be opened or a statement failed
constexpr uint32_t kErrGeneral = 5001;   // missing argument, conversion, path or folder failure

constexpr const wchar_t* kDatabaseFile = L"hwinventory.db";

// IsTableExists: the table is missing, or its count failed for another reason (busy, damaged).
constexpr int kTableMissing = -1;
constexpr int kTableUnreadable = -2;

// Opens (creating when missing) the database file at the wide path and creates the tables the pass
// keeps that are missing. *error: 0, 5000 (open, configuration or a table) or 5001 (conversion).
bool OpenDatabase(const WCHAR* path, CppSQLite3DB* db, uint32_t* error);
// Closes the connection (only this one: other connections of the process stay usable).
bool CloseDatabase(CppSQLite3DB* db);
// Runs the create statement of a table id; false with 5000 for an unknown id or a failed statement.
bool CreateTableIfNotExists(CppSQLite3DB* db, uint32_t tableId, uint32_t* error);
// The table's row count; kTableMissing (error 4) when there is no such table, kTableUnreadable (error
// 5000) when the count failed otherwise, so that a busy or damaged table is never created anew.
int IsTableExists(CppSQLite3DB* db, const char* tableName, uint32_t* error);

// The create statement of a table id, or null for an unknown id.
const char* CreateStatementOf(uint32_t tableId);

// The user the inventory is taken for: the user of the first active local (console) session, else
// the account the process runs as ("SYSTEM" when that cannot be read). Worked out once per process.
bool GetCurrentUserName(std::string& name, uint32_t* error);
// Stores the UTF-8 form of a wide user name as the process's user name; false when it does not convert.
bool ConvertUserNameToUTF8(std::wstring name);

// The NetBIOS computer name and the domain or workgroup into the system record.
bool GetSystemNetBiosInfo(SystemRecord* system, uint32_t* error);

namespace testing {
// Forgets the process's user name, as a newly loaded library has it.
void ForgetCurrentUserName();
}  // namespace testing

}  // namespace inventory
