// Searches and the system's wildcard rules.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/base/files.h"
#include "platform/base/textconv.h"
#include "platform/base/time.h"
#include "platform/base/wildcard.h"
#include "platform/testing/testkit.h"

namespace {

// Checks the wildcard matcher on bare pattern and name pairs, then runs real searches over a
// temporary system root. The fixture fills C:\Dir before each test, and its helper drains one
// search into a list of names, checking how it ends and closes. One table test compares whole
// lists, so order counts as well as content. The other checks error codes, then the fields of
// single results, changing a file's times and attributes before searching for it.
TEST(Wildcard, MatchesAsTheSystemDoes) {
  struct Case {
    const wchar_t* pattern;
    const wchar_t* name;
    bool matches;
  } cases[] = {
      {L"*", L"anything.at.all", true},
      {L"*.*", L"noext", true},
      {L"*.*", L"a.b", true},
      {L"*.txt", L"Notes.TXT", true},
      {L"*.txt", L"a.b.txt", true},
      {L"*.txt", L"a.txt.bak", false},
      {L"*.", L"noext", true},
      {L"*.", L"has.ext", false},
      {L"?.txt", L"a.txt", true},
      {L"?.txt", L"ab.txt", false},
      {L"file?.txt", L"file.txt", true},  // "?" matches nothing at a dot
      {L"file?.txt", L"file1.txt", true},
      {L"a?c", L"a.c", false},
      {L"log*", L"LOGFILE.old", true},
      {L"*log", L"sys.log", true},
      {L"*log", L"sys.log2", false},
      {L"data.db", L"DATA.DB", true},
      {L"data.", L"data", true},
      {L"abc", L"abcd", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plat::MatchesWildcard(c.pattern, c.name), c.matches)
        << plat::WideToUtf8Lossy(c.pattern) << " / " << plat::WideToUtf8Lossy(c.name);
  }
}

class FindTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Names are made out of order and in mixed case: sorting by byte value would put Sub before
    // a.txt, where the listing test expects it last. Each file holds its own name, so c.log is 5
    // bytes long.
    for (const char* f : {"b.TXT", "a.txt", "c.log", "noext"})
      plat::testing::WriteHostFile(root_.Host(std::string("c/Dir/") + f), f);
    std::filesystem::create_directories(root_.Host("c/Dir/Sub"));
  }
  // The names a search gives, in order; the error when it finds nothing.
  static std::vector<std::wstring> Find(const wchar_t* pattern, DWORD* error = nullptr) {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW data;
    HANDLE h = FindFirstFileW(pattern, &data);
    if (h == INVALID_HANDLE_VALUE) {
      if (error) *error = GetLastError();
      return names;
    }
    // The opening call has already delivered the first match, so it is stored before another is
    // asked for.
    do {
      names.emplace_back(data.cFileName);
    } while (FindNextFileW(h, &data));
    // FindNextFileW also returns false on a real failure; this code shows that the list is
    // complete. It is read before FindClose can replace it.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
    EXPECT_TRUE(FindClose(h));
    return names;
  }

  plat::testing::TempSysroot root_;
};

TEST_F(FindTest, ListsMatchesInTheSystemsOrder) {
  using V = std::vector<std::wstring>;
  struct Case {
    const wchar_t* pattern;
    V names;
  } cases[] = {
      {L"C:\\dir\\*", V{L".", L"..", L"a.txt", L"b.TXT", L"c.log", L"noext", L"Sub"}},
      {L"c:\\DIR\\*.TXT", V{L"a.txt", L"b.TXT"}},
      {L"C:\\Dir\\?.log", V{L"c.log"}},
      {L"C:\\Dir\\*.", V{L".", L"..", L"noext", L"Sub"}},
      {L"C:\\Dir\\B.txt", V{L"b.TXT"}},
      {L"C:\\dir", V{L"Dir"}},
      {L"C:\\*", V{L"Dir"}},  // a drive's root has no dot entries
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Find(c.pattern), c.names) << plat::WideToUtf8Lossy(c.pattern);
  }
}

TEST_F(FindTest, FailuresAndDetails) {
  // A missing name in an existing folder gives the file error. A parent that is missing, or is a
  // file as in C:\Dir\a.txt\*, gives the path error.
  struct Case {
    const wchar_t* pattern;
    DWORD error;
  } cases[] = {
      {L"C:\\Dir\\*.exe", ERROR_FILE_NOT_FOUND},
      {L"C:\\Dir\\", ERROR_FILE_NOT_FOUND},
      {L"C:\\None\\*", ERROR_PATH_NOT_FOUND},
      {L"C:\\Dir\\a.txt\\*", ERROR_PATH_NOT_FOUND},
  };
  for (const auto& c : cases) {
    // Find writes the error only when the search fails to open, so an unexpected match leaves 0
    // here and fails the comparison too.
    DWORD error = 0;
    EXPECT_TRUE(Find(c.pattern, &error).empty());
    EXPECT_EQ(error, c.error) << plat::WideToUtf8Lossy(c.pattern);
  }
  HANDLE h = CreateFileW(L"C:\\Dir\\c.log", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  // FILETIME counts 100-nanosecond ticks, so this is exactly 13,100,000,000 seconds and the
  // comparisons below need no sub-second precision.
  const FILETIME when = plat::IntToFileTime(131000000000000000LL);
  ASSERT_TRUE(SetFileTime(h, &when, nullptr, &when));
  CloseHandle(h);
  ASSERT_TRUE(SetFileAttributesW(L"C:\\Dir\\c.log", FILE_ATTRIBUTE_HIDDEN));
  WIN32_FIND_DATAW data;
  h = FindFirstFileW(L"C:\\DIR\\C.*", &data);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_STREQ(data.cFileName, L"c.log");
  EXPECT_EQ(data.nFileSizeLow, 5u);
  EXPECT_EQ(data.dwFileAttributes, FILE_ATTRIBUTE_HIDDEN);
  EXPECT_EQ(plat::FileTimeToInt(data.ftLastWriteTime), plat::FileTimeToInt(when));
  EXPECT_EQ(plat::FileTimeToInt(data.ftCreationTime), plat::FileTimeToInt(when));
  EXPECT_STREQ(data.cAlternateFileName, L"");
  EXPECT_TRUE(FindClose(h));
  EXPECT_FALSE(FindClose(h));
  // Without a wildcard the search finds the folder itself, not what it holds.
  h = FindFirstFileW(L"C:\\Dir\\Sub", &data);
  EXPECT_EQ(data.dwFileAttributes, FILE_ATTRIBUTE_DIRECTORY);
  FindClose(h);
}

}  // namespace
