/*
 * Drives TrustMe and UntrustMe against a stub module in a simulated product folder, and the two
 * functions that write download and upgrade settings into the agent's ovraadv.ini. The fixture
 * creates the folder and registers it under App Paths; a test then installs the stub or leaves it
 * out. The stub is steered by settings text and keeps two logs, one of calls and one of interface
 * loads and unloads, which are compared whole.
 */
#include "deploy/buildfetch/trust.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "deploy/buildfetch/tests/fixture.h"
#include "platform/registry/registry.h"
#include "platform/testing/testkit.h"
#include "standins/testing/palstub.h"

namespace buildfetch {
namespace {

using plat::testing::ReadHostFile;
using plat::testing::WriteHostFile;

constexpr const wchar_t* kProduct = L"C:\\Program Files\\Norvale\\Shield";

class TrustTest : public testing::MachineTest {
 protected:
  TrustTest() {
    std::filesystem::create_directories(root.Host("c/Program Files/Norvale/Shield"));
    HKEY key = nullptr;
    RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\Scanner.exe", 0,
                    nullptr, 0, KEY_WRITE, nullptr, &key, nullptr);
    RegSetValueExW(key, L"Path", 0, REG_SZ, reinterpret_cast<const BYTE*>(kProduct),
                   static_cast<DWORD>((wcslen(kProduct) + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
  }
  // Member initialisers run before the constructor's body, so this gets its path before the folder
  // exists; Install comes later, in the test that needs the module.
  const standins::testing::PalstubFolder palstub{root.Host("c/Program Files/Norvale/Shield")};
  std::string Settings() const { return ReadHostFile(AgentHost("config/ovraadv.ini")); }
};

TEST_F(TrustTest, AsksTheFeatureAndAlwaysGivesTheInterfaceBack) {
  palstub.Install();
  // The stub's log is expected to name this process, the one that calls TrustMe.
  const std::string pid = std::to_string(getpid());
  struct Case {
    const char* name;
    std::string settings;
    bool result;
    DWORD error;
    std::string calls;      // palstub.log
    std::string interface;  // palstub-interface.log
  };
  // A missing feature isn't an error: the result is false, the error 0, and the interface is never
  // loaded. When PL_TrustMe fails, its 1450 is passed on, and the unload must still follow the
  // load.
  const std::vector<Case> cases = {
      {"supported and installed", "", true, 0, "trustme " + pid + "\n", "load PL_TrustMe\nunload\n"},
      {"unsupported", "Supported=0\n", false, 0, "", ""},
      {"not installed", "Installed=0\n", false, 0, "", ""},
      {"neither", "Supported=0\nInstalled=0\n", false, 0, "", ""},
      {"PL_TrustMe fails", "TrustMeError=1450\n", false, 1450, "", "load PL_TrustMe\nunload\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    palstub.Configure(c.settings);
    // No row expects 99, so an expected 0 shows that the call really wrote the error.
    DWORD error = 99;
    EXPECT_EQ(TrustMe(&error), c.result);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(palstub.Calls(), c.calls);
    EXPECT_EQ(palstub.InterfaceCalls(), c.interface);
  }
  palstub.Configure("");
  DWORD error = 99;
  EXPECT_TRUE(UntrustMe(&error));
  EXPECT_EQ(palstub.Calls(), "untrustme " + pid + "\n");
  EXPECT_EQ(palstub.InterfaceCalls(), "load PL_UntrustMe\nunload\n");
  // The stub is back on the settings with which the first row succeeds, so the null pointer alone
  // causes this refusal.
  EXPECT_FALSE(TrustMe(nullptr));
}

// Install isn't called here, so the product folder holds no module to load.
TEST_F(TrustTest, WithoutTheModuleTheLoadsError) {
  DWORD error = 0;
  EXPECT_FALSE(TrustMe(&error));
  EXPECT_NE(error, 0u);
  // Cleared again so that the error of TrustMe can't pass for one of UntrustMe.
  error = 0;
  EXPECT_FALSE(UntrustMe(&error));
  EXPECT_NE(error, 0u);
}

TEST_F(TrustTest, DownloadSettingsForTheAgent) {
  std::filesystem::create_directories(AgentHost("config"));
  const char* section = "[ADMIN_CONSOLE_CLIENT_AGENT_ADV_SECTION]\r\n";
  struct Case {
    const char* name;
    int source;
    std::string expected;
  };
  // Source 0 writes the start as the end too, so 1783087512000 doesn't appear. Source -1 leaves
  // avdlurlsrc at 3 but still writes both times. The times don't fit in 32 bits, so a narrowed
  // value would show.
  const std::vector<Case> cases = {
      {"stored build", 0, "avdlurlsrc=0\r\navdlstart=1783087509042\r\navdlend=1783087509042\r\n"},
      {"second address", 2, "avdlurlsrc=2\r\navdlstart=1783087509042\r\navdlend=1783087512000\r\n"},
      {"unknown source keeps the old one", -1, "avdlurlsrc=3\r\navdlstart=1783087509042\r\navdlend=1783087512000\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts from a file holding only source 3, which makes a kept source distinguishable
    // from a written one.
    WriteHostFile(AgentHost("config/ovraadv.ini"), std::string(section) + "avdlurlsrc=3\r\n");
    const ULONGLONG start = 1783087509042ull;
    const LONGLONG end = 1783087512000ll;
    ASSERT_TRUE(SetAVBuildDownloadInfoIn(agent.c_str(), start, end, c.source));
    EXPECT_EQ(Settings(), section + c.expected);
  }
  ASSERT_TRUE(SetMinorUpgradeInfoIn(agent.c_str(), 1));
  EXPECT_NE(Settings().find("minorupgrade=1\r\n"), std::string::npos);
  EXPECT_FALSE(SetAVBuildDownloadInfoIn(nullptr, 1, 1, 1));
  EXPECT_FALSE(SetMinorUpgradeInfoIn(nullptr, 1));
}

}  // namespace
}  // namespace buildfetch
