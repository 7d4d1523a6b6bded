// Shared by the file functions (not part of the layer's interface): turning path arguments into
// host paths with the system's length rules, and host failures into the system's errors.
#pragma once

#include <sys/stat.h>

#include <string>

#include "platform/wintypes.h"

namespace plat::files {

// The longest path (without terminator) a call takes unless it begins with "\\?\".
inline constexpr size_t kMaxPathChars = MAX_PATH - 1;
// A new folder leaves room for a file name of 8.3 form below it.
inline constexpr size_t kMaxFolderPathChars = MAX_PATH - 13;

// Maps a path argument. False with the last error set: ERROR_INVALID_PARAMETER for null,
// ERROR_FILENAME_EXCED_RANGE for a path longer than `maxChars`, or the mapping's own error.
bool ResolvePath(const WCHAR* path, std::string& host, size_t maxChars = kMaxPathChars);
// The wide form of a narrow (ANSI = UTF-8) path argument; null stays null.
bool WidenPath(const char* path, std::wstring& wide, const WCHAR*& result);

// The error for a name that does not exist: ERROR_PATH_NOT_FOUND when its folder is missing too.
DWORD MissingError(const std::string& host);
// errno of a host call on `host` as the system's error (ENOENT refined as above).
DWORD HostError(int err, const std::string& host);
// Sets the last error for a failed host call and returns FALSE.
BOOL FailHost(int err, const std::string& host);
BOOL Fail(DWORD error);

// Stat through the HostFs in force; false (errno kept) when the name does not exist.
bool StatHost(const std::string& host, struct stat& st);

// The folder part of a host path ("/" for a top-level name).
std::string HostParent(const std::string& host);

}  // namespace plat::files
