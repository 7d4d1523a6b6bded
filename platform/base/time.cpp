#include "platform/base/time.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/base/clock.h"
#include "platform/base/textconv.h"

namespace plat {
namespace {

constexpr int64_t k100nsPerSecond = 10000000;
constexpr int64_t k100nsPerDay = 86400 * k100nsPerSecond;
constexpr int64_t kMaxFileTime = 0x7FFFFFFFFFFFFFFFLL;
// Days from 1601-01-01 to 1970-01-01.
constexpr int64_t kEpochDays = 134774;

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = FloorDiv(y, 400);
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = FloorDiv(z, 146097);
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
}

bool IsLeap(unsigned y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned DaysInMonth(unsigned y, unsigned m) {
  static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// 1970-01-01 was a Thursday.
WORD DayOfWeek(int64_t unixDays) { return static_cast<WORD>(((unixDays % 7) + 7 + 4) % 7); }

// A file time (already checked to be in range) as calendar fields.
void Split100ns(int64_t value, SYSTEMTIME& st) {
  const int64_t unixDays = FloorDiv(value, k100nsPerDay) - kEpochDays;
  int64_t rest = value - FloorDiv(value, k100nsPerDay) * k100nsPerDay;
  int64_t y;
  unsigned m, d;
  CivilFromDays(unixDays, y, m, d);
  st.wYear = static_cast<WORD>(y);
  st.wMonth = static_cast<WORD>(m);
  st.wDay = static_cast<WORD>(d);
  st.wDayOfWeek = DayOfWeek(unixDays);
  st.wHour = static_cast<WORD>(rest / (3600 * k100nsPerSecond));
  rest %= 3600 * k100nsPerSecond;
  st.wMinute = static_cast<WORD>(rest / (60 * k100nsPerSecond));
  rest %= 60 * k100nsPerSecond;
  st.wSecond = static_cast<WORD>(rest / k100nsPerSecond);
  st.wMilliseconds = static_cast<WORD>((rest % k100nsPerSecond) / 10000);
}

bool ValidCalendar(const SYSTEMTIME& st) {
  return st.wYear >= 1601 && st.wYear <= 30827 && st.wMonth >= 1 && st.wMonth <= 12 && st.wDay >= 1 &&
         st.wDay <= DaysInMonth(st.wYear, st.wMonth) && st.wHour < 24 && st.wMinute < 60 && st.wSecond < 60 &&
         st.wMilliseconds < 1000;
}

int64_t Join100ns(const SYSTEMTIME& st) {
  const int64_t days = DaysFromCivil(st.wYear, st.wMonth, st.wDay) + kEpochDays;
  const int64_t seconds = days * 86400 + st.wHour * 3600 + st.wMinute * 60 + st.wSecond;
  return seconds * k100nsPerSecond + static_cast<int64_t>(st.wMilliseconds) * 10000;
}

// What glibc holds as the zone: it changes when anyone's tzset() loads another zone.
struct ZoneHeld {
  long offset;
  int daylight;
  const char* names[2];
  bool operator==(const ZoneHeld&) const = default;
};

ZoneHeld HeldNow() { return ZoneHeld{timezone, daylight, {tzname[0], tzname[1]}}; }

// What this thread saw when it last broke an instant down.
struct ZoneSeen {
  bool known = false;
  bool set = false;
  char tz[256] = {};
  int64_t nextLookNs = 0;
  ZoneHeld held{};
};

thread_local ZoneSeen t_zoneSeen;

// Whether glibc should look at the zone again before this thread breaks an instant down. tzset()
// takes a lock and, with TZ unset, stats the zone file every time: a third of a log line. The zone
// is kept while TZ reads the same and glibc still holds the zone this thread last used (someone
// else's tzset() may have loaded another); glibc itself looks no further then. With TZ unset the
// zone file is looked at again once a second, so a change of the machine's zone shows within one.
bool ZoneDue() {
  constexpr int64_t kLookAgainNs = 1000000000;
  ZoneSeen& seen = t_zoneSeen;
  const char* tz = std::getenv("TZ");
  const bool set = tz != nullptr;
  const size_t length = set ? std::strlen(tz) : 0;
  if (length >= sizeof(seen.tz)) {
    seen.known = false;  // too long to keep: glibc compares it itself
    return true;
  }
  bool due =
      !seen.known || set != seen.set || (set && std::memcmp(tz, seen.tz, length + 1) != 0) || !(HeldNow() == seen.held);
  int64_t nowNs = 0;
  if (!set) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    nowNs = static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
    due = due || nowNs >= seen.nextLookNs;
  }
  if (!due) return false;
  seen.known = true;
  seen.set = set;
  if (set) std::memcpy(seen.tz, tz, length + 1);
  seen.nextLookNs = nowNs + kLookAgainNs;
  return true;
}

// Broken-down local time of an instant, following TZ as it is now (tests change it between calls).
bool LocalTm(int64_t unixSeconds, struct tm& tm) {
  if (ZoneDue()) tzset();
  const auto t = static_cast<time_t>(unixSeconds);
  const bool done = localtime_r(&t, &tm) != nullptr;
  // Breaking down an instant may set the names again (from the zone file's entry for it).
  t_zoneSeen.held = HeldNow();
  return done;
}

void FromTm(const struct tm& tm, WORD ms, SYSTEMTIME& st) {
  st.wYear = static_cast<WORD>(tm.tm_year + 1900);
  st.wMonth = static_cast<WORD>(tm.tm_mon + 1);
  st.wDay = static_cast<WORD>(tm.tm_mday);
  st.wDayOfWeek = static_cast<WORD>(tm.tm_wday);
  st.wHour = static_cast<WORD>(tm.tm_hour);
  st.wMinute = static_cast<WORD>(tm.tm_min);
  st.wSecond = static_cast<WORD>(tm.tm_sec);
  st.wMilliseconds = ms;
}

// A UTC instant in 100 ns units as local calendar fields; false when the host cannot break it down.
bool LocalFrom100ns(int64_t value, SYSTEMTIME& st) {
  const int64_t unix100 = value - kUnixEpochIn100ns;
  const int64_t seconds = FloorDiv(unix100, k100nsPerSecond);
  const auto ms = static_cast<WORD>((unix100 - seconds * k100nsPerSecond) / 10000);
  struct tm tm;
  if (!LocalTm(seconds, tm)) return false;
  FromTm(tm, ms, st);
  return true;
}

int64_t NowUnixSeconds() { return FloorDiv(GetClock().SystemTime100ns() - kUnixEpochIn100ns, k100nsPerSecond); }

void CopyName(const char* name, WCHAR (&out)[32]) {
  std::memset(out, 0, sizeof(out));
  const std::wstring wide = Utf8ToWideLossy(name ? name : "");
  wide.copy(out, std::min<size_t>(wide.size(), 31));
}

// The day of `year` on which a "week n of month" rule falls (week 5 is the last such weekday).
unsigned RuleDay(unsigned year, const SYSTEMTIME& rule) {
  const WORD firstWeekday = DayOfWeek(DaysFromCivil(year, rule.wMonth, 1));
  unsigned day = 1 + (rule.wDayOfWeek + 7 - firstWeekday) % 7 + (rule.wDay - 1) * 7u;
  while (day > DaysInMonth(year, rule.wMonth)) day -= 7;
  return day;
}

// A transition rule as a UTC instant (100 ns units) of `year`; `biasMinutes` is the bias in force
// just before the transition, since the rule's clock time is read on the clock then in use.
int64_t RuleInstant(unsigned year, const SYSTEMTIME& rule, LONG biasMinutes) {
  SYSTEMTIME at = rule;
  at.wYear = static_cast<WORD>(year);
  at.wDay = static_cast<WORD>(rule.wYear != 0 ? rule.wDay : RuleDay(year, rule));
  at.wMilliseconds = 0;
  return Join100ns(at) + static_cast<int64_t>(biasMinutes) * 60 * k100nsPerSecond;
}

// Describes a transition of the current zone found at `utcSeconds` (the first second of the new
// regime) as a rule on the clock that was in force just before it.
void DescribeTransition(int64_t utcSeconds, long offsetBefore, SYSTEMTIME& rule) {
  SYSTEMTIME at;
  Split100ns((utcSeconds + offsetBefore) * k100nsPerSecond + kUnixEpochIn100ns, at);
  rule = SYSTEMTIME{};
  rule.wMonth = at.wMonth;
  rule.wDayOfWeek = at.wDayOfWeek;
  rule.wDay = static_cast<WORD>(at.wDay + 7u > DaysInMonth(at.wYear, at.wMonth) ? 5 : (at.wDay - 1) / 7 + 1);
  rule.wHour = at.wHour;
  rule.wMinute = at.wMinute;
  rule.wSecond = at.wSecond;
}

}  // namespace

int64_t TimespecTo100ns(const struct timespec& ts) {
  return kUnixEpochIn100ns + static_cast<int64_t>(ts.tv_sec) * k100nsPerSecond + ts.tv_nsec / 100;
}

struct timespec TimespecFrom100ns(int64_t value) {
  const int64_t unix100 = value - kUnixEpochIn100ns;
  const int64_t seconds = FloorDiv(unix100, k100nsPerSecond);
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(seconds);
  ts.tv_nsec = static_cast<long>((unix100 - seconds * k100nsPerSecond) * 100);
  return ts;
}

long LocalOffsetSeconds(int64_t unixSeconds) {
  struct tm tm;
  return LocalTm(unixSeconds, tm) ? tm.tm_gmtoff : 0;
}

}  // namespace plat

