// The setup helper library: stand-alone helpers every installer-side program carries. Each keeps no
// state, logs nothing and reports success as a bool; pointer arguments are tested first and null
// ones give false without touching any buffer. Folders come back with a trailing backslash.
#pragma once

#include "platform/wintypes.h"

namespace setup {

// An agent version as the service helpers take it: low byte major, high byte minor.
inline WORD AgentVersion(BYTE major, BYTE minor) { return static_cast<WORD>(major | (minor << 8)); }

// The wait between two status queries of a stopping service: its wait hint, kept within 100 ms to
// 10 s; and the time after which a stop that never ends is given up.
DWORD ServiceStopPollMs(DWORD waitHint);
inline constexpr DWORD kServiceStopLimitMs = 5 * 60 * 1000;

// Stops the service "Vuzori Dirad <major>.<minor>"; true once it is stopped. *error is set to 0.
bool StopClientAgentServiceByVersion(WORD version, DWORD* error);

// Sets the start type of the service "Vuzori Dirad <major>.<minor>", changing nothing else; any
// other kind gives false without touching the service. *error is set to 0.
inline constexpr int kStartAutomatic = 1;
inline constexpr int kStartDisabled = 2;
bool SetClientAgentServiceStartType(WORD version, int kind, DWORD* error);

// Whether (major, minor) is one of the old agent versions whose services an installation may stop.
bool IsOldAgentVersion(BYTE major, BYTE minor);

// Stops and disables the services of the installed agents (App Paths) older than `current` (two
// bytes: major, minor) that are old agent versions. *error: 0, 1 (no version) or 2 (the installed
// versions cannot be read); the steps' own results do not change the outcome.
inline constexpr DWORD kStopOldNoVersion = 1;
inline constexpr DWORD kStopOldNoVersionList = 2;
bool StopOldClientAgents(const BYTE* current, DWORD* error);

// The system's program names that must never run under a debugger or a compatibility layer.
inline constexpr int kProgramNameSlots = 100;
const wchar_t* ProgramNameSlot(int index);  // null for an empty slot

bool CleanDebuggerRegKeys(DWORD* error);
bool CleanAppCompatFlagsRegValues(DWORD* error);
// Deletes the Image File Execution Options subkey of `program` (case-insensitive), whole, when it
// has a "Debugger" value. False only when the options key cannot be opened.
bool DeleteDebuggerRegKeyOfProgram(const wchar_t* program, DWORD* error);
// Deletes every compatibility-layer value (HKCU, then HKLM) whose program file name is `program`.
bool DeleteAppCompatLayerValuesOfProgram(const wchar_t* program, DWORD* error);

// Text `id` of `module`; a missing text leaves "Resource not found.", else "N/A", else "" in the
// buffer, whichever fits, and gives false.
bool LoadStringResourceW(HMODULE module, UINT id, WCHAR* buffer, int chars);
bool LoadStringResourceA(HMODULE module, UINT id, char* buffer, int bytes);

// The protection product's folder from its App Paths entry (Scanner.exe, value "Path"); when that
// is the running program's own folder, written as the program's path writes it.
bool CFGetNorvalePathW(WCHAR* buffer, DWORD chars);
bool CFGetNorvalePathA(char* buffer, DWORD bytes);  // UTF-8
bool GetProductConfigPathW(WCHAR* buffer, DWORD chars);
bool GetProductConfigPathA(char* buffer, DWORD bytes);
bool GetModulePath(WCHAR* buffer, DWORD chars);
bool GetModulePathA(char* buffer, DWORD bytes);
bool GetModuleShortPath(WCHAR* buffer);  // 260 characters
bool ConvertWideCharToUTF8Buffer(const wchar_t* text, char* buffer, DWORD bytes);
bool GetSystemDirPath(WCHAR* buffer, DWORD chars, DWORD* error);
bool GetSystemDirPathA(char* buffer, DWORD bytes, DWORD* error);
bool GetSystemFilePath(const WCHAR* file, WCHAR* buffer, DWORD chars);
bool GetSystemFilePathA(const char* file, char* buffer, DWORD bytes);
bool GetSysWow64DirPath(WCHAR* buffer, DWORD chars, DWORD* error);
bool GetSysWow64DirPathA(char* buffer, DWORD bytes, DWORD* error);
bool GetSysWow64FilePath(const WCHAR* file, WCHAR* buffer, DWORD chars);
bool GetSysWow64FilePathA(const char* file, char* buffer, DWORD bytes);
bool IsRunningFromProductFolder();
bool IsPathInProductFolder(const WCHAR* path, bool* inFolder);
bool GetVZPath(WCHAR* buffer);  // at least 512 characters
bool CopyTextA(const char* text, char* buffer, DWORD bytes);

// Asks the protection product's trust feature (palstub.dll in the product folder) to trust or
// untrust this process. False with error 0 when the feature is unsupported or not installed.
bool TrustMe(DWORD* error);
bool UntrustMe(DWORD* error);

}  // namespace setup
