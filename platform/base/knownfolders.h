// The fixed folders of drive C. The layer answers the folder queries (Windows, System, Temp, the
// All Users profile, Program Files) from these names, and the sysroot tool creates exactly these
// folders in a new system root, so both sides must take them from here.
#pragma once

#include "platform/wintypes.h"

namespace plat {

inline constexpr const wchar_t* kWindowsFolder = L"C:\\Windows";
inline constexpr const wchar_t* kSystemFolder = L"C:\\Windows\\System32";
inline constexpr const wchar_t* kProgramFilesFolder = L"C:\\Program Files";
inline constexpr const wchar_t* kProgramFilesX86Folder = L"C:\\Program Files (x86)";
// The All Users profile (the common application-data folder).
inline constexpr const wchar_t* kProgramDataFolder = L"C:\\ProgramData";
inline constexpr const wchar_t* kTempFolder = L"C:\\Windows\\Temp";

// Every known folder, parents before children, for the tool that builds a system root.
inline constexpr const wchar_t* kKnownFolders[] = {
    kWindowsFolder, kSystemFolder, kTempFolder, kProgramFilesFolder, kProgramFilesX86Folder, kProgramDataFolder,
};

}  // namespace plat

// Folder queries of the system. Each returns the length written without the terminator, or, when
// the buffer is too small (or null), the size needed including the terminator.
extern "C" DWORD GetWindowsDirectoryW(WCHAR* buffer, UINT bufferChars);
extern "C" DWORD GetSystemDirectoryW(WCHAR* buffer, UINT bufferChars);
// The temporary folder with its trailing backslash; whether it exists is not checked.
extern "C" DWORD GetTempPathW(DWORD bufferChars, WCHAR* buffer);
