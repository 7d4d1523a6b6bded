// The package jobs: the product's service pack (mode 1) and special patch (mode 2), the agent's
// own upgrade (mode 3) and the communication client's upgrade (mode 4).
#pragma once

#include "deploy/buildfetch/entry.h"
#include "platform/wintypes.h"

namespace buildfetch {

inline constexpr DWORD kSpDownloadFlagBlob = 56;
inline constexpr DWORD kUpDownloadFlagBlob = 54;

bool InstallOVRASP(const WCHAR* url1, const WCHAR* url2, PackageMode mode, DWORD* error);
bool InstallOVRASPIn(const WCHAR* programFolder, const WCHAR* url1, const WCHAR* url2, PackageMode mode, DWORD* error);

// Carries the installed agent's tenant settings into the new agent's tenant file.
bool PrepareCAPackgerConfig(const WCHAR* installedFile, const WCHAR* newFile);
// Writes the folder above the agent's own into the new agent's installer settings.
bool ModifyClagntIniForUpgradeClientIn(const WCHAR* agentFolder, const WCHAR* settingsFile);

}  // namespace buildfetch
