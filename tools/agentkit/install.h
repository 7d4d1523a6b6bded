// The installed-agent test kit: a simulated machine with the agent folder laid out as an
// installation lays it out (the build's modules, the version file, the App Paths entry of the
// version's service program, the configuration folder and its settings, the tenant file), for
// every test and benchmark that needs an installed agent.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tools/agentkit/vercnf.h"

namespace agentkit {

// The agent folder an installation makes, with its trailing backslash.
inline constexpr const wchar_t* kAgentFolder = L"C:\\Program Files\\Vuzori\\Agent\\";

struct AgentInstall {
  // The agent folder, a Windows path of drive C with its trailing backslash.
  std::wstring folder = kAgentFolder;
  // File names in the build's agent folder (AGENT_BIN_DIR) to place in the agent folder.
  std::vector<std::string> modules = {};
  // The agent folder's "ver.cnf"; its version also names the App Paths entry.
  VerCnfContent version = {};
  // The value "Path" of the App Paths entry of the version's agentsvc.exe; none: no entry.
  std::optional<std::wstring> appPath = L"C:\\Program Files\\Vuzori\\Agent";
  // The whole texts of config\ovraconf.ini, config\ovraadv.ini and clagnt.dat; none: no file.
  std::optional<std::string> settings = {};
  std::optional<std::string> advancedSettings = {};
  std::optional<std::string> tenant = {};
};

// Where the installation went.
struct InstalledAgent {
  std::wstring folder;       // AgentInstall::folder
  std::string hostFolder;    // its host path, without a trailing slash
  std::wstring appPathsKey;  // HKLM subkey of the version's App Paths entry

  // A host path below the agent folder ("" gives the folder with a trailing slash).
  std::string Host(const std::string& relative) const { return hostFolder + "/" + relative; }
  std::string Settings() const { return Host("config/ovraconf.ini"); }
  std::string AdvancedSettings() const { return Host("config/ovraadv.ini"); }
  std::string Tenant() const { return Host("clagnt.dat"); }

  // Sets the App Paths value "Path", or with null deletes it (the key stays). Throws when the key
  // cannot be written.
  void SetAppPath(const wchar_t* path) const;
};

// Builds the machine (default profile) in the system root in force, a TempSysroot for one, and
// installs the agent in it. Throws std::runtime_error with the reason when either fails.
InstalledAgent InstallAgent(const AgentInstall& install);

// Places modules of the build's agent folder and a "ver.cnf" beside them in a host folder (created
// when missing): the libraries of an agent folder, for a test that loads them from a folder of its
// own outside the machine. Throws when a module cannot be placed.
void PlaceModules(const std::string& hostFolder, const std::vector<std::string>& modules,
                  const VerCnfContent& version = {});

// The protection product's own modules among a build's: an installation puts them in the product's
// folder, not the agent's.
const std::vector<std::string>& ProductModules();
// The agent's own deliverables (".dll" and ".exe") among the files of a build's agent folder: all
// but the protection product's modules.
std::vector<std::string> AgentDeliverables(const std::string& buildFolder);

}  // namespace agentkit
