// sysprobe's internal routines, shared by its sources and reached by its tests.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "sysinfo/sysprobe/sysprobe.h"
#include "support/tracelog/tracelog.h"

#define SYSPRB_LOG(level, format, ...) TRACE_LOG((level), "sysprobe.dll", (format)__VA_OPT__(, ) __VA_ARGS__)
#define SYSPRB_LOGA(level, format, ...) TRACE_LOGA((level), "sysprobe.dll", (format)__VA_OPT__(, ) __VA_ARGS__)

namespace sysprobe {

// Widens a narrow (ANSI) text into a caller's buffer of `capacity` characters, cut to fit; the
// number of characters written (without terminator).
int WidenInto(const char* text, WCHAR* out, int capacity);

// The local address of the interface that routes to `server` (a dotted IPv4 text); true also when
// that interface has no IPv4 address (*address then unchanged).
bool GetBestClientIP(DWORD* address, const char* server);

// The operating system's display text ("Microsoft Windows 10 Professional Edition 64-bit  (Build
// 19045)"); false when the version cannot be read.
bool OsDisplayText(std::string& text);
// The console OS id of a shared OS id, or 0 when the id has none.
WORD ConsoleOsIdOf(DWORD sharedId);
// True when the reported version is exactly 6.3.
bool IsWin81Or2012R2();
bool GetBuildNumberFromRegistry(DWORD* build, DWORD* error);

// Splits "a.b.c.d" (or "a,b,c,d") into up to four parts.
void ParseVersionParts(const char* text, char separator, SYSPRB_APP_VERSION& version, bool logMissingSeparator);
// The display name of the browser the command text starts, or empty when none is known.
std::string BrowserNameOf(const std::string& command);

// One local account, as the logged-on user's fallback sees it.
struct LocalUser {
  std::string name;          // UTF-8
  uint32_t privilege = 0;    // 1 guest, 2 user, 3 administrator
  int64_t lastLogonMs = -1;  // milliseconds since 1970, -1 for never
  uint8_t enabled = 1;
  uint32_t userId = 0;
  uint32_t reserved = 0;
};
bool GetLoggedInUserName(char* name, DWORD size);
bool GetAllSysUsersInfoList(std::vector<LocalUser>& list);
// The entry the fallback reports: the latest logon, ties keep the earlier; the first when no entry
// has logged on. Null for an empty list.
const LocalUser* LatestLogon(const std::vector<LocalUser>& list);

// The two WMI lookups behind an adapter's permanent address, each waiting at most until
// `deadline`: the NDIS name of the adapter named `adapterName` (its GUID text), then the permanent
// address of the adapter of that NDIS name (bytes the address lacks are left as they were).
bool GetNdisAdapterName(const char* adapterName, std::wstring& ndisName,
                        std::chrono::steady_clock::time_point deadline);
bool GetNdisPermanentAddress(const std::wstring& ndisName, BYTE address[8],
                             std::chrono::steady_clock::time_point deadline);

}  // namespace sysprobe
