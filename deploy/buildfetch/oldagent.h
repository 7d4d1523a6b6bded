// Older client agents on the machine: which are registered (App Paths entries of their service
// programs), stopping and disabling their services, and running the old agent's own uninstaller
// silently with the options and credential it expects. A version is two bytes, major and minor; as
// one 16-bit value the major is the low byte.
#pragma once

#include "platform/wintypes.h"

namespace buildfetch {

// A count byte and up to five (major, minor) pairs.
inline constexpr int kMaxAgentVersions = 5;
struct AgentVersionList {
  BYTE count;
  BYTE versions[kMaxAgentVersions][2];
};

// Whether the version is one of the earlier agent versions that may be stopped and removed.
bool IsKnownOldAgentVersion(BYTE major, BYTE minor);

// "agentsvc.exe" for 3.0, else "agentsvc<major><minor as two digits>.exe".
bool AgentServiceProgramName(BYTE major, BYTE minor, WCHAR* name, DWORD chars);

bool GetClientAgentVersionsFromAppPaths(AgentVersionList* list, DWORD* error);
bool IsOldClientAgentInstalled(const BYTE* current, BYTE* found, DWORD* error);
bool StopOldClientAgents(const BYTE* current, DWORD* error);
// False as well when the uninstaller still runs once UninstallerWaitMs() has passed.
bool UninstallOldClientAgent(const BYTE* current, int upgradeType);

// The folder of the key's "Path" value without its last backslash; `bytes` is the buffer's size.
bool GetRegAppPath(const WCHAR* appPathKey, WCHAR* folder, DWORD bytes, DWORD* error, bool otherView);

bool StopClientAgentService(WORD version, DWORD* error);
// Kind 1 sets automatic start, 2 disables; other kinds are refused.
bool UpdateClientAgentServiceStatus(WORD version, int kind, DWORD* error);

// The machine text of an agent below major 10: its uninstall password, else the MAC address text.
bool PrepSetupGetUninstPwdDetails(char* text, DWORD size, const WCHAR* folder);

}  // namespace buildfetch
