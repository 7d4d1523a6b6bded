// Where a bare program name is found: current directory, System folder, Windows folder, PATH.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/process/tests/proc_fixture.h"

namespace {

class SearchTest : public proctest::ProcessFixture {
 protected:
  // Copies the test program to a path below the system root ("c/Tools/x.exe").
  std::string Place(const std::string& relative) {
    const std::string host = root_.Host(relative);
    std::filesystem::create_directories(std::filesystem::path(host).parent_path());
    std::filesystem::copy_file(PROCTEST_CHILD, host);
    return host;
  }

  // Starts a command line and gives the file that ran ("" when nothing started).
  std::string Ran(const std::wstring& program) {
    if (!Start(program + ReportArgs())) return "";
    EXPECT_EQ(Finish(), 0u);
    return ReadReport().self;
  }
};

TEST_F(SearchTest, BareNamesAreSearchedInTheSystemsOrder) {
  const std::string inWork = Place("c/Work/first.exe");
  const std::string inSystem = Place("c/Windows/System32/first.exe");
  const std::string inSystem2 = Place("c/Windows/System32/second.exe");
  const std::string inWindows = Place("c/Windows/second.exe");
  const std::string inWindows2 = Place("c/Windows/third.exe");
  const std::string inTools = Place("c/Tools/third.exe");
  const std::string onlyInTools = Place("c/Tools/fourth.exe");

  ASSERT_TRUE(SetCurrentDirectoryW(L"C:\\Work"));
  // The host's own entries stay in PATH; only the Windows ones count.
  plat::testing::ScopedEnv path(
      "PATH", (std::string(std::getenv("PATH") ? std::getenv("PATH") : "") + ";C:\\Nowhere; C:\\Tools ").c_str());
  struct Case {
    const wchar_t* name;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {L"first.exe", inWork},    // the current directory before the System folder
      {L"FIRST", inWork},        // ".exe" added, case ignored
      {L"second", inSystem2},    // the System folder before the Windows folder
      {L"third", inWindows2},    // the Windows folder before PATH
      {L"fourth", onlyInTools},  // PATH, after a folder that does not exist
      {L"\"C:\\Tools\\Third.EXE\"", inTools},
  };
  for (const auto& c : cases) EXPECT_EQ(Ran(c.name), c.expected) << plat::WideToUtf8Lossy(c.name);
  ASSERT_TRUE(SetCurrentDirectoryW(L"C:\\"));
  EXPECT_EQ(Ran(L"first"), inSystem);
  EXPECT_EQ(Ran(L"Work\\first"), inWork);  // a relative path is taken from the current directory
}

TEST_F(SearchTest, ApplicationNameIsTakenAsGiven) {
  const std::string placed = Place("c/Tools/named.exe");
  std::wstring line = L"whatever" + ReportArgs() + L" x";
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(
      CreateProcessW(L"C:\\TOOLS\\named.exe", line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
  pi_ = pi;
  ASSERT_EQ(Finish(), 0u);
  const auto report = ReadReport();
  EXPECT_EQ(report.self, placed);
  // The command line's first item is what the program gets as its own name.
  EXPECT_EQ(report.argv, (std::vector<std::string>{"whatever", "report", ReportFile(), "x"}));
  // No extension is added to an application name, and it is not searched for.
  EXPECT_FALSE(
      CreateProcessW(L"C:\\Tools\\named", line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

}  // namespace
