// The App Paths entries of the agent and the console: version lists, the console list, the folder
// of a registered program, and the version tables.
#pragma once

#include <string>

#include "platform/registry/registry.h"
#include "support/srvinfo/srvinfo.h"

namespace srvinfo {

inline constexpr const wchar_t* kAppPathsKey = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths";
inline constexpr const wchar_t* kAgentProgram = L"agentsvc";
inline constexpr const wchar_t* kConsoleProgram = L"hubsvc";
// The console's own subkey: the console program of version 10.0.
inline constexpr const wchar_t* kConsoleSubKey = L"hubsvc1000.exe";

struct Version {
  BYTE major;
  BYTE minor;
};
// Negative, 0 or positive as `a` is older than, equal to or newer than `b`.
int Compare(Version a, Version b);
inline Version VersionAt(const BYTE* pair) { return Version{pair[0], pair[1]}; }

enum class NameMatch { None, Version, Invalid };
// The version of a program from an App Paths subkey name: the name without its extension, lower
// case, holds `program` followed by a decimal number n (n / 100 and n % 100; none gives 3.0).
// Invalid when more than 9 characters follow the program name or the number is no version.
NameMatch VersionFromSubKey(const wchar_t* name, const wchar_t* program, Version& version);

// The agent versions of both registry views, the 32-bit view first (at most 27; more are ignored).
bool GetClientAgentVersionsFromAppPaths(AGENT_VERSION_LIST* list, int* error);
// The console installations of the 32-bit view, as allocated nodes freed by FreeConsoleList.
bool GetConsoleInstallationsFromAppPaths(CONSOLE_LIST* list, int* error);
void FreeConsoleList(CONSOLE_INFO* first);

// The folder of the program registered under `subKey` of HKEY_LOCAL_MACHINE (its "Path" value cut
// at the last backslash) into `buffer` of `chars` characters. `error` must be given; it is not
// written. With `otherView` a key missing in the default view is looked for in the other view.
bool GetRegAppPath(const wchar_t* subKey, wchar_t* buffer, DWORD chars, int* error, bool otherView);
// The folder of a program by its App Paths subkey name; false for a name that is not one subkey
// (empty, or holding a backslash).
bool GetAppPathFolder(const std::wstring& subKeyName, std::wstring& folder);
// Whether the App Paths subkey of that name exists (in the default view).
bool IsAppPathRegistered(const std::wstring& subKeyName);

// Drops the registry view flags on systems older than Windows XP, which know none.
void AdjustWow64AccessMask(REGSAM* mask);

// The console versions whose data files the library reads, and those that can be upgraded.
bool IsSupportedConsoleVersion(Version version);
bool IsUpgradableConsoleVersion(Version version);

}  // namespace srvinfo
