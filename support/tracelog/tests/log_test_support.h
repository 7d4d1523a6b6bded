// What the tracelog tests share: a system root of their own with a log folder, a clock stopped at
// the 5th of November, 14:03:07.042 local time, and the bytes a line must have.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/base/clock.h"
#include "platform/testing/testkit.h"
#include "platform/wintypes.h"

namespace tracelog_test {

// The log files every test uses, as the system names them and as the host holds them.
inline constexpr const wchar_t* kLog = L"C:\\Logs\\agent.log";
inline constexpr const wchar_t* kBackup = L"C:\\Logs\\agent.bak";
inline constexpr const char* kLogHost = "c/Logs/agent.log";
inline constexpr const char* kBackupHost = "c/Logs/agent.bak";

// UTF-16LE bytes of a wide text (the test's own encoder, independent of the library's).
std::string Utf16(const std::wstring& text);
// The calling thread's id as the line shows it: eight upper-case hexadecimal digits.
std::wstring ThreadHex();
// The prefix of a line written by the calling thread at the stopped clock's time.
std::wstring Stamp();

class LogTest : public ::testing::Test {
 protected:
  LogTest();
  ~LogTest() override;

  std::string Host(const std::string& relative) const { return root_.Host(relative); }
  std::string Read(const std::string& relative) const { return plat::testing::ReadHostFile(Host(relative)); }
  bool Exists(const std::string& relative) const;
  // Sets the options to the test's log and backup with a generous limit unless one is given.
  void UseLog(DWORD mask = 15, DWORD limit = 1u << 20);

  plat::ManualClock& Clock() { return clock_; }
  plat::testing::ScopedTimeZone& TimeZone() { return tz_; }

  plat::testing::TempSysroot root_;

 private:
  plat::ManualClock clock_;
  plat::testing::ScopedTimeZone tz_{"CET-1"};
};

}  // namespace tracelog_test
