// The time stamp and thread id at the start of a line, which each thread keeps between lines: what
// must make it work them out again (another second, minute or day, a change of zone within one
// second, a clock set back, another thread, a forked child).
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "support/tracelog/tests/log_test_support.h"
#include "support/tracelog/tracelog.h"

namespace tracelog_test {
namespace {

using StampTest = LogTest;

// A UTC instant as a file time.
int64_t Utc(int year, int month, int day, int hour, int minute, int second, int ms) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return (static_cast<int64_t>(timegm(&tm)) + 11644473600LL) * 10000000LL + ms * 10000LL;
}

std::wstring Hex(unsigned id) {
  wchar_t text[16];
  std::swprintf(text, 16, L"%08X", id);
  return text;
}

std::wstring LineOf(const std::wstring& time, unsigned threadId, int n) {
  return time + L":" + Hex(threadId) + L"   engine.dll [INFO]  " + std::to_wstring(n) + L" [f F:1]\r\n";
}

BOOL WriteNumbered(int n) { return WriteToLogExW(2, "engine.dll", "F", "f", 1, L"%d", n); }

TEST_F(StampTest, TimeFieldsFollowTheClockAndTheZoneLineByLine) {
  UseLog();
  struct Step {
    const char* name;
    int64_t utc;
    const char* tz;
    const wchar_t* shown;
  };
  const int64_t newYear = Utc(2024, 12, 31, 22, 59, 59, 998);
  const int64_t ms = 10000;
  // Lines follow one another on one thread, so each step sees what the one before it left.
  const std::vector<Step> steps = {
      {"first line", newYear, "CET-1", L"31-12 23:59:59.998"},
      {"same second, one millisecond on", newYear + ms, "CET-1", L"31-12 23:59:59.999"},
      {"next second: next minute, hour, day, month and year", newYear + 2 * ms, "CET-1", L"01-01 00:00:00.000"},
      {"another zone within the same second", newYear + 2 * ms, "JST-9", L"01-01 08:00:00.000"},
      {"the first zone again, same second", newYear + 3 * ms, "CET-1", L"01-01 00:00:00.001"},
      {"clock set back into the second before", newYear + ms, "CET-1", L"31-12 23:59:59.999"},
      {"a day in summer", Utc(2024, 6, 1, 10, 0, 0, 500), "CET-1", L"01-06 11:00:00.500"},
      {"clock set back within that second", Utc(2024, 6, 1, 10, 0, 0, 100), "CET-1", L"01-06 11:00:00.100"},
      {"summer time ends: the last second of it", Utc(2024, 10, 27, 0, 59, 59, 999), "CET-1CEST,M3.5.0,M10.5.0/3",
       L"27-10 02:59:59.999"},
      {"and the first second after it", Utc(2024, 10, 27, 1, 0, 0, 0), "CET-1CEST,M3.5.0,M10.5.0/3",
       L"27-10 02:00:00.000"},
      {"the same local time an hour earlier, in summer time", Utc(2024, 10, 27, 0, 0, 0, 0),
       "CET-1CEST,M3.5.0,M10.5.0/3", L"27-10 02:00:00.000"},
  };
  std::string expected;
  int n = 0;
  for (const auto& step : steps) {
    Clock().SetSystemTime100ns(step.utc);
    TimeZone().Set(step.tz);
    ASSERT_EQ(WriteNumbered(++n), TRUE) << step.name;
    expected += Utf16(LineOf(step.shown, static_cast<unsigned>(gettid()), n));
    ASSERT_EQ(Read(kLogHost), expected) << step.name;
  }
}

TEST_F(StampTest, EachThreadAndAForkedChildShowTheirOwnId) {
  UseLog();
  const std::wstring time = L"05-11 14:03:07.042";
  const auto parent = static_cast<unsigned>(gettid());
  ASSERT_EQ(WriteNumbered(1), TRUE);
  unsigned other = 0;
  std::thread([&] {
    other = static_cast<unsigned>(gettid());
    WriteNumbered(2);
  }).join();
  // The child starts on the thread that has just written a line, with everything it kept.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(WriteNumbered(3) == TRUE ? 0 : 1);
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(WriteNumbered(4), TRUE);
  EXPECT_EQ(Read(kLogHost), Utf16(LineOf(time, parent, 1) + LineOf(time, other, 2) +
                                  LineOf(time, static_cast<unsigned>(child), 3) + LineOf(time, parent, 4)));
}

}  // namespace
}  // namespace tracelog_test
