// agentsvc.exe in an installed agent: its commands, its service run against a recording core, the
// service manager's view of it, and the update helper's notices around each command.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "agent/service/tests/helper_server.h"
#include "platform/base/textconv.h"
#include "platform/kernel/sync.h"
#include "platform/process/process.h"
#include "platform/registry/registry.h"
#include "platform/service/svcstate.h"
#include "platform/service/winsvc.h"
#include "platform/testing/testkit.h"
#include "tools/agentkit/install.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kServiceName = "Vuzori Dirad 10.6";
constexpr const wchar_t* kServiceNameW = L"Vuzori Dirad 10.6";
constexpr const wchar_t* kImage = L"\"C:\\Program Files\\Vuzori\\Agent\\agentsvc.exe\"";

std::string SystemDir() {
  const char* bin = getenv("AGENT_BIN_DIR");
  return bin != nullptr ? std::filesystem::path(bin).parent_path().string() + "/system" : std::string();
}

class AgentSvcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    agentkit::AgentInstall install;
    install.modules = {"agentsvc.exe", "tracelog.dll", "agentutil.dll", "editioninfo.dll"};
    install.settings = "[ADMIN_CONSOLE_CLIENT_AGENT_SECTION]\nSSL_ENABLED=0\nserver_ip=127.0.0.1\nserverport=8443\n";
    install.advancedSettings = "[ADMIN_CONSOLE_CLIENT_AGENT_ADV_SECTION]\n";
    agent_ = agentkit::InstallAgent(install);
    std::filesystem::copy_file(SVCTEST_ENGINE, agent_.Host("agentengine.dll"));
  }
  void TearDown() override {
    // Nothing outlives the test: a service still there is stopped and removed, and its monitor ends.
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE service = OpenServiceW(scm, kServiceNameW, SERVICE_ALL_ACCESS);
    if (service != nullptr) {
      SERVICE_STATUS status{};
      ControlService(service, SERVICE_CONTROL_STOP, &status);
      DeleteService(service);
      CloseServiceHandle(service);
    }
    CloseServiceHandle(scm);
    std::string dir;
    if (plat::svc::RuntimeDir(dir)) {
      const auto until = std::chrono::steady_clock::now() + 15s;
      while (plat::svc::MonitorAlive(dir, plat::svc::Key(kServiceNameW)) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(10ms);
      }
      EXPECT_FALSE(plat::svc::MonitorAlive(dir, plat::svc::Key(kServiceNameW)));
    }
  }

  // Runs agentsvc.exe with the arguments; its exit code.
  DWORD Run(const wchar_t* arguments) {
    std::wstring commandLine = std::wstring(kImage) + L" " + arguments;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &process)) {
      ADD_FAILURE() << "cannot start agentsvc.exe: " << GetLastError();
      return 0xFFFFFFFF;
    }
    EXPECT_EQ(WaitForSingleObject(process.hProcess, 120000), WAIT_OBJECT_0);
    DWORD code = 0xFFFFFFFF;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    return code;
  }

  static SERVICE_STATUS_PROCESS Status() {
    SERVICE_STATUS_PROCESS status{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, 0, 0, 0, 0, 0, 0};
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE service = OpenServiceW(scm, kServiceNameW, SERVICE_QUERY_STATUS);
    DWORD needed = 0;
    if (service != nullptr) {
      QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&status), sizeof status, &needed);
      CloseServiceHandle(service);
    }
    CloseServiceHandle(scm);
    return status;
  }

  static bool WaitFor(DWORD state, std::chrono::milliseconds limit = 20s, DWORD notPid = 0) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const SERVICE_STATUS_PROCESS s = Status();
      if (s.dwCurrentState == state && (notPid == 0 || (s.dwProcessId != 0 && s.dwProcessId != notPid))) return true;
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(5ms);
    }
  }

  std::string EngineCalls() const {
    const std::string path = root_.Host("engine-calls.txt");
    return std::filesystem::exists(path) ? plat::testing::ReadHostFile(path) : "";
  }

  // The service reports running before its run has started the core: wait for the core's calls.
  bool CallsBecome(const std::string& expected) const {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (EngineCalls() != expected && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    return EngineCalls() == expected;
  }

  static bool Installed() {
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE service = OpenServiceW(scm, kServiceNameW, SERVICE_QUERY_CONFIG);
    if (service != nullptr) CloseServiceHandle(service);
    CloseServiceHandle(scm);
    return service != nullptr;
  }

  plat::testing::ScopedEnv libraries_{"LD_LIBRARY_PATH", SystemDir().c_str()};
  plat::testing::TempSysroot root_;
  agentkit::InstalledAgent agent_;
};

