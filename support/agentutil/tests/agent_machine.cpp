/*
 * Gives each test its own installed agent and a newly loaded agentutil.dll. The module files sit
 * in one folder that is made on first use and shared by the machines of the process. Load drops a
 * module still held before taking the next, so a machine owns at most one handle, which its
 * destructor releases.
 */
#include "support/agentutil/tests/agent_machine.h"

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>

#include "platform/base/paths.h"

namespace agentutil_test {

namespace {

// A temporary folder that goes away with the process.
class ProcessFolder {
 public:
  ProcessFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "agentutil-modules-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so pattern holds the real folder name only after
    // this call.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
    agentkit::PlaceModules(path_, {"agentutil.dll", "editioninfo.dll", "tracelog.dll", "registry.dll"});
  }
  ~ProcessFolder() {
    // With an error code, a failed removal is ignored and does not throw out of the destructor.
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
  agent_ = agentkit::InstallAgent({.modules = {"agentres.dll"}});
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
  // Clearing the handle makes a second Unload do nothing, as when a test unloads before the
  // destructor runs.
  module_ = nullptr;
}

std::string ReadFile(const std::string& hostPath) { return plat::testing::ReadHostFile(hostPath); }

void WriteFile(const std::string& hostPath, const std::string& content) {
  plat::testing::WriteHostFile(hostPath, content);
}

}  // namespace agentutil_test
