// The console record's exports: creating and changing "srvinfo.dat", the multi-server mode, and
// whether an installation may join the installed console.
#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <string>

#include "platform/base/module.h"
#include "support/srvinfo/apppaths.h"
#include "support/srvinfo/consolerecord.h"
#include "support/srvinfo/srvinfo.h"

using namespace srvinfo;

namespace {

// Copies a name of at most 260 characters with its terminator.
bool CopyName(const WCHAR* from, WCHAR* to) {
  const size_t length = wcsnlen(from, MAX_PATH);
  if (length == MAX_PATH) return false;
  std::wmemcpy(to, from, length + 1);
  return true;
}

}  // namespace

SRVINFO_API BOOLEAN CreateDefaultSrvInfoDatFile(const CONSOLE_RECORD* record, int* error) {
  if (record == nullptr || error == nullptr) return FALSE;
  *error = 0;
  WCHAR program[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, program, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return FALSE;
  std::wstring path(program, n);
  const size_t slash = path.rfind(L'\\');
  if (slash == std::wstring::npos) return FALSE;
  path.resize(slash + 1);
  path += kRecordFileName;
  return ReplaceConsoleRecordFile(*record, path, std::string()) ? TRUE : FALSE;
}

SRVINFO_API BOOLEAN SetMsInfo(const CONSOLE_RECORD* record, int* error) {
  if (record == nullptr || error == nullptr) return FALSE;
  *error = 0;
  std::wstring path;
  if (!ConsoleRecordPath(path)) return FALSE;
  // The console's record, or a zero record when the console has none yet; the migration period
  // stays as it is.
  const bool ok = UpdateConsoleRecordFile(path, true, [&](CONSOLE_RECORD& stored) {
    stored.multiServer = record->multiServer;
    stored.major = record->major;
    stored.minor = record->minor;
    if (!CopyName(record->subKey, stored.subKey)) return false;
    static_assert(sizeof(stored.multiServerData) == sizeof(record->multiServerData));
    std::copy(std::begin(record->multiServerData), std::end(record->multiServerData), stored.multiServerData);
    return true;
  });
  return ok ? TRUE : FALSE;
}

SRVINFO_API BOOLEAN SetMigrationPeriod(int period, int* error) {
  if (error == nullptr) return FALSE;
  *error = 0;
  std::wstring path;
  if (!ConsoleRecordPath(path)) return FALSE;
  const bool ok = UpdateConsoleRecordFile(path, true, [&](CONSOLE_RECORD& stored) {
    stored.migrationPeriod = static_cast<WORD>(period & 0xFFFF);
    return true;
  });
  return ok ? TRUE : FALSE;
}

SRVINFO_API BOOLEAN IsMultiServerMode(MULTI_SERVER_INFO* info, int* error) {
  if (info == nullptr || error == nullptr) return FALSE;
  *error = 0;
  *info = MULTI_SERVER_INFO{};
  std::wstring path;
  CONSOLE_RECORD stored;
  int readError = 0;
  if (!ConsoleRecordPath(path) || !ReadConsoleRecordFile(&stored, path.c_str(), &readError)) return FALSE;
  info->major = stored.major;
  info->minor = stored.minor;
  if (!CopyName(stored.subKey, info->subKey)) return FALSE;
  std::copy(std::begin(stored.multiServerData), std::end(stored.multiServerData), info->multiServerData);
  info->migrationPeriod = stored.migrationPeriod;
  if (stored.multiServer == 0) return FALSE;
  if (IsAppPathRegistered(stored.subKey)) return TRUE;
  // The console the mode was set for is gone: the mode ends with it. The record is read again
  // under the writers' lock, so that a record stored meanwhile is kept.
  UpdateConsoleRecordFile(path, false, [](CONSOLE_RECORD& current) {
    if (current.multiServer != 0 && !IsAppPathRegistered(current.subKey)) current.multiServer = 0;
    return true;
  });
  return FALSE;
}

SRVINFO_API BOOLEAN CheckMultiServerInstallationCompatibility(const BYTE* ownVersion, BYTE* compatible,
                                                              CONSOLE_INSTALLATION* console, int* reason, int* error) {
  if (ownVersion == nullptr || compatible == nullptr || console == nullptr || reason == nullptr || error == nullptr) {
    return FALSE;
  }
  *error = 0;
  *console = CONSOLE_INSTALLATION{};
  *compatible = 0;
  *reason = 0;
  CONSOLE_LIST list{};
  int listError = 0;
  if (!GetConsoleInstallationsFromAppPaths(&list, &listError) || list.count == 0) {
    FreeConsoleList(list.first);
    *reason = SRVINFO_REASON_NO_CONSOLE;
    return TRUE;
  }
  const CONSOLE_INFO found = *list.first;
  const BYTE count = list.count;
  FreeConsoleList(list.first);
  const Version version{found.major, found.minor};
  if (count >= 2) {
    *reason = SRVINFO_REASON_SEVERAL_CONSOLES;
    return TRUE;
  }
  if (Compare(version, VersionAt(ownVersion)) > 0) {
    *reason = SRVINFO_REASON_CONSOLE_NEWER;
    return TRUE;
  }
  if (!IsSupportedConsoleVersion(version)) {
    *reason = SRVINFO_REASON_CONSOLE_UNSUPPORTED;
    return TRUE;
  }
  wchar_t name[MAX_PATH];
  if (version.major == 3 && version.minor == 0) {
    std::swprintf(name, MAX_PATH, L"%ls.exe", kConsoleProgram);
  } else {
    std::swprintf(name, MAX_PATH, L"%ls%d%02d.exe", kConsoleProgram, version.major, version.minor);
  }
  std::wstring folder;
  if (!GetAppPathFolder(name, folder)) return FALSE;
  console->major = found.major;
  console->minor = found.minor;
  if (!CopyName(found.subKey, console->subKey)) return FALSE;
  *compatible = 1;
  return TRUE;
}
