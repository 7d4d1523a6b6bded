// The installer log writer: the line layout, what is written and where, the file's rights and
// lines of several processes in one file.
#include "setup/installer/setuplog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/base/clock.h"
#include "platform/base/process_ids.h"
#include "platform/base/textconv.h"
#include "platform/base/time.h"
#include "platform/testing/testkit.h"

namespace {

using setup::SetupLog;

// 5 March 2026 14:07:09 UTC as the system counts time.
SYSTEMTIME FixtureTime() {
  SYSTEMTIME t{};
  t.wYear = 2026;
  t.wMonth = 3;
  t.wDay = 5;
  t.wHour = 14;
  t.wMinute = 7;
  t.wSecond = 9;
  return t;
}

// The log settings and the clock belong to the whole process, so each test starts from default
// settings with its own file and puts both back afterwards. The clock stands still, which makes
// every line's time predictable.
class SetupLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = SetupLog();
    // The defaults have logging switched on; most tests rely on that and never set enabled
    // themselves.
    SetupLog() = setup::SetupLogSettings{};
    SetupLog().filePath = L"C:\\admn.log";
    const SYSTEMTIME t = FixtureTime();
    FILETIME ft;
    ASSERT_TRUE(SystemTimeToFileTime(&t, &ft));
    clock_ = std::make_unique<plat::ManualClock>(plat::FileTimeToInt(ft));
    // The clock is handed over as a plain pointer and stays owned by clock_, so TearDown has to
    // take it out before the fixture is destroyed.
    plat::SetClock(clock_.get());
  }
  void TearDown() override {
    plat::SetClock(nullptr);
    SetupLog() = saved_;
  }
  std::string Host() const { return root_.Host("c/admn.log"); }
  bool Exists() const { return access(Host().c_str(), F_OK) == 0; }
  std::wstring Text() const {
    std::wstring text;
    // The file holds UTF-16LE without a mark, so it is decoded explicitly. A broken sequence fails
    // the test here.
    EXPECT_TRUE(plat::Utf16leToWide(plat::testing::ReadHostFile(Host()), text));
    return text;
  }
  // The line this thread writes at the fixture's time.
  static std::wstring Expected(const wchar_t* function, const wchar_t* message) {
    const SYSTEMTIME t = FixtureTime();
    // Uses the formatter itself, so the writer tests check what reaches the file and where; the
    // layout is pinned by the literal lines in LayoutMatchesFixtures.
    return setup::FormatSetupLogLine(&t, GetCurrentThreadId(), L"setupagent.exe", function, message);
  }

  plat::testing::TempSysroot root_;
  // Pins the local zone to UTC, so the lines show 14:07:09 wherever the tests run.
  plat::testing::ScopedTimeZone utc_{"UTC"};
  std::unique_ptr<plat::ManualClock> clock_;
  setup::SetupLogSettings saved_;
};

