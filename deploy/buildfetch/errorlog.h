// The records buildfetch leaves for the agent and the server: the activity list InstAct.lst
// (400-byte UTF-16 records in the agent folder) and the installation status INSTSTS.JSON, plus the
// clean-up after a product installation and the folder and product readers they use.
#pragma once

#include <string>

#include "platform/base/module.h"
#include "platform/wintypes.h"

namespace buildfetch {

inline constexpr DWORD kActivityRecordBytes = 400;
inline constexpr DWORD kActivityRecordChars = 199;

// The running program's folder with its trailing backslash.
bool GetModulePath(WCHAR* folder, DWORD chars);
// The same as a text; empty when it cannot be read.
std::wstring ModuleFolder();
// The folder with a trailing backslash added when it has none (null: empty).
std::wstring FolderWithSlash(const WCHAR* folder);
// The agent folder: the "Path" value of the agent service program's App Paths key, with a
// trailing backslash.
bool GetVZClientAgentPath(WCHAR* folder, DWORD chars);
// The protection product's App Paths key; its folder: the key's "Path" value.
inline constexpr const WCHAR* kProductAppPath = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\Scanner.exe";
bool GetVZPath(WCHAR* folder, DWORD chars);

// agentres.dll of `folder` (with its trailing backslash), its texts, and its release.
bool InitResourceDll(const WCHAR* folder, HMODULE* module);
bool GetStringFromTable(HMODULE module, UINT id, WCHAR* text, int chars);
void FreeResourceDll(HMODULE module);

// Company and product names of the product information file; the defaults stay when it cannot be
// read (then false).
inline constexpr const WCHAR* kDefaultCompany = L"Norvale Technologies";
inline constexpr const WCHAR* kDefaultProduct = L"Kestrix";
bool ReadProductInfo(const WCHAR* path, std::wstring* company, std::wstring* product);

// The text of an activity: its resource string or default, with the product name in place of the
// first "%s" of activities 10 to 17. Empty for a number that has none.
std::wstring ActivityText(HMODULE resources, WORD number, const std::wstring& product);

// Appends the activity's record, stamped with the local date and time, to InstAct.lst.
bool WriteErrorLog(WORD number);
// The same with the program folder given (where agentres.dll and scanchk.dat are read).
bool WriteErrorLogIn(const WCHAR* programFolder, WORD number);
bool WriteInstallationInfo(WORD number, const WCHAR* text);

// The status detail of an error number as its compact JSON line; empty when it has none.
std::string InstallErrorDetail(DWORD number);
// Replaces INSTSTS.JSON in the agent folder with the number's detail; false when it has none or
// the file could not be written. Readers see the old file or the new one, never a part.
bool WriteErrorLogInJson(DWORD number);
bool WriteInstallationInfoInInststs(const char* text);

// After a product installation whose build was downloaded now: removes the fetched helper files
// (clagnt.ini, clean.exe) of the program folder.
void CleanUp(const WCHAR* buildName, bool downloadedNow);
void CleanUpIn(const WCHAR* programFolder, const WCHAR* buildName, bool downloadedNow);

}  // namespace buildfetch