TEST_F(AgentSvcTest, InstallRecordsTheServiceAndUninstallRemovesIt) {
  ASSERT_EQ(Run(L"-install"), 0u);
  ASSERT_EQ(Run(L"-INSTALL"), 0u);  // already installed: left as it is

  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  SC_HANDLE service = OpenServiceW(scm, kServiceNameW, SERVICE_QUERY_CONFIG);
  ASSERT_NE(service, nullptr) << GetLastError();
  std::vector<BYTE> buffer(8192);
  DWORD needed = 0;
  ASSERT_TRUE(QueryServiceConfigW(service, reinterpret_cast<LPQUERY_SERVICE_CONFIGW>(buffer.data()),
                                  static_cast<DWORD>(buffer.size()), &needed));
  const auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
  EXPECT_EQ(config->dwServiceType, SERVICE_WIN32_OWN_PROCESS | SERVICE_INTERACTIVE_PROCESS);
  EXPECT_EQ(config->dwStartType, SERVICE_AUTO_START);
  EXPECT_EQ(config->dwErrorControl, SERVICE_ERROR_NORMAL);
  EXPECT_STREQ(config->lpBinaryPathName, kImage);  // quoted: the path has a blank
  EXPECT_STREQ(config->lpDisplayName, kServiceNameW);

  ASSERT_TRUE(QueryServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, buffer.data(),
                                   static_cast<DWORD>(buffer.size()), &needed));
  const auto* actions = reinterpret_cast<SERVICE_FAILURE_ACTIONSW*>(buffer.data());
  EXPECT_EQ(actions->dwResetPeriod, 3600u);
  ASSERT_EQ(actions->cActions, 3u);
  const SC_ACTION_TYPE expected[] = {SC_ACTION_RESTART, SC_ACTION_RESTART, SC_ACTION_NONE};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(actions->lpsaActions[i].Type, expected[i]) << i;
    EXPECT_EQ(actions->lpsaActions[i].Delay, 60000u) << i;
  }
  CloseServiceHandle(service);
  CloseServiceHandle(scm);

  HKEY source = nullptr;
  ASSERT_EQ(
      RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Vuzori Dirad 10.6",
                    0, KEY_READ, &source),
      ERROR_SUCCESS);
  wchar_t messageFile[300] = {};
  DWORD bytes = sizeof messageFile, type = 0;
  ASSERT_EQ(RegQueryValueExW(source, L"EventMessageFile", nullptr, &type, reinterpret_cast<BYTE*>(messageFile), &bytes),
            ERROR_SUCCESS);
  EXPECT_EQ(type, REG_EXPAND_SZ);
  EXPECT_STREQ(messageFile, kImage);
  DWORD types = 0;
  bytes = sizeof types;
  ASSERT_EQ(RegQueryValueExW(source, L"TypesSupported", nullptr, &type, reinterpret_cast<BYTE*>(&types), &bytes),
            ERROR_SUCCESS);
  EXPECT_EQ(types, 7u);
  RegCloseKey(source);

  svctest::HelperServer helper;
  EXPECT_EQ(Run(L"-uninstall"), 0u);
  EXPECT_FALSE(Installed());
  EXPECT_EQ(helper.Actions(), std::vector<int>({UPDATE_HELPER_ACTION_BEFORE_DELETE}));
  EXPECT_EQ(Run(L"-uninstall"), 0u);  // not installed: said so, nothing to do
}

TEST_F(AgentSvcTest, StartStopAndRestartMoveThroughTheStates) {
  ASSERT_EQ(Run(L"-install"), 0u);
  svctest::HelperServer helper;

  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(Run(L"-start"), 0u);
  EXPECT_EQ(Status().dwCurrentState, SERVICE_RUNNING);
  const DWORD firstPid = Status().dwProcessId;
  EXPECT_TRUE(CallsBecome("startup 127.0.0.1 8443 0\n")) << EngineCalls();
  // The command waits one poll (a second) before it sees the service running.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);

  const auto stopping = std::chrono::steady_clock::now();
  ASSERT_EQ(Run(L"-stop"), 0u);
  EXPECT_EQ(Status().dwCurrentState, SERVICE_STOPPED);
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 10s);
  EXPECT_EQ(Status().dwWin32ExitCode, 0u);
  EXPECT_EQ(EngineCalls(), "startup 127.0.0.1 8443 0\ncleanup 1\n");

  ASSERT_EQ(Run(L"-Restart"), 0u);  // stopped: the restart only starts
  ASSERT_EQ(Status().dwCurrentState, SERVICE_RUNNING);
  const DWORD secondPid = Status().dwProcessId;
  EXPECT_NE(secondPid, firstPid);
  ASSERT_EQ(Run(L"-restart"), 0u);
  EXPECT_EQ(Status().dwCurrentState, SERVICE_RUNNING);
  EXPECT_NE(Status().dwProcessId, secondPid);
  ASSERT_EQ(Run(L"-stop"), 0u);
  EXPECT_EQ(Status().dwCurrentState, SERVICE_STOPPED);

  EXPECT_EQ(helper.Actions(), std::vector<int>({3, 4, 1, 2, 1, 2, 3, 4, 1, 2, 3, 4, 1, 2}));
}

