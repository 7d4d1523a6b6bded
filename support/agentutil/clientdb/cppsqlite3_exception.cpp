/*
 * Turns an SQLite result code and a detail text into an exception that owns its formatted message,
 * such as "SQLITE_BUSY[5]: database is locked".
 */
#include <sqlite3.h>

#include "support/agentutil/clientdb/cppsqlite3.h"

namespace {

// The position is the code, so the order must follow SQLite's numbering: SQLITE_BUSY is 5 and sits
// sixth.
constexpr const char* kCodeNames[] = {
    "SQLITE_OK",       "SQLITE_ERROR",      "SQLITE_INTERNAL", "SQLITE_PERM",      "SQLITE_ABORT", "SQLITE_BUSY",
    "SQLITE_LOCKED",   "SQLITE_NOMEM",      "SQLITE_READONLY", "SQLITE_INTERRUPT", "SQLITE_IOERR", "SQLITE_CORRUPT",
    "SQLITE_NOTFOUND", "SQLITE_FULL",       "SQLITE_CANTOPEN", "SQLITE_PROTOCOL",  "SQLITE_EMPTY", "SQLITE_SCHEMA",
    "SQLITE_TOOBIG",   "SQLITE_CONSTRAINT", "SQLITE_MISMATCH", "SQLITE_MISUSE",    "SQLITE_NOLFS", "SQLITE_AUTH",
    "SQLITE_FORMAT",   "SQLITE_RANGE",
};

}  // namespace

const char* CppSQLite3Exception::errorCodeAsString(int code) {
  if (code >= 0 && code < static_cast<int>(sizeof(kCodeNames) / sizeof(kCodeNames[0]))) return kCodeNames[code];
  // Codes past the table, such as 100 for SQLITE_ROW, are named here.
  switch (code) {
    case SQLITE_ROW:
      return "SQLITE_ROW";
    case SQLITE_DONE:
      return "SQLITE_DONE";
    case CPPSQLITE_ERROR:
      return "CPPSQLITE_ERROR";
    default:
      return "UNKNOWN_ERROR";
  }
}

CppSQLite3Exception::CppSQLite3Exception(int errorCode, const char* detail, bool releaseDetail)
    : code_(errorCode),
      message_(
          sqlite3_mprintf("%s[%d]: %s", errorCodeAsString(errorCode), errorCode, detail != nullptr ? detail : "")) {
  // The initializers have already copied the text into message_, so SQLite's buffer can go now.
  if (releaseDetail && detail != nullptr) sqlite3_free(const_cast<char*>(detail));
}

// Each copy gets its own message, since each destructor frees the one it holds.
CppSQLite3Exception::CppSQLite3Exception(const CppSQLite3Exception& other)
    : code_(other.code_), message_(other.message_ != nullptr ? sqlite3_mprintf("%s", other.message_) : nullptr) {}

CppSQLite3Exception::~CppSQLite3Exception() { sqlite3_free(message_); }
