#include "agent/core/utilimports.h"

namespace coreimports {

void* AgentUtilExport(const char* name) {
  // No reference is taken: the module stays loaded for as long as the process uses the core.
  HMODULE agentutil = GetModuleHandleW(L"agentutil.dll");
  return agentutil != nullptr ? reinterpret_cast<void*>(GetProcAddress(agentutil, name)) : nullptr;
}

// The copy already in the process (agentutil's neighbour) comes first: loading the name afresh
// could bring in a second copy that answers for another folder.
EditionInfo::EditionInfo() : module_(GetModuleHandleW(L"editioninfo.dll")), owned_(false) {
  if (module_ == nullptr) {
    module_ = LoadLibraryW(L"editioninfo.dll");
    owned_ = module_ != nullptr;
  }
}

EditionInfo::~EditionInfo() {
  if (owned_) FreeLibrary(module_);
}

void* EditionInfo::Export(const char* name) const {
  return module_ != nullptr ? reinterpret_cast<void*>(GetProcAddress(module_, name)) : nullptr;
}

}  // namespace coreimports
