// Files that hold secrets (the registry store, the client database) are readable by their owning
// account only.
#pragma once

#include <string>

#include "platform/wintypes.h"

namespace plat {

// Readies the host file of an SQLite database that holds secrets, before SQLite opens it. A missing
// file is created empty with mode 0600, so that it is never readable by others, not even for the
// moment before its first write; SQLite then creates its side files (-wal, -shm, -journal) with the
// main file's mode. A file an earlier version left readable by others, and its side files, lose
// every right of group and others. Failures are left to SQLite's open to report.
void PrepareOwnerOnlyDatabase(const std::string& hostPath);

}  // namespace plat

// An extension of this platform for SQLite, which opens its files on the host by itself where the
// system's SQLite opens the Windows path it is given: the host path (UTF-8) of the database that
// the Windows path `path` (UTF-8) names now, to hand to sqlite3_open. With DATABASE_PATH_OWNER_ONLY
// the database is readied to hold secrets first, as above, when the path is handed out. The result
// is the length written without the terminator or, when `bufferBytes` is too small (0 asks), the
// size needed with it; 0 on failure with the last error: ERROR_INVALID_PARAMETER for a null path,
// unknown flags or a null buffer with a size, ERROR_NO_UNICODE_TRANSLATION for a path that is not
// UTF-8, or the path mapping's own (platform/base/paths.h).
#define DATABASE_PATH_OWNER_ONLY 0x00000001u
extern "C" DWORD GetDatabaseHostPathA(LPCSTR path, DWORD flags, LPSTR buffer, DWORD bufferBytes);
