// What the process starter's tests share: a system root of their own, the test program's Windows
// path, starting it and reading what it reported.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/base/paths.h"
#include "platform/base/textconv.h"
#include "platform/kernel/sync.h"
#include "platform/process/process.h"
#include "platform/testing/testkit.h"

namespace proctest {

// Long enough never to be reached by a program that works, short enough not to hang a broken run.
constexpr DWORD kPatience = 30000;

// What `proctestchild report` wrote.
struct Report {
  std::string cwd;
  std::string sysroot;
  std::string var;
  std::string self;
  std::string extraDescriptors;
  std::string currentDirectory;  // the Windows one
  std::vector<std::string> argv;
};

inline Report ParseReport(const std::string& bytes) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\0') {
      fields.push_back(bytes.substr(start, i - start));
      start = i + 1;
    }
  }
  Report r;
  if (fields.size() < 6) return r;
  r.cwd = fields[0];
  r.sysroot = fields[1];
  r.var = fields[2];
  r.self = fields[3];
  r.extraDescriptors = fields[4];
  r.currentDirectory = fields[5];
  r.argv.assign(fields.begin() + 6, fields.end());
  return r;
}

class ProcessFixture : public ::testing::Test {
 protected:
  // The test program's Windows path (a Z: path: it lives in the build's agent folder).
  std::wstring Child() const { return plat::HostToWindowsPath(PROCTEST_CHILD); }
  std::wstring Quoted(const std::wstring& path) const { return L"\"" + path + L"\""; }
  std::string ReportFile() const { return root_.Host("report.bin"); }
  std::wstring ReportArgs() const { return L" report " + plat::Utf8ToWideLossy(ReportFile()); }

  // Starts a command line; the handles are closed by the fixture.
  bool Start(const std::wstring& commandLine, const wchar_t* currentDirectory = nullptr, void* env = nullptr,
             DWORD flags = 0) {
    Release();
    std::wstring line = commandLine;
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_HIDE;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, flags | CREATE_NO_WINDOW, env, currentDirectory,
                        &si, &pi)) {
      return false;
    }
    pi_ = pi;
    return true;
  }

  // Waits for the started program and gives its exit code.
  DWORD Finish() {
    EXPECT_EQ(WaitForSingleObject(pi_.hProcess, kPatience), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(pi_.hProcess, &code));
    return code;
  }

  Report ReadReport() const { return ParseReport(plat::testing::ReadHostFile(ReportFile())); }

  // Ends the started program if it still runs and closes its handles.
  void Release() {
    if (pi_.hProcess == nullptr) return;
    TerminateProcess(pi_.hProcess, 1);
    WaitForSingleObject(pi_.hProcess, kPatience);
    CloseHandle(pi_.hProcess);
    CloseHandle(pi_.hThread);
    pi_ = PROCESS_INFORMATION{};
  }

  void TearDown() override {
    Release();
    // The current directory is the process's: put back the one it had, which must exist to be set
    // and need not in this test's system root.
    std::string host;
    if (plat::MapPath(savedDirectory_, host)) std::filesystem::create_directories(host);
    EXPECT_TRUE(SetCurrentDirectoryW(savedDirectory_.c_str()));
  }

  plat::testing::TempSysroot root_;
  const std::wstring savedDirectory_ = plat::CurrentDirectory();
  PROCESS_INFORMATION pi_{};
};

}  // namespace proctest
