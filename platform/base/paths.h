// The system root and the mapping of Windows paths onto the host.
//
// `AGENT_SYSROOT` names the root folder of the simulated machine. Drive letters A to Y are folders
// of that root ("C:\Program Files" is "$AGENT_SYSROOT/c/Program Files"), and a drive exists while
// its folder does; drive Z stands for the host's own file tree, which is how the layer names files
// outside the system root (the build's agent folder, for one). Each component is matched case-insensitively against what exists at the
// moment of the call; components that do not exist yet keep the case they were given in.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/wintypes.h"

namespace plat {

// The system root named by AGENT_SYSROOT (read at every call, without a trailing slash), or
// nothing when the variable is unset or empty.
std::optional<std::string> SysrootDir();

// Lexically normalises a Windows path: "/" becomes "\", repeated separators collapse, "." and ".."
// are resolved, a "\\?\" prefix is dropped and the drive letter is upper-cased. A relative path is
// taken relative to the process's current directory. False (with the last error set) for an empty
// path, a UNC path, an invalid drive or ".." above the root.
bool NormalizeWindowsPath(std::wstring_view winPath, std::wstring& normalized);

// Maps a Windows path to the host path it names now. False (last error ERROR_PATH_NOT_FOUND or
// ERROR_INVALID_NAME) when the path cannot be mapped: no system root is set for a drive path, or
// the drive does not exist (its folder is missing from the system root; drive C always exists).
bool MapPath(std::wstring_view winPath, std::string& hostPath);

// The Windows path of a host path: inside the system root it is a drive path, elsewhere a Z: path.
std::wstring HostToWindowsPath(std::string_view hostPath);

// The process's current directory (a normalised Windows path); initially the folder of the program.
std::wstring CurrentDirectory();
bool SetCurrentDirectoryPath(std::wstring_view winPath);

}  // namespace plat

extern "C" DWORD GetCurrentDirectoryW(DWORD bufferChars, WCHAR* buffer);
extern "C" BOOL SetCurrentDirectoryW(const WCHAR* path);
