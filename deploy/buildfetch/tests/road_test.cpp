// The product's installation end to end: the agent's service runs the agent core against the
// management-server peer with the protection product missing; the core's heartbeat pass has
// prepsetup.dll start buildfetch.exe with the stored build addresses, nginx serves the build (the
// maker-signed setup stand-in), the setup reports success, buildfetch restarts the agent and sets
// the installation status event, and the peer gets the installation status.
#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "agent/core/tenantinfo.h"
#include "deploy/buildfetch/norvale.h"
#include "deploy/buildfetch/prodfolder.h"
#include "deploy/buildfetch/tests/fetch_fixture.h"
#include "platform/base/paths.h"
#include "platform/base/textconv.h"
#include "platform/crypto/wintrust.h"
#include "platform/kernel/sync.h"
#include "platform/process/process.h"
#include "platform/profile/profile.h"
#include "platform/registry/registry.h"
#include "platform/service/svcstate.h"
#include "platform/service/winsvc.h"
#include "platform/testing/testkit.h"
#include "standins/testing/install.h"
#include "support/agentutil/clientdb/clientdb.h"
#include "tools/agentkit/install.h"
#include "tools/mgmtpeer/http_wire.h"
#include "tools/mgmtpeer/peer.h"

namespace buildfetch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using plat::testing::ReadHostFile;
using plat::testing::WriteHostFile;

constexpr const wchar_t* kServiceName = L"Vuzori Dirad 10.6";
std::string SystemDir() { return fs::path(standins::testing::AgentBinDir()).parent_path().string() + "/system"; }

mgmtpeer::PeerConfig PeerOnThisHost() {
  mgmtpeer::PeerConfig config;
  // One of the host's own addresses: towards the loopback the agent would ask for its address again
  // and again before each document.
  config.address = mgmtpeer::HostAddress();
  return config;
}

class WholeRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(peer_.Start(&error)) << error;
    ASSERT_TRUE(nginx_.Start(&error)) << error;
    // One CA file for both servers: the agent's settings name one.
    fs::create_directories(root_.Host("c/Certificates"));
    WriteHostFile(root_.Host("c/Certificates/servers.pem"),
                  ReadHostFile(peer_.caFile()) + "\n" + ReadHostFile(nginx_.caFile()));

    agentkit::AgentInstall install;
    install.modules = agentkit::AgentDeliverables(standins::testing::AgentBinDir());
    install.settings = "[ADMIN_CONSOLE_CLIENT_AGENT_SECTION]\r\nSSL_ENABLED=0\r\nserver_ip=" + peer_.config().address +
                       "\r\nserverport=" + std::to_string(peer_.port()) +
                       "\r\n[ADMIN_CONSOLE_CLIENT_AGENT_LOG_SECTION]\r\nlogfile=agentsvc.log\r\n"
                       "logtracelevel_error=1\r\nlogtracelevel_info=1\r\nlogtracelevel_warn=1\r\n";
    install.advancedSettings =
        "[ADMIN_CONSOLE_CLIENT_AGENT_ADV_SECTION]\r\nservercafile=C:\\Certificates\\servers.pem\r\n";
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    const std::string tenant =
        Json::writeString(builder, mgmtpeer::TenantDocument(peer_.config(), peer_.port(), "TENANT-0001", 60));
    char sealed[kTenantFileBufferSize] = {};
    ASSERT_TRUE(EncryptEncodeTenantInfo(tenant.c_str(), sealed, sizeof sealed));
    install.tenant = sealed;
    agent_ = agentkit::InstallAgent(install);
    // The entry the build fetcher and the setup find the agent folder by.
    HKEY key = nullptr;
    ASSERT_EQ(
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\AGENTSVC.EXE", 0,
                        nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
        ERROR_SUCCESS);
    const std::wstring path = agent_.folder.substr(0, agent_.folder.size() - 1);
    RegSetValueExW(key, L"Path", 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                   static_cast<DWORD>((path.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
    // The setup stand-in carries the build's signature, as the maker's build does.
    const std::string signingRoot = ReadHostFile(SIGNING_ROOT);
    ASSERT_TRUE(CertAddEncodedCertificateToSystemStoreW(L"ROOT", reinterpret_cast<const BYTE*>(signingRoot.data()),
                                                        static_cast<DWORD>(signingRoot.size())));
    fs::create_directories(root_.Host("standins"));
    // The client database is reached through the agent folder's agentutil.dll, as the core reaches it.
    agentutil_ = LoadLibraryW((agent_.folder + L"agentutil.dll").c_str());
    ASSERT_NE(agentutil_, nullptr);
  }

  void TearDown() override {
    // Nothing outlives the test: the service is stopped and removed, the build fetcher has ended.
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE service = OpenServiceW(scm, kServiceName, SERVICE_ALL_ACCESS);
    if (service != nullptr) {
      SERVICE_STATUS status{};
      ControlService(service, SERVICE_CONTROL_STOP, &status);
      for (int i = 0; i < 3000; ++i) {
        if (!QueryServiceStatus(service, &status) || status.dwCurrentState == SERVICE_STOPPED) break;
        std::this_thread::sleep_for(10ms);
      }
      DeleteService(service);
      CloseServiceHandle(service);
    }
    CloseServiceHandle(scm);
    std::string runtime;
    if (plat::svc::RuntimeDir(runtime)) {
      for (int i = 0; i < 1500 && plat::svc::MonitorAlive(runtime, plat::svc::Key(kServiceName)); ++i) {
        std::this_thread::sleep_for(10ms);
      }
      EXPECT_FALSE(plat::svc::MonitorAlive(runtime, plat::svc::Key(kServiceName)));
    }
    for (int i = 0; i < 3000 && IsProcessRunning(L"buildfetch.exe"); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(IsProcessRunning(L"buildfetch.exe"));
    if (agentutil_ != nullptr) FreeLibrary(agentutil_);
  }

  DWORD RunService(const wchar_t* argument) const {
    std::wstring line = L"\"" + agent_.folder + L"agentsvc.exe\" " + argument;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
      return 0xFFFFFFFF;
    }
    WaitForSingleObject(process.hProcess, 120000);
    DWORD code = 0xFFFFFFFF;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    return code;
  }

  // The build addresses the server stored (blob 40): its content network's and its own, both nginx.
  void StoreBuildAddresses(const std::string& url) const {
    std::vector<char> block(kBuildUrlsBytes, '\0');
    std::memcpy(block.data() + 1024, url.data(), url.size());
    std::memcpy(block.data() + 2048, url.data(), url.size());
    auto open =
        reinterpret_cast<decltype(&CLOpenDatabaseWithPath)>(GetProcAddress(agentutil_, "CLOpenDatabaseWithPath"));
    auto set = reinterpret_cast<decltype(&CLSetDataByType)>(GetProcAddress(agentutil_, "CLSetDataByType"));
    auto close = reinterpret_cast<decltype(&CLCloseDatabase)>(GetProcAddress(agentutil_, "CLCloseDatabase"));
    ASSERT_TRUE(open != nullptr && set != nullptr && close != nullptr);
    WCHAR config[MAX_PATH] = {};
    std::wcscpy(config, (agent_.folder + L"config\\").c_str());
    void* db = nullptr;
    ASSERT_TRUE(open(&db, config));
    EXPECT_TRUE(set(db, kBuildUrlsBlob, 3, kBuildUrlsBytes, block.data()));
    close(db);
  }

  // The installation status notices the peer took, as their payloads.
  std::vector<Json::Value> StatusNotices() const {
    std::vector<Json::Value> notices;
    for (const auto& request : peer_.Requests()) {
      const Json::Value body = request.Json();
      if (!body.isObject() || body["type"].asString() != "clientNotif") continue;
      const Json::Value& resp = body["resp"];
      if (resp.isArray() && !resp.empty() && resp[0]["dataId"].asUInt() == 114) notices.push_back(resp[0]["payload"]);
    }
    return notices;
  }

  std::string Logs() const {
    std::string all;
    std::vector<std::string> paths = {agent_.Host("eventlog/buildfetch.log"), agent_.Host("eventlog/agentsvc.log")};
    if (fs::exists(root_.Host("svcmgr"))) {
      for (const auto& entry : fs::directory_iterator(root_.Host("svcmgr"))) {
        if (entry.path().extension() == ".log") paths.push_back(entry.path().string());
      }
    }
    for (const std::string& path : paths) {
      const std::string log = fs::path(path).filename().string();
      if (!fs::exists(path)) continue;
      const std::string bytes = ReadHostFile(path);
      all += std::string("---- ") + log + "\n";
      // The build fetcher's log is UTF-16; the agent's is narrow.
      if (bytes.size() >= 2 && bytes[1] == '\0') {
        std::wstring text;
        for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
          text += static_cast<wchar_t>(static_cast<unsigned char>(bytes[i]) | static_cast<unsigned char>(bytes[i + 1])
                                                                                  << 8);
        }
        all += plat::WideToUtf8Lossy(text);
      } else {
        all += bytes;
      }
    }
    return all;
  }

  plat::testing::ScopedEnv libraries_{"LD_LIBRARY_PATH", SystemDir().c_str()};
  plat::testing::TempSysroot root_;
  mgmtpeer::ManagementPeer peer_{PeerOnThisHost()};
  webfetchtest::Nginx nginx_;
  agentkit::InstalledAgent agent_;
  HMODULE agentutil_ = nullptr;
};

