// The exports of agentutil and editioninfo that the core's client routines call, found at run time
// by name (as advsetting.h finds agentutil's configuration folder), so that these routines bind to
// the agentutil the process has loaded: agentengine and agentreply load it beside themselves, and a
// test loads the copy installed in its simulated machine.
#pragma once

#include "platform/base/module.h"
#include "platform/wintypes.h"

namespace coreimports {

// The export of the agentutil.dll loaded in the process; null when it is not loaded or lacks it.
void* AgentUtilExport(const char* name);

// editioninfo.dll: the one the process has loaded, else loaded by name for as long as the object
// lives.
class EditionInfo {
 public:
  EditionInfo();
  ~EditionInfo();
  EditionInfo(const EditionInfo&) = delete;
  EditionInfo& operator=(const EditionInfo&) = delete;
  void* Export(const char* name) const;

 private:
  HMODULE module_;
  bool owned_;
};

}  // namespace coreimports

// The agentutil export of that name, typed as its header declares it (null when unavailable).
#define AGENTUTIL_IMPORT(name) reinterpret_cast<decltype(&::name)>(coreimports::AgentUtilExport(#name))
#define EDITIONINFO_IMPORT(module, name) reinterpret_cast<decltype(&::name)>((module).Export(#name))
