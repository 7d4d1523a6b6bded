// srvinfo's own log writer: the line layout, the fixed mask, rotation and refused arguments.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>

#include "platform/base/process_ids.h"
#include "platform/base/textconv.h"
#include "platform/testing/testkit.h"
#include "support/srvinfo/srvinfolog.h"

namespace {

using namespace srvinfo;
using plat::testing::ReadHostFile;
using plat::testing::WriteHostFile;

// The event-log folder is made for each test because the writer does not make it. The host paths
// and kLog name the same place: tests read files through the first, and the writer gets the
// second.
class SrvInfoLogTest : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(root_.Host("c/Agent/eventlog")); }
  std::string HostLog() const { return root_.Host("c/Agent/eventlog/srvinfo.log"); }
  std::string HostBackup() const { return root_.Host("c/Agent/eventlog/srvinfo.bkp"); }
  static constexpr const wchar_t* kLog = L"C:\\Agent\\eventlog\\srvinfo.log";

  std::wstring LogText() const {
    std::wstring text;
    EXPECT_TRUE(plat::Utf16leToWide(ReadHostFile(HostLog()), text));
    return text;
  }

  plat::testing::TempSysroot root_;
};

TEST_F(SrvInfoLogTest, LinesCarryTheLayoutOfTheAgentLog) {
  // The path before the last backslash is dropped from the line, so ".\oldconsole.cpp" shows as
  // "oldconsole.cpp".
  ASSERT_TRUE(WriteSrvInfoLog(kLog, LOG_LEVEL_INFO, "srvinfo.dll", "GetClientTableHeader", ".\\oldconsole.cpp", 42,
                              L"open failed for %s(%u)", L"C:\\Old\\catable.dat", 2u));
  // In a wide format %S takes narrow text.
  ASSERT_TRUE(WriteSrvInfoLog(kLog, LOG_LEVEL_ERROR, "srvinfo.dll", "f", "a\\b\\c.cpp", 7, L"%S", "narrow text"));
  // With both bits set the line is tagged INFO, not ERROR.
  ASSERT_TRUE(WriteSrvInfoLog(kLog, LOG_LEVEL_ERROR | LOG_LEVEL_INFO, "srvinfo.dll", "g", "c.cpp", 8, L"both"));
  wchar_t thread[16];
  std::swprintf(thread, 16, L"%08X", GetCurrentThreadId());
  // The thread id is eight uppercase hex digits. Two spaces follow it in the layout: one ends the
  // stamp and one pads the 11 characters of "srvinfo.dll" to 12.
  const std::wstring stamp = L"\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d:" + std::wstring(thread);
  // The module right-aligned in 12, the six-letter tags right-aligned in 7.
  const std::wregex layout(stamp +
                           L"  srvinfo\\.dll  \\[INFO\\] open failed for C:\\\\Old\\\\catable\\.dat\\(2\\)"
                           L" \\[oldconsole\\.cpp GetClientTableHeader:42\\]\r\n" +
                           stamp + L"  srvinfo\\.dll \\[ERROR\\] narrow text \\[c\\.cpp f:7\\]\r\n" + stamp +
                           L"  srvinfo\\.dll  \\[INFO\\] both \\[c\\.cpp g:8\\]\r\n");
  const std::wstring text = LogText();
  // regex_match must cover the whole text, so an extra line or a missing line end fails too.
  EXPECT_TRUE(std::regex_match(text, layout)) << plat::WideToUtf8Lossy(text);
}

TEST_F(SrvInfoLogTest, WarningAndDebugLinesAreNeverWritten) {
  // A masked level returns success, since dropping the line is not an error; level 0 has no bit to
  // pass and is treated the same.
  for (DWORD level : {LOG_LEVEL_WARN, LOG_LEVEL_DEBUG, 0u}) {
    EXPECT_TRUE(WriteSrvInfoLog(kLog, level, "srvinfo.dll", "f", "s.cpp", 1, L"dropped")) << level;
  }
  EXPECT_FALSE(std::filesystem::exists(HostLog()));
}

TEST_F(SrvInfoLogTest, FullLogBecomesTheBackup) {
  // A log one line short of the limit still takes the line; one at the limit is rotated first.
  const std::string old(static_cast<size_t>(kLogSizeLimit) - 2, 'o');
  WriteHostFile(HostLog(), old);
  WriteHostFile(HostBackup(), "older backup");
  ASSERT_EQ(chmod(HostBackup().c_str(), 0444), 0);  // read-only: cleared before it goes
  ASSERT_TRUE(WriteSrvInfoLog(kLog, LOG_LEVEL_INFO, "srvinfo.dll", "f", "s.cpp", 1, L"fits"));
  EXPECT_GT(std::filesystem::file_size(HostLog()), old.size());
  EXPECT_EQ(ReadHostFile(HostBackup()), "older backup");

  // The log is now over the limit, so this call moves it over the old backup and starts a new
  // file.
  ASSERT_TRUE(WriteSrvInfoLog(kLog, LOG_LEVEL_INFO, "srvinfo.dll", "f", "s.cpp", 1, L"first of the new log"));
  // A backup larger than the original filler must also hold the "fits" line, so the log moved as a
  // whole.
  EXPECT_GT(std::filesystem::file_size(HostBackup()), old.size());
  const std::wstring text = LogText();
  EXPECT_NE(text.find(L"first of the new log"), std::wstring::npos);
  EXPECT_EQ(text.find(L"fits"), std::wstring::npos);
}

TEST_F(SrvInfoLogTest, RefusedArgumentsAndAMissingFolder) {
  // Each of the first four calls has exactly one null argument, so each check is tested alone.
  EXPECT_FALSE(WriteSrvInfoLog(kLog, LOG_LEVEL_INFO, nullptr, "f", "s", 1, L"m"));
  EXPECT_FALSE(WriteSrvInfoLog(kLog, LOG_LEVEL_INFO, "m", nullptr, "s", 1, L"m"));
  EXPECT_FALSE(WriteSrvInfoLog(kLog, LOG_LEVEL_INFO, "m", "f", nullptr, 1, L"m"));
  EXPECT_FALSE(WriteSrvInfoLog(kLog, LOG_LEVEL_INFO, "m", "f", "s", 1, nullptr));
  // The arguments are valid here; only the folder C:\logs is missing.
  EXPECT_FALSE(WriteSrvInfoLog(L"C:\\logs\\srvinfo.log", LOG_LEVEL_INFO, "m", "f", "s", 1, L"m"));
  EXPECT_FALSE(std::filesystem::exists(root_.Host("c/logs")));  // the folder is not made
}

}  // namespace
