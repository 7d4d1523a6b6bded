/*
 * Checks the log writer by reading back the bytes it leaves in the agent's EventLog folder, and
 * the reader of its settings by the mask and limit it returns. InitLog takes the folder and loads
 * the mask and size limit from config/ovraconf.ini; SetLogLevel then replaces both, so tests that
 * choose their own values call it after InitLog. WriteLog drops lines outside the mask and moves a
 * full log to the backup before it appends. Folder, mask and limit stay in force between calls,
 * which is why each writing test starts with InitLog.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "agent/core/textconv.h"
#include "deploy/buildfetch/bflog.h"
#include "deploy/buildfetch/tests/fixture.h"
#include "platform/base/process_ids.h"

namespace buildfetch {
namespace {

using plat::testing::ReadHostFile;
using plat::testing::WriteHostFile;

class LogTest : public testing::MachineTest {
 protected:
  std::wstring LogPath() const { return agent + L"EventLog\\buildfetch.log"; }
  std::string LogHost() const { return AgentHost("EventLog/buildfetch.log"); }
  std::string BackupHost() const { return AgentHost("EventLog/buildfetch.bak"); }
  // Called by the tests themselves and not by the constructor, because the writer does not create
  // the folder and one test depends on its absence.
  void MakeEventLog() const { std::filesystem::create_directories(AgentHost("EventLog")); }
  // Fixes everything but level and text. The text goes in as an argument of "%s", so a percent
  // sign in it would not be read as a format.
  bool Line(DWORD level, const wchar_t* text) {
    return WriteLog(nullptr, level, L"buildfetch.exe", "_tWinMain", "C:\\src\\buildfetch\\entry.cpp", 157, L"%s", text);
  }
  static std::string Utf16(const std::wstring& text) {
    std::string bytes;
    // EXPECT and not ASSERT: a failing ASSERT returns without a value, which does not compile in a
    // function that returns a string.
    EXPECT_TRUE(ConvertWideToUTF16LE(text, bytes));
    return bytes;
  }
};

// Date and time are constants here, so the test relies on the fixture's clock standing at that
// moment; only the thread id is filled in at run time. The source path is cut down to "entry.cpp",
// and the second space before [INFO] pads the tag to the width of [ERROR].
TEST_F(LogTest, LineIsByteEqualToTheFixture) {
  MakeEventLog();
  InitLog(agent.c_str());
  SetLogLevel(kLogError | kLogInfo, 0);
  ASSERT_TRUE(WriteLog(nullptr, kLogInfo, L"buildfetch.exe", "_tWinMain", "C:\\src\\buildfetch\\entry.cpp", 157,
                       L"Mode (%d), Url (%s).", 3, L"https://a/b"));
  char thread[16];
  std::snprintf(thread, sizeof(thread), "%08X", static_cast<unsigned>(GetCurrentThreadId()));
  const std::string expected = "03-07 14:05:09.042:" + std::string(thread) +
                               " buildfetch.exe  [INFO] Mode (3), Url (https://a/b). [entry.cpp _tWinMain:157]\r\n";
  // Widening char by char is correct only because the expected line is plain ASCII.
  std::wstring wide(expected.begin(), expected.end());
  EXPECT_EQ(ReadHostFile(LogHost()), Utf16(wide));  // UTF-16LE, no byte-order mark
}

TEST_F(LogTest, SettingsGiveTheLevelMaskAndLimit) {
  struct Case {
    const char* ini;  // null: no settings file
    DWORD mask;
    DWORD limit;
  };
  // An empty value switches error and warn on but leaves debug and info off. A value of 1 switches
  // info and debug on, whereas "yes" for error and 0 for warn do not count. A missing or empty
  // logfilesize gives 512000.
  const Case cases[] = {
      {nullptr, 0, 512000},
      {"[ADMIN_CONSOLE_CLIENT_AGENT_LOG_SECTION]\r\n", 0, 512000},
      {"[ADMIN_CONSOLE_CLIENT_AGENT_LOG_SECTION]\r\nlogtracelevel_error=\r\n", kLogError, 512000},
      {"[ADMIN_CONSOLE_CLIENT_AGENT_LOG_SECTION]\r\nlogtracelevel_warn=\r\n", kLogWarn, 512000},
      {"[ADMIN_CONSOLE_CLIENT_AGENT_LOG_SECTION]\r\nlogtracelevel_debug=\r\nlogtracelevel_info=\r\n", 0, 512000},
      {"[ADMIN_CONSOLE_CLIENT_AGENT_LOG_SECTION]\r\nlogtracelevel_info=1\r\nlogtracelevel_debug=1\r\n"
       "logtracelevel_error=yes\r\nlogfilesize=100\r\n",
       kLogInfo | kLogDebug, 100},
      {"[ADMIN_CONSOLE_CLIENT_AGENT_LOG_SECTION]\r\nlogfilesize=\r\nlogtracelevel_warn=0\r\n", 0, 512000},
  };
  for (const Case& c : cases) {
    // Removed in each round, so the case without a file does not depend on its place in the table.
    std::filesystem::remove(AgentHost("config/ovraconf.ini"));
    if (c.ini != nullptr) WriteHostFile(AgentHost("config/ovraconf.ini"), c.ini);
    // Primed with 99, which no case expects, so a 0 in the mask must have been written by the
    // call.
    DWORD mask = 99, limit = 99;
    ASSERT_TRUE(ReadLogSettings(agent.c_str(), &mask, &limit));
    EXPECT_EQ(mask, c.mask) << (c.ini ? c.ini : "no file");
    EXPECT_EQ(limit, c.limit) << (c.ini ? c.ini : "no file");
  }
  DWORD mask = 0, limit = 0;
  EXPECT_FALSE(ReadLogSettings(nullptr, &mask, &limit));
}

TEST_F(LogTest, NoSettingsWriteNothingAnEmptyErrorKeyWritesErrors) {
  MakeEventLog();
  InitLog(agent.c_str());
  // A line dropped by the mask still returns true: false is kept for real failures.
  EXPECT_TRUE(Line(kLogError, L"dropped"));
  EXPECT_FALSE(std::filesystem::exists(LogHost()));
  WriteHostFile(AgentHost("config/ovraconf.ini"),
                "[ADMIN_CONSOLE_CLIENT_AGENT_LOG_SECTION]\r\nlogtracelevel_error=\r\n");
  // The settings are read by InitLog, not on each write, so the new file takes effect only after
  // this second call.
  InitLog(agent.c_str());
  EXPECT_TRUE(Line(kLogInfo, L"masked"));
  EXPECT_TRUE(Line(kLogError, L"kept"));
  const std::string log = ReadHostFile(LogHost());
  // The log is UTF-16LE, so the text searched for has to be converted too; its narrow form would
  // not be found.
  EXPECT_NE(log.find(Utf16(L"[ERROR] kept")), std::string::npos);
  EXPECT_EQ(log.find(Utf16(L"masked")), std::string::npos);
}

TEST_F(LogTest, TagFollowsTheLevelBitsInOrder) {
  struct Case {
    DWORD level;
    const wchar_t* tag;
  };
  // Where bit 1 is combined with a higher one, the higher one names the tag: 3 = 2 + 1 is INFO and
  // 9 = 8 + 1 is DEBUG, while 1 alone is ERROR. The tags are padded to seven characters.
  const Case cases[] = {{3, L" [INFO]"}, {4, L" [WARN]"}, {1, L"[ERROR]"}, {9, L"[DEBUG]"}, {2, L" [INFO]"}};
  MakeEventLog();
  InitLog(agent.c_str());
  SetLogLevel(15, 0);
  for (const Case& c : cases) {
    std::filesystem::remove(LogHost());
    ASSERT_TRUE(Line(c.level, L"x"));
    EXPECT_NE(ReadHostFile(LogHost()).find(Utf16(std::wstring(L"buildfetch.exe ") + c.tag + L" x [")),
              std::string::npos)
        << c.level;
  }
}

TEST_F(LogTest, RotatesAtExactlyTheLimitAndNeverAtZero) {
  MakeEventLog();
  InitLog(agent.c_str());
  SetLogLevel(kLogError, 0);
  ASSERT_TRUE(Line(kLogError, L"first"));
  const std::string first = ReadHostFile(LogHost());
  const auto size = static_cast<DWORD>(first.size());

  // The limit is compared with the file's size before the write, so this line is appended although
  // the file then exceeds the limit.
  SetLogLevel(kLogError, size + 1);  // one byte short of the limit: appended
  ASSERT_TRUE(Line(kLogError, L"second"));
  EXPECT_FALSE(std::filesystem::exists(BackupHost()));
  const std::string two = ReadHostFile(LogHost());

  SetLogLevel(kLogError, static_cast<DWORD>(two.size()));  // exactly the limit: rotated first
  // An existing backup must not stop the rotation: it is replaced, and the new one holds the whole
  // previous log.
  WriteHostFile(BackupHost(), "an older backup");
  ASSERT_TRUE(Line(kLogError, L"third"));
  EXPECT_EQ(ReadHostFile(BackupHost()), two);
  const std::string fresh = ReadHostFile(LogHost());
  EXPECT_EQ(fresh.find(Utf16(L"second")), std::string::npos);
  EXPECT_NE(fresh.find(Utf16(L"third")), std::string::npos);

  // Without this the backup of the rotation above would fail the last check.
  std::filesystem::remove(BackupHost());
  SetLogLevel(kLogError, 0);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(Line(kLogError, L"unlimited"));
  EXPECT_FALSE(std::filesystem::exists(BackupHost()));
}

TEST_F(LogTest, MissingFolderOrArgumentFails) {
  InitLog(agent.c_str());
  SetLogLevel(15, 0);
  EXPECT_FALSE(Line(kLogError, L"no EventLog folder"));
  EXPECT_FALSE(WriteLog(nullptr, kLogError, nullptr, "f", "s.cpp", 1, L"x"));
  EXPECT_FALSE(WriteLog(nullptr, kLogError, L"m", "f", "s.cpp", 1, nullptr));
}

}  // namespace
}  // namespace buildfetch
