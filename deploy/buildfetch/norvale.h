// The product installation: the checks before it, the build (kept by the agent's installer or
// downloaded), where it came from, the setup's run and its results in buildfetch.ini; the minor
// upgrade pack in place of the setup when the agent is set for one.
#pragma once

#include <string>

#include "platform/wintypes.h"

namespace buildfetch {

inline constexpr DWORD kBuildUrlsBlob = 40;
inline constexpr DWORD kBuildUrlsBytes = 8192;
inline constexpr DWORD kDownloadSrcBlob = 65;
inline constexpr const WCHAR* kDownloadFailedEvent = L"Global\\VZAV_Download_Failed";
inline constexpr const WCHAR* kDownloadStatusEvent = L"Global\\VZAV_Download_Status";

// The agent settings the installation reads and writes (agentutil's unless a test installs
// others; null restores them).
struct AgentSettingsAccess {
  bool (*getDownloaded)(BYTE* value);
  bool (*setDownloaded)(BYTE value);
  bool (*getUpgradeType)(BYTE* value);
  bool (*getPeerUpdate)(BYTE* value);
};
void SetAgentSettingsAccess(const AgentSettingsAccess* access);

bool NorvaleInstaller(const WCHAR* url1, const WCHAR* url2, bool storedData, DWORD* error);
bool NorvaleInstallerIn(const WCHAR* programFolder, const WCHAR* url1, const WCHAR* url2, bool storedData,
                        DWORD* error);

// Which stored build address `url` came from: 1 a peer-update address, 2, 4 or 3 the addresses at
// offsets 0, 1024 and 2048 of blob 40; `source` stays as it was when none matches. Always true.
bool GetAVDownloadSrcIn(const WCHAR* programFolder, const WCHAR* url, int* source);

bool ApplyMinorUpgradeIn(const WCHAR* programFolder, const WCHAR* url1, const WCHAR* url2, DWORD* error);

}  // namespace buildfetch
