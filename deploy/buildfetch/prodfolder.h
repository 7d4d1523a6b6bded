// Where the protection product lives or is to be installed, the agent version value in the
// product's registry key, the removal of an older agent before a product install, waits for and
// looks for running programs by executable name, and the start of a restart. All log through the
// build fetcher's log.
#pragma once

#include <string>

#include "platform/wintypes.h"

namespace buildfetch {

// The product folder from its App Paths entry, in the 64-bit view when `view64` is 1, with a
// trailing backslash; `folder` holds at least 261 characters.
bool GetVZPathEx(WCHAR* folder, BOOL view64);

// The product folder beside the agent folder (260 characters): its parent, the product folder name
// of agentres.dll (else "Norvale") and a backslash, created when missing and opened for the product.
bool GetAlternatePath(WCHAR* folder);
// The same for a given module folder (with its trailing backslash).
bool GetAlternatePathIn(const WCHAR* moduleFolder, WCHAR* folder);

// The installation folder an installer settings INI names in STR_CLIENTVZ_INSTALLATION_PATH of
// SETTING ("%PROGRAMFILES%\..." or "%BOOTDRIVE%\..."), created, in its short form.
bool GetInstallationPath(const WCHAR* iniPath, WCHAR* folder);
// A shell folder by its CSIDL value (MAX_PATH characters).
bool GetSpecialFolderID(int csidl, WCHAR* folder);

// "SOFTWARE\<company>\<product>" from scanchk.dat of the program folder, else the default names.
std::wstring ProductRegistryKey(const WCHAR* programFolder);

// REG_SZ values of the product registry key of `programFolder` (null: the running program's).
bool SetRegistryEntry(const WCHAR* programFolder, const WCHAR* name, const WCHAR* text);
bool DeleteRegistryEntry(const WCHAR* programFolder, const WCHAR* name);

// Mode 1 writes AdminConsoleVersion (the agent's "major.minor"); any other mode deletes it.
bool AddRemoveKVXVersionInRegistry(int mode);
bool AddRemoveKVXVersionInRegistryIn(const WCHAR* programFolder, int mode);

// Removes an older agent installation (mode 1 keeps the protection product, 0 and 2 remove it too).
bool UninstallOldClientIfExits(int mode);

// How long a wait for a running program (an uninstaller) lasts before it counts as failed; 60
// minutes unless a caller set another (0 restores the default).
inline constexpr DWORD kDefaultUninstallerWaitMs = 60 * 60 * 1000;
DWORD UninstallerWaitMs();
void SetUninstallerWaitMs(DWORD ms);

// 1 when the first running process of that executable name was waited for to its end, 0 when none
// runs (or it cannot be opened), -1 on failure, also when it still runs after `timeoutMs`.
int WaitForRunningProcessToExit(const WCHAR* exeName, DWORD timeoutMs = UninstallerWaitMs());
bool IsProcessRunning(const WCHAR* exeName);

// Asks for a restart of the machine; 1 when it was started, else 0.
int MySystemShutdown();

// Starts a program hidden or shown (`show`); with `relative` 1 the product folder goes in front
// of `command`. With `parameters`, `command` is the program file and they are the command line.
// With `wait` 1 waits without limit and logs the exit code. True when the process was created.
bool ExecFile(const WCHAR* command, DWORD relative, WORD show, DWORD wait, const WCHAR* parameters);

}  // namespace buildfetch
