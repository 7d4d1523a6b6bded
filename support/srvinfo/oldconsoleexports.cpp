// The old console's data: how many clients it managed, and its own machine's protection.
#include <cstring>
#include <string>

#include "support/srvinfo/apppaths.h"
#include "support/srvinfo/consolerecord.h"
#include "support/srvinfo/oldconsole.h"
#include "support/srvinfo/srvinfo.h"

using namespace srvinfo;

namespace {

// The console record and the folder of the old console it names, for a console version whose data
// files the library reads.
bool OldConsoleFolder(CONSOLE_RECORD& record, std::wstring& folder) {
  std::wstring path;
  int error = 0;
  // The record has to be read first: its subkey leads to the old console's folder, and its version
  // is checked last. The read's error value stays local, so a missing record file reaches the
  // callers of the exports as FALSE with error 0.
  if (!ConsoleRecordPath(path) || !ReadConsoleRecordFile(&record, path.c_str(), &error)) return false;
  if (!GetAppPathFolder(record.subKey, folder)) return false;
  return IsSupportedConsoleVersion(Version{record.major, record.minor});
}

}  // namespace

SRVINFO_API BOOLEAN GetOldClientInfo(int* clientCount, int* error) {
  if (clientCount == nullptr || error == nullptr) return FALSE;
  *error = 0;
  *clientCount = 0;
  CONSOLE_RECORD record;
  std::wstring folder;
  if (!OldConsoleFolder(record, folder)) return FALSE;
  // Counted into a local, so a reader that fails partway leaves the caller's count at 0.
  int count = 0;
  const bool ok = record.major > 4
                      ? GetClientTableRecordCountForAC5OrAbove((folder + L"\\" + kConsoleDatabaseFile).c_str(), &count)
                      : GetClientTableRecordCount((folder + L"\\" + kClientTableFile).c_str(), &count);
  if (!ok) return FALSE;
  *clientCount = count;
  return TRUE;
}

SRVINFO_API BOOLEAN GetOldClientAVInfo(OLD_CLIENT_AV_INFO* info, int* error) {
  if (info == nullptr || error == nullptr) return FALSE;
  *error = 0;
  *info = OLD_CLIENT_AV_INFO{};
  CONSOLE_RECORD record;
  std::wstring folder;
  if (!OldConsoleFolder(record, folder)) return FALSE;
  if (record.major > 4) {
    // Zeroed first, so a field the reader does not set is stored as 0.
    SYSTEMTIME date{};
    if (!GetAdminScannerEditionInfoFromDatabase((folder + L"\\config\\" + kConsoleDatabaseFile).c_str(),
                                                info->productVersion, &date, &info->productWord)) {
      return FALSE;
    }
    static_assert(sizeof(date) == 16);
    const WORD fields[8] = {date.wYear, date.wMonth,  date.wDayOfWeek, date.wDay,
                            date.wHour, date.wMinute, date.wSecond,    date.wMilliseconds};
    // Stores the eight fields in order, low byte first, whatever the machine's byte order: year
    // 2024 is 0x07E8 and becomes E8 07. They fill bytes 0 to 15; the last two of the 18 keep the
    // zeros set at entry.
    for (int i = 0; i < 8; ++i) {
      info->vdbDate[2 * i] = static_cast<BYTE>(fields[i] & 0xFF);
      info->vdbDate[2 * i + 1] = static_cast<BYTE>(fields[i] >> 8);
    }
    return TRUE;
  }
  // The client table already holds the date as 18 raw bytes, so it goes into the result without
  // conversion.
  return GetAdminScannerEditionInfo((folder + L"\\" + kClientTableFile).c_str(), info->productVersion, info->vdbDate,
                                    &info->productWord)
             ? TRUE
             : FALSE;
}
