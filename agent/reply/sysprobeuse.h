// sysprobe.dll as agentreply uses it: the copy the process has loaded, else the one of the agent
// folder, bound for as long as the object lives. Every entry is null when the library is missing, so
// a caller's fact lookup fails instead of crashing.
#pragma once

#include "platform/base/module.h"
#include "platform/wintypes.h"
#include "sysinfo/sysprobe/sysprobe.h"

namespace agentreply {

class SysProbeUse {
 public:
  SysProbeUse();
  ~SysProbeUse();
  SysProbeUse(const SysProbeUse&) = delete;
  SysProbeUse& operator=(const SysProbeUse&) = delete;

  decltype(&::SysPrbGetComputerName) GetComputerName = nullptr;
  decltype(&::SysPrbGetDomainName) GetDomainName = nullptr;
  decltype(&::SysPrbGetIPAddress) GetIPAddress = nullptr;
  decltype(&::SysPrbGetMACAddress) GetMACAddress = nullptr;
  decltype(&::SysPrbGetSubnetMask) GetSubnetMask = nullptr;
  decltype(&::SysPrbGetCurrUserName) GetCurrUserName = nullptr;
  decltype(&::SysPrbGetOSPlatform) GetOSPlatform = nullptr;
  decltype(&::SysPrbGetOSVersion) GetOSVersion = nullptr;
  decltype(&::SysPrbGetOSVersionString) GetOSVersionString = nullptr;
  decltype(&::SysPrbGetSystemDate) GetSystemDate = nullptr;
  decltype(&::SysPrbGetSystemLocale) GetSystemLocale = nullptr;
  decltype(&::SysPrbGetSystemLanguage) GetSystemLanguage = nullptr;
  decltype(&::SysPrbGetOSID) GetOSID = nullptr;
  decltype(&::SysPrbGetOSIDFromKernelDLL) GetOSIDFromKernelDLL = nullptr;

 private:
  HMODULE module_ = nullptr;
  bool owned_ = false;
};

// The pauses between the address lookups end at once after this was called (agentreply's clean-up),
// so a stop never waits behind them. Reset for a later start.
void AbortAddressLookupPauses();
void ResetAddressLookupPauses();
// Sleeps `ms` unless the pauses were aborted; false when aborted.
bool AddressLookupPause(DWORD ms);

}  // namespace agentreply