TEST_F(WholeRoad, AMissingProductIsFetchedInstalledAndReportedToTheServer) {
  const std::string setup = ReadHostFile(SETUP_PROGRAM);
  nginx_.PutFile("files/ovradef.ini", testing::BuildList("VZAV64", "setup.exe", setup));
  nginx_.PutFile("files/setup.exe", setup);
  WriteHostFile(root_.Host("standins/setup.exe.txt"), "ecd=1\n");
  StoreBuildAddresses(nginx_.HttpsUrl("/files/"));

  ASSERT_EQ(RunService(L"-install"), 0u);
  ASSERT_EQ(RunService(L"-start"), 0u);

  const auto until = std::chrono::steady_clock::now() + 240s;
  while (StatusNotices().empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(100ms);

  const std::vector<Json::Value> notices = StatusNotices();
  ASSERT_FALSE(notices.empty()) << Logs();
  // The status carries what the setup reported.
  EXPECT_EQ(notices.back()["ecd"].asInt(), 1) << notices.back().toStyledString();
  // The restarted core may send the status before the fetcher has written its result file.
  for (int i = 0; i < 6000 && IsProcessRunning(L"buildfetch.exe"); ++i) std::this_thread::sleep_for(10ms);
  // The build came from nginx once and the setup ran once; the fetcher's result file says so.
  size_t fetched = 0;
  for (const auto& line : nginx_.Log()) fetched += line.find(" /files/setup.exe ") != std::string::npos ? 1 : 0;
  EXPECT_EQ(fetched, 1u);
  const std::string starts = ReadHostFile(root_.Host("standins/starts.txt"));
  EXPECT_EQ(starts.rfind("setup.exe\t", 0), 0u) << starts;
  EXPECT_EQ(starts.find("\nsetup.exe\t"), std::string::npos) << starts;
  EXPECT_EQ(GetPrivateProfileIntW(L"INSTALL", L"RESULT", -1, (agent_.folder + L"buildfetch.ini").c_str()), 1u);
  EXPECT_EQ(GetPrivateProfileIntW(L"ERROR", L"RESULT", -1, (agent_.folder + L"buildfetch.ini").c_str()), 568u);
}

}  // namespace
}  // namespace buildfetch
