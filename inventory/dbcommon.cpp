// The asset database's helpers: opening and configuring it, its tables, closing it.
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "agent/core/textconv.h"
#include "inventory/database.h"
#include "inventory/delta.h"
#include "inventory/invlog.h"

namespace inventory {
namespace {

// Keeps the create statements of the asset database by table id and opens, checks and closes the
// database through them. OpenDatabase converts the path, opens and configures the connection, then
// counts the rows of each table in kOpenedTables. Those found missing go to CreateTables, which
// runs CreateTableIfNotExists for each inside one transaction. SQLite exceptions are caught here,
// logged and turned into a false or negative result with a number in *error, so callers test
// results instead of catching.
struct TableStatement {
  uint32_t id;
  const char* idName;
  const char* statement;
};

// Looked up by id, not by position: there is no id 4, so TABLE_ID_LOCAL_USERS (5) stands at index
// 4. IF NOT EXISTS leaves an existing table as it is, so a column added here does not reach
// databases that already have the table.
constexpr TableStatement kTables[] = {
    {TABLE_ID_SYSINFO, "TABLE_ID_SYSINFO",
     "create table IF NOT EXISTS SysInfo (ComputerName varchar, DomainName varchar, PlatformID integer, OSID "
     "integer, OSName varchar, OSVersion varchar, OSServicePack integer, OSSystemType varchar, OSManufacturer "
     "varchar, OSPartialKey varchar, SystemStartTime integer, SystemLastShutDownTime integer, BIOSDate varchar, "
     "BIOSVersion varchar, BIOSManufacturer varchar, BIOSSerialNo varchar, ProcessorCoreCount integer, "
     "ProcessorLogicalCoreCount integer, ProcessorName varchar, ProcessorFrequency varchar, ProcessorManufacturer "
     "varchar, ProcessorVersion varchar, SystemManufacturer varchar, SystemModel varchar, MBoardName varchar, "
     "MBoardManufacturer varchar, MBoardModel varchar, MBoardSerial varchar, PhysicalMemorySize integer, "
     "VirtualMemorySize integer );"},
    {TABLE_ID_INSTALLED_PROGRAMS, "TABLE_ID_INSTALLED_PROGRAMS",
     "create table IF NOT EXISTS Installed_Programs (Name varchar, Publisher varchar, InstalledDate integer, "
     "ProgramSize integer, Version1 integer, Version2 integer, Version3 integer, Version4 integer, PartialKey "
     "varchar, LicenseStatus integer unsigned );"},
    {TABLE_ID_INSTALLED_UPDATES, "TABLE_ID_INSTALLED_UPDATES",
     "create table IF NOT EXISTS Installed_Updates (Title varchar, Publisher varchar, InstalledDate integer );"},
    {TABLE_ID_ASSET_MANAGEMENT, "TABLE_ID_ASSET_MANAGEMENT",
     "create table IF NOT EXISTS asset_management (incident_date integer, category_id integer, username varchar, "
     "asset_name varchar, asset_id integer, details varchar, m_id varchar, g_id integer );"},
    {TABLE_ID_LOCAL_USERS, "TABLE_ID_LOCAL_USERS",
     "create table IF NOT EXISTS LocalUsers (UserName varchar, AccountType integer, LastLogonTime integer, "
     "AccountStatus integer );"},
    {TABLE_ID_PRINTERS, "TABLE_ID_PRINTERS", "create table IF NOT EXISTS Printers (Name varchar, Location varchar );"},
    {TABLE_ID_ADAPTERS, "TABLE_ID_ADAPTERS", "create table IF NOT EXISTS Adapters (Name varchar, Type integer );"},
    {TABLE_ID_MEMORY_SLOTS, "TABLE_ID_MEMORY_SLOTS",
     "create table IF NOT EXISTS MemorySlots (Name varchar, Size integer );"},
    {TABLE_ID_DISK_STORAGE, "TABLE_ID_DISK_STORAGE",
     "create table IF NOT EXISTS DiskStorage (DiskNumber integer, MediaType integer, VolumeName varchar, "
     "FileSystem varchar, TotalSize integer, FreeSpace integer, IsVolEncrypted integer );"},
    {TABLE_ID_NETWORK_ADAPTER, "TABLE_ID_NETWORK_ADAPTER",
     "create table IF NOT EXISTS NetworkAdapter (MacAddress varchar, Name varchar, Description varchar, "
     "DHCPEnabled integer, AutoConfigure integer, NetBiosOverTcpip integer, IsTunnelAdapter integer );"},
    {TABLE_ID_DISK_NETWORK_ADAPTER_ADDRESSES, "TABLE_ID_DISK_NETWORK_ADAPTER_ADDRESSES",
     "create table IF NOT EXISTS NetworkAdapterAddresses (MacAddress varchar, Name varchar, IPAddress varchar, "
     "AddressType integer, AddressIndex integer, AddressQualifier integer );"},
    {TABLE_ID_USB_MASS_STORAGE_DEVICES, "TABLE_ID_USB_MASS_STORAGE_DEVICES",
     "create table IF NOT EXISTS UsbMassStorageDevices (SerialNumber varchar, VendorId integer, ProductID integer, "
     "ProductName varchar, VendorName varchar, DriveLetter varchar, StorageCapacity integer );"},
    {TABLE_ID_STATUS_CHANGE, "TABLE_ID_STATUS_CHANGE", "create table IF NOT EXISTS StatusChange (Flag integer );"},
};

// The result points into the constant table and stays valid for the life of the program; null
// means an unknown id.
const TableStatement* FindTable(uint32_t id) {
  for (const TableStatement& t : kTables) {
    if (t.id == id) return &t;
  }
  return nullptr;
}

// The tables the pass keeps that the open creates (Printers is the printers step's own).
struct OpenedTable {
  // Must match the name in the create statement of the id. Otherwise the count would report the
  // table missing at every open, although the statement had created it.
  const char* name;
  uint32_t id;
};
// Tables not listed here are created only when CreateTableIfNotExists is called with their id.
constexpr OpenedTable kOpenedTables[] = {
    {"SysInfo", TABLE_ID_SYSINFO},
    {"Installed_Programs", TABLE_ID_INSTALLED_PROGRAMS},
    {"LocalUsers", TABLE_ID_LOCAL_USERS},
    {"Adapters", TABLE_ID_ADAPTERS},
    {"DiskStorage", TABLE_ID_DISK_STORAGE},
    {"NetworkAdapter", TABLE_ID_NETWORK_ADAPTER},
    {"NetworkAdapterAddresses", TABLE_ID_DISK_NETWORK_ADAPTER_ADDRESSES},
    {"UsbMassStorageDevices", TABLE_ID_USB_MASS_STORAGE_DEVICES},
};

// Table names come from this library only; anything but a plain name is refused rather than spliced.
bool IsPlainName(const char* name) {
  // A table name cannot be bound as a statement parameter, so IsTableExists has to put it into the
  // query text, and this check comes first. "Installed_Programs" passes; "a b" or an empty name
  // does not.
  if (name == nullptr || name[0] == '\0') return false;
  for (const char* p = name; *p != '\0'; ++p) {
    // The cast is needed because isalnum is undefined for negative values, which a signed char
    // gives for bytes above 127.
    if (std::isalnum(static_cast<unsigned char>(*p)) == 0 && *p != '_') return false;
  }
  return true;
}

// SQLite uses code 1 for many errors, a syntax error among them, so the text decides. It is
// searched, not compared whole, because the message also carries the table name. Busy (5) and
// corrupt (11) already fail the code test.
bool IsMissingTable(const CppSQLite3Exception& e) {
  return e.errorCode() == 1 /* SQLITE_ERROR */ && std::strstr(e.errorMessage(), "no such table") != nullptr;
}

// The missing tables of a new database are created in one transaction of their own (before and
// apart from a pass's transaction): one sync for all of them instead of one each.
bool CreateTables(CppSQLite3DB* db, const std::vector<const OpenedTable*>& missing, uint32_t* error) {
  constexpr const char* kFn = "OpenDatabase()";
  try {
    // IMMEDIATE takes the write lock at once, so a database locked by another writer fails here,
    // before any table is created.
    db->ExecDML("BEGIN IMMEDIATE TRANSACTION;");
  } catch (const CppSQLite3Exception& e) {
    INV_LOGA(LOG_LEVEL_ERROR, kFn, "%s", e.errorMessage());
    *error = kErrDatabase;
    return false;
  }
  for (const OpenedTable* t : missing) {
    // The first failure undoes the tables created before it, so a new database gets the whole
    // group or none. *error keeps the number set by the failed creation; a failing rollback is
    // only logged.
    if (!CreateTableIfNotExists(db, t->id, error)) {
      INV_LOGA(LOG_LEVEL_ERROR, kFn, "CreateTableIfNotExists for %s table failed. (Error = %lu)", t->name,
               static_cast<unsigned long>(*error));
      try {
        db->ExecDML("ROLLBACK;");
      } catch (const CppSQLite3Exception& e) {
        INV_LOGA(LOG_LEVEL_ERROR, kFn, "%s", e.errorMessage());
      }
      return false;
    }
  }
  try {
    // The tables last only once this succeeds, so a failed commit makes the open fail as well.
    db->ExecDML("COMMIT TRANSACTION;");
  } catch (const CppSQLite3Exception& e) {
    INV_LOGA(LOG_LEVEL_ERROR, kFn, "%s", e.errorMessage());
    *error = kErrDatabase;
    return false;
  }
  return true;
}

}  // namespace

// Null for an id without a statement, such as 4.
const char* CreateStatementOf(uint32_t tableId) {
  const TableStatement* t = FindTable(tableId);
  return t == nullptr ? nullptr : t->statement;
}

// With a missing argument it returns false before *error is written, since error itself may be the
// null one.
bool OpenDatabase(const WCHAR* path, CppSQLite3DB* db, uint32_t* error) {
  constexpr const char* kFn = "OpenDatabase()";
  if (error == nullptr || path == nullptr || db == nullptr) {
    INV_LOG(LOG_LEVEL_ERROR, kFn, L"Invalid Parameter. Exit.");
    return false;
  }
  *error = 0;
  std::string utf8;
  if (!ConvertWideCharToUTF8(path, utf8)) {
    *error = kErrGeneral;
    INV_LOG(LOG_LEVEL_ERROR, kFn, L"ConvertWideCharToUTF8() failed...(Error : %lu)",
            static_cast<unsigned long>(*error));
    return false;
  }
  INV_LOGA(LOG_LEVEL_DEBUG, kFn, "%s", utf8.c_str());
  try {
    db->Open(utf8.c_str());
    // SQLite keeps this setting per connection, not in the file, so it has to be set at every
    // open.
    db->EnableForeignKeys(true);
    // Takes effect only while the database is still empty; an existing file keeps the encoding it
    // was created with.
    db->ExecDML("PRAGMA encoding = UTF8");
  } catch (const CppSQLite3Exception& e) {
    INV_LOGA(LOG_LEVEL_ERROR, kFn, "%s", e.errorMessage());
    try {
      // Close can throw too; caught here, so the caller still gets 5000 and no exception.
      db->Close();
    } catch (const CppSQLite3Exception& closing) {
      INV_LOGA(LOG_LEVEL_ERROR, kFn, "%s", closing.errorMessage());
    }
    *error = kErrDatabase;
    return false;
  }
  std::vector<const OpenedTable*> missing;
  for (const OpenedTable& t : kOpenedTables) {
    // Only the two negative results matter here: a count of 0 is an existing, empty table.
    const int count = IsTableExists(db, t.name, error);
    if (count == kTableUnreadable) {
      // Busy or damaged: creating it would not help, and refilling it would lose what it holds.
      INV_LOGA(LOG_LEVEL_ERROR, kFn, "Table %s cannot be read. (Error = %lu)", t.name,
               static_cast<unsigned long>(*error));
      return false;
    }
    if (count == kTableMissing) missing.push_back(&t);
  }
  // A new file has every listed table missing and gets them in one commit. A complete database
  // skips this step and so takes no write lock on opening.
  if (!missing.empty() && !CreateTables(db, missing, error)) return false;
  *error = 0;
  return true;
}

// False for a null pointer, without a log line, and for a close that throws.
bool CloseDatabase(CppSQLite3DB* db) {
  constexpr const char* kFn = "CloseDatabase()";
  if (db == nullptr) return false;
  try {
    // Only this connection: the library stays initialised for the registry store's and the
    // caller's connections, which a library shutdown would pull from under them.
    db->Close();
  } catch (const CppSQLite3Exception& e) {
    INV_LOGA(LOG_LEVEL_ERROR, kFn, "DB close failed. (Err = %s)", e.errorMessage());
    return false;
  }
  return true;
}

// Succeeds also when the table exists, without comparing its columns. Inside an open transaction,
// as in CreateTables, the new table is kept or undone with that transaction; otherwise the
// statement commits by itself.
bool CreateTableIfNotExists(CppSQLite3DB* db, uint32_t tableId, uint32_t* error) {
  constexpr const char* kFn = "CreateTableIfNotExists()";
  if (error == nullptr || db == nullptr) {
    INV_LOG(LOG_LEVEL_ERROR, kFn, L"Invalid Parameter. Exit.");
    return false;
  }
  *error = 0;
  const TableStatement* t = FindTable(tableId);
  if (t == nullptr) {
    *error = kErrDatabase;
    INV_LOG(LOG_LEVEL_ERROR, kFn, L"Invalid Table Id. Failed.");
    return false;
  }
  INV_LOGA(LOG_LEVEL_DEBUG, kFn, "Table Id == %s.", t->idName);
  INV_LOGA(LOG_LEVEL_DEBUG, kFn, "%s", t->statement);
  try {
    db->ExecDML(t->statement);
  } catch (const CppSQLite3Exception& e) {
    *error = kErrDatabase;
    INV_LOGA(LOG_LEVEL_ERROR, kFn, "%s", e.errorMessage());
    return false;
  }
  return true;
}

// One number carries both answers: 0 or more is the row count of an existing table, negative
// values are the two failures. Test against the constants, not for zero.
int IsTableExists(CppSQLite3DB* db, const char* tableName, uint32_t* error) {
  constexpr const char* kFn = "IsTableExists()";
  // A refused name counts as unreadable, not missing, so it can never lead to a table being
  // created.
  if (error == nullptr || db == nullptr || !IsPlainName(tableName)) {
    INV_LOG(LOG_LEVEL_ERROR, kFn, L"Invalid Parameter. Exit.");
    if (error != nullptr) *error = kErrGeneral;
    return kTableUnreadable;
  }
  const std::string query = std::string("select count(*) from ") + tableName + ";";
  try {
    const int count = db->ExecScalar(query.c_str());
    *error = 0;
    return count;
  } catch (const CppSQLite3Exception& e) {
    INV_LOGA(LOG_LEVEL_ERROR, kFn, "Query select count(*) failed. (Err = %s)", e.errorMessage());
    // In a new file the count on SysInfo fails with "no such table", giving error 4 and
    // kTableMissing; a locked file gives 5000 and kTableUnreadable.
    if (IsMissingTable(e)) {
      *error = kErrTableCount;
      return kTableMissing;
    }
    *error = kErrDatabase;
    return kTableUnreadable;
  }
}

}  // namespace inventory
