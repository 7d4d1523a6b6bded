// The shell's folder query by CSIDL and the short form of a path. This machine keeps no 8.3 short
// names (as a volume with short names turned off): the short form of an existing path is the path
// itself, blanks and all.
#pragma once

#include "platform/wintypes.h"

#define CSIDL_COMMON_APPDATA 0x0023
#define CSIDL_WINDOWS 0x0024
#define CSIDL_SYSTEM 0x0025
#define CSIDL_PROGRAM_FILES 0x0026
#define CSIDL_PROGRAM_FILESX86 0x002a
#define CSIDL_FLAG_CREATE 0x8000
#define SHGFP_TYPE_CURRENT 0
#define SHGFP_TYPE_DEFAULT 1

#ifndef S_OK
#define S_OK 0L
#endif
#ifndef E_INVALIDARG
#define E_INVALIDARG static_cast<LONG>(0x80070057u)
#endif

extern "C" {

// The known folders of drive C (platform/base/knownfolders.h) into `path` (MAX_PATH characters);
// any other folder: E_INVALIDARG. The window and token are not used.
LONG SHGetFolderPathW(HWND window, int csidl, HANDLE token, DWORD flags, WCHAR* path);
// The length written, or the size needed when the buffer is too small; 0 with the lookup's error
// when the path does not exist.
DWORD GetShortPathNameW(const WCHAR* longPath, WCHAR* shortPath, DWORD shortPathChars);

}  // extern "C"
