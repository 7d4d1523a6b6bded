// Files that hold secrets (the registry store, the client database) are readable by their owning
// account only.
#pragma once

#include <sys/stat.h>

#include <string>

#include "platform/wintypes.h"

namespace plat {

// Readies the host file of an SQLite database that holds secrets, before SQLite opens it. A missing
// file is created empty with mode 0600, so that it is never readable by others, not even for the
// moment before its first write; SQLite then creates its side files (-wal, -shm, -journal) with the
// main file's mode. A file an earlier version left readable by others, and its side files, lose
// every right of group and others. Failures are left to SQLite's open to report.
void PrepareOwnerOnlyDatabase(const std::string& hostPath);

// The host path that the Windows path `path` (UTF-8) names now, as MapPath gives it, for
// GetDatabaseHostPathA below. `existing` tells whether it leads to an existing file by the path's
// own spelling, `st` then being that file's status from a stat taken during the call. False with
// the last error as GetDatabaseHostPathA sets it.
bool MapDatabasePath(const char* path, std::string& host, struct stat& st, bool& existing);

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

// Which file a database path leads to: its device and inode on the host, both 0 when not known.
typedef struct DATABASE_FILE_ID {
  ULONGLONG Device;
  ULONGLONG Inode;
} DATABASE_FILE_ID;

// As GetDatabaseHostPathA, and which file the path leads to at the moment of the call, in `fileId`
// (optional), from the stat the mapping takes anyway: SQLite's moved-file check then costs no stat
// of its own. Known when the file exists and the path spells it as it is (every open of the
// agent's own database); 0s otherwise, and on failure.
extern "C" DWORD GetDatabaseHostPathExA(LPCSTR path, DWORD flags, LPSTR buffer, DWORD bufferBytes,
                                        DATABASE_FILE_ID* fileId);
