// Opening a program through the shell: quoted names, parameters, the process handle, refusals.
#include "platform/process/shellexec.h"

#include "platform/process/tests/proc_fixture.h"

namespace {

using proctest::kPatience;

// Starts the child program through ShellExecuteEx, in its wide and narrow forms, and compares the
// arguments the child reports with those passed in. Those tests keep the process handle, wait on
// it and only then read the report, because the child has finished writing the file once it has
// exited. The refusal test checks the last error and, for the table's cases, hInstApp and the
// empty process handle too.
class ShellExecTest : public proctest::ProcessFixture {};

TEST_F(ShellExecTest, StartsAQuotedProgramWithItsParameters) {
  for (bool quoted : {false, true}) {
    const std::wstring file = quoted ? Quoted(Child()) : Child();
    const std::wstring parameters = L"report " + plat::Utf8ToWideLossy(ReportFile()) + L" \"a b\" c";
    SHELLEXECUTEINFOW info = {};
    info.cbSize = sizeof(info);
    // Without this flag hProcess stays null even on success, and there would be nothing to wait on
    // before reading the report.
    info.fMask = SEE_MASK_NOCLOSEPROCESS;
    info.lpFile = file.c_str();
    info.lpParameters = parameters.c_str();
    info.nShow = SW_HIDE;
    ASSERT_TRUE(ShellExecuteExW(&info)) << GetLastError();
    // The call packs its outcome into hInstApp: values above 32 mean success, smaller ones are
    // error codes.
    EXPECT_GT(reinterpret_cast<intptr_t>(info.hInstApp), 32);
    ASSERT_NE(info.hProcess, nullptr);
    EXPECT_EQ(WaitForSingleObject(info.hProcess, kPatience), WAIT_OBJECT_0);
    CloseHandle(info.hProcess);
    const proctest::Report report = ReadReport();
    ASSERT_FALSE(report.argv.empty());
    // The same in both passes: quotes around lpFile only delimit the path and do not reach the
    // child's argv[0].
    EXPECT_EQ(report.argv[0], plat::WideToUtf8Lossy(Child()));
    EXPECT_EQ(std::vector<std::string>(report.argv.begin() + 1, report.argv.end()),
              (std::vector<std::string>{"report", ReportFile(), "a b", "c"}));
  }
}

TEST_F(ShellExecTest, NarrowFormStartsTheSameProgram) {
  const std::string file = plat::WideToUtf8Lossy(Quoted(Child()));
  const std::string parameters = "report " + ReportFile() + " x";
  SHELLEXECUTEINFOA info = {};
  info.cbSize = sizeof(info);
  info.fMask = SEE_MASK_NOCLOSEPROCESS;
  info.lpFile = file.c_str();
  info.lpParameters = parameters.c_str();
  ASSERT_TRUE(ShellExecuteExA(&info)) << GetLastError();
  ASSERT_NE(info.hProcess, nullptr);
  EXPECT_EQ(WaitForSingleObject(info.hProcess, kPatience), WAIT_OBJECT_0);
  CloseHandle(info.hProcess);
  const proctest::Report report = ReadReport();
  ASSERT_FALSE(report.argv.empty());
  EXPECT_EQ(std::vector<std::string>(report.argv.begin() + 1, report.argv.end()),
            (std::vector<std::string>{"report", ReportFile(), "x"}));
}

TEST_F(ShellExecTest, RefusesWhatItCannotOpen) {
  struct Case {
    const wchar_t* file;
    const wchar_t* verb;
    LONG error;
    intptr_t code;
  };
  // The table stores a pointer into this string, so it has to outlive the loop.
  const std::wstring child = Child();
  const std::vector<Case> cases = {
      {L"C:\\missing\\nothing.exe", nullptr, ERROR_FILE_NOT_FOUND, SE_ERR_FNF},
      {L"C:\\Windows\\win.ini", nullptr, ERROR_NO_ASSOCIATION, SE_ERR_NOASSOC},
      {child.c_str(), L"print", ERROR_NO_ASSOCIATION, SE_ERR_NOASSOC},
  };
  for (const Case& c : cases) {
    SHELLEXECUTEINFOW info = {};
    info.cbSize = sizeof(info);
    info.fMask = SEE_MASK_NOCLOSEPROCESS;
    info.lpFile = c.file;
    info.lpVerb = c.verb;
    EXPECT_FALSE(ShellExecuteExW(&info)) << plat::WideToUtf8Lossy(c.file);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(c.error));
    EXPECT_EQ(reinterpret_cast<intptr_t>(info.hInstApp), c.code);
    EXPECT_EQ(info.hProcess, nullptr);
  }
  // cbSize stays 0 while lpFile names a program that can be started, so the size alone accounts
  // for the refusal.
  SHELLEXECUTEINFOW wrongSize = {};
  wrongSize.lpFile = child.c_str();
  EXPECT_FALSE(ShellExecuteExW(&wrongSize));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

}  // namespace