TEST_F(AgentSvcTest, AMissingCoreEndsStoppedWithAFailure) {
  std::filesystem::remove(agent_.Host("agentengine.dll"));
  ASSERT_EQ(Run(L"-install"), 0u);
  // The service reports running before it loads the core, so the command may see it running
  // (success) or already stopped (failure), as the machine's timing falls: only the end counts.
  Run(L"-start");
  ASSERT_TRUE(WaitFor(SERVICE_STOPPED));
  EXPECT_EQ(Status().dwWin32ExitCode, static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
  std::string dir;
  ASSERT_TRUE(plat::svc::RuntimeDir(dir));
  // The failure counts: the manager waits to restart it (a minute, as installed).
  EXPECT_TRUE(plat::svc::MonitorAlive(dir, plat::svc::Key(kServiceNameW)));
}

TEST_F(AgentSvcTest, TheExitEventEndsTheServiceWithCleanUp) {
  ASSERT_EQ(Run(L"-install"), 0u);
  ASSERT_EQ(Run(L"-start"), 0u);
  ASSERT_TRUE(CallsBecome("startup 127.0.0.1 8443 0\n")) << EngineCalls();
  HANDLE exitEvent = CreateEventA(nullptr, TRUE, FALSE, "AcClientAgentSrvcExitFromOuterModuleEvent 10.6");
  ASSERT_NE(exitEvent, nullptr);
  SetEvent(exitEvent);
  ASSERT_TRUE(WaitFor(SERVICE_STOPPED));
  CloseHandle(exitEvent);
  EXPECT_EQ(Status().dwWin32ExitCode, 0u);
  EXPECT_EQ(EngineCalls(), "startup 127.0.0.1 8443 0\ncleanup 1\n");
  std::string dir;
  ASSERT_TRUE(plat::svc::RuntimeDir(dir));
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (plat::svc::MonitorAlive(dir, plat::svc::Key(kServiceNameW)) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(plat::svc::MonitorAlive(dir, plat::svc::Key(kServiceNameW)));  // a clean end: no restart
}

TEST_F(AgentSvcTest, AKilledServiceIsRestarted) {
  ASSERT_EQ(Run(L"-install"), 0u);
  // The installed recovery, with a short delay so that the test need not wait a minute.
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  SC_HANDLE service = OpenServiceW(scm, kServiceNameW, SERVICE_ALL_ACCESS);
  SC_ACTION actions[3] = {{SC_ACTION_RESTART, 100}, {SC_ACTION_RESTART, 100}, {SC_ACTION_NONE, 100}};
  SERVICE_FAILURE_ACTIONSW failureActions{3600, nullptr, nullptr, 3, actions};
  ASSERT_TRUE(ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, &failureActions));
  CloseServiceHandle(service);
  CloseServiceHandle(scm);

  ASSERT_EQ(Run(L"-start"), 0u);
  const DWORD pid = Status().dwProcessId;
  ASSERT_NE(pid, 0u);
  kill(static_cast<pid_t>(pid), SIGKILL);
  ASSERT_TRUE(WaitFor(SERVICE_RUNNING, 20s, pid));
  EXPECT_TRUE(CallsBecome("startup 127.0.0.1 8443 0\nstartup 127.0.0.1 8443 0\n")) << EngineCalls();
}

// The core runs under the service's memory settings: its threads share two malloc arenas (each
// would otherwise take one of its own and keep what it freed), and GnuTLS, which libcurl's package
// brings along unused, skips its load-time set-up. Sanitizer builds have their own allocator, whose
// threads leave glibc's arenas alone.
TEST_F(AgentSvcTest, TheCoreRunsWithTheServicesMemorySettings) {
  plat::testing::WriteHostFile(root_.Host("engine-probe"), "");
  ASSERT_EQ(Run(L"-install"), 0u);
  ASSERT_EQ(Run(L"-start"), 0u);
  ASSERT_TRUE(CallsBecome("startup 127.0.0.1 8443 0\n")) << EngineCalls();
  const std::string probe = plat::testing::ReadHostFile(root_.Host("engine-probe"));
  int arenas = 0;
  char gnutls[16] = {};
  ASSERT_EQ(sscanf(probe.c_str(), "arenas %d gnutls-implicit-init %15s", &arenas, gnutls), 2) << probe;
  EXPECT_GE(arenas, 1);
  EXPECT_LE(arenas, 2);
  EXPECT_STREQ(gnutls, "1");
}

// scripts/svcmem.sh finds the running service by its machine and accounts for its resident memory:
// the totals, and the groups the figures are read from (its own program, the C library, its threads'
// stacks), each with RSS no smaller than PSS; and its CPU time over a second.
TEST_F(AgentSvcTest, TheMemoryScriptAccountsForTheRunningService) {
  ASSERT_EQ(Run(L"-install"), 0u);
  ASSERT_EQ(Run(L"-start"), 0u);
  ASSERT_TRUE(CallsBecome("startup 127.0.0.1 8443 0\n")) << EngineCalls();
  const std::string command = std::string(SVCTEST_SVCMEM) + " --all --cpu 1 --root '" + root_.Host("") + "' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string report;
  char chunk[4096];
  for (size_t n; (n = fread(chunk, 1, sizeof chunk, pipe)) > 0;) report.append(chunk, n);
  ASSERT_EQ(pclose(pipe), 0) << report;

  EXPECT_NE(report.find("pid " + std::to_string(Status().dwProcessId) + ":"), std::string::npos) << report;
  long rss = 0, pss = 0;
  const size_t rssAt = report.find("\nRss:"), pssAt = report.find("\nPss:");
  ASSERT_NE(rssAt, std::string::npos) << report;
  ASSERT_NE(pssAt, std::string::npos) << report;
  ASSERT_EQ(sscanf(report.c_str() + rssAt, "\nRss: %ld kB", &rss), 1);
  ASSERT_EQ(sscanf(report.c_str() + pssAt, "\nPss: %ld kB", &pss), 1);
  EXPECT_GT(pss, 0);
  EXPECT_GE(rss, pss);
  for (const char* group : {"/agentsvc.exe", "/libc.so.6", "[thread stacks]", "[stack]"}) {
    const size_t at = report.find(group);
    ASSERT_NE(at, std::string::npos) << group << " missing:\n" << report;
    const size_t line = report.rfind('\n', at) + 1;
    long groupRss = 0, groupPss = 0;
    ASSERT_EQ(sscanf(report.c_str() + line, "%ld %ld", &groupRss, &groupPss), 2) << report.substr(line, at - line);
    EXPECT_GT(groupRss, 0) << group;
    EXPECT_GE(groupRss, groupPss) << group;
    EXPECT_LE(groupRss, rss) << group;
  }
  EXPECT_NE(report.find("CPU over 1 s: "), std::string::npos) << report;
}

TEST_F(AgentSvcTest, UserControl128SavesTheStatus) {
  ASSERT_EQ(Run(L"-install"), 0u);
  ASSERT_EQ(Run(L"-start"), 0u);
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  SC_HANDLE service = OpenServiceW(scm, kServiceNameW, SERVICE_ALL_ACCESS);
  SERVICE_STATUS status{};
  const char* statusKey = "SYSTEM\\CurrentControlSet\\Services\\Vuzori Dirad 10.6\\Status";
  HKEY key = nullptr;
  ASSERT_TRUE(ControlService(service, 129, &status));
  EXPECT_NE(RegOpenKeyExA(HKEY_LOCAL_MACHINE, statusKey, 0, KEY_READ, &key), ERROR_SUCCESS);
  ASSERT_TRUE(ControlService(service, 128, &status));
  EXPECT_EQ(status.dwCurrentState, SERVICE_RUNNING);
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, statusKey, 0, KEY_READ, &key), ERROR_SUCCESS);
  DWORD current = 1, bytes = sizeof current, type = 0;
  EXPECT_EQ(RegQueryValueExA(key, "Current", nullptr, &type, reinterpret_cast<BYTE*>(&current), &bytes), ERROR_SUCCESS);
  EXPECT_EQ(current, 0u);
  RegCloseKey(key);
  CloseServiceHandle(service);
  CloseServiceHandle(scm);
}

TEST_F(AgentSvcTest, CommandFailuresShowInTheExitCode) {
  svctest::HelperServer helper;
  EXPECT_EQ(Run(L"-stop"), 0u);  // not installed: nothing to stop, no notice
  EXPECT_TRUE(helper.Actions().empty());
  EXPECT_NE(Run(L"-start"), 0u);  // not installed: the start fails, between its two notices
  EXPECT_EQ(helper.Actions(), std::vector<int>({3, 4}));
  // Run by hand, outside the service manager, the program cannot be the service.
  EXPECT_EQ(Run(L""), static_cast<DWORD>(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT & 0xFF));
  EXPECT_EQ(Run(L"-bogus"), static_cast<DWORD>(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT & 0xFF));
}

}  // namespace
