// Time as the system gives it: system time (UTC), local time (following TZ), file times, tick
// counts and sleeps. Every reading comes from the clock in force (platform/base/clock.h), so a test
// that installs a manual clock controls all of them.
#pragma once

#include <time.h>

#include <cstdint>

#include "platform/wintypes.h"

namespace plat {

// 100-nanosecond intervals between 1601-01-01 and 1970-01-01.
inline constexpr int64_t kUnixEpochIn100ns = 116444736000000000LL;

inline int64_t FileTimeToInt(const FILETIME& ft) {
  return static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
}
inline FILETIME IntToFileTime(int64_t value) {
  const auto v = static_cast<uint64_t>(value);
  return FILETIME{static_cast<DWORD>(v & 0xFFFFFFFFu), static_cast<DWORD>(v >> 32)};
}
// Host time stamps and file times.
int64_t TimespecTo100ns(const struct timespec& ts);
struct timespec TimespecFrom100ns(int64_t value);

// Offset of local time from UTC, in seconds, at the given instant (seconds since 1970), as TZ says.
long LocalOffsetSeconds(int64_t unixSeconds);

}  // namespace plat

struct TIME_ZONE_INFORMATION {
  LONG Bias;  // minutes: UTC = local time + Bias
  WCHAR StandardName[32];
  SYSTEMTIME StandardDate;  // when standard time begins (month, weekday, week 1-5 with 5 = last, time)
  LONG StandardBias;
  WCHAR DaylightName[32];
  SYSTEMTIME DaylightDate;  // when daylight saving begins; wMonth 0 when the zone has none
  LONG DaylightBias;
};
typedef TIME_ZONE_INFORMATION* LPTIME_ZONE_INFORMATION;

#define TIME_ZONE_ID_UNKNOWN 0u
#define TIME_ZONE_ID_STANDARD 1u
#define TIME_ZONE_ID_DAYLIGHT 2u
#define TIME_ZONE_ID_INVALID 0xFFFFFFFFu

extern "C" void GetSystemTime(SYSTEMTIME* systemTime);
extern "C" void GetLocalTime(SYSTEMTIME* localTime);
extern "C" void GetSystemTimeAsFileTime(FILETIME* fileTime);
// Milliseconds of the monotonic clock; the 32-bit form wraps after about 49.7 days.
extern "C" DWORD GetTickCount();
extern "C" ULONGLONG GetTickCount64();
extern "C" void Sleep(DWORD milliseconds);

// Calendar conversions. A file time past 0x7FFFFFFFFFFFFFFF, or a calendar time with a field out
// of range (year 1601 to 30827), fails with ERROR_INVALID_PARAMETER; wDayOfWeek is ignored on input.
extern "C" BOOL FileTimeToSystemTime(const FILETIME* fileTime, SYSTEMTIME* systemTime);
extern "C" BOOL SystemTimeToFileTime(const SYSTEMTIME* systemTime, FILETIME* fileTime);
// These two apply the offset in force now (daylight saving included), not the one of the date
// converted, as the system does.
extern "C" BOOL FileTimeToLocalFileTime(const FILETIME* fileTime, FILETIME* localFileTime);
extern "C" BOOL LocalFileTimeToFileTime(const FILETIME* localFileTime, FILETIME* fileTime);
// Converts with the rules of the date converted; a null zone is the current one (TZ).
extern "C" BOOL SystemTimeToTzSpecificLocalTime(const TIME_ZONE_INFORMATION* zone, const SYSTEMTIME* universalTime,
                                                SYSTEMTIME* localTime);
// The current zone as TZ describes it, with the daylight-saving rules of the current year.
extern "C" DWORD GetTimeZoneInformation(TIME_ZONE_INFORMATION* zone);
