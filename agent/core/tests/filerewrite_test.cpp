/*
 * Checks the rewriting of a file through an edit callback on a temporary system root. The callback
 * receives the current content, or null when there is no file, and its answer decides whether the
 * new text replaces it. The results are compared with the file on the host and with the step
 * reported for a failure.
 */
#include "agent/core/filerewrite.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <new>
#include <string>

#include "platform/testing/testkit.h"

namespace {

constexpr const wchar_t* kPath = L"C:\\Data\\state.dat";

class CoreFileRewrite : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(root_.Host("c/Data")); }
  std::string Host() const { return root_.Host("c/Data/state.dat"); }
  plat::testing::TempSysroot root_;
};

TEST_F(CoreFileRewrite, EditSeesTheContentAndItsAnswerDecides) {
  bool sawNone = false;
  ASSERT_TRUE(RewriteFileContent(kPath, 0, 0, [&](const std::string* current, std::string& out) -> DWORD {
    sawNone = current == nullptr;
    out = "first";
    return REWRITE_FILE_REPLACE;
  }));
  EXPECT_TRUE(sawNone);
  std::string seen;
  ASSERT_TRUE(
      RewriteFileContent(kPath, REWRITE_FILE_OWNER_ONLY, 5, [&](const std::string* current, std::string& out) -> DWORD {
        // The pointer can be used unchecked only because the call before created the file. The
        // limit of 5 just admits the five bytes of "first".
        seen = *current;
        out = *current + std::string("\0second", 7);
        return REWRITE_FILE_REPLACE;
      }));
  EXPECT_EQ(seen, "first");
  EXPECT_EQ(plat::testing::ReadHostFile(Host()), std::string("first\0second", 12)) << "zeros are content";

  const auto keep = [](const std::string*, std::string&) -> DWORD { return REWRITE_FILE_KEEP; };
  // Starts at a value no check expects, so success must write REWRITE_STEP_NONE. The file now has
  // 12 bytes: limit 0 means no limit, while 5 fails at the read.
  DWORD step = 99;
  EXPECT_TRUE(RewriteFileContent(kPath, 0, 0, keep, &step));
  EXPECT_EQ(step, REWRITE_STEP_NONE);
  EXPECT_FALSE(RewriteFileContent(kPath, 0, 5, keep, &step));
  EXPECT_EQ(step, REWRITE_STEP_READ) << "larger than the edit may read";
}

// Nothing unwinds through the platform: an edit that runs out of memory refuses the rewrite.
TEST_F(CoreFileRewrite, AnEditThatThrowsRefuses) {
  plat::testing::WriteHostFile(Host(), "old");
  DWORD step = REWRITE_STEP_NONE;
  EXPECT_FALSE(RewriteFileContent(
      kPath, 0, 0,
      [](const std::string*, std::string& out) -> DWORD {
        out = "half";
        throw std::bad_alloc();
      },
      &step));
  EXPECT_EQ(step, REWRITE_STEP_EDIT);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
  EXPECT_EQ(plat::testing::ReadHostFile(Host()), "old");
  // One entry in the folder means that the refused rewrite left no temporary file beside the old
  // one.
  EXPECT_EQ(
      std::distance(std::filesystem::directory_iterator(root_.Host("c/Data")), std::filesystem::directory_iterator()),
      1);
}

}  // namespace
