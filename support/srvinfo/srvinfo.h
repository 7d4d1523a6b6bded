// srvinfo: which installations of the agent and of the management console are on the machine, from
// their App Paths entries; the console's record file "srvinfo.dat"; and the client data of an older
// console installation ("catable.dat" or "clnmgr.db").
//
// Every export reads the registry and the files anew; nothing is kept between calls. Results are
// one-byte booleans; the int* error argument is set to 0 at entry. A version is two bytes, major
// then minor, ordered by major and then minor (7.60 is major 7, minor 60: another version than 7.6).
//
// On this platform there are no ordinals: importers bind every export by its name. Records in memory
// keep wide text as WCHAR in their natural layout (WCHAR is 4 bytes here, so their sizes are not the
// packed sizes of the system's 2-byte characters); the record file stores its record byte for byte,
// with UTF-16LE text.
#pragma once

#include "platform/wintypes.h"

#define SRVINFO_API extern "C" __attribute__((visibility("default")))

// A console installation as the App Paths list shows it.
struct CONSOLE_INFO {
  BYTE major;
  BYTE minor;
  WCHAR subKey[MAX_PATH];  // the App Paths subkey as found ("hubsvc1000.exe")
  CONSOLE_INFO* next;
};

struct CONSOLE_LIST {
  BYTE count;
  CONSOLE_INFO* first;
};

// An agent version list: a count and up to 27 (major, minor) pairs; callers provide 55 zeroed bytes.
inline constexpr int kMaxAgentVersions = 27;
struct AGENT_VERSION_LIST {
  BYTE count;
  BYTE versions[kMaxAgentVersions][2];
};

// The console record, as the caller gives it and as "srvinfo.dat" keeps it.
struct CONSOLE_RECORD {
  BYTE multiServer;  // non-zero: multi-server mode on
  BYTE major;
  BYTE minor;
  WCHAR subKey[MAX_PATH];  // App Paths subkey of the console installation
  BYTE multiServerData[16];
  WORD migrationPeriod;
};

// The console record without its flag.
struct MULTI_SERVER_INFO {
  BYTE major;
  BYTE minor;
  WCHAR subKey[MAX_PATH];
  BYTE multiServerData[16];
  WORD migrationPeriod;
};

// The console installation that CheckMultiServerInstallationCompatibility found.
struct CONSOLE_INSTALLATION {
  BYTE major;
  BYTE minor;
  WCHAR subKey[MAX_PATH];
};

// The old console machine's own protection.
struct OLD_CLIENT_AV_INFO {
  BYTE productVersion[10];  // opaque bytes
  BYTE vdbDate[18];         // from the database: a SYSTEMTIME in the first 16 bytes
  WORD productWord;         // bytes 4 and 5 of the product version
};

static_assert(sizeof(AGENT_VERSION_LIST) == 55);
static_assert(sizeof(OLD_CLIENT_AV_INFO) == 30);

// Reasons of CheckMultiServerInstallationCompatibility.
#define SRVINFO_REASON_NO_CONSOLE 1
#define SRVINFO_REASON_CONSOLE_NEWER 2
#define SRVINFO_REASON_SEVERAL_CONSOLES 3
#define SRVINFO_REASON_CONSOLE_UNSUPPORTED 4

// The error value when the record file could not be opened.
#define SRVINFO_ERROR_NO_RECORD_FILE 100

// ---- Installation checks ----

// The first listed agent version older (newer) than `ownVersion`, into `versionOut`.
SRVINFO_API BOOLEAN IsOldClientAgentInstalled(const BYTE* ownVersion, BYTE* versionOut, int* error);
SRVINFO_API BOOLEAN IsNewClientAgentInstalled(const BYTE* ownVersion, BYTE* versionOut, int* error);
// The first listed console older (newer) than `ownVersion`: its version and subkey name.
SRVINFO_API BOOLEAN IsOldAdminConsoleInstalled(const BYTE* ownVersion, CONSOLE_INFO* consoleOut, int* error);
SRVINFO_API BOOLEAN IsNewAdminConsoleInstalled(const BYTE* ownVersion, CONSOLE_INFO* consoleOut, int* error);
// Whether a console of that version can be upgraded (0.0 counts as upgradable).
SRVINFO_API BOOLEAN IsUpgradeApplicable(const BYTE* version, int* error);
// Does nothing and answers false.
SRVINFO_API BOOLEAN UninstallOldClientAgent(void* reserved, BYTE flag);

// ---- Console record file and old console data ----

// Creates "srvinfo.dat" beside the calling program with this record (the caller's record is left
// as it was given).
SRVINFO_API BOOLEAN CreateDefaultSrvInfoDatFile(const CONSOLE_RECORD* record, int* error);
// Stores flag, version, name and multi-server data in the console's "srvinfo.dat", keeping the
// migration period; a file that fails its checksum is never overwritten.
SRVINFO_API BOOLEAN SetMsInfo(const CONSOLE_RECORD* record, int* error);
// Stores the low 16 bits of `period`, keeping the rest.
SRVINFO_API BOOLEAN SetMigrationPeriod(int period, int* error);
// True when the record's multi-server flag is on and the console it names is still registered;
// a console that is gone clears the flag in the file.
SRVINFO_API BOOLEAN IsMultiServerMode(MULTI_SERVER_INFO* info, int* error);
// Whether an installation of `ownVersion` may join the installed console. `reason` is one of the
// SRVINFO_REASON_* values when it may not.
SRVINFO_API BOOLEAN CheckMultiServerInstallationCompatibility(const BYTE* ownVersion, BYTE* compatible,
                                                              CONSOLE_INSTALLATION* console, int* reason, int* error);
// The number of clients of the old console named in the record.
SRVINFO_API BOOLEAN GetOldClientInfo(int* clientCount, int* error);
// The product version and virus-database date of the old console machine's own protection.
SRVINFO_API BOOLEAN GetOldClientAVInfo(OLD_CLIENT_AV_INFO* info, int* error);
