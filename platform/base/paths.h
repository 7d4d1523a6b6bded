// The system root and the mapping of Windows paths onto the host.
//
// `AGENT_SYSROOT` names the root folder of the simulated machine. Drive letters A to Y are folders
// of that root ("C:\Program Files" is "$AGENT_SYSROOT/c/Program Files"), and a drive exists while
// its folder does; drive Z stands for the host's own file tree, which is how the layer names files
// outside the system root (the build's agent folder, for one). Z: is reached only by a path that
// names it outright ("Z:\usr\lib"): no relative path, drive-relative path or current directory
// leads there. Each component is matched case-insensitively against what exists at the moment of
// the call; components that do not exist yet keep the case they were given in.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/wintypes.h"

namespace plat {

// The drive that names the host's own tree.
inline constexpr wchar_t kHostDrive = L'Z';

// The system root named by AGENT_SYSROOT (read at every call, without a trailing slash), or
// nothing when the variable is unset or empty.
std::optional<std::string> SysrootDir();

// Lexically normalises a Windows path: "/" becomes "\", repeated separators collapse, "." and ".."
// are resolved (never above the root of the drive), trailing dots and blanks are dropped from every
// component as the system drops them ("file.txt. " is "file.txt"; a component of nothing else is
// dropped whole), a "\\?\" prefix is dropped and the drive letter is upper-cased. A relative path
// is taken relative to the process's current directory, a drive-relative one ("C:x") relative to
// the root of that drive. False with the last error set:
//   ERROR_PATH_NOT_FOUND  an empty path, ".." above the root, "Z:" without a root ("Z:x"), or
//                         "\\?\" followed by anything but a drive path
//   ERROR_BAD_NETPATH     a UNC path, "\\?\UNC\..." included (the machine has no shares)
//   ERROR_FILE_NOT_FOUND  a device: "\\.\...", or a last component that is one of the system's
//                         device names (CON, PRN, AUX, NUL, COM1-COM9, LPT1-LPT9; any case, any
//                         extension). The machine has no devices, NUL included: a host device
//                         behind a path would be open to deleting, renaming and re-permissioning.
//   ERROR_INVALID_NAME    a reserved character (<>:"|?* or a control character) in a name
//   ERROR_INVALID_DRIVE   a drive that is not a letter
bool NormalizeWindowsPath(std::wstring_view winPath, std::wstring& normalized);

// Maps a Windows path to the host path it names now. False with the last error set when the path
// cannot be mapped: NormalizeWindowsPath's errors, ERROR_PATH_NOT_FOUND when no system root is set
// for a drive path or the drive does not exist (its folder is missing from the system root; drive C
// always exists), ERROR_INVALID_NAME for a name the host cannot hold.
bool MapPath(std::wstring_view winPath, std::string& hostPath);

// The Windows path of a host path: inside the system root it is a drive path, elsewhere a Z: path.
std::wstring HostToWindowsPath(std::string_view hostPath);

// The process's current directory (a normalised Windows path), always on a drive of the machine.
// Initially the host folder the process started in when that lies on a drive of the machine (so a
// program started through CreateProcess has its caller's), else the System folder, as a service
// has. Setting it to a folder of the host's tree (Z:) fails with ERROR_ACCESS_DENIED.
std::wstring CurrentDirectory();
bool SetCurrentDirectoryPath(std::wstring_view winPath);

}  // namespace plat

extern "C" DWORD GetCurrentDirectoryW(DWORD bufferChars, WCHAR* buffer);
extern "C" BOOL SetCurrentDirectoryW(const WCHAR* path);
