// ExecFile of agentreply: starting a command line, from the agent's folder, waiting for its end.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "agent/reply/replyhelpers.h"
#include "platform/base/paths.h"
#include "platform/base/textconv.h"
#include "platform/process/hostproc.h"
#include "platform/process/process.h"
#include "platform/process/tests/proc_fixture.h"
#include "platform/testing/testkit.h"

namespace {

class ReplyExec : public ::testing::Test {
 protected:
  std::wstring Child() const { return L"\"" + plat::HostToWindowsPath(PROCTEST_CHILD) + L"\""; }
  std::string ReportFile() const { return root_.Host("report.bin"); }
  std::wstring Report() const { return L" report " + plat::Utf8ToWideLossy(ReportFile()); }
  // What the test program wrote: its folder, system root, variable, own file, then its arguments.
  std::vector<std::string> Fields() const {
    const auto r = proctest::ParseReport(plat::testing::ReadHostFile(ReportFile()));
    std::vector<std::string> fields = {r.cwd, r.sysroot, r.var, r.self};
    fields.insert(fields.end(), r.argv.begin(), r.argv.end());
    return fields;
  }

  plat::testing::TempSysroot root_;
};

TEST_F(ReplyExec, WaitsForTheProgramWhenAsked) {
  ASSERT_TRUE(agentreply::ExecFile((Child() + Report() + L" \"two words\"").c_str(), FALSE, SW_HIDE, TRUE));
  // Waiting means the program has finished its report by now.
  const auto fields = Fields();
  ASSERT_EQ(fields.size(), 8u);
  EXPECT_EQ(fields[7], "two words");
  EXPECT_TRUE(agentreply::ExecFile((Child() + L" exit 3").c_str(), FALSE, SW_SHOWNORMAL, FALSE));
}

TEST_F(ReplyExec, ProgramFromTheAgentFolder) {
  const std::string placed = root_.Host("c/Program Files/Agent Folder/child.exe");
  std::filesystem::create_directories(std::filesystem::path(placed).parent_path());
  std::filesystem::copy_file(PROCTEST_CHILD, placed);
  const std::wstring line = L"child.exe" + Report() + L" x";

  // Without agentutil in the process there is no agent folder to start from.
  ASSERT_EQ(GetModuleHandleW(L"agentutil.dll"), nullptr);
  EXPECT_FALSE(agentreply::ExecFile(line.c_str(), TRUE, SW_HIDE, TRUE));

  HMODULE agentutil = LoadLibraryW(plat::HostToWindowsPath(FAKE_AGENTUTIL).c_str());
  ASSERT_NE(agentutil, nullptr);
  // The folder holds a blank: the program must still be the one in it.
  EXPECT_TRUE(agentreply::ExecFile(line.c_str(), TRUE, SW_HIDE, TRUE));
  auto fields = Fields();
  ASSERT_EQ(fields.size(), 8u);
  EXPECT_EQ(fields[3], placed);
  EXPECT_EQ(fields[4], "C:\\Program Files\\Agent Folder\\child.exe");
  EXPECT_EQ(fields[7], "x");
  // A quoted program name is put in the folder the same way.
  EXPECT_TRUE(agentreply::ExecFile((L"\"child.exe\"" + Report()).c_str(), TRUE, SW_HIDE, TRUE));
  fields = Fields();
  ASSERT_EQ(fields.size(), 7u);
  EXPECT_EQ(fields[3], placed);
  FreeLibrary(agentutil);
}

class RefusingHost : public plat::HostProcessesWrapper {
 public:
  RefusingHost() : HostProcessesWrapper(plat::DefaultHostProcesses()) {}
  int Spawn(const plat::SpawnRequest&, pid_t*, int*) override { return ENOMEM; }
};

TEST_F(ReplyExec, FailuresToStart) {
  EXPECT_FALSE(agentreply::ExecFile(nullptr, FALSE, SW_HIDE, FALSE));
  EXPECT_FALSE(agentreply::ExecFile(L"nosuchprogram.exe /x", FALSE, SW_HIDE, TRUE));
  RefusingHost refusing;
  plat::SetHostProcesses(&refusing);
  const BOOL started = agentreply::ExecFile((Child() + L" exit 0").c_str(), FALSE, SW_HIDE, TRUE);
  plat::SetHostProcesses(nullptr);
  EXPECT_FALSE(started);
}

}  // namespace
