// The heartbeat loop's product branch as the service host meets it: with the protection product
// missing, a registered client's heartbeat pass starts the build fetcher with the stored addresses.
#include <chrono>
#include <cstring>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include "agent/core/clientblobs.h"
#include "agent/core/security.h"
#include "agent/core/utilimports.h"
#include "agent/engine/tests/core_fixture.h"
#include "platform/profile/profile.h"
#include "platform/registry/registry.h"
#include "support/agentutil/agentutil.h"

namespace coretest {
namespace {

constexpr int kRealTimeoutMs = 60000;

class ProductLoop : public CoreOnPeer {
 protected:
  void SetUp() override {
    CoreOnPeer::SetUp();
    if (HasFatalFailure()) return;
    // prepsetup.dll starts the build fetcher from the agent folder; the stand-in records its start.
    CopyBuiltFile("../agent/prepsetup.dll", "prepsetup.dll");
    CopyBuiltFile("progstandin.exe", "buildfetch.exe");
    chmod(agent_.Host("buildfetch.exe").c_str(), 0700);
    plat::testing::WriteHostFile(root_.Host("standins/starts.txt"), "");
  }
  // The build fetcher's starts recorded so far.
  std::string Starts() const { return plat::testing::ReadHostFile(root_.Host("standins/starts.txt")); }
};

TEST_F(ProductLoop, AMissingProductIsInstalledWithTheStoredAddressesAtTheHeartbeat) {
  WriteTenant(60);
  MarkRegistered();
  const std::string cdn = "https://cdn.server/av", server = "https://server/av";
  std::vector<char> block(8192, '\0');
  std::memcpy(block.data() + 1024, cdn.data(), cdn.size());
  std::memcpy(block.data() + 2048, server.data(), server.size());
  ASSERT_TRUE(SetClientBlobData(DB_ID_CLIENT_BUILD_URLS, block.data(), static_cast<DWORD>(block.size())));
  ASSERT_TRUE(StartCore());
  StartPump(50);
  ASSERT_TRUE(WaitFor(IsHeartbeat, 1, kRealTimeoutMs));
  std::string starts;
  for (int i = 0; i < 600 && starts.find("buildfetch.exe") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    starts = Starts();
  }
  StopPump();
  ASSERT_TRUE(CleanUpCore());
  EXPECT_NE(starts.find("buildfetch.exe"), std::string::npos) << starts;
  // The server's build first, the content network second; the reduced heartbeat is off.
  EXPECT_NE(starts.find(server), std::string::npos) << starts;
  EXPECT_NE(starts.find(cdn), std::string::npos) << starts;
  EXPECT_LT(starts.find(server), starts.find(cdn)) << starts;
  BYTE flag = 0xFF;
  ASSERT_TRUE(GetClientBlobData(DB_ID_CLIENT_URL_HB_FLAG, &flag, sizeof flag));
  EXPECT_EQ(flag, 0);
}

TEST_F(ProductLoop, AMajorUpgradeOnAMachineWithAnUpdateManagerMakesTheClientAnUpdateAgent) {
  WriteTenant(60);
  MarkRegistered();
  const std::wstring adv = agent_.folder + L"config\\ovraadv.ini";
  struct Case {
    const char* name;
    bool manager;
    UINT role;  // the update-agent role flag after the start
  };
  const std::vector<Case> cases = {
      {"no update manager: no role", false, 0},
      {"an update manager: the role", true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WritePrivateProfileStringW(L"AV_CONFIG_FLAGS", L"isuaroleassign", L"0", adv.c_str());
    if (c.manager) {
      HKEY key = nullptr;
      const std::wstring name = std::wstring(L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\") +
                                kDefaultUpdateManagerName + L"1050.exe";
      ASSERT_EQ(
          RegCreateKeyExW(HKEY_LOCAL_MACHINE, name.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
          ERROR_SUCCESS);
      const std::wstring path = L"C:\\Program Files\\UpdMgr";
      RegSetValueExW(key, L"Path", 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                     static_cast<DWORD>((path.size() + 1) * sizeof(wchar_t)));
      RegCloseKey(key);
    }
    coreimports::AgentModule util(coreimports::AgentModule::kAgentUtil);
    auto info = std::make_unique<CLIENT_AGENT_GLOBAL_INFO>();
    std::memset(info.get(), 0, sizeof *info);
    info->nType = 2;
    std::strcpy(info->szNewVersion, "10.6.0.120");
    std::wcsncpy(info->szAVFromCDN, L"https://cdn.example/av", 259);
    ASSERT_TRUE(
        AGENT_IMPORT(util, SetClientAgentGlobalInfoToINI)(nullptr, L"DATA_FOR_UPGRADE", 0xFFFFFFFF, info.get()));
    // The upgrade is completed during the start-up itself.
    ASSERT_TRUE(StartCore());
    ASSERT_TRUE(CleanUpCore());
    EXPECT_EQ(GetPrivateProfileIntW(L"AV_CONFIG_FLAGS", L"isuaroleassign", 7, adv.c_str()), c.role);
  }
}

}  // namespace
}  // namespace coretest
