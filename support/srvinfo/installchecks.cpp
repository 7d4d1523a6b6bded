// The installation checks: agents and consoles older or newer than the caller's own version.
#include <cwchar>

#include "support/srvinfo/apppaths.h"
#include "support/srvinfo/srvinfo.h"

using srvinfo::Compare;
using srvinfo::Version;
using srvinfo::VersionAt;

namespace {

// The first listed agent version on the wanted side of the own version.
BOOLEAN FindAgent(const BYTE* ownVersion, BYTE* versionOut, int* error, int wantedSign) {
  if (ownVersion == nullptr || versionOut == nullptr || error == nullptr) return FALSE;
  *error = 0;
  // Zeroed before the search, so the caller reads 0.0 when nothing matches.
  versionOut[0] = 0;
  versionOut[1] = 0;
  AGENT_VERSION_LIST list{};
  // The listing's own error stays local: the caller's remains 0, and a failed listing looks the
  // same as no match.
  int listError = 0;
  if (!srvinfo::GetClientAgentVersionsFromAppPaths(&list, &listError) || list.count == 0) return FALSE;
  const Version own = VersionAt(ownVersion);
  for (int i = 0; i < list.count; ++i) {
    const Version found = VersionAt(list.versions[i]);
    // The sign picks the side: -1 wants older, 1 wants newer. For own version 7.6, a listed 7.60
    // is newer (minor 60 over 6) and matches with 1; an equal version gives 0 and matches neither
    // way. The first match in list order wins, not the closest version.
    if (Compare(found, own) * wantedSign > 0) {
      versionOut[0] = found.major;
      versionOut[1] = found.minor;
      return TRUE;
    }
  }
  return FALSE;
}

// The first listed console on the wanted side of the own version.
BOOLEAN FindConsole(const BYTE* ownVersion, CONSOLE_INFO* consoleOut, int* error, int wantedSign) {
  if (ownVersion == nullptr || consoleOut == nullptr || error == nullptr) return FALSE;
  *error = 0;
  *consoleOut = CONSOLE_INFO{};
  CONSOLE_LIST list{};
  int listError = 0;
  if (!srvinfo::GetConsoleInstallationsFromAppPaths(&list, &listError)) return FALSE;
  const Version own = VersionAt(ownVersion);
  BOOLEAN found = FALSE;
  for (const CONSOLE_INFO* node = list.first; node != nullptr; node = node->next) {
    if (Compare(Version{node->major, node->minor}, own) * wantedSign > 0) {
      consoleOut->major = node->major;
      consoleOut->minor = node->minor;
      // The whole array is copied, terminator included, because the node is freed below. The next
      // pointer is not copied and stays null, so the caller holds no link into the freed list.
      std::wmemcpy(consoleOut->subKey, node->subKey, MAX_PATH);
      found = TRUE;
      // Leaves the loop rather than the function, so that the list is freed after a match too.
      break;
    }
  }
  srvinfo::FreeConsoleList(list.first);
  return found;
}

}  // namespace

SRVINFO_API BOOLEAN IsOldClientAgentInstalled(const BYTE* ownVersion, BYTE* versionOut, int* error) {
  return FindAgent(ownVersion, versionOut, error, -1);
}

SRVINFO_API BOOLEAN IsNewClientAgentInstalled(const BYTE* ownVersion, BYTE* versionOut, int* error) {
  return FindAgent(ownVersion, versionOut, error, 1);
}

SRVINFO_API BOOLEAN IsOldAdminConsoleInstalled(const BYTE* ownVersion, CONSOLE_INFO* consoleOut, int* error) {
  return FindConsole(ownVersion, consoleOut, error, -1);
}

SRVINFO_API BOOLEAN IsNewAdminConsoleInstalled(const BYTE* ownVersion, CONSOLE_INFO* consoleOut, int* error) {
  return FindConsole(ownVersion, consoleOut, error, 1);
}

SRVINFO_API BOOLEAN IsUpgradeApplicable(const BYTE* version, int* error) {
  if (version == nullptr || error == nullptr) return FALSE;
  *error = 0;
  return srvinfo::IsUpgradableConsoleVersion(VersionAt(version)) ? TRUE : FALSE;
}

SRVINFO_API BOOLEAN UninstallOldClientAgent(void*, BYTE) { return FALSE; }
