// prepsetup.dll: the agent's pre-install library. Its launchers build a command line and start the
// build fetcher (buildfetch.exe in the agent folder) without waiting for it; its checks answer from
// the registry whether the maker's products are installed and where.
//
// Every export answers a one-byte bool (true on success) and throws nothing.
#pragma once

#include "platform/wintypes.h"

#define PREPSETUP_API extern "C" __attribute__((visibility("default")))

// Installed checks and product folders (UTF-16 buffers of MAX_PATH characters unless sized).
PREPSETUP_API bool PrepSetupIsAvInstalled();
PREPSETUP_API bool PrepSetupIsAcInstalled();
PREPSETUP_API bool PrepSetupGetAvInstallationPath(WCHAR* folder);
PREPSETUP_API bool PrepSetupGetAcInstallationPath(WCHAR* folder);
PREPSETUP_API bool PrepSetupGetUmInstallationPath(WCHAR* folder);
PREPSETUP_API bool PrepSetupGetUmStdAloneInstallationPath(WCHAR* folder);
PREPSETUP_API bool PrepSetupGetCorvaneInstallationPath(WCHAR* folder, DWORD bytes);

// Launchers: 8-bit addresses in the ANSI code page.
PREPSETUP_API bool PrepSetupInstall(const char* first, const char* second, DWORD useStored);
PREPSETUP_API bool PrepSetupApplyPatch(const char* first, const char* second);
PREPSETUP_API bool PrepSetupApplySpecialPatch(const char* build, const char* buildIp);
PREPSETUP_API bool PrepSetupApplyUpgrade(const char* updateAgent, const char* internet);
PREPSETUP_API bool PrepSetupInstallNewClientRp(const char* first, const char* second);
PREPSETUP_API bool PrepSetupApplySPAndInstallAV(const char* spFirst, const char* spSecond, const char* avFirst,
                                                const char* avSecond);
PREPSETUP_API bool PrepSetupIsBuildfetchRunning();
PREPSETUP_API bool PrepSetupInstallerLogFilePath(WCHAR* path);

// The removal request: starts agentremove.exe of the agent folder silently with this machine's
// credential; only for a caller signed by the maker (or by this library's signer).
PREPSETUP_API bool PrepSetupUninstall();

// The update manager: installed and supporting this agent version; the site check only proves that
// an interface module loads (the buffer is not written).
PREPSETUP_API bool PrepSetupIsUmInstalled();
PREPSETUP_API bool PrepSetupIsStdAloneUmInstalled();
PREPSETUP_API bool PrepSetupGetUmStdAloneSiteURL(WCHAR* url);
