// Machine profiles: the Windows identities a simulated machine can be built with.
//
// A profile is written into the registry store at the places listed in
// platform/sysinfo/identity.h: the system's own keys (CurrentVersion, ProductOptions, Control\Windows,
// Session Manager\Environment and Memory Management, ComputerName, Tcpip\Parameters) and, for the
// facts the system keeps outside the registry (suite mask, GetProductInfo's edition number, the
// second-release flag of Server 2003, the platform id), the layer's own key
// HKEY_LOCAL_MACHINE\SYSTEM\SimulatedMachine with the values Profile, PlatformId, SuiteMask,
// ProductInfo and ServerR2.
#pragma once

#include <string>
#include <vector>

#include "platform/wintypes.h"

namespace sysroot {

enum class Arch { X86, Amd64, Arm64, Ia64 };

struct Profile {
  const char* name;
  const wchar_t* productName;
  DWORD major;
  DWORD minor;
  DWORD build;
  DWORD ubr;                 // update build revision; 0 for machines that do not record one
  const wchar_t* editionId;  // empty before 6.0
  BYTE productType;          // VER_NT_WORKSTATION, VER_NT_DOMAIN_CONTROLLER, VER_NT_SERVER
  WORD servicePackMajor;
  WORD servicePackMinor;
  WORD suiteMask;
  Arch arch;
  DWORD productInfo;  // the edition number of GetProductInfo; PRODUCT_UNDEFINED before 6.0
  bool serverR2;
  bool pae;  // physical address extension in use
  // The installed updates WMI lists (Win32_QuickFixEngineering), by id.
  std::vector<const wchar_t*> hotfixes = {};
  // The file system of drive C, as GetVolumeInformationW reports it (the volume record
  // SYSTEM\SimulatedMachine\Volumes\C, value FileSystem).
  const wchar_t* fileSystem = L"NTFS";
};

inline constexpr const char* kDefaultProfile = "win10-pro-x64";

// Every profile, in table order.
const std::vector<Profile>& Profiles();
// The profile of that name (exact match), or null.
const Profile* FindProfile(const std::string& name);

// The texts the registry keeps for a profile.
const wchar_t* ArchitectureName(Arch arch);        // "x86", "AMD64", "ARM64", "IA64"
const wchar_t* ProductTypeName(BYTE productType);  // "WinNT", "LanmanNT", "ServerNT"
bool Is64Bit(Arch arch);                           // has a 32-bit registry view and SysWOW64

}  // namespace sysroot
