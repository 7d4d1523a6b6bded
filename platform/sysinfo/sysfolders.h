// The system folders in the forms the installer side asks for: the narrow System folder and the
// 32-bit System folder of a 64-bit machine (C:\Windows\SysWOW64). Results as the system's folder
// queries: the length written without the terminator, or the size needed with it when the buffer is
// too small (or null).
#pragma once

#include "platform/wintypes.h"

extern "C" {

// The System folder in the ANSI code page.
UINT GetSystemDirectoryA(LPSTR buffer, UINT bufferBytes);
// 0 with ERROR_CALL_NOT_IMPLEMENTED on a 32-bit machine, which has no such folder.
UINT GetSystemWow64DirectoryW(LPWSTR buffer, UINT bufferChars);
UINT GetSystemWow64DirectoryA(LPSTR buffer, UINT bufferBytes);

}  // extern "C"
