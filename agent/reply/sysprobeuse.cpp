/*
 * Binds the entries of sysprobe.dll for the lifetime of an object and provides pauses that can be
 * cut short. The constructor fills function pointers that callers must test for null, since a
 * pointer stays null when the library or its export is not found. The pauses share one atomic
 * flag, independent of those objects: once set, it ends running and later pauses until it is
 * reset.
 */
#include "agent/reply/sysprobeuse.h"

#include <atomic>
#include <string>

#include "agent/core/utilimports.h"
#include "platform/base/time.h"
#include "support/agentutil/agentutil.h"

namespace agentreply {

SysProbeUse::SysProbeUse() {
  module_ = GetModuleHandleW(L"sysprobe.dll");
  if (module_ == nullptr) {
    const coreimports::AgentModule util(coreimports::AgentModule::kAgentUtil);
    auto rootDir = AGENT_IMPORT(util, GetClientAgentRootDir);
    wchar_t root[260] = {};
    if (rootDir == nullptr || !rootDir(root, 260)) return;
    module_ = LoadLibraryExW((std::wstring(root) + L"sysprobe.dll").c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (module_ == nullptr) return;
    // Only a copy loaded here is released by the destructor. GetModuleHandleW takes no reference,
    // so freeing that handle would drop one held elsewhere.
    owned_ = true;
  }
#define SYSPROBE_BIND(field, name) field = reinterpret_cast<decltype(&::name)>(GetProcAddress(module_, #name))
  SYSPROBE_BIND(GetComputerName, SysPrbGetComputerName);
  SYSPROBE_BIND(GetDomainName, SysPrbGetDomainName);
  SYSPROBE_BIND(GetIPAddress, SysPrbGetIPAddress);
  SYSPROBE_BIND(GetMACAddress, SysPrbGetMACAddress);
  SYSPROBE_BIND(GetSubnetMask, SysPrbGetSubnetMask);
  SYSPROBE_BIND(GetCurrUserName, SysPrbGetCurrUserName);
  SYSPROBE_BIND(GetOSPlatform, SysPrbGetOSPlatform);
  SYSPROBE_BIND(GetOSVersion, SysPrbGetOSVersion);
  SYSPROBE_BIND(GetOSVersionString, SysPrbGetOSVersionString);
  SYSPROBE_BIND(GetSystemDate, SysPrbGetSystemDate);
  SYSPROBE_BIND(GetSystemLocale, SysPrbGetSystemLocale);
  SYSPROBE_BIND(GetSystemLanguage, SysPrbGetSystemLanguage);
  SYSPROBE_BIND(GetOSID, SysPrbGetOSID);
  SYSPROBE_BIND(GetOSIDFromKernelDLL, SysPrbGetOSIDFromKernelDLL);
#undef SYSPROBE_BIND
}

SysProbeUse::~SysProbeUse() {
  if (owned_) FreeLibrary(module_);
}

namespace {

std::atomic<bool> g_pausesAborted{false};
// Pauses sleep in slices and look at the flag between them: no kernel object is made for them.
constexpr DWORD kPauseSliceMs = 100;

}  // namespace

void AbortAddressLookupPauses() { g_pausesAborted = true; }

void ResetAddressLookupPauses() { g_pausesAborted = false; }

bool AddressLookupPause(DWORD ms) {
  for (DWORD slept = 0; slept < ms; slept += kPauseSliceMs) {
    if (g_pausesAborted) return false;
    // The last slice is the remainder: 250 ms is slept as 100, 100 and 50, and an abort is noticed
    // after the current slice. With 0 ms the loop is skipped and the flag alone decides the
    // result.
    Sleep(ms - slept < kPauseSliceMs ? ms - slept : kPauseSliceMs);
  }
  return !g_pausesAborted;
}

}  // namespace agentreply
