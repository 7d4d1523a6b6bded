// buildfetch.exe itself, started in a whole machine from the agent folder: refusals of the command
// line and jobs that meet another job holding the single-instance event.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "deploy/buildfetch/tests/install_fixture.h"
#include "platform/kernel/sync.h"
#include "platform/process/process.h"
#include "platform/profile/profile.h"
#include "platform/testing/testkit.h"

namespace buildfetch {
namespace {

class ProgramTest : public testing::InstallTest {
 protected:
  ProgramTest() {
    std::filesystem::copy_file(BUILDFETCH_PROGRAM, AgentHost("buildfetch.exe"));
    std::filesystem::create_directories(AgentHost("config"));
    // Every level of the program's own log.
    plat::testing::WriteHostFile(AgentHost("config/ovraconf.ini"),
                                 "[ADMIN_CONSOLE_CLIENT_AGENT_LOG_SECTION]\r\nlogtracelevel_error=1\r\n"
                                 "logtracelevel_info=1\r\nlogtracelevel_warn=1\r\n");
    // Every agent status event a job may set, as the agent core creates them.
    for (const wchar_t* name :
         {L"Global\\VZAV_Installation_Status", L"Global\\VZ_Sp_Upgrd_Status", L"Global\\VZ_Up_Upgrd_Status"}) {
      events_.push_back(CreateEventW(nullptr, TRUE, FALSE, name));
    }
  }
  ~ProgramTest() override {
    for (HANDLE h : events_) CloseHandle(h);
  }

  DWORD Run(const std::wstring& arguments) { return testing::RunBuildfetch(agent, arguments); }
  bool AnyEventSet() const {
    for (HANDLE h : events_) {
      if (WaitForSingleObject(h, 0) == WAIT_OBJECT_0) return true;
    }
    return false;
  }
  std::wstring Result(const WCHAR* file) const {
    WCHAR value[32] = {};
    GetPrivateProfileStringW(L"UPGRD_RESULT_INFO", L"InstallResult", L"", value, 32, (agent + file).c_str());
    return value;
  }

  std::vector<HANDLE> events_;
};

TEST_F(ProgramTest, RefusedCommandLinesEndWithZeroAndNoStatus) {
  const std::wstring long513(513, L'x');
  for (const std::wstring& arguments : {std::wstring(L"2"), std::wstring(L"a b -word"), L"http://a/ " + long513}) {
    SCOPED_TRACE(testing::Narrow(arguments));
    EXPECT_EQ(Run(arguments), 0u);
    EXPECT_FALSE(AnyEventSet());
    EXPECT_FALSE(std::filesystem::exists(AgentHost("SPResult.ini")));
    EXPECT_FALSE(std::filesystem::exists(AgentHost("buildfetch.ini")));
  }
  const std::wstring log = Log();
  EXPECT_NE(log.find(L"Insufficent Command Line Arguments."), std::wstring::npos);
  EXPECT_NE(log.find(L"Invalid Command Line Arguments."), std::wstring::npos);
  EXPECT_NE(log.find(L"URL length are too long:-URL1(9) and URL2(513)"), std::wstring::npos);
}

// Another job holds the single-instance event: each job gives up without touching anything.
TEST_F(ProgramTest, JobsYieldToARunningJob) {
  HANDLE held = CreateEventW(nullptr, TRUE, FALSE, L"Global\\buildfetch_1.0");
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(Run(L"http://a/ http://b/ -carpupg"), 0u);  // no file, no event
  EXPECT_FALSE(AnyEventSet());
  EXPECT_FALSE(std::filesystem::exists(AgentHost("SPResult.ini")));
  EXPECT_FALSE(std::filesystem::exists(AgentHost("UPResult.ini")));

  EXPECT_EQ(Run(L"http://a/ http://b/ -casp"), 0u);
  EXPECT_EQ(Result(L"SPResult.ini"), L"574");
  EXPECT_EQ(WaitForSingleObject(events_[1], 0), static_cast<DWORD>(WAIT_OBJECT_0));

  EXPECT_EQ(Run(L"http://a/ http://b/"), 0u);  // 501: no status event, no pending record
  EXPECT_EQ(WaitForSingleObject(events_[0], 0), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_EQ(GetPrivateProfileIntW(L"ERROR", L"RESULT", 0, (agent + L"buildfetch.ini").c_str()), 501u);
  CloseHandle(held);
}

}  // namespace
}  // namespace buildfetch
