#include "support/agentutil/tests/agent_machine.h"

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>

#include "platform/base/paths.h"
#include "platform/registry/registry.h"
#include "standins/testing/install.h"
#include "support/editioninfo/tests/vercnf_fixture.h"
#include "tools/sysroot/machine.h"

namespace agentutil_test {

namespace {

// A temporary folder that goes away with the process.
class ProcessFolder {
 public:
  ProcessFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "agentutil-modules-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
    for (const char* module : {"agentutil.dll", "editioninfo.dll", "tracelog.dll", "registry.dll"}) {
      standins::testing::InstallModule(path_, module);
    }
    plat::testing::WriteHostFile(path_ + "/ver.cnf", editioninfo_test::MakeVerCnf());
  }
  ~ProcessFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

const std::string& AgentMachine::ModuleFolder() {
  static ProcessFolder folder;
  return folder.path();
}

AgentMachine::AgentMachine() {
  ModuleFolder();
  if (!sysroot::BuildMachineHere()) throw std::runtime_error("cannot build the machine");
  standins::testing::InstallModule(Agent(""), "agentres.dll");
  // The installation's own version file, for readers that look in the agent folder.
  plat::testing::WriteHostFile(Agent("ver.cnf"), editioninfo_test::MakeVerCnf());
  std::filesystem::create_directories(Agent("config"));
  SetAppPath(L"C:\\Program Files\\Vuzori\\Agent");
  Load();
}

AgentMachine::~AgentMachine() { Unload(); }

void AgentMachine::Load() {
  Unload();
  module_ = LoadLibraryW(plat::HostToWindowsPath(ModuleFolder() + "/agentutil.dll").c_str());
  if (module_ == nullptr) throw std::runtime_error("cannot load agentutil.dll");
}

void AgentMachine::Unload() {
  if (module_ != nullptr) FreeLibrary(module_);
  module_ = nullptr;
}

std::string AgentMachine::Agent(const std::string& relative) const {
  return sysroot_.Host("c/Program Files/Vuzori/Agent/" + relative);
}

void AgentMachine::SetAppPath(const wchar_t* path) {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kAppPathsKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
      ERROR_SUCCESS) {
    throw std::runtime_error("cannot create the App Paths key");
  }
  if (path == nullptr) {
    RegDeleteValueW(key, L"Path");
  } else {
    const std::wstring text(path);
    RegSetValueExW(key, L"Path", 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                   static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR)));
  }
  RegCloseKey(key);
}

std::string ReadFile(const std::string& hostPath) { return plat::testing::ReadHostFile(hostPath); }

void WriteFile(const std::string& hostPath, const std::string& content) {
  plat::testing::WriteHostFile(hostPath, content);
}

}  // namespace agentutil_test
