// The kit's installation: what lands in the agent folder and the registry, and that the agent's
// own libraries find the installation through it.
#include "tools/agentkit/install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/base/module.h"
#include "platform/base/paths.h"
#include "platform/registry/registry.h"
#include "platform/testing/testkit.h"
#include "standins/testing/install.h"
#include "support/agentutil/agentutil.h"

namespace agentkit {
namespace {

using plat::testing::ReadHostFile;

// The App Paths value "Path", or nothing when the key or the value is missing.
std::optional<std::wstring> AppPath(const std::wstring& key) {
  wchar_t value[MAX_PATH] = {};
  DWORD bytes = sizeof value;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"Path", RRF_RT_REG_SZ, nullptr, value, &bytes) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  return std::wstring(value);
}

bool KeyExists(const std::wstring& key) {
  HKEY handle = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &handle) != ERROR_SUCCESS) return false;
  RegCloseKey(handle);
  return true;
}

TEST(InstallAgent, LaysOutTheAgentFolderAsAskedFor) {
  namespace fs = std::filesystem;
  const std::wstring appPaths = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\";
  struct Case {
    const char* name;
    AgentInstall install;
    std::wstring key;  // the version's App Paths entry: "%d%02d" before the extension
  } cases[] = {
      {"everything, version 9.5",
       {.modules = {"agentres.dll", "registry.dll"},
        .version = {.major = 9, .minor = 5, .patchMajor = 3, .patchMinor = 7},
        .appPath = L"D:\\Elsewhere",
        .settings = "[ADMIN_CONSOLE_CLIENT_AGENT_SECTION]\r\nserver=console01\r\n",
        .advancedSettings = "[ADMIN_CONSOLE_CLIENT_AGENT_ADV_SECTION]\r\nrestartcnt=2\r\n",
        .tenant = "enciphered tenant text"},
       appPaths + L"agentsvc905.exe"},
      {"nothing but the version file, no entry", {.appPath = std::nullopt}, appPaths + L"agentsvc1006.exe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    plat::testing::TempSysroot root;
    const InstalledAgent agent = InstallAgent(c.install);

    EXPECT_EQ(agent.folder, kAgentFolder);
    EXPECT_EQ(agent.hostFolder, root.Host("c/Program Files/Vuzori/Agent"));
    std::string mapped;
    ASSERT_TRUE(plat::MapPath(std::wstring(kAgentFolder) + L"ver.cnf", mapped));
    EXPECT_EQ(mapped, agent.Host("ver.cnf")) << "the host folder is where the machine keeps the agent folder";
    EXPECT_TRUE(fs::exists(root.Host("c/Windows/System32"))) << "the machine is built";

    // The modules as built, the version file of the version asked for, the configuration folder.
    size_t files = 0;
    for (const auto& entry : fs::directory_iterator(agent.hostFolder)) files += entry.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, c.install.modules.size() + 1 + (c.install.tenant ? 1 : 0));
    for (const std::string& module : c.install.modules) {
      EXPECT_EQ(ReadHostFile(agent.Host(module)), ReadHostFile(standins::testing::AgentBinDir() + "/" + module))
          << module;
    }
    EXPECT_EQ(ReadHostFile(agent.Host("ver.cnf")), MakeVerCnf(c.install.version));
    EXPECT_TRUE(fs::is_directory(agent.Host("config")));

    // The settings and the tenant file as given, or none at all.
    const struct {
      std::string path;
      const std::optional<std::string>& content;
    } texts[] = {{agent.Settings(), c.install.settings},
                 {agent.AdvancedSettings(), c.install.advancedSettings},
                 {agent.Tenant(), c.install.tenant}};
    for (const auto& t : texts) {
      EXPECT_EQ(fs::exists(t.path), t.content.has_value()) << t.path;
      if (t.content) {
        EXPECT_EQ(ReadHostFile(t.path), *t.content) << t.path;
      }
    }
    if (c.install.tenant) {
      struct stat st {};
      ASSERT_EQ(stat(agent.Tenant().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u) << "the tenant data is its owner's alone";
    }

    // The version's App Paths entry names the folder given, or is not there at all.
    EXPECT_EQ(agent.appPathsKey, c.key);
    EXPECT_EQ(AppPath(c.key), c.install.appPath);
    EXPECT_EQ(KeyExists(c.key), c.install.appPath.has_value());
  }
}

TEST(InstallAgent, SetAppPathChangesOrDeletesTheValue) {
  plat::testing::TempSysroot root;
  const InstalledAgent agent = InstallAgent({});
  EXPECT_EQ(AppPath(agent.appPathsKey), L"C:\\Program Files\\Vuzori\\Agent");
  agent.SetAppPath(L"C:\\Other");
  EXPECT_EQ(AppPath(agent.appPathsKey), L"C:\\Other");
  agent.SetAppPath(nullptr);
  EXPECT_EQ(AppPath(agent.appPathsKey), std::nullopt);
  EXPECT_TRUE(KeyExists(agent.appPathsKey)) << "only the value goes";
  agent.SetAppPath(L"");
  EXPECT_EQ(AppPath(agent.appPathsKey), L"");
}

// agentutil learns its root folder from the App Paths entry that editioninfo names after the version
// in the installed "ver.cnf": the installation holds together only when the kit names the same entry.
TEST(InstallAgent, TheAgentsLibrariesFindTheInstallation) {
  plat::testing::TempSysroot root;
  const InstalledAgent agent =
      InstallAgent({.modules = {"agentutil.dll", "editioninfo.dll", "tracelog.dll", "registry.dll"},
                    .version = {.major = 11, .minor = 3}});
  HMODULE module = LoadLibraryW((agent.folder + L"agentutil.dll").c_str());
  ASSERT_NE(module, nullptr);
  auto* rootDir = reinterpret_cast<decltype(&::GetClientAgentRootDir)>(GetProcAddress(module, "GetClientAgentRootDir"));
  ASSERT_NE(rootDir, nullptr);
  wchar_t buffer[MAX_PATH] = {};
  EXPECT_TRUE(rootDir(buffer, MAX_PATH));
  EXPECT_EQ(std::wstring(buffer), kAgentFolder);
  FreeLibrary(module);
}

}  // namespace
}  // namespace agentkit