using plat::k100nsPerSecond;

extern "C" void GetSystemTime(SYSTEMTIME* systemTime) {
  if (systemTime != nullptr) plat::Split100ns(plat::GetClock().SystemTime100ns(), *systemTime);
}

extern "C" void GetLocalTime(SYSTEMTIME* localTime) {
  if (localTime == nullptr) return;
  const int64_t now = plat::GetClock().SystemTime100ns();
  // A host that cannot break the instant down (it always can for dates of this era) gets UTC.
  if (!plat::LocalFrom100ns(now, *localTime)) plat::Split100ns(now, *localTime);
}

extern "C" void GetSystemTimeAsFileTime(FILETIME* fileTime) {
  if (fileTime != nullptr) *fileTime = plat::IntToFileTime(plat::GetClock().SystemTime100ns());
}

extern "C" DWORD GetTickCount() { return static_cast<DWORD>(plat::GetClock().MonotonicMs()); }

extern "C" ULONGLONG GetTickCount64() { return plat::GetClock().MonotonicMs(); }

extern "C" void Sleep(DWORD milliseconds) { plat::GetClock().SleepMs(milliseconds); }

extern "C" BOOL FileTimeToSystemTime(const FILETIME* fileTime, SYSTEMTIME* systemTime) {
  if (fileTime == nullptr || systemTime == nullptr || (fileTime->dwHighDateTime & 0x80000000u) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  plat::Split100ns(plat::FileTimeToInt(*fileTime), *systemTime);
  return TRUE;
}

extern "C" BOOL SystemTimeToFileTime(const SYSTEMTIME* systemTime, FILETIME* fileTime) {
  if (systemTime == nullptr || fileTime == nullptr || !plat::ValidCalendar(*systemTime)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *fileTime = plat::IntToFileTime(plat::Join100ns(*systemTime));
  return TRUE;
}

namespace {

BOOL ShiftFileTime(const FILETIME* in, FILETIME* out, int direction) {
  if (in == nullptr || out == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const int64_t offset = plat::LocalOffsetSeconds(plat::NowUnixSeconds()) * k100nsPerSecond * direction;
  const int64_t value = plat::FileTimeToInt(*in);
  if ((in->dwHighDateTime & 0x80000000u) != 0 || (offset > 0 && value > plat::kMaxFileTime - offset) ||
      value + offset < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *out = plat::IntToFileTime(value + offset);
  return TRUE;
}

}  // namespace

extern "C" BOOL FileTimeToLocalFileTime(const FILETIME* fileTime, FILETIME* localFileTime) {
  return ShiftFileTime(fileTime, localFileTime, 1);
}

extern "C" BOOL LocalFileTimeToFileTime(const FILETIME* localFileTime, FILETIME* fileTime) {
  return ShiftFileTime(localFileTime, fileTime, -1);
}

extern "C" BOOL SystemTimeToTzSpecificLocalTime(const TIME_ZONE_INFORMATION* zone, const SYSTEMTIME* universalTime,
                                                SYSTEMTIME* localTime) {
  if (universalTime == nullptr || localTime == nullptr || !plat::ValidCalendar(*universalTime)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const int64_t utc = plat::Join100ns(*universalTime);
  if (zone == nullptr) {
    if (!plat::LocalFrom100ns(utc, *localTime)) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    return TRUE;
  }
  LONG bias = zone->Bias;
  if (zone->DaylightDate.wMonth != 0 && zone->StandardDate.wMonth != 0) {
    const LONG standard = zone->Bias + zone->StandardBias;
    const LONG daylight = zone->Bias + zone->DaylightBias;
    const unsigned year = universalTime->wYear;
    // The rules' times are read on the clock in force before each change.
    const int64_t dstStart = plat::RuleInstant(year, zone->DaylightDate, standard);
    const int64_t dstEnd = plat::RuleInstant(year, zone->StandardDate, daylight);
    const bool inDst = dstStart < dstEnd ? (utc >= dstStart && utc < dstEnd) : !(utc >= dstEnd && utc < dstStart);
    bias = inDst ? daylight : standard;
  } else {
    bias += zone->StandardBias;
  }
  const int64_t local = utc - static_cast<int64_t>(bias) * 60 * k100nsPerSecond;
  if (local < 0 || local > plat::Join100ns(SYSTEMTIME{30827, 12, 0, 31, 23, 59, 59, 999})) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  plat::Split100ns(local, *localTime);
  return TRUE;
}

extern "C" DWORD GetTimeZoneInformation(TIME_ZONE_INFORMATION* zone) {
  if (zone == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return TIME_ZONE_ID_INVALID;
  }
  *zone = TIME_ZONE_INFORMATION{};
  const int64_t now = plat::NowUnixSeconds();
  struct tm nowTm;
  if (!plat::LocalTm(now, nowTm)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return TIME_ZONE_ID_INVALID;
  }
  // Walk the current year day by day to find where daylight saving starts and ends, then narrow
  // each change down to the second.
  const int64_t yearStart = plat::DaysFromCivil(nowTm.tm_year + 1900, 1, 1) * 86400 - 86400;
  long standardOffset = nowTm.tm_isdst > 0 ? 0 : nowTm.tm_gmtoff;
  long daylightOffset = nowTm.tm_isdst > 0 ? nowTm.tm_gmtoff : 0;
  int64_t toDaylight = -1, toStandard = -1;
  struct tm prev;
  plat::LocalTm(yearStart, prev);
  for (int day = 1; day <= 367; ++day) {
    const int64_t t = yearStart + static_cast<int64_t>(day) * 86400;
    struct tm cur;
    if (!plat::LocalTm(t, cur)) break;
    if ((cur.tm_isdst > 0) != (prev.tm_isdst > 0)) {
      int64_t lo = t - 86400, hi = t;  // the change lies in (lo, hi]
      while (hi - lo > 1) {
        const int64_t mid = lo + (hi - lo) / 2;
        struct tm m;
        plat::LocalTm(mid, m);
        ((m.tm_isdst > 0) == (prev.tm_isdst > 0) ? lo : hi) = mid;
      }
      if (cur.tm_isdst > 0) {
        toDaylight = hi;
        standardOffset = prev.tm_gmtoff;
        daylightOffset = cur.tm_gmtoff;
      } else {
        toStandard = hi;
        daylightOffset = prev.tm_gmtoff;
        standardOffset = cur.tm_gmtoff;
      }
    }
    prev = cur;
  }
  zone->Bias = static_cast<LONG>(-standardOffset / 60);
  plat::CopyName(tzname[0], zone->StandardName);
  if (toDaylight < 0 || toStandard < 0) return TIME_ZONE_ID_UNKNOWN;
  plat::CopyName(tzname[1], zone->DaylightName);
  zone->DaylightBias = static_cast<LONG>(-(daylightOffset - standardOffset) / 60);
  plat::DescribeTransition(toDaylight, standardOffset, zone->DaylightDate);
  plat::DescribeTransition(toStandard, daylightOffset, zone->StandardDate);
  return nowTm.tm_isdst > 0 ? TIME_ZONE_ID_DAYLIGHT : TIME_ZONE_ID_STANDARD;
}
