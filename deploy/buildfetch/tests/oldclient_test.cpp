// The removal of an older agent from an installed agent's point of view: the current agent laid out
// by the installation kit, an older one registered beside it with its service running. The removal
// runs in a program placed in the agent folder, whose modules find the installation beside them.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "deploy/buildfetch/oldagent.h"
#include "deploy/buildfetch/prodfolder.h"
#include "deploy/buildfetch/tests/install_fixture.h"
#include "platform/base/textconv.h"
#include "platform/kernel/sync.h"
#include "platform/process/process.h"
#include "platform/service/svcstate.h"
#include "platform/service/winsvc.h"
#include "support/agentutil/clientdb/clientdb.h"
#include "tools/agentkit/install.h"

namespace buildfetch {
namespace {

using plat::testing::WriteHostFile;
using testing::Narrow;

constexpr const wchar_t* kOldFolder = L"C:\\Old Agent";
constexpr const wchar_t* kOldService = L"Vuzori Dirad 7.60";

class OldClientTest : public testing::InstallTest {
 protected:
  OldClientTest() {
    // The running agent is 10.6, installed as an installation lays it out.
    agentkit::InstallAgent({.modules = {"agentutil.dll", "editioninfo.dll", "tracelog.dll"}});
    std::filesystem::copy_file(OLDCLIENT_PROGRAM, AgentHost("oldclient.exe"));
    manager_ = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  }

  ~OldClientTest() override {
    SC_HANDLE service = OpenServiceW(manager_, kOldService, SERVICE_ALL_ACCESS);
    if (service != nullptr) {
      SERVICE_STATUS status{};
      ControlService(service, SERVICE_CONTROL_STOP, &status);
      WaitForState(service, SERVICE_STOPPED);
      DeleteService(service);
      CloseServiceHandle(service);
    }
    CloseServiceHandle(manager_);
    // Nothing may outlive the machine: the service's monitor has ended before it goes.
    std::string dir;
    if (!plat::svc::RuntimeDir(dir)) return;
    for (int i = 0; i < 1000 && plat::svc::MonitorAlive(dir, plat::svc::Key(kOldService)); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // Agent 7.60: its App Paths entry (32-bit view), its service running, its uninstaller and the
  // uninstall password in its client database.
  void InstallOldAgent(const std::string& password) {
    const std::wstring folder = kOldFolder;
    const std::wstring image = folder + L"\\agentsvc760.exe";
    PlaceProgram(image);
    PlaceProgram(folder + L"\\agentremove.exe");
    AddAppPath(true, L"agentsvc760.exe", folder + L"\\");
    WCHAR dbFolder[260] = {};
    std::wcscpy(dbFolder, (folder + L"\\config\\").c_str());
    std::filesystem::create_directories(HostOf(folder) + "/config");
    void* db = nullptr;
    ASSERT_TRUE(CLOpenDatabaseWithPath(&db, dbFolder));
    unsigned char record[150] = {};
    std::memcpy(record + 50, password.data(), password.size());
    ASSERT_TRUE(CLSetDataByType(db, 2, 3, sizeof(record), record));
    CLCloseDatabase(db);

    SC_HANDLE service = CreateServiceW(manager_, kOldService, kOldService, SERVICE_ALL_ACCESS,
                                       SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                       (L"\"" + image + L"\"").c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(service, nullptr) << GetLastError();
    ASSERT_TRUE(StartServiceW(service, 0, nullptr)) << GetLastError();
    ASSERT_TRUE(WaitForState(service, SERVICE_RUNNING));
    CloseServiceHandle(service);
  }

  std::pair<DWORD, DWORD> StateAndStart() {
    SC_HANDLE service = OpenServiceW(manager_, kOldService, SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG);
    EXPECT_NE(service, nullptr);
    if (service == nullptr) return {0, 0};
    SERVICE_STATUS status{};
    QueryServiceStatus(service, &status);
    std::vector<BYTE> buffer(4096);
    DWORD needed = 0;
    QueryServiceConfigW(service, reinterpret_cast<LPQUERY_SERVICE_CONFIGW>(buffer.data()),
                        static_cast<DWORD>(buffer.size()), &needed);
    CloseServiceHandle(service);
    return {status.dwCurrentState, reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data())->dwStartType};
  }

  static bool WaitForState(SC_HANDLE service, DWORD state) {
    for (int i = 0; i < 1000; ++i) {
      SERVICE_STATUS status{};
      if (QueryServiceStatus(service, &status) && status.dwCurrentState == state) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // UninstallOldClientIfExits(mode) in the agent folder's program, with the uninstaller wait when
  // given; its answer.
  bool RemoveOldClient(int mode, const std::wstring& waitMs = L"") {
    std::wstring line = L"\"" + agent + L"oldclient.exe\" " + std::to_wstring(mode);
    if (!waitMs.empty()) line += L" " + waitMs;
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info)) {
      ADD_FAILURE() << "cannot start the program: " << GetLastError();
      return false;
    }
    WaitForSingleObject(info.hProcess, INFINITE);
    DWORD code = 2;
    GetExitCodeProcess(info.hProcess, &code);
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    EXPECT_NE(code, 2u);
    return code == 0;
  }

  SC_HANDLE manager_ = nullptr;
};

TEST_F(OldClientTest, OlderAgentIsStoppedDisabledAndRemoved) {
  const std::string password = "old-uninstall-pw";
  InstallOldAgent(password);
  ASSERT_TRUE(RemoveOldClient(1)) << Narrow(Log());

  EXPECT_EQ(StateAndStart(), std::make_pair(static_cast<DWORD>(SERVICE_STOPPED), static_cast<DWORD>(SERVICE_DISABLED)));
  EXPECT_NE(Controls().find("agentsvc760.exe\t1\n"), std::string::npos);  // asked to stop
  const auto starts = Starts();
  std::vector<std::string> removals;
  for (const auto& s : starts) {
    if (!s.empty() && s[0] == "agentremove.exe") removals = s;
  }
  // "/silent withoutvzav" and the credential (mode 1 keeps the protection product).
  ASSERT_EQ(removals.size(), 5u);
  EXPECT_EQ(removals[2], "/silent");
  EXPECT_EQ(removals[3], "withoutvzav");
  EXPECT_FALSE(removals[4].empty());
  const std::wstring log = Log();
  EXPECT_NE(log.find(L"Old client version (7.60) found."), std::wstring::npos);
  EXPECT_NE(log.find(L"End."), std::wstring::npos);
  EXPECT_EQ(log.find(plat::Utf8ToWideLossy(removals[4])), std::wstring::npos);
  EXPECT_EQ(log.find(plat::Utf8ToWideLossy(password)), std::wstring::npos);
}

TEST_F(OldClientTest, UninstallerThatOutlastsTheWaitFailsTheRemoval) {
  InstallOldAgent("pw");
  Tell("agentremove.exe", "sleepms=4000\n");
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(RemoveOldClient(1, L"300")) << Narrow(Log());
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(3500));
  const std::wstring log = Log();
  EXPECT_NE(log.find(L"Process (agentremove.exe) still runs after 300 ms. Wait failed."), std::wstring::npos);
  EXPECT_NE(log.find(L"UninstallOldClientAgent failed"), std::wstring::npos);
  // The uninstaller ends before its machine goes.
  EXPECT_EQ(WaitForRunningProcessToExit(L"agentremove.exe", 20000), 1);
}

}  // namespace
}  // namespace buildfetch
