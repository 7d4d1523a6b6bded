// The file facts the host keeps no field for: the system's attributes (hidden, system, archive, a
// read-only folder) and the creation time. They live in extended attributes of the file itself, so
// they follow it through renames and are seen by every process; on a host file system without
// extended attributes they are kept in memory for the life of the process instead.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "platform/base/files.h"

namespace plat::files {

// A regular file without the owner's write bit is read-only.
inline bool IsReadOnlyFile(const struct stat& st) { return S_ISREG(st.st_mode) && (st.st_mode & S_IWUSR) == 0; }

// The attributes of a stat-ed host file.
DWORD AttributesOf(const std::string& host, const struct stat& st);
// Stores attributes: READONLY of a file through its permissions, the rest in the extended
// attribute. False with errno set when the host refuses.
bool StoreAttributes(const std::string& host, const struct stat& st, DWORD attributes);
// Copies the stored attributes of one file to another (a copy of a file keeps them).
bool CopyStoredAttributes(const std::string& from, const struct stat& fromSt, const std::string& to);

// Creation time in 100 ns units since 1601: the stored one, else the last-write time.
int64_t CreationTimeOf(const std::string& host, const struct stat& st);
bool StoreCreationTime(const std::string& host, const struct stat& st, int64_t value);

}  // namespace plat::files
