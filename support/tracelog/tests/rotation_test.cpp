// Options and rotation: which file receives a line, when the log becomes the backup, and what a
// refused option leaves in place.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/base/hostfs.h"
#include "support/tracelog/tests/log_test_support.h"
#include "support/tracelog/tracelog.h"

namespace tracelog_test {
namespace {

using RotationTest = LogTest;

// One line of `n` as the tests write it; every such line has the same length.
std::string Line(int n) {
  return Utf16(Stamp() + L"   engine.dll [INFO]  line " + std::to_wstring(n) + L" [r W:1]\r\n");
}

BOOL WriteNumbered(int n) { return WriteToLogExW(2, "engine.dll", "W", "r", 1, L"line %d", n); }

TEST_F(RotationTest, RotatesWhenTheSizeEqualsTheLimit) {
  plat::testing::WriteHostFile(Host(kBackupHost), "previous backup");
  const DWORD limit = static_cast<DWORD>(2 * Line(1).size());
  UseLog(3, limit);
  for (int n = 1; n <= 3; ++n) ASSERT_EQ(WriteNumbered(n), TRUE);
  // Lines 1 and 2 fill the file to exactly the limit, so line 3 starts the new file; the old
  // backup was deleted to make room.
  EXPECT_EQ(Read(kBackupHost), Line(1) + Line(2));
  EXPECT_EQ(Read(kLogHost), Line(3));
  // Below the limit nothing moves.
  ASSERT_EQ(WriteNumbered(4), TRUE);
  EXPECT_EQ(Read(kBackupHost), Line(1) + Line(2));
  EXPECT_EQ(Read(kLogHost), Line(3) + Line(4));
}

TEST_F(RotationTest, FileOverTheLimitTakesOneLineBeforeRotating) {
  const std::string old(1000, 'o');
  plat::testing::WriteHostFile(Host(kLogHost), old);
  UseLog(3, 100);
  // A freshly opened append stream reports position 0 until its first write.
  ASSERT_EQ(WriteNumbered(1), TRUE);
  EXPECT_EQ(Read(kLogHost), old + Line(1));
  EXPECT_FALSE(Exists(kBackupHost));
  ASSERT_EQ(WriteNumbered(2), TRUE);
  EXPECT_EQ(Read(kBackupHost), old + Line(1));
  EXPECT_EQ(Read(kLogHost), Line(2));
}

TEST_F(RotationTest, BackupThatCannotBeDeletedKeepsTheLogGrowing) {
  // A folder with something in it stands where the backup belongs: neither deleting it nor
  // renaming the log onto it can succeed.
  plat::testing::WriteHostFile(Host("c/Logs/agent.bak/keep.txt"), "x");
  const DWORD limit = static_cast<DWORD>(Line(1).size());
  UseLog(3, limit);
  std::string expected;
  for (int n = 1; n <= 4; ++n) {
    ASSERT_EQ(WriteNumbered(n), TRUE);
    expected += Line(n);
    EXPECT_EQ(Read(kLogHost), expected) << "after line " << n;
  }
  EXPECT_EQ(Read("c/Logs/agent.bak/keep.txt"), "x");
  // Every line tries again: once the obstacle is gone, the very next line rotates.
  std::filesystem::remove_all(Host(kBackupHost));
  ASSERT_EQ(WriteNumbered(5), TRUE);
  EXPECT_EQ(Read(kBackupHost), expected);
  EXPECT_EQ(Read(kLogHost), Line(5));
}

// Refuses the next `failures` opens of the log file, as a host that has run out of handles would.
class FailingLogOpens : public plat::HostFsWrapper {
 public:
  FailingLogOpens() : HostFsWrapper(plat::DefaultHostFs()) { plat::SetHostFs(this); }
  ~FailingLogOpens() override { plat::SetHostFs(nullptr); }
  int Open(const std::string& path, int flags, mode_t mode) override {
    if (failures > 0 && path.ends_with("/agent.log")) {
      --failures;
      errno = EMFILE;
      return -1;
    }
    return HostFsWrapper::Open(path, flags, mode);
  }
  int failures = 0;
};

TEST_F(RotationTest, FailedRotationDropsTheLineAndPutsTheLogBack) {
  FailingLogOpens fs;
  UseLog(3, static_cast<DWORD>(Line(1).size()));
  ASSERT_EQ(WriteNumbered(1), TRUE);
  // The new file cannot be opened: the log goes back to its name, is reopened, and the line is lost.
  fs.failures = 1;
  EXPECT_EQ(WriteNumbered(2), TRUE);
  EXPECT_EQ(Read(kLogHost), Line(1));
  EXPECT_FALSE(Exists(kBackupHost));
  // The reopened stream reports 0 until it is written to, so the next line goes in as it is and
  // the one after it rotates.
  EXPECT_EQ(WriteNumbered(3), TRUE);
  EXPECT_EQ(Read(kLogHost), Line(1) + Line(3));
  EXPECT_FALSE(Exists(kBackupHost));
  EXPECT_EQ(WriteNumbered(4), TRUE);
  EXPECT_EQ(Read(kBackupHost), Line(1) + Line(3));
  EXPECT_EQ(Read(kLogHost), Line(4));
  // When the log cannot be reopened either, the process is left without a stream: lines are
  // dropped until the options are set again. The old backup was deleted on the way.
  fs.failures = 2;
  EXPECT_EQ(WriteNumbered(5), TRUE);
  EXPECT_EQ(WriteNumbered(6), TRUE);
  EXPECT_EQ(Read(kLogHost), Line(4));
  EXPECT_FALSE(Exists(kBackupHost));
  UseLog(3, 1u << 20);
  EXPECT_EQ(WriteNumbered(7), TRUE);
  EXPECT_EQ(Read(kLogHost), Line(4) + Line(7));
}

// Fails every question for the log stream's position while `failing` is set.
class FailingLogSeeks : public plat::HostFsWrapper {
 public:
  FailingLogSeeks() : HostFsWrapper(plat::DefaultHostFs()) { plat::SetHostFs(this); }
  ~FailingLogSeeks() override { plat::SetHostFs(nullptr); }
  int Open(const std::string& path, int flags, mode_t mode) override {
    const int fd = HostFsWrapper::Open(path, flags, mode);
    if (path.ends_with("/agent.log")) logFd_ = fd;
    return fd;
  }
  off_t Seek(int fd, off_t offset, int whence) override {
    if (failing && fd == logFd_) {
      errno = EIO;
      return -1;
    }
    return HostFsWrapper::Seek(fd, offset, whence);
  }
  bool failing = false;

