// buildfetch's downloads through webfetch.dll, which each routine loads by name from the module
// folder and unloads again (agentutil.dll of the same folder gives the proxy file and the flag): the product build
// (DownloadVZBuild2), the agent package (DownloadVZBuild) and a single file (INET_DownloadFile2). The build list
// ovradef.ini comes from the first or the second base address, direct first and then through the agent's proxy file;
// the build must match its entry (length, MD5) and be signed by the maker before anyone gets it.
#pragma once

#include <string>

#include "platform/wintypes.h"

namespace buildfetch {

// Result numbers of the downloads (webfetch's own failure values pass through unchanged).
inline constexpr DWORD kDownloadOk = 101;
inline constexpr DWORD kDownloadInvalid = 510;
inline constexpr DWORD kDownloadNoModuleFolder = 511;
inline constexpr DWORD kDownloadNoDiskSpace = 522;
inline constexpr DWORD kDownloadFileInvalid = 520;
inline constexpr DWORD kDownloadFileNoModuleFolder = 521;
inline constexpr DWORD kDownloadNoLibrary = 523;
inline constexpr DWORD kDownloadNoEntry = 524;
inline constexpr DWORD kDownloadAllFailed = 525;
inline constexpr DWORD kDownloadBadProxy = 526;
inline constexpr DWORD kDownloadNoBuildInfo = 531;
inline constexpr DWORD kDownloadNoTempFolder = 800;

// The product build (kind 0) into "build\" of the module folder. `buildName` receives the build's
// file name (MAX_PATH characters), `usedUrl` the address it came from. With `alreadyDownloaded`
// set and the build list unchanged, the build on disk is verified instead of fetched again. A build
// that fails verification is deleted and the result is 603 (length), 607 (MD5) or 608 (signature).
bool DownloadVZBuild2(const WCHAR* url1, const WCHAR* url2, WCHAR* buildName, int kind, DWORD* result,
                      std::wstring* usedUrl, bool alreadyDownloaded);
bool DownloadVZBuild2In(const WCHAR* moduleFolder, const WCHAR* url1, const WCHAR* url2, WCHAR* buildName, int kind,
                        DWORD* result, std::wstring* usedUrl, bool alreadyDownloaded);

// The agent package (kind 1) into the module folder itself, walking the seven cases.
bool DownloadVZBuild(const WCHAR* url1, const WCHAR* url2, WCHAR* buildName, int kind, DWORD* result);
bool DownloadVZBuildIn(const WCHAR* moduleFolder, const WCHAR* url1, const WCHAR* url2, WCHAR* buildName, int kind,
                       DWORD* result);

// One file from one address, direct and then through the proxy; no verification.
bool INET_DownloadFile2(const WCHAR* url, const WCHAR* localFile, DWORD* result);
bool INET_DownloadFile2In(const WCHAR* moduleFolder, const WCHAR* url, const WCHAR* localFile, DWORD* result);

// Clears the agent's build-downloaded flag when it is set (through the module folder's agentutil.dll).
void CheckAndTurnOFFAVDownlodedFlag();
void CheckAndTurnOFFAVDownlodedFlagIn(const WCHAR* moduleFolder);

}  // namespace buildfetch
