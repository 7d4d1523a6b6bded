// Modules loaded by name at run time, over the host's dynamic loader. A bare name ("tracelog.dll",
// or "tracelog", which gets ".dll") is looked for, ignoring case, in the program's folder, then in
// the folder holding the platform layer (the build's agent folder, where every deliverable and
// stand-in lands), then in C:\Windows\System32 of the system root; a path goes through the path
// mapping. Loading one module twice gives the same handle, counted; FreeLibrary unloads it when
// the count drops to zero. Exports are found by name only: this platform has no ordinals.
#pragma once

#include "platform/wintypes.h"

#define LOAD_WITH_ALTERED_SEARCH_PATH 0x00000008u
#define LOAD_LIBRARY_AS_DATAFILE 0x00000002u
#define LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR 0x00000100u
#define LOAD_LIBRARY_SEARCH_APPLICATION_DIR 0x00000200u
#define LOAD_LIBRARY_SEARCH_SYSTEM32 0x00000800u
#define LOAD_LIBRARY_SEARCH_DEFAULT_DIRS 0x00001000u

#define GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT 0x00000002u
#define GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS 0x00000004u

// Failure gives null with ERROR_MOD_NOT_FOUND (also when the file exists but cannot be loaded).
extern "C" HMODULE LoadLibraryW(const WCHAR* name);
extern "C" HMODULE LoadLibraryA(const char* name);
// The flags are accepted; the search is the same (a module's own dependencies are found beside it).
extern "C" HMODULE LoadLibraryExW(const WCHAR* name, HANDLE reserved, DWORD flags);
extern "C" HMODULE LoadLibraryExA(const char* name, HANDLE reserved, DWORD flags);
extern "C" BOOL FreeLibrary(HMODULE module);
// Only exports of the module itself, never of the modules it depends on. A name below 0x10000 (an
// ordinal) fails with ERROR_PROC_NOT_FOUND.
extern "C" FARPROC GetProcAddress(HMODULE module, const char* name);
// A module already loaded (by LoadLibrary or as a dependency), by its file name or path; null
// names the program. No count is taken.
extern "C" HMODULE GetModuleHandleW(const WCHAR* name);
// As GetModuleHandleW, or, with GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, the module whose image
// holds the address `name` (how a library finds its own handle). The module's count goes up as a
// LoadLibrary would, so a FreeLibrary is owed, unless GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT
// asks for a look-up only. Null `module` or unknown flags fail with ERROR_INVALID_PARAMETER; no
// such module gives *module null and ERROR_MOD_NOT_FOUND.
extern "C" BOOL GetModuleHandleExW(DWORD flags, const WCHAR* name, HMODULE* module);
// The module's Windows path (Z:\... for host files outside the system root). A buffer too small
// receives as much as fits with a terminator, the result is its size and the last error
// ERROR_INSUFFICIENT_BUFFER.
extern "C" DWORD GetModuleFileNameW(HMODULE module, WCHAR* buffer, DWORD bufferChars);
extern "C" DWORD GetModuleFileNameA(HMODULE module, char* buffer, DWORD bufferChars);
