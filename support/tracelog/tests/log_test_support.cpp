/*
 * Gives the tests a stopped clock, a log folder and their own way to compute expected bytes. The
 * fixture sets up clock and folder before each test body. Stamp spells out the same moment in
 * local time, so it and StoppedTime must change together.
 */
#include "support/tracelog/tests/log_test_support.h"

#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <cwchar>
#include <filesystem>

#include "platform/base/process_ids.h"
#include "support/tracelog/tracelog.h"

namespace tracelog_test {
namespace {

// 2024-11-05 13:03:07.042 UTC, which is 14:03:07.042 in the zone the tests set (UTC+1).
int64_t StoppedTime() {
  std::tm utc{};
  utc.tm_year = 2024 - 1900;
  utc.tm_mon = 10;
  utc.tm_mday = 5;
  utc.tm_hour = 13;
  utc.tm_min = 3;
  utc.tm_sec = 7;
  const int64_t seconds = static_cast<int64_t>(timegm(&utc));
  // Counts ticks of 100 ns from 1601: 11644473600 seconds lead up to 1970, and 42 ms add 420000
  // ticks.
  return (seconds + 11644473600LL) * 10000000LL + 42 * 10000LL;
}

}  // namespace

std::string Utf16(const std::wstring& text) {
  std::string bytes;
  for (wchar_t w : text) {
    auto unit = [&bytes](uint32_t u) {
      bytes.push_back(static_cast<char>(u & 0xFF));
      bytes.push_back(static_cast<char>(u >> 8));
    };
    const auto c = static_cast<uint32_t>(w);
    // U+1F600 leaves 0xF600, which gives the pair D83D DE00.
    if (c >= 0x10000) {
      unit(0xD800 + ((c - 0x10000) >> 10));
      unit(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      unit(c);
    }
  }
  return bytes;
}

std::wstring ThreadHex() {
  wchar_t text[16];
  std::swprintf(text, 16, L"%08X", static_cast<unsigned>(GetCurrentThreadId()));
  return text;
}

std::wstring Stamp() { return L"05-11 14:03:07.042:" + ThreadHex(); }

LogTest::LogTest() : clock_(StoppedTime()) {
  plat::SetClock(&clock_);
  std::filesystem::create_directories(Host("c/Logs"));
}

// The clock is a member, so it is unhooked before it is destroyed.
LogTest::~LogTest() { plat::SetClock(nullptr); }

bool LogTest::Exists(const std::string& relative) const {
  struct stat st;
  return ::stat(Host(relative).c_str(), &st) == 0;
}

void LogTest::UseLog(DWORD mask, DWORD limit) { ASSERT_TRUE(SetEventLoggerOptions(kLog, kBackup, mask, limit)); }

}  // namespace tracelog_test