TEST(SetupLogLine, LayoutMatchesFixtures) {
  const SYSTEMTIME t = FixtureTime();
  struct Case {
    const SYSTEMTIME* time;
    const wchar_t* program;
    std::wstring line;
  };
  // The thread id 0x1A2B is padded to eight upper-case hex digits. Short program names are filled
  // with spaces on the left, long ones are not cut. Without a time, 17 spaces stand in for the 19
  // characters of date and time.
  const std::vector<Case> cases = {
      {&t, L"setupagent.exe", L"05-03-2026 14:07:09 00001A2B setupagent.exe InstallClient Started\r\n"},
      {&t, L"agentremove.exe", L"05-03-2026 14:07:09 00001A2B agentremove.exe InstallClient Started\r\n"},
      {&t, L"a.exe", L"05-03-2026 14:07:09 00001A2B        a.exe InstallClient Started\r\n"},
      {nullptr, L"setupagent.exe", std::wstring(17, L' ') + L" 00001A2B setupagent.exe InstallClient Started\r\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(setup::FormatSetupLogLine(c.time, 0x1A2B, c.program, L"InstallClient", L"Started"), c.line);
  }
}

TEST(SetupLogLine, DefaultFileLiesBesideTheProgram) {
  // Only a path with a name before its .exe gets a log of its own. No extension, no name or an
  // empty path falls back to one fixed relative name.
  EXPECT_EQ(setup::DefaultSetupLogPath(L"C:\\Temp\\X\\setupagent.exe"), L"C:\\Temp\\X\\setupagent.log");
  EXPECT_EQ(setup::DefaultSetupLogPath(L"C:\\Temp\\X\\setupagent"), L"kvxlog.log");
  EXPECT_EQ(setup::DefaultSetupLogPath(L".exe"), L"kvxlog.log");
  EXPECT_EQ(setup::DefaultSetupLogPath(L""), L"kvxlog.log");
}

TEST_F(SetupLogTest, WritesOneUtf16LineOwnerOnly) {
  EXPECT_EQ(setup::WriteSetupLog(setup::kLogInfo, L"InstallClient", L"%s returned %d", L"CanInstall", 107), 0);
  setup::WriteSetupLog(setup::kLogError, L"InstallClient", L"Exit");
  // The second call appends to the first one's line. The raw check that follows expects the "0" of
  // "05-03" and its zero high byte at the very start.
  EXPECT_EQ(Text(), Expected(L"InstallClient", L"CanInstall returned 107") + Expected(L"InstallClient", L"Exit"));
  // No byte-order mark, and nobody but the owner may read the file.
  EXPECT_EQ(plat::testing::ReadHostFile(Host()).substr(0, 2), std::string("0\0", 2));
  struct stat st;
  ASSERT_EQ(stat(Host().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SetupLogTest, MessagesThatCannotBeWritten) {
  struct Case {
    const char* name;
    std::wstring message;  // formatted with "%s"
    std::wstring written;
  };
  // The limit is 2048 characters with the null, so 2047 fit. One more and the message is dropped
  // whole, with an error text in its place on an otherwise normal line.
  const std::vector<Case> cases = {
      {"fits", std::wstring(2047, L'x'), std::wstring(2047, L'x')},
      {"too long", std::wstring(2048, L'x'), L"LOG ERROR: Insufficient buffer."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the previous case's line, since the writer appends and Text() reads the whole file.
    unlink(Host().c_str());
    setup::WriteSetupLog(setup::kLogInfo, L"F", L"%s", c.message.c_str());
    EXPECT_EQ(Text(), Expected(L"F", c.written.c_str()));
  }
  unlink(Host().c_str());
  // The %n format is refused, which gives the plain error text without the part about the buffer.
  setup::WriteSetupLog(setup::kLogInfo, L"F", L"%n");
  // The size counts the null as well: ten digits do not fit in 10 characters but do in 11.
  setup::WriteSetupLogSized(setup::kLogInfo, L"F", 10, L"%s", L"0123456789");
  setup::WriteSetupLogSized(setup::kLogInfo, L"F", 11, L"%s", L"0123456789");
  EXPECT_EQ(Text(), Expected(L"F", L"LOG ERROR") + Expected(L"F", L"LOG ERROR: Insufficient buffer.") +
                        Expected(L"F", L"0123456789"));
}

TEST_F(SetupLogTest, NothingIsWrittenWhenTheLineIsNotWanted) {
  // Each of these calls, up to the one with logging disabled, lacks one condition for writing. The
  // file must not even be created, so a single check after them covers them all.
  setup::WriteSetupLog(4, L"F", L"level four");
  setup::WriteSetupLog(setup::kLogInfo, nullptr, L"no function");
  setup::WriteSetupLog(setup::kLogInfo, L"F", nullptr);
  setup::WriteSetupLogSized(setup::kLogInfo, L"F", 0, L"no room");
  SetupLog().enabled = 0;
  setup::WriteSetupLog(setup::kLogError, L"F", L"disabled");
  EXPECT_FALSE(Exists());
  // A folder that does not exist: the call returns quietly.
  SetupLog().enabled = 1;
  SetupLog().filePath = L"C:\\Missing\\admn.log";
  setup::WriteSetupLog(setup::kLogError, L"F", L"nowhere");
  EXPECT_FALSE(Exists());
}

TEST_F(SetupLogTest, LinesOfTwoProcessesNeverTear) {
  // Two children and the parent write 300 lines each, 900 in all. The lines are equally long
  // because the thread id has a fixed width, so a lost or torn line shows in the total or at a
  // fixed offset.
  constexpr int kLines = 300;
  const std::wstring message(200, L'm');
  std::vector<pid_t> children;
  for (int p = 0; p < 2; ++p) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < kLines; ++i) setup::WriteSetupLog(setup::kLogInfo, L"Writer", L"%s", message.c_str());
      // Leaves without running destructors; an ordinary return would let the child tear down the
      // fixture and the sysroot the others are still writing to.
      _exit(0);
    }
    children.push_back(pid);
  }
  // The parent writes before it waits, so that all three can be at work on the file together.
  for (int i = 0; i < kLines; ++i) setup::WriteSetupLog(setup::kLogInfo, L"Writer", L"%s", message.c_str());
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const std::wstring text = Text();
  const size_t lineChars = Expected(L"Writer", message.c_str()).size();
  ASSERT_EQ(text.size(), 3 * kLines * lineChars);
  for (size_t at = 0; at < text.size(); at += lineChars) {
    const std::wstring line = text.substr(at, lineChars);
    ASSERT_EQ(line.substr(0, 20), L"05-03-2026 14:07:09 ") << at;
    // Characters 20 to 27 hold the thread id, which differs between the processes, so the
    // comparison skips them.
    ASSERT_EQ(line.substr(28), std::wstring(L" setupagent.exe Writer ") + message + L"\r\n") << at;
  }
}

}  // namespace
