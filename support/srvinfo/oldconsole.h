// The client data of an older console: the client table "catable.dat" (consoles up to major
// version 4) and the console database "clnmgr.db" (from major version 5).
//
// "catable.dat": the magic "ACCT", a u32 record count, then records of 3760 bytes; a record's u32
// at offset 1060 holds client-type flags (4 marks the console machine's own record), offset 3616
// its 10-byte product version and offset 3644 its 18-byte virus-database date.
#pragma once

#include <cstdint>
#include <cstdio>

#include "platform/wintypes.h"

namespace srvinfo {

inline constexpr const wchar_t* kClientTableFile = L"catable.dat";
inline constexpr const wchar_t* kConsoleDatabaseFile = L"clnmgr.db";

inline constexpr size_t kClientTableHeader = 8;
inline constexpr size_t kClientRecordBytes = 3760;
inline constexpr size_t kClientFlagsAt = 1060;
inline constexpr size_t kProductVersionAt = 3616;
inline constexpr size_t kVdbDateAt = 3644;
inline constexpr uint32_t kConsoleMachineFlag = 4;

bool GetClientTableHeader(FILE* file, uint8_t* header);
bool GetClientTableRecordCount(const wchar_t* path, int* count);
// The product version (10 bytes), date (18 bytes) and the version's bytes 4 and 5 of the console
// machine's own record.
bool GetAdminScannerEditionInfo(const wchar_t* path, BYTE* version, BYTE* date, WORD* word);

bool GetClientTableRecordCountForAC5OrAbove(const wchar_t* path, int* count);
bool GetAdminScannerEditionInfoFromDatabase(const wchar_t* path, BYTE* version, SYSTEMTIME* date, WORD* word);
// Seconds since 1970 as a UTC calendar time (seconds 0, milliseconds untouched); false for 0 or less.
bool SecondsToSystemTime(long long seconds, SYSTEMTIME* time);

}  // namespace srvinfo
