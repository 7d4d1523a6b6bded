// The process status interface: the ids of the running processes, a process's modules (its image
// only) and the file name of its image, as a Windows path (the path the program was started by,
// else the host file it runs, under Z: when outside the system root).
#pragma once

#include "platform/wintypes.h"

#define PROCESS_VM_READ 0x0010u

extern "C" {

// As many ids as fit in `bytes`; *bytesReturned tells how many bytes were filled.
BOOL EnumProcesses(DWORD* processIds, DWORD bytes, DWORD* bytesReturned);
// One module, the process's image; *bytesNeeded is the size the list needs.
BOOL EnumProcessModules(HANDLE process, HMODULE* modules, DWORD bytes, DWORD* bytesNeeded);
// The image's file name (the module given by EnumProcessModules, or null); the length written.
DWORD GetModuleFileNameExW(HANDLE process, HMODULE module, WCHAR* fileName, DWORD chars);

}  // extern "C"
