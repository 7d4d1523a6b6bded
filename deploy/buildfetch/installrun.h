// The product setup's run and what its result leads to: the setup started and waited for, its
// result read from its exit code or from INSTSTS.JSON, and the actions on that result (the
// product's registry values, the agent's restart, the removal of a foreign or damaged product
// with its cleaner, the reboot marker), with the result number for buildfetch.ini.
#pragma once

#include "platform/wintypes.h"

namespace buildfetch {

inline constexpr DWORD kInstVzSuccess = 1;
// How long a setup may run before buildfetch stops waiting and reports it failed.
inline constexpr DWORD kDefaultSetupWaitMs = 4u * 60u * 60u * 1000u;
void SetSetupWaitLimit(DWORD milliseconds);

// The product's on-line protection: its service program in the product folder and the title of
// its window.
inline constexpr const WCHAR* kOnlineServiceProgram = L"KXONLINE.EXE";
inline constexpr const WCHAR* kOnlineWindowTitle = L"Kestrix Online Protection";
inline constexpr UINT kOnlineCloseMessage = 1078;

// False for the exit codes that mean the setup failed before it could report (activity and status
// file written with the code).
bool CheckErrorCode(DWORD exitCode);

// Runs the setup: 1 success, 0 failure, 2 started without waiting. `programFolder` is buildfetch's
// own folder (trailing backslash), where the agent's service program and the cleaner are.
int RunNorvaleInstaller(const WCHAR* setupPath, const WCHAR* parameters, const WCHAR* url1, const WCHAR* url2,
                        bool wait, DWORD* installerResult, bool downloadedNow, DWORD* error);
int RunNorvaleInstallerIn(const WCHAR* programFolder, const WCHAR* setupPath, const WCHAR* parameters,
                          const WCHAR* url1, const WCHAR* url2, bool wait, DWORD* installerResult, bool downloadedNow,
                          DWORD* error);

bool TakeAction(DWORD installerResult, const WCHAR* url1, const WCHAR* url2, bool downloadedNow, DWORD* error);
bool TakeActionIn(const WCHAR* programFolder, DWORD installerResult, const WCHAR* url1, const WCHAR* url2,
                  bool downloadedNow, DWORD* error);

// Whether the installed product is the one this agent manages: CType "4", AdminConsoleVersion and
// the product's own version equal to the agent version (major, minor).
bool IsAdminConAV(const BYTE* version, bool* ctypeRight, bool* versionRight);
bool IsAdminConAVIn(const WCHAR* programFolder, const BYTE* version, bool* ctypeRight, bool* versionRight);

bool UnInstallAV();
// Fetches the cleaner anew when the build was downloaded now, and runs it when the maker signed
// it. Answers false in every case.
bool RunVZCLEAN(const WCHAR* url1, const WCHAR* url2, bool downloadedNow);
bool RunVZCLEANIn(const WCHAR* programFolder, const WCHAR* url1, const WCHAR* url2, bool downloadedNow);
void CloseVZNTOnLine();

}  // namespace buildfetch
