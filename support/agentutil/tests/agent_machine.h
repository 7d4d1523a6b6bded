// A simulated machine with the agent installed by the installed-agent kit, for the tests of
// agentutil: drive C, the agent folder (the root folder) with agentres.dll, ver.cnf (version 10.6,
// patch 2.1) and the configuration folder, and the App Paths entry of agentsvc1006.exe naming it.
//
// agentutil.dll itself is loaded from a folder of the test process, beside the modules it links
// (editioninfo.dll with its ver.cnf of version 10.6, tracelog.dll, registry.dll): the loader keeps
// editioninfo.dll once it has been asked for its own file, so those stay in one place for the
// whole process, while agentutil.dll is loaded anew for every machine and starts with an empty
// root-folder cache, as in a new process.
#pragma once

#include <string>

#include "platform/base/module.h"
#include "platform/testing/testkit.h"
#include "platform/wintypes.h"
#include "tools/agentkit/install.h"

namespace agentutil_test {

inline constexpr const wchar_t* kRootFolder = agentkit::kAgentFolder;

class AgentMachine {
 public:
  AgentMachine();
  ~AgentMachine();
  AgentMachine(const AgentMachine&) = delete;
  AgentMachine& operator=(const AgentMachine&) = delete;

  // Loads agentutil.dll from the agent folder (done by the constructor); Unload lets a test start
  // a fresh copy of the library, as a new process would.
  void Load();
  void Unload();

  // The folder of the test process that holds agentutil.dll and its neighbours (a host path).
  static const std::string& ModuleFolder();

  // The export of that name, typed as the header declares it.
  template <class F>
  F* Export(const char* name) const {
    return reinterpret_cast<F*>(GetProcAddress(module_, name));
  }

  // Host paths below the agent folder and below the system root.
  std::string Agent(const std::string& relative) const { return agent_.Host(relative); }
  std::string Root(const std::string& relative) const { return sysroot_.Host(relative); }
  std::string Conf() const { return agent_.Settings(); }
  std::string Adv() const { return agent_.AdvancedSettings(); }
  // The file of the agent's data folder in the All Users profile (the built-in folder name).
  std::string ClientData() const { return Root("c/ProgramData/Kestrix/clntdata.ini"); }

  // Sets (or, with null, deletes) the App Paths value "Path".
  void SetAppPath(const wchar_t* path) { agent_.SetAppPath(path); }

 private:
  plat::testing::TempSysroot sysroot_;
  agentkit::InstalledAgent agent_;
  HMODULE module_ = nullptr;
};

// A whole file as text, or "" when there is none.
std::string ReadFile(const std::string& hostPath);
void WriteFile(const std::string& hostPath, const std::string& content);

}  // namespace agentutil_test

// The agentutil export of that name, from the fixture's `machine_`.
#define AU(name) (machine_.Export<decltype(::name)>(#name))
