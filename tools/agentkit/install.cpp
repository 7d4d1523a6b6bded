/*
 * Lays out an installed agent inside a simulated machine, for callers that need one to run
 * against. InstallAgent builds the machine first, turns the Windows folder into a host path, then
 * places the modules, version file, configuration and tenant file, and last the registry entry.
 * One version value feeds both the version file and the name of the registry key, which keeps the
 * two in step. A step that throws leaves what earlier steps wrote in place.
 */
#include "tools/agentkit/install.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "platform/base/paths.h"
#include "platform/base/textconv.h"
#include "platform/registry/registry.h"
#include "platform/testing/testkit.h"
#include "standins/testing/install.h"
#include "tools/sysroot/machine.h"

namespace agentkit {
namespace {

constexpr const wchar_t* kAppPaths = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\";

// The entry's name as editioninfo builds it: the version's "%d%02d" before the extension.
std::wstring AppPathsKey(const VerCnfContent& v) {
  // Only a minor below 10 needs the padding: version 9.5 gives agentsvc905.exe, and 11.12 gives
  // agentsvc1112.exe.
  const std::wstring minor = (v.minor < 10 ? L"0" : L"") + std::to_wstring(v.minor);
  return std::wstring(kAppPaths) + L"agentsvc" + std::to_wstring(v.major) + minor + L".exe";
}

void WriteIfGiven(const std::string& hostPath, const std::optional<std::string>& content) {
  if (content) plat::testing::WriteHostFile(hostPath, *content);
}

// The tenant data is a secret: the file is its owner's alone, as the agent keeps it.
void WriteTenant(const std::string& hostPath, const std::optional<std::string>& content) {
  if (!content) return;
  plat::testing::WriteHostFile(hostPath, *content);
  namespace fs = std::filesystem;
  // The call replaces the whole mode, so the file ends as 0600 whatever the umask gave it at
  // creation.
  fs::permissions(hostPath, fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace

void InstalledAgent::SetAppPath(const wchar_t* path) const {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, appPathsKey.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
      ERROR_SUCCESS) {
    throw std::runtime_error("cannot create the App Paths key");
  }
  // The outcome is held until the key is closed, so a failed write throws without leaking the
  // handle. With a null path it stays ERROR_SUCCESS, because the result of the delete is not
  // looked at.
  LONG result = ERROR_SUCCESS;
  if (path == nullptr) {
    RegDeleteValueW(key, L"Path");  // a missing value is what the caller wants
  } else {
    const std::wstring text(path);
    result = RegSetValueExW(key, L"Path", 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                            static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR)));
  }
  RegCloseKey(key);
  if (result != ERROR_SUCCESS) throw std::runtime_error("cannot write the App Paths entry");
}

void PlaceModules(const std::string& hostFolder, const std::vector<std::string>& modules,
                  const VerCnfContent& version) {
  std::filesystem::create_directories(hostFolder);
  for (const std::string& name : modules) standins::testing::InstallModule(hostFolder, name);
  // editioninfo reads the version beside its own file; other readers look in the agent folder.
  plat::testing::WriteHostFile(hostFolder + "/ver.cnf", MakeVerCnf(version));
}

InstalledAgent InstallAgent(const AgentInstall& install) {
  std::string error;
  if (!sysroot::BuildMachineHere(sysroot::kDefaultProfile, &error)) {
    throw std::runtime_error("cannot build the machine: " + error);
  }
  InstalledAgent agent;
  agent.folder = install.folder;
  // An empty folder becomes a lone backslash here, which the length check below turns down.
  if (agent.folder.empty() || agent.folder.back() != L'\\') agent.folder += L'\\';
  // The folder is made below, so its host path is spelled from its name rather than looked up.
  if (agent.folder.size() < 4 || (agent.folder[0] != L'C' && agent.folder[0] != L'c') || agent.folder[1] != L':' ||
      agent.folder[2] != L'\\') {
    throw std::runtime_error("the agent folder must be a folder of drive C");
  }
  // Drops the three characters of the drive root and the closing backslash: the default folder has
  // 30 characters, so 26 are kept and the host path ends in c/Program Files/Vuzori/Agent.
  std::wstring below = agent.folder.substr(3, agent.folder.size() - 4);
  for (wchar_t& c : below) c = c == L'\\' ? L'/' : c;
  agent.hostFolder = *plat::SysrootDir() + "/c/" + plat::WideToUtf8Lossy(below);
  agent.appPathsKey = AppPathsKey(install.version);
  PlaceModules(agent.hostFolder, install.modules, install.version);
  std::filesystem::create_directories(agent.Host("config"));
  WriteIfGiven(agent.Settings(), install.settings);
  WriteIfGiven(agent.AdvancedSettings(), install.advancedSettings);
  WriteTenant(agent.Tenant(), install.tenant);
  // Without a path the key itself is not created, whereas SetAppPath with null would create it and
  // leave it without the value.
  if (install.appPath) agent.SetAppPath(install.appPath->c_str());
  return agent;
}

const std::vector<std::string>& ProductModules() {
  static const std::vector<std::string> modules = {"palstub.dll", "prodquery.dll", "scanconf.dll", "SCANLINK.DLL",
                                                   "tallykit.dll"};
  return modules;
}

std::vector<std::string> AgentDeliverables(const std::string& buildFolder) {
  const std::vector<std::string>& product = ProductModules();
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(buildFolder)) {
    const std::string name = entry.path().filename().string();
    const std::string ext = entry.path().extension().string();
    // The comparisons are case-sensitive: SCANLINK.DLL already fails on its extension, while
    // palstub.dll passes that test and is held back by the product list.
    if ((ext == ".dll" || ext == ".exe") && std::find(product.begin(), product.end(), name) == product.end()) {
      names.push_back(name);
    }
  }
  return names;
}

}  // namespace agentkit
