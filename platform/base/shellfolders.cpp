/*
 * Answers both shell queries without making or changing a folder or file: a folder number picks
 * one of a fixed set of path constants, and a short name is the caller's own path, handed back
 * once its attributes could be read.
 */
#include "platform/base/shellfolders.h"

#include <cwchar>

#include "platform/base/files.h"
#include "platform/base/knownfolders.h"

extern "C" LONG SHGetFolderPathW(HWND /*window*/, int csidl, HANDLE /*token*/, DWORD /*flags*/, WCHAR* path) {
  if (path == nullptr) return E_INVALIDARG;
  const wchar_t* folder = nullptr;
  // With the create flag masked off, 0x8023 picks the same folder as 0x0023.
  switch (csidl & ~CSIDL_FLAG_CREATE) {
    case CSIDL_COMMON_APPDATA:
      folder = plat::kProgramDataFolder;
      break;
    case CSIDL_WINDOWS:
      folder = plat::kWindowsFolder;
      break;
    case CSIDL_SYSTEM:
      folder = plat::kSystemFolder;
      break;
    case CSIDL_PROGRAM_FILES:
      folder = plat::kProgramFilesFolder;
      break;
    case CSIDL_PROGRAM_FILESX86:
      folder = plat::kProgramFilesX86Folder;
      break;
    default:
      return E_INVALIDARG;
  }
  std::wcscpy(path, folder);
  return S_OK;
}

extern "C" DWORD GetShortPathNameW(const WCHAR* longPath, WCHAR* shortPath, DWORD shortPathChars) {
  if (longPath == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (GetFileAttributesW(longPath) == INVALID_FILE_ATTRIBUTES) return 0;
  const DWORD length = static_cast<DWORD>(std::wcslen(longPath));
  // The terminator needs a place too: "C:\a" has length 4, so a buffer of 4 gets the answer 5.
  if (shortPath == nullptr || shortPathChars <= length) return length + 1;
  std::wmemmove(shortPath, longPath, length + 1);
  return length;
}
