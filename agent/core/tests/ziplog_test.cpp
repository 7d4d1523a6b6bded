// The zip routines' trace file: the line layout in UTF-16LE, appending, and the refused arguments.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "agent/core/ziparchive.h"
#include "platform/base/process_ids.h"
#include "platform/base/textconv.h"
#include "platform/testing/testkit.h"

namespace {

// A failed conversion marks the test as failed but does not stop it.
std::wstring Decode(const std::string& bytes) {
  std::wstring text;
  EXPECT_TRUE(plat::Utf16leToWide(bytes, text));
  return text;
}

TEST(ZipTrace, LinesAreAppendedInTheirLayout) {
  plat::testing::TempSysroot root;
  // Writing a file makes the logs folder, which the trace routines would not create themselves.
  plat::testing::WriteHostFile(root.Host("c/logs/.keep"), "");
  ASSERT_TRUE(WriteZipLogW(L"C:\\logs\\zip.log", 7, "ZipFilesW", "entry", L"first message"));
  ASSERT_TRUE(WriteZipLog(L"C:\\logs\\zip.log", 0, "a-much-longer-name", "x", "second"));
  const std::wstring text = Decode(plat::testing::ReadHostFile(root.Host("c/logs/zip.log")));
  wchar_t thread[16];
  std::swprintf(thread, 16, L"%08X", GetCurrentThreadId());
  // After the thread number come one space and the name, padded on the left to 12 characters:
  // ZipFilesW has 9, so 3 more spaces precede it. A longer name is not cut. The numbers 7 and 0
  // passed above do not appear in the lines.
  const std::wregex layout(std::wstring(L"\\d\\d:\\d\\d:\\d\\d:") + thread +
                           L"    ZipFilesW entry first message\r\n"
                           L"\\d\\d:\\d\\d:\\d\\d:" +
                           thread + L" a-much-longer-name x second\r\n");
  // The whole text has to match, so a missing, extra or overwritten line fails.
  EXPECT_TRUE(std::regex_match(text, layout)) << std::string(text.begin(), text.end());
}

TEST(ZipTrace, RefusedArguments) {
  plat::testing::TempSysroot root;
  // One argument is null at a time, so each refusal is seen on its own.
  EXPECT_FALSE(WriteZipLogW(L"C:\\zip.log", 0, nullptr, "b", L"m"));
  EXPECT_FALSE(WriteZipLogW(L"C:\\zip.log", 0, "a", nullptr, L"m"));
  EXPECT_FALSE(WriteZipLogW(L"C:\\zip.log", 0, "a", "b", nullptr));
  EXPECT_FALSE(WriteZipLogW(L"C:\\missing\\zip.log", 0, "a", "b", L"m"));  // the folder is not made
  EXPECT_FALSE(WriteZipLog(L"C:\\missing\\zip.log", 0, "a", "b", "m"));
}

}  // namespace
