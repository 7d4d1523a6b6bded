// The exports of agentutil and editioninfo that the core's client routines call, found at run time
// by name (as advsetting.h finds agentutil's configuration folder), so that these routines bind to
// the copy the process has loaded: agentengine and agentreply load agentutil beside themselves, and
// a test loads the copy installed in its simulated machine.
#pragma once

#include "platform/base/module.h"
#include "platform/wintypes.h"

namespace coreimports {

// A loaded library of the agent whose exports are looked up by name. The agentutil the process has
// loaded (none: every export is null); editioninfo likewise, or else loaded by name for as long as
// the object lives.
class AgentModule {
 public:
  enum Which { kAgentUtil, kEditionInfo };
  explicit AgentModule(Which which);
  ~AgentModule();
  AgentModule(const AgentModule&) = delete;
  AgentModule& operator=(const AgentModule&) = delete;

  void* Export(const char* name) const;

 private:
  HMODULE module_;
  bool owned_ = false;
};

}  // namespace coreimports

// The export of that name, typed as its header declares it (null when unavailable).
#define AGENT_IMPORT(module, name) reinterpret_cast<decltype(&::name)>((module).Export(#name))
