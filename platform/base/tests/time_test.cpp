// Time, calendar conversions, time zones, tick counts, and the process and thread ids.
#include "platform/base/time.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "platform/base/clock.h"
#include "platform/base/process_ids.h"
#include "platform/testing/testkit.h"

namespace {

// A file time counts units of 100 ns, so the 42 ms of this moment are its last seven digits,
// 0420000.
constexpr int64_t kNov5 = 132805909870420000LL;  // 2021-11-05 13:03:07.042 UTC, a Friday
constexpr int64_t kJul1 = 132696072000000000LL;  // 2021-07-01 10:00:00 UTC
// In a TZ string the offset is what must be added to local time to get UTC, so CET-1 is one hour
// ahead. M3.5.0 is the last Sunday of March, at 2:00 when no time is given, and M10.5.0/3 the last
// Sunday of October at 3:00.
constexpr const char* kCentralEurope = "CET-1CEST,M3.5.0,M10.5.0/3";

// Takes the day of the week last, though the structure holds it between month and day, so that
// cases that do not check it can leave it out.
SYSTEMTIME St(WORD y, WORD mo, WORD d, WORD h, WORD mi, WORD s, WORD ms, WORD dow = 0) {
  return SYSTEMTIME{y, mo, dow, d, h, mi, s, ms};
}

// Leaves out wDayOfWeek; a test that cares about the weekday has to check it separately.
bool SameTime(const SYSTEMTIME& a, const SYSTEMTIME& b) {
  return a.wYear == b.wYear && a.wMonth == b.wMonth && a.wDay == b.wDay && a.wHour == b.wHour &&
         a.wMinute == b.wMinute && a.wSecond == b.wSecond && a.wMilliseconds == b.wMilliseconds;
}

std::string Show(const SYSTEMTIME& t) {
  char buf[64];
  snprintf(buf, sizeof(buf), "%04u-%02u-%02u %02u:%02u:%02u.%03u dow %u", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
           t.wSecond, t.wMilliseconds, t.wDayOfWeek);
  return buf;
}

// Sets TZ (and the manual clock) for one test.
class TimeTest : public ::testing::Test {
 protected:
  // The clock installed here is a member of the fixture, so TearDown must take it out again before
  // the fixture is destroyed.
  void SetUp() override { plat::SetClock(&clock_); }
  void TearDown() override { plat::SetClock(nullptr); }
  void SetTz(const char* tz) { tz_.Set(tz); }

