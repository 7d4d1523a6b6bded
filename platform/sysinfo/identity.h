// Where the machine's Windows identity lives in the registry store, and its reading.
//
// The system's own places (all under HKEY_LOCAL_MACHINE):
//   SOFTWARE\Microsoft\Windows NT\CurrentVersion
//     ProductName (SZ), CurrentVersion (SZ "major.minor"; "6.3" on 10.0 machines, as the system
//     keeps it), CurrentMajorVersionNumber and CurrentMinorVersionNumber (DWORD, 10.0 machines
//     only), CurrentBuild and CurrentBuildNumber (SZ), UBR (DWORD, when the machine has one),
//     CSDVersion (SZ, only with a service pack), EditionID (SZ, 6.0 on), InstallationType (SZ
//     "Client"/"Server", 6.0 on), InstallDate (DWORD, seconds since 1970), InstallTime (QWORD,
//     FILETIME, 10.0 on), RegisteredOwner, RegisteredOrganization, ProductId, SystemRoot,
//     PathName (SZ), DigitalProductId (BINARY, 164 bytes); copied to WOW6432Node on 64-bit machines.
//   SYSTEM\CurrentControlSet\Control\ProductOptions
//     ProductType (SZ "WinNT", "ServerNT" or "LanmanNT"), ProductSuite (MULTI_SZ suite names)
//   SYSTEM\CurrentControlSet\Control\Windows
//     CSDVersion (DWORD, service pack major << 8 | minor)
//   SYSTEM\CurrentControlSet\Control\Session Manager\Environment
//     PROCESSOR_ARCHITECTURE (SZ "x86", "AMD64", "ARM64", "IA64"), OS, windir, ComSpec, TEMP, TMP
//   SYSTEM\CurrentControlSet\Control\Session Manager\Memory Management
//     PhysicalAddressExtension (DWORD)
//   SYSTEM\CurrentControlSet\Control\ComputerName\ComputerName and ...\ActiveComputerName
//     ComputerName (SZ); SYSTEM\CurrentControlSet\Services\Tcpip\Parameters Hostname (SZ)
// The layer's own key, for facts the system keeps outside the registry:
//   SYSTEM\SimulatedMachine
//     Profile (SZ, the profile the machine was built from), PlatformId (DWORD, 2 for the NT line),
//     SuiteMask (DWORD, the version record's suite mask), ProductInfo (DWORD, what GetProductInfo
//     answers), ServerR2 (DWORD, what GetSystemMetrics(SM_SERVERR2) answers)
#pragma once

#include <string>

#include "platform/wintypes.h"

namespace plat::identity {

inline constexpr const wchar_t* kCurrentVersionKey = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
inline constexpr const wchar_t* kProductOptionsKey = L"SYSTEM\\CurrentControlSet\\Control\\ProductOptions";
inline constexpr const wchar_t* kWindowsKey = L"SYSTEM\\CurrentControlSet\\Control\\Windows";
inline constexpr const wchar_t* kEnvironmentKey = L"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";
inline constexpr const wchar_t* kMemoryManagementKey =
    L"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Memory Management";
inline constexpr const wchar_t* kComputerNameKey = L"SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName";
inline constexpr const wchar_t* kActiveComputerNameKey =
    L"SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ActiveComputerName";
inline constexpr const wchar_t* kTcpipParametersKey = L"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters";
inline constexpr const wchar_t* kMachineFactsKey = L"SYSTEM\\SimulatedMachine";

// The facts of the version record and the processor, as the machine really is.
struct Identity {
  DWORD major = 0;
  DWORD minor = 0;
  DWORD build = 0;
  DWORD platformId = 2;
  std::wstring servicePackText;
  WORD servicePackMajor = 0;
  WORD servicePackMinor = 0;
  WORD suiteMask = 0;
  BYTE productType = 1;
  DWORD productInfo = 0;
  WORD architecture = 9;  // PROCESSOR_ARCHITECTURE_*
  bool serverR2 = false;
  bool pae = false;
};

// Reads the identity from the store of the system root in force. ERROR_FILE_NOT_FOUND when the
// version facts are missing; the optional facts take the values above when absent.
LONG ReadIdentity(Identity& out);

// Single facts, for the calls that need only one of them (the defaults above when absent).
WORD ReadArchitecture();
bool ReadPae();
bool ReadServerR2();

}  // namespace plat::identity
