// The library's own log: the line byte for byte, the levels it writes, lines before it has a path,
// and the one backup at 5 MiB.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <cstdlib>
#include <filesystem>

#include "comm/serverlink/sllog.h"
#include "platform/base/clock.h"
#include "platform/base/process_ids.h"
#include "platform/base/time.h"
#include "platform/testing/testkit.h"

namespace {

using plat::testing::ReadHostFile;
using plat::testing::WriteHostFile;

// Writes lines through serverlink::WriteLog into a temporary root and compares the files on disk
// with what is expected. SetUp fixes the time zone, creates the log folder and gives the library
// its paths; TearDown undoes this, because the time zone, the clock and the log paths outlast a
// single test. Write supplies a fixed function, source file and line number, so its lines end in
// "[x.cpp f:1]" and tests can recognise them by that tail.
class SlLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    hadTz_ = tz != nullptr;
    // The value is copied now because the pointer from getenv may no longer be valid after the
    // setenv below.
    if (hadTz_) oldTz_ = tz;
    setenv("TZ", "UTC0", 1);
    // Makes the C library take up the changed variable; the expected time stamps rely on local
    // time being UTC.
    tzset();
    std::filesystem::create_directories(root_.Host("c/logs"));
    serverlink::SetLogPaths(L"C:\\logs\\serverlink.log", L"C:\\logs\\serverlink.bak");
  }
  void TearDown() override {
    serverlink::ClearLogPaths();
    // A test's manual clock is a local variable and is already gone at this point, so the pointer
    // to it has to be replaced.
    plat::SetClock(nullptr);
    if (hadTz_) {
      setenv("TZ", oldTz_.c_str(), 1);
    } else {
      // A variable that was not set is removed and not set to an empty text, since an empty TZ
      // means UTC and not the system's zone.
      unsetenv("TZ");
    }
    tzset();
  }
  std::string Log() const { return ReadHostFile(root_.Host("c/logs/serverlink.log")); }
  std::string Backup() const { return ReadHostFile(root_.Host("c/logs/serverlink.bak")); }
  bool Write(uint32_t level, const char* text) {
    // The text is passed as an argument of "%s", so a percent sign in it is not read as a format.
    return serverlink::WriteLog(nullptr, level, serverlink::kModuleName, "f", "x.cpp", 1, "%s", text);
  }

  plat::testing::TempSysroot root_;
  bool hadTz_ = false;
  std::string oldTz_;
};

TEST_F(SlLogTest, LineIsWrittenByteForByte) {
  // The third field is the day of the week, which SystemTimeToFileTime ignores, so 0 will do. The
  // date is 5 November 2024, and the line shows it as 05-11, day before month.
  SYSTEMTIME t{2024, 11, 0, 5, 14, 3, 7, 42};
  FILETIME ft;
  ASSERT_TRUE(SystemTimeToFileTime(&t, &ft));
  plat::ManualClock clock(plat::FileTimeToInt(ft));
  plat::SetClock(&clock);
  ASSERT_TRUE(serverlink::WriteLog(
      nullptr, serverlink::kLogInfo, "serverlink.dll", "bool CCSClient::Register(std::string&, CCSRespParser**)",
      "C:\\src\\comm\\serverlink\\csclient.cpp", 42, "Init Data: CSIP: %s, CSPort: %u.", "srv.example", 443u));
  ASSERT_TRUE(serverlink::WriteLog(nullptr, serverlink::kLogError, "m", "void {anonymous}::Helper()", "/src/a/b.cpp", 7,
                                   "path %S", L"C:\\x"));
  char thread[16];
  std::snprintf(thread, sizeof thread, "%08X", GetCurrentThreadId());
  // The two lines cover the formatting rules together: a short module name and the INFO tag are
  // padded on the left, a signature is cut to its function name, and a source path to its last
  // part with either kind of slash.
  EXPECT_EQ(Log(), std::string("05-11 14:03:07.042:") + thread +
                       " serverlink.dll  [INFO] Init Data: CSIP: srv.example, CSPort: 443. "
                       "[csclient.cpp CCSClient::Register:42]\r\n" +
                       "05-11 14:03:07.042:" + thread + "            m [ERROR] path C:\\x [b.cpp Helper:7]\r\n");
}

