// Files that hold secrets (the registry store, the client database) are readable by their owning
// account only.
#pragma once

#include <string>

namespace plat {

// Readies the host file of an SQLite database that holds secrets, before SQLite opens it. A missing
// file is created empty with mode 0600, so that it is never readable by others, not even for the
// moment before its first write; SQLite then creates its side files (-wal, -shm, -journal) with the
// main file's mode. A file an earlier version left readable by others, and its side files, lose
// every right of group and others. Failures are left to SQLite's open to report.
void PrepareOwnerOnlyDatabase(const std::string& hostPath);

}  // namespace plat
