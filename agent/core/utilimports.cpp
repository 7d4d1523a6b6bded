#include "agent/core/utilimports.h"

namespace coreimports {

// The copy already in the process comes first: loading editioninfo afresh by name could bring in a
// second copy that answers for another folder. agentutil is never loaded here: without it there is
// no agent folder to work in.
AgentModule::AgentModule(Which which)
    : module_(GetModuleHandleW(which == kAgentUtil ? L"agentutil.dll" : L"editioninfo.dll")) {
  if (module_ == nullptr && which == kEditionInfo) {
    module_ = LoadLibraryW(L"editioninfo.dll");
    owned_ = module_ != nullptr;
  }
}

AgentModule::~AgentModule() {
  if (owned_) FreeLibrary(module_);
}

void* AgentModule::Export(const char* name) const {
  return module_ != nullptr ? reinterpret_cast<void*>(GetProcAddress(module_, name)) : nullptr;
}

}  // namespace coreimports