TEST_F(SlLogTest, OnlyErrorAndInformationLinesAreWritten) {
  struct Case {
    uint32_t level;
    const char* tag;  // null: nothing written
  };
  // Bit 1 or bit 2 has to be set for a line to be written; 4, 8 and 0 alone give nothing. The tag
  // depends on the combination: 1 with 2 is shown as INFO, and 2 with 8 as DEBUG.
  const std::vector<Case> cases = {
      {1, "[ERROR]"},     {2, " [INFO]"},     {4, nullptr},       {8, nullptr},
      {2 | 8, "[DEBUG]"}, {1 | 4, "[ERROR]"}, {1 | 2, " [INFO]"}, {0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    std::filesystem::remove(root_.Host("c/logs/serverlink.log"));
    // A level that is not written still returns true; false is what a call without a log path
    // returns, as the next test shows.
    EXPECT_TRUE(Write(c.level, "text"));
    const std::string log = Log();
    if (c.tag == nullptr) {
      EXPECT_TRUE(log.empty());
    } else {
      EXPECT_NE(log.find(std::string(c.tag) + " text ["), std::string::npos) << log;
    }
  }
}

TEST_F(SlLogTest, LinesBeforeThePathIsSetAreDropped) {
  // SetUp has already given the library its paths, so they are taken away to get back to the state
  // before it has any.
  serverlink::ClearLogPaths();
  EXPECT_FALSE(Write(serverlink::kLogError, "lost"));
  EXPECT_FALSE(serverlink::WriteLog(nullptr, 1, nullptr, "f", "x.cpp", 1, "%s", "x"));
  serverlink::SetLogPaths(L"C:\\logs\\serverlink.log", L"C:\\logs\\serverlink.bak");
  EXPECT_TRUE(Write(serverlink::kLogError, "kept"));
  EXPECT_EQ(Log().find("lost"), std::string::npos);
  EXPECT_NE(Log().find("kept"), std::string::npos);
}

TEST_F(SlLogTest, RotatesAtFiveMebibytesReplacingAReadOnlyBackup) {
  struct Case {
    size_t existing;
    bool rotates;
  };
  // The limit is 5 * 1024 * 1024 = 5242880 bytes, measured before the new line is added. A log one
  // byte short of it is therefore not rotated, even though the line then takes it past the limit.
  for (const Case c : {Case{5242879, false}, Case{5242880, true}, Case{5242881, true}}) {
    SCOPED_TRACE(c.existing);
    const std::string full(c.existing, 'x');
    WriteHostFile(root_.Host("c/logs/serverlink.log"), full);
    WriteHostFile(root_.Host("c/logs/serverlink.bak"), "older backup");
    chmod(root_.Host("c/logs/serverlink.bak").c_str(), 0444);
    ASSERT_TRUE(Write(serverlink::kLogInfo, "next"));
    if (c.rotates) {
      // Compared inside EXPECT_TRUE so that a failure does not print two texts of 5 MiB.
      EXPECT_TRUE(Backup() == full);
      // The tail is 11 characters plus the two of the line end, which makes 13.
      EXPECT_EQ(Log().substr(Log().size() - 13), "[x.cpp f:1]\r\n");
      // Fewer than 200 bytes means that the new log holds the new line and nothing of the old
      // content.
      EXPECT_LT(Log().size(), 200u);
    } else {
      EXPECT_EQ(Backup(), "older backup");
      EXPECT_EQ(Log().compare(0, full.size(), full), 0);
    }
    // Makes the backup writable again, so the next round can overwrite it when it sets up its
    // files.
    chmod(root_.Host("c/logs/serverlink.bak").c_str(), 0644);
  }
}

TEST_F(SlLogTest, EachLineGoesToTheFileThatHasTheLogsNameThen) {
  const std::string log = root_.Host("c/logs/serverlink.log");
  const std::string other = root_.Host("c/logs/other.txt");
  struct Case {
    const char* name;
    std::function<void()> between;  // done to the log between two lines
    const char* before;             // what the file at the log's name holds before the second line
  };
  // The paths are not set again between the two lines, so the second line has to find whatever
  // file has the name by then. In the rename case the first line's file is replaced by another one
  // that already has content.
  const std::vector<Case> cases = {
      {"nothing", [] {}, "first"},
      {"removed", [&] { std::filesystem::remove(log); }, ""},
      {"replaced by another file",
       [&] {
         WriteHostFile(other, "replacement\r\n");
         std::filesystem::rename(other, log);
       },
       "replacement\r\n"},
      {"emptied in place", [&] { std::filesystem::resize_file(log, 0); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(log);
    ASSERT_TRUE(Write(serverlink::kLogInfo, "first"));
    c.between();
    ASSERT_TRUE(Write(serverlink::kLogInfo, "second"));
    const std::string text = Log();
    // Here "first" only marks the untouched case; the real line starts with a time stamp, so it is
    // searched for and not compared from the start.
    if (std::string(c.before) == "first") {
      EXPECT_NE(text.find("first"), std::string::npos);
    } else {
      EXPECT_EQ(text.compare(0, std::strlen(c.before), c.before), 0) << text;
      EXPECT_EQ(text.find("first"), std::string::npos) << text;
    }
    const std::string last = " [INFO] second [x.cpp f:1]\r\n";
    ASSERT_GE(text.size(), last.size());
    EXPECT_EQ(text.substr(text.size() - last.size()), last) << text;
    // An empty `before` leaves the second line alone in the file, which gives 1; otherwise one
    // earlier line stands before it, which gives 2.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), std::strlen(c.before) == 0 ? 1 : 2) << text;
  }
}

TEST(SlLogNameTest, FunctionNamesComeOutQualified) {
  struct Case {
    const char* signature;
    const char* name;
  };
  // The return type and the parameter list are cut off and the class name is kept. An anonymous
  // namespace removes itself and everything in front of it, so serverlink:: goes too, and a name
  // that is already bare stays as it is.
  const std::vector<Case> cases = {
      {"bool CCSClient::Register(std::string&, CCSRespParser**)", "CCSClient::Register"},
      {"int CClientCommUtil::DoCloudCommunication(const std::wstring&, int)", "CClientCommUtil::DoCloudCommunication"},
      {"bool serverlink::{anonymous}::Fail(const char*)", "Fail"},
      {"bool {anonymous}::Fail(const char*)", "Fail"},
      {"CCSClient::Register", "CCSClient::Register"},
      {"BOOL CreateCSClientObject(IClientComm**)", "CreateCSClientObject"},
  };
  for (const auto& c : cases) EXPECT_EQ(serverlink::FunctionName(c.signature), c.name) << c.signature;
}

}  // namespace
