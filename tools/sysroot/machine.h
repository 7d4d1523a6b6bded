// Building a simulated machine: drive C with its known folders and a Windows identity in the
// registry store of the system root.
#pragma once

#include <cstdint>
#include <string>

#include "tools/sysroot/profiles.h"

namespace sysroot {

// The fixed facts every built machine shares. The computer name is the host's name in its NetBIOS
// form (the first label, upper case, at most 15 characters), so that the simulated machine answers
// to the name the network knows; these two stand in when the host has no usable name.
inline constexpr const wchar_t* kWorkstationName = L"DESKTOP01";
inline constexpr const wchar_t* kServerName = L"SERVER01";
inline constexpr const wchar_t* kRegisteredOwner = L"Machine Owner";
inline constexpr const wchar_t* kRegisteredOrganization = L"Lab Organization";
inline constexpr DWORD kInstallDate = 1678786013;  // 2023-03-14 09:26:53 UTC
// When the machine was last shut down (HKLM\SYSTEM\CurrentControlSet\Control\Windows ShutdownTime).
inline constexpr int64_t kShutdownTime = 1714672800;  // 2024-05-02 18:00:00 UTC

// The computer name a machine of that product type gets (see above).
std::wstring ComputerNameFor(BYTE productType);

// Builds the machine in `dir` (created when missing; an existing machine is re-identified, its
// other contents kept). False with a message for an unknown profile or a failed write.
bool BuildMachine(const std::string& dir, const std::string& profileName, std::string* error = nullptr);

// For tests: builds the machine in the system root in force (a TempSysroot, for one).
bool BuildMachineHere(const std::string& profileName = kDefaultProfile, std::string* error = nullptr);

}  // namespace sysroot