  plat::ManualClock clock_{kNov5};
  plat::testing::ScopedTimeZone tz_{kCentralEurope};
};

TEST_F(TimeTest, CalendarConversionsRoundTrip) {
  struct Case {
    int64_t fileTime;
    SYSTEMTIME calendar;
  } cases[] = {
      {0, St(1601, 1, 1, 0, 0, 0, 0, 1)},
      {116444736000000000LL, St(1970, 1, 1, 0, 0, 0, 0, 4)},
      {kNov5, St(2021, 11, 5, 13, 3, 7, 42, 5)},
      {133537247990000000LL, St(2024, 2, 29, 23, 59, 59, 0, 4)},
  };
  for (const auto& c : cases) {
    SYSTEMTIME st;
    const FILETIME given = plat::IntToFileTime(c.fileTime);
    ASSERT_TRUE(FileTimeToSystemTime(&given, &st));
    EXPECT_TRUE(SameTime(st, c.calendar)) << Show(st);
    EXPECT_EQ(st.wDayOfWeek, c.calendar.wDayOfWeek) << Show(st);
    FILETIME ft;
    ASSERT_TRUE(SystemTimeToFileTime(&c.calendar, &ft));
    EXPECT_EQ(plat::FileTimeToInt(ft), c.fileTime);
  }
  // The largest file time is still a date; one past it is refused.
  SYSTEMTIME st;
  FILETIME last = plat::IntToFileTime(0x7FFFFFFFFFFFFFFFLL);
  ASSERT_TRUE(FileTimeToSystemTime(&last, &st));
  EXPECT_TRUE(SameTime(st, St(30828, 9, 14, 2, 48, 5, 477))) << Show(st);
  // The low half stays 0xFFFFFFFF; setting the top bit makes the 64-bit count negative when read
  // as signed.
  last.dwHighDateTime = 0x80000000u;
  EXPECT_FALSE(FileTimeToSystemTime(&last, &st));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(TimeTest, CalendarFieldsOutOfRangeAreRefused) {
  // Each entry breaks one field, just outside its range. The last is a matter of the year alone:
  // the previous test reads a file time in September 30828, yet January of that year is refused in
  // this direction.
  const SYSTEMTIME bad[] = {
      St(1600, 12, 31, 0, 0, 0, 0), St(2023, 2, 29, 0, 0, 0, 0),   St(2023, 13, 1, 0, 0, 0, 0),
      St(2023, 1, 0, 0, 0, 0, 0),   St(2023, 1, 1, 24, 0, 0, 0),   St(2023, 1, 1, 0, 60, 0, 0),
      St(2023, 1, 1, 0, 0, 60, 0),  St(2023, 1, 1, 0, 0, 0, 1000), St(30828, 1, 1, 0, 0, 0, 0),
  };
  for (const auto& st : bad) {
    FILETIME ft;
    EXPECT_FALSE(SystemTimeToFileTime(&st, &ft)) << Show(st);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  }
}

TEST_F(TimeTest, TheClockDrivesSystemAndLocalTime) {
  SYSTEMTIME st;
  GetSystemTime(&st);
  EXPECT_TRUE(SameTime(st, St(2021, 11, 5, 13, 3, 7, 42))) << Show(st);
  EXPECT_EQ(st.wDayOfWeek, 5);
  GetLocalTime(&st);  // winter: one hour ahead of UTC
  EXPECT_TRUE(SameTime(st, St(2021, 11, 5, 14, 3, 7, 42))) << Show(st);
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  EXPECT_EQ(plat::FileTimeToInt(ft), kNov5);

  // 7.042 s plus 1.958 s gives exactly 9.000 s, so the milliseconds must carry into the seconds.
  clock_.Advance(1958);
  GetLocalTime(&st);
  EXPECT_TRUE(SameTime(st, St(2021, 11, 5, 14, 3, 9, 0))) << Show(st);
  // 9990000 units of 100 ns are 999 ms, the last millisecond before the second would change.
  clock_.SetSystemTime100ns(kJul1 + 9990000);  // summer: two hours ahead
  GetLocalTime(&st);
  EXPECT_TRUE(SameTime(st, St(2021, 7, 1, 12, 0, 0, 999))) << Show(st);
  SetTz("UTC0");
  GetLocalTime(&st);
  EXPECT_TRUE(SameTime(st, St(2021, 7, 1, 10, 0, 0, 999))) << Show(st);
}

// The zone is kept between calls, but a change of TZ shows at the next call: one made without
// tzset(), one on another thread after this one asked, and TZ put back to what a thread last saw
// after someone else's tzset() loaded another zone.
TEST_F(TimeTest, LocalTimeFollowsEveryChangeOfTz) {
  // The clock stays at 13:03 UTC, so the hour shows which zone was used: XYZ-5 is five hours ahead
  // and gives 18, XYZ+3 is behind and gives 10. XYZ-5:30 gives 18:33, the same hour as XYZ-5, and
  // an empty TZ means UTC.
  struct Case {
    const char* tz;
    WORD hour;
  } cases[] = {
      {"UTC0", 13}, {"XYZ-5", 18}, {"XYZ-5:30", 18}, {"UTC0", 13}, {kCentralEurope, 14}, {"", 13}, {"XYZ+3", 10},
  };
  SYSTEMTIME st;
  for (const auto& c : cases) {
    setenv("TZ", c.tz, 1);  // no tzset(): the old code asked glibc every time, so must we
    GetLocalTime(&st);
    EXPECT_EQ(st.wHour, c.hour) << c.tz;
  }
  // A thread that asked before the change (and so keeps what it saw) sees the new zone.
  std::promise<void> asked, changed;
  // The two promises fix the order: the thread asks once, the main thread then changes TZ, and
  // only after that does the thread ask again. They also keep setenv() from running while the
  // other thread may be reading the environment.
  std::future<WORD> hourThere = std::async(std::launch::async, [&] {
    SYSTEMTIME before;
    GetLocalTime(&before);
    asked.set_value();
    changed.get_future().wait();
    SYSTEMTIME after;
    GetLocalTime(&after);
    return after.wHour;
  });
  asked.get_future().wait();
  setenv("TZ", "XYZ-7", 1);
  changed.set_value();
  // 13:03 UTC plus seven hours; the Central European zone the thread saw first would give 14.
  EXPECT_EQ(hourThere.get(), 20);
  setenv("TZ", "XYZ-5:30", 1);
  GetLocalTime(&st);
  EXPECT_EQ(st.wMinute, 33);
  // TZ ends with the same text this thread saw at its last call, but the C library now holds
  // Central Europe. Comparing the text alone would miss that and give 14:03 instead of 18:33.
  setenv("TZ", kCentralEurope, 1);
  tzset();
  setenv("TZ", "XYZ-5:30", 1);
  GetLocalTime(&st);
  EXPECT_EQ(st.wHour, 18);
  EXPECT_EQ(st.wMinute, 33);
}

TEST_F(TimeTest, LocalFileTimesUseTheOffsetInForceNow) {
  // 3600 seconds of 10,000,000 units each.
  const int64_t hour = 36000000000LL;
  struct Case {
    int64_t now;
    int64_t converted;
    int64_t offset;
  } cases[] = {
      {kJul1, kNov5, 2 * hour},  // a winter time converted in summer gets the summer offset
      {kNov5, kJul1, 1 * hour},
  };
  for (const auto& c : cases) {
    clock_.SetSystemTime100ns(c.now);
    const FILETIME in = plat::IntToFileTime(c.converted);
    FILETIME local, back;
    ASSERT_TRUE(FileTimeToLocalFileTime(&in, &local));
    // The offset must be that of the clock's date, not of the date converted: on 1 July a November
    // time moves by two hours.
    EXPECT_EQ(plat::FileTimeToInt(local) - c.converted, c.offset);
    // The way back gives the starting value because the clock has not moved and both directions
    // use the same offset.
    ASSERT_TRUE(LocalFileTimeToFileTime(&local, &back));
    EXPECT_EQ(plat::FileTimeToInt(back), c.converted);
  }
}

TEST_F(TimeTest, ZoneConversionsFollowTheDateConverted) {
  clock_.SetSystemTime100ns(kJul1);
  TIME_ZONE_INFORMATION zone;
  ASSERT_EQ(GetTimeZoneInformation(&zone), TIME_ZONE_ID_DAYLIGHT);
  // Bias is UTC minus local time in minutes, so zones ahead of UTC are negative. In summer the two
  // add up: -60 and -60 make two hours ahead.
  EXPECT_EQ(zone.Bias, -60);
  EXPECT_EQ(zone.StandardBias, 0);
  EXPECT_EQ(zone.DaylightBias, -60);
  EXPECT_STREQ(zone.StandardName, L"CET");
  EXPECT_STREQ(zone.DaylightName, L"CEST");
  // Last Sunday of March at 2:00 and of October at 3:00.
  EXPECT_TRUE(SameTime(zone.DaylightDate, St(0, 3, 5, 2, 0, 0, 0))) << Show(zone.DaylightDate);
  // Year 0 marks a rule that repeats yearly; wDay is then the week of the month, with 5 for the
  // last one.
  EXPECT_TRUE(SameTime(zone.StandardDate, St(0, 10, 5, 3, 0, 0, 0))) << Show(zone.StandardDate);
  EXPECT_EQ(zone.DaylightDate.wDayOfWeek, 0);

  // The clock stays in July, yet January gets one hour: here the date converted decides. At 1:00
  // UTC on 28 March local time jumps from 1:59:59 to 3:00, and at 1:00 UTC on 31 October it falls
  // from 2:59:59 back to 2:00. The last case crosses midnight into the next day.
  struct Case {
    SYSTEMTIME utc;
    SYSTEMTIME local;
  } cases[] = {
      {St(2021, 1, 15, 12, 0, 0, 5), St(2021, 1, 15, 13, 0, 0, 5)},
      {St(2021, 3, 28, 0, 59, 59, 0), St(2021, 3, 28, 1, 59, 59, 0)},
      {St(2021, 3, 28, 1, 0, 0, 0), St(2021, 3, 28, 3, 0, 0, 0)},
      {St(2021, 10, 31, 0, 59, 59, 0), St(2021, 10, 31, 2, 59, 59, 0)},
      {St(2021, 10, 31, 1, 0, 0, 0), St(2021, 10, 31, 2, 0, 0, 0)},
      {St(2024, 7, 1, 22, 30, 0, 0), St(2024, 7, 2, 0, 30, 0, 0)},
  };
  for (const auto& c : cases) {
    // A null zone means the current one, so it must agree with the rules just read into `zone`.
    const TIME_ZONE_INFORMATION* zones[] = {nullptr, &zone};
    for (const TIME_ZONE_INFORMATION* z : zones) {
      SYSTEMTIME local;
      ASSERT_TRUE(SystemTimeToTzSpecificLocalTime(z, &c.utc, &local));
      EXPECT_TRUE(SameTime(local, c.local)) << Show(c.utc) << " -> " << Show(local) << (z ? " (zone)" : "");
    }
  }

  SetTz("EST5EDT,M3.2.0,M11.1.0");
  ASSERT_EQ(GetTimeZoneInformation(&zone), TIME_ZONE_ID_DAYLIGHT);
  // Five hours behind UTC, hence positive: 5 * 60.
  EXPECT_EQ(zone.Bias, 300);
  EXPECT_TRUE(SameTime(zone.DaylightDate, St(0, 3, 2, 2, 0, 0, 0))) << Show(zone.DaylightDate);
  EXPECT_TRUE(SameTime(zone.StandardDate, St(0, 11, 1, 2, 0, 0, 0))) << Show(zone.StandardDate);
  SetTz("UTC0");
  ASSERT_EQ(GetTimeZoneInformation(&zone), TIME_ZONE_ID_UNKNOWN);
  EXPECT_EQ(zone.Bias, 0);
  // Month 0 says that the zone has no change to summer time.
  EXPECT_EQ(zone.DaylightDate.wMonth, 0);
}

TEST(TickCount, FollowsTheClockAndWraps) {
  plat::ManualClock clock(kNov5, 0xFFFFFF00u);
  plat::SetClock(&clock);
  EXPECT_EQ(GetTickCount(), 0xFFFFFF00u);
  clock.Advance(0x200);
  // 0xFFFFFF00 + 0x200 is 0x100000100; the 32-bit count drops the carry and the 64-bit one keeps
  // it.
  EXPECT_EQ(GetTickCount(), 0x100u);
  EXPECT_EQ(GetTickCount64(), 0x100000100ULL);

  // A long sleep ends when the clock has moved far enough, without waiting for real.
  auto sleeper = std::async(std::launch::async, [] { Sleep(10 * 60 * 1000); });
  while (sleeper.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) clock.Advance(60 * 1000);
  // Only a lower bound can be checked, since the loop may move the clock on by further minutes
  // before it notices that the sleeper has finished.
  EXPECT_GE(GetTickCount64(), 0x100000100ULL + 10 * 60 * 1000);
  plat::SetClock(nullptr);
}

TEST(ProcessIds, AreTheHostsAndPerThread) {
  EXPECT_EQ(GetCurrentProcessId(), static_cast<DWORD>(getpid()));
  const DWORD mine = GetCurrentThreadId();
  EXPECT_EQ(mine, static_cast<DWORD>(gettid()));
  EXPECT_EQ(GetCurrentThreadId(), mine);
  DWORD other = 0;
  std::thread([&] { other = GetCurrentThreadId(); }).join();
  EXPECT_NE(other, 0u);
  EXPECT_NE(other, mine);
  // A forked child's thread was the parent's thread: the id it kept must not be the parent's.
  int pipeEnds[2];
  // The pipe must exist before the fork so that both processes hold its ends.
  ASSERT_EQ(pipe(pipeEnds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const DWORD seen = GetCurrentThreadId();
    // _exit leaves at once, so the child does not go on into the rest of the test program. The
    // status tells whether the whole id was written.
    _exit(write(pipeEnds[1], &seen, sizeof seen) == static_cast<ssize_t>(sizeof seen) ? 0 : 1);
  }
  DWORD childSeen = 0;
  EXPECT_EQ(read(pipeEnds[0], &childSeen, sizeof childSeen), static_cast<ssize_t>(sizeof childSeen));
  int status = 0;
  EXPECT_EQ(waitpid(child, &status, 0), child);
  close(pipeEnds[0]);
  close(pipeEnds[1]);
  // The only thread in a forked child has the process id as its thread id.
  EXPECT_EQ(childSeen, static_cast<DWORD>(child));
  EXPECT_EQ(GetCurrentThreadId(), mine);
}

}  // namespace