 private:
  int logFd_ = -1;
};

TEST_F(RotationTest, PositionThatCannotBeReadDropsOnlyThatLine) {
  FailingLogSeeks fs;
  UseLog(3, 1u << 20);
  ASSERT_EQ(WriteNumbered(1), TRUE);
  fs.failing = true;
  EXPECT_EQ(WriteNumbered(2), TRUE);
  EXPECT_EQ(WriteToLogExA(2, "engine.dll", "W", "r", 1, "line %d", 2), TRUE);
  EXPECT_EQ(Read(kLogHost), Line(1));
  fs.failing = false;
  ASSERT_EQ(WriteNumbered(3), TRUE);
  EXPECT_EQ(Read(kLogHost), Line(1) + Line(3));
}

// Another writer of the same file: the size that rotates the log is the file's, not only what this
// process wrote to it.
TEST_F(RotationTest, AFileCutShortByAnotherWriterIsNotRotatedEarly) {
  const size_t line = Line(1).size();
  UseLog(3, static_cast<DWORD>(3 * line));
  for (int n = 1; n <= 2; ++n) ASSERT_EQ(WriteNumbered(n), TRUE);
  ASSERT_EQ(::truncate(Host(kLogHost).c_str(), 0), 0);
  // Appends land at the new end; the file holds three lines again before line 6 rotates it.
  for (int n = 3; n <= 5; ++n) ASSERT_EQ(WriteNumbered(n), TRUE);
  EXPECT_FALSE(Exists(kBackupHost));
  EXPECT_EQ(Read(kLogHost), Line(3) + Line(4) + Line(5));
  ASSERT_EQ(WriteNumbered(6), TRUE);
  EXPECT_EQ(Read(kBackupHost), Line(3) + Line(4) + Line(5));
  EXPECT_EQ(Read(kLogHost), Line(6));
}

TEST_F(RotationTest, WhatAnotherWriterAppendsCountsWithinSixteenLines) {
  const size_t line = Line(1).size();
  UseLog(3, static_cast<DWORD>(40 * line));
  std::string expected;
  for (int n = 1; n <= 2; ++n) {
    ASSERT_EQ(WriteNumbered(n), TRUE);
    expected += Line(n);
  }
  // Another process's lines fill the file past the limit.
  const std::string theirs(50 * line, 'o');
  {
    std::FILE* other = std::fopen(Host(kLogHost).c_str(), "ab");
    ASSERT_NE(other, nullptr);
    ASSERT_EQ(std::fwrite(theirs.data(), 1, theirs.size(), other), theirs.size());
    std::fclose(other);
  }
  expected += theirs;
  int n = 3;
  for (; n <= 40 && !Exists(kBackupHost); ++n) {
    ASSERT_EQ(WriteNumbered(n), TRUE);
    expected += Line(n);
  }
  // Rotated long before this process's own lines would have reached the limit, nothing lost.
  ASSERT_TRUE(Exists(kBackupHost));
  EXPECT_LE(n - 3, 17);
  const int last = n - 1;
  expected.resize(expected.size() - Line(last).size());
  EXPECT_EQ(Read(kBackupHost), expected);
  EXPECT_EQ(Read(kLogHost), Line(last));
}

TEST_F(RotationTest, RefusedOptionsLeaveTheOldLogInUse) {
  UseLog(3, 1u << 20);
  ASSERT_EQ(WriteNumbered(1), TRUE);
  const std::wstring longName = L"C:\\Logs\\" + std::wstring(300, L'a') + L".log";
  const std::wstring missingFolder = L"C:\\NoSuchFolder\\agent.log";
  struct Case {
    const char* name;
    const wchar_t* log;
    const wchar_t* backup;
    DWORD limit;
  };
  const std::vector<Case> cases = {
      {"limit of 0", L"C:\\Logs\\other.log", L"C:\\Logs\\other.bak", 0},
      {"folder that does not exist", missingFolder.c_str(), kBackup, 100},
      {"null log path", nullptr, kBackup, 100},
      {"null backup path", L"C:\\Logs\\other.log", nullptr, 100},
      {"log path over 259 characters", longName.c_str(), kBackup, 100},
      {"backup path over 259 characters", L"C:\\Logs\\other.log", longName.c_str(), 100},
  };
  for (const auto& c : cases) {
    // A refused call changes no option, not even the mask: 15 would let DEBUG lines through.
    EXPECT_EQ(SetEventLoggerOptions(c.log, c.backup, 15, c.limit), FALSE) << c.name;
    EXPECT_EQ(WriteToLogExW(8, "engine.dll", "W", "r", 1, L"debug"), TRUE) << c.name;
  }
  ASSERT_EQ(WriteNumbered(2), TRUE);
  EXPECT_EQ(Read(kLogHost), Line(1) + Line(2));
  EXPECT_FALSE(Exists("c/Logs/other.log"));
  EXPECT_FALSE(Exists("c/NoSuchFolder"));
}

TEST_F(RotationTest, PathsUpTo259CharactersAreTaken) {
  // "C:\Logs\" is 8 characters; the name fills the path to exactly 259.
  const std::wstring name = std::wstring(259 - 8 - 4, L'n') + L".log";
  const std::wstring log = L"C:\\Logs\\" + name;
  ASSERT_EQ(log.size(), 259u);
  ASSERT_EQ(SetEventLoggerOptions(log.c_str(), log.c_str(), 3, 100), TRUE);
  ASSERT_EQ(WriteNumbered(1), TRUE);
  EXPECT_EQ(Read("c/Logs/" + std::string(name.begin(), name.end())), Line(1));
}

TEST_F(RotationTest, NewOptionsSwitchFilesAndLimits) {
  UseLog(3, 1u << 20);
  ASSERT_EQ(WriteNumbered(1), TRUE);
  ASSERT_EQ(
      SetEventLoggerOptions(L"C:\\Logs\\second.log", L"C:\\Logs\\second.bak", 3, static_cast<DWORD>(Line(1).size())),
      TRUE);
  ASSERT_EQ(WriteNumbered(2), TRUE);
  ASSERT_EQ(WriteNumbered(3), TRUE);
  EXPECT_EQ(Read(kLogHost), Line(1));
  EXPECT_EQ(Read("c/Logs/second.bak"), Line(2));
  EXPECT_EQ(Read("c/Logs/second.log"), Line(3));
  // ResetLogLevelAndLogSize changes the mask and nothing else: the small limit stays.
  ASSERT_EQ(ResetLogLevelAndLogSize(15), TRUE);
  ASSERT_EQ(WriteToLogExW(8, "engine.dll", "W", "r", 1, L"line %d", 4), TRUE);
  EXPECT_EQ(Read("c/Logs/second.bak"), Line(3));
  EXPECT_EQ(Read("c/Logs/second.log"), Utf16(Stamp() + L"   engine.dll [DEBUG] line 4 [r W:1]\r\n"));
}

}  // namespace
}  // namespace tracelog_test
