// The console database "clnmgr.db" of consoles from major version 5, through the database wrapper.
#include <cstdio>
#include <ctime>
#include <string>

#include "agent/core/textconv.h"
#include "platform/base/files.h"
#include "support/agentutil/clientdb/cppsqlite3.h"
#include "support/srvinfo/oldconsole.h"
#include "support/srvinfo/srvinfolog.h"

namespace srvinfo {
namespace {

constexpr size_t kProductVersionBytes = 10;

// Opens the database for reading. The old console's folder only ever gets read: a database that
// is not there is not created by opening it.
bool OpenExisting(const wchar_t* path, CppSQLite3DB& db) {
  std::string name;
  if (!ConvertWideCharToUTF8(path, name)) return false;
  const DWORD attributes = GetFileAttributesW(path);
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    SRVINFO_LOG(LOG_LEVEL_ERROR, L"open failed for %s(%u)", path, GetLastError());
    return false;
  }
  db.Open(name.c_str());
  return true;
}

void LogException(const CppSQLite3Exception& e) {
  SRVINFO_LOG(LOG_LEVEL_ERROR, L"An exception was thrown...");
  SRVINFO_LOG(LOG_LEVEL_ERROR, L"%S", e.errorMessage());
}

}  // namespace

bool SecondsToSystemTime(long long seconds, SYSTEMTIME* time) {
  if (time == nullptr || seconds <= 0) return false;
  const time_t value = static_cast<time_t>(seconds);
  struct tm utc;
  if (gmtime_r(&value, &utc) == nullptr || utc.tm_year + 1900 > 30827) return false;
  time->wYear = static_cast<WORD>(utc.tm_year + 1900);
  time->wMonth = static_cast<WORD>(utc.tm_mon + 1);
  time->wDayOfWeek = static_cast<WORD>(utc.tm_wday);
  time->wDay = static_cast<WORD>(utc.tm_mday);
  time->wHour = static_cast<WORD>(utc.tm_hour);
  time->wMinute = static_cast<WORD>(utc.tm_min);
  time->wSecond = 0;
  return true;
}

bool GetClientTableRecordCountForAC5OrAbove(const wchar_t* path, int* count) {
  SRVINFO_LOG(LOG_LEVEL_INFO, L"Called...");
  if (path == nullptr || count == nullptr) {
    SRVINFO_LOG(LOG_LEVEL_ERROR, L"Invalid input to function (NULL parameter(s)).");
    return false;
  }
  try {
    CppSQLite3DB db;
    if (!OpenExisting(path, db)) return false;
    *count = db.ExecScalar("select count(*) from client_master;");
    db.Close();
  } catch (const CppSQLite3Exception& e) {
    LogException(e);
    return false;
  }
  SRVINFO_LOG(LOG_LEVEL_INFO, L"Success.");
  return true;
}

bool GetAdminScannerEditionInfoFromDatabase(const wchar_t* path, BYTE* version, SYSTEMTIME* date, WORD* word) {
  if (path == nullptr || version == nullptr || date == nullptr || word == nullptr) return false;
  try {
    CppSQLite3DB db;
    if (!OpenExisting(path, db)) return false;
    char sql[256];
    std::snprintf(sql, sizeof(sql),
                  "select ProductVersion, VdbDate from clientav inner join client_master on clientav.guid = "
                  "client_master.guid where %d = (client_type & %d);",
                  4, 4);
    CppSQLite3Table table = db.GetTable(sql);
    if (table.NumRows() == 0) return false;
    table.SetRow(0);
    const char* encoded = table.FieldValue(0);
    const char* seconds = table.FieldValue(1);
    if (encoded == nullptr || seconds == nullptr) return false;
    DbBinaryField field;
    field.SetEncoded(reinterpret_cast<const unsigned char*>(encoded));
    // A product version shorter than its 10 bytes is a damaged row, not one to read past.
    if (field.GetBinaryLength() < static_cast<int>(kProductVersionBytes)) return false;
    const unsigned char* bytes = field.GetBinary();
    unsigned long long value = 0;
    if (std::sscanf(seconds, "%llu", &value) != 1 || value > static_cast<unsigned long long>(INT64_MAX)) return false;
    SYSTEMTIME when = *date;
    if (!SecondsToSystemTime(static_cast<long long>(value), &when)) return false;
    std::copy(bytes, bytes + kProductVersionBytes, version);
    *date = when;
    *word = static_cast<WORD>(bytes[4] | bytes[5] << 8);
    db.Close();
    return true;
  } catch (const CppSQLite3Exception& e) {
    LogException(e);
    return false;
  }
}

}  // namespace srvinfo
