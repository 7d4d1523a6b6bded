/*
 * Answers questions about the running Windows from two sources: a version record filled by
 * GetRealOSVersion, and yes/no comparisons that Verify passes to the system. The platform, family,
 * service pack, build and product type routines each read a fresh record and pick fields from it,
 * while the version class checks build a wanted version and let the system compare. GetOSID
 * combines both sources with the native processor architecture to choose one id. The routines
 * share no state, so they can be called in any order.
 */
#include "agent/core/osversion.h"

#include <cstring>
#include <initializer_list>

namespace {

struct Version {
  DWORD major, minor;
};

// Turns a class into the major and minor numbers the comparisons use. Values outside the list are
// not rejected: 0 or 9 becomes 10.0, so a wrong argument yields an answer rather than a failure.
Version ClassVersion(unsigned versionClass) {
  switch (versionClass) {
    case kOsWindows2000:
      return {5, 0};
    case kOsWindowsXP:
      return Is64BitOS() ? Version{5, 2} : Version{5, 1};  // XP x64 is 5.2
    case kOsWindows2003:
      return {5, 2};
    case kOsWindowsVista:
      return {6, 0};
    case kOsWindows7:
      return {6, 1};
    case kOsWindows8:
      return {6, 2};
    case kOsWindows81:
      return {6, 3};
    default:
      return {10, 0};
  }
}

// One comparison against the true version. STATUS_REVISION_MISMATCH is a plain "no"; any other
// failure means the facts could not be obtained.
bool Verify(OSVERSIONINFOEXW& wanted, DWORD typeMask, ULONGLONG conditions, bool* answer) {
  if (answer == nullptr) return false;
  *answer = false;
  // The system call expects the structure's size in this field, so it is set here once for all
  // callers, which fill in just the fields they compare.
  wanted.dwOSVersionInfoSize = sizeof(wanted);
  const NTSTATUS status = RtlVerifyVersionInfo(&wanted, typeMask, conditions);
  if (status >= 0) {
    *answer = true;
    return true;
  }
  return status == STATUS_REVISION_MISMATCH;
}

// The system compares the two fields as one version, major first. For class 5 (6.1) with
// VER_GREATER_EQUAL, a 10.0 system passes although its minor number 0 is below 1.
bool CompareVersion(unsigned versionClass, BYTE condition, bool* answer) {
  const Version v = ClassVersion(versionClass);
  OSVERSIONINFOEXW wanted{};
  wanted.dwMajorVersion = v.major;
  wanted.dwMinorVersion = v.minor;
  ULONGLONG conditions = VerSetConditionMask(0, VER_MAJORVERSION, condition);
  // Each call adds one field's condition to the mask it is given, so the earlier result has to be
  // passed on or the major condition is lost.
  conditions = VerSetConditionMask(conditions, VER_MINORVERSION, condition);
  return Verify(wanted, VER_MAJORVERSION | VER_MINORVERSION, conditions, answer);
}

bool ReadVersion(OSVERSIONINFOEXW& v) { return GetRealOSVersion(&v); }

// A domain controller has a product type of its own; testing VER_NT_SERVER alone would miss it.
bool IsServerType(BYTE productType) { return productType == VER_NT_SERVER || productType == VER_NT_DOMAIN_CONTROLLER; }

// Asks for the native system because GetSystemInfo reports an x86 processor to a 32-bit process on
// 64-bit AMD64 Windows.
WORD NativeArchitecture() {
  SYSTEM_INFO info{};
  GetNativeSystemInfo(&info);
  return info.wProcessorArchitecture;
}

// The second release of Server 2003, or failing that XP x64 on a workstation, or Server 2003.
DWORD Windows2003R2Test(const OSVERSIONINFOEXW& v, WORD arch) {
  if (GetSystemMetrics(SM_SERVERR2) != 0) return 50012;
  if (v.wProductType == VER_NT_WORKSTATION && arch == PROCESSOR_ARCHITECTURE_AMD64) return 50013;
  return 50014;
}

// Chooses an id for 5.x from the minor version, then product type, architecture and suite bits.
// The order of the suite tests matters: a mask with both the datacenter and enterprise bits gets
// the datacenter id, for example 50005 and not 50006 on AMD64.
DWORD Windows5Id(const OSVERSIONINFOEXW& v, WORD arch) {
  const bool server = IsServerType(v.wProductType);
  const WORD suite = v.wSuiteMask;
  if (v.dwMinorVersion == 2) {
    if (!server) return Windows2003R2Test(v, arch);
    if (arch == PROCESSOR_ARCHITECTURE_IA64) {
      if (suite & VER_SUITE_DATACENTER) return 50003;
      if (suite & VER_SUITE_ENTERPRISE) return 50004;
      // An Itanium server with neither suite bit has no id of its own, so it shares the general
      // 5.2 ids, 50012 or 50014.
      return Windows2003R2Test(v, arch);
    }
    if (arch == PROCESSOR_ARCHITECTURE_AMD64) {
      if (suite & VER_SUITE_DATACENTER) return 50005;
      if (suite & VER_SUITE_ENTERPRISE) return 50006;
      return 50007;
    }
    // Any architecture other than IA64 and AMD64 ends up here and gets the ids without a 64-bit
    // mark.
    if (suite & VER_SUITE_DATACENTER) return 50008;
    if (suite & VER_SUITE_ENTERPRISE) return 50009;
    if (suite & VER_SUITE_BLADE) return 50010;
    return 50011;
  }
  if (v.dwMinorVersion == 1) {
    if (v.wProductType == VER_NT_WORKSTATION && arch == PROCESSOR_ARCHITECTURE_AMD64) return 50013;
    if (suite & VER_SUITE_PERSONAL) return 50015;
    return 50016;
  }
  if (v.dwMinorVersion == 0) {
    if (v.wProductType == VER_NT_WORKSTATION) return 50019;
    if (!server) return 0;
    if (suite & VER_SUITE_DATACENTER) return 50017;
    if (suite & VER_SUITE_ENTERPRISE) return 50018;
    return 50028;
  }
  return 0;
}

// Anything that is not a workstation counts as a server here, domain controllers included. Minor
// version 3 has no case: GetOSID settles 6.3 earlier, except for a server that is not 64-bit,
// which ends here with 0.
DWORD Windows6Id(const OSVERSIONINFOEXW& v, bool is64) {
  const bool workstation = v.wProductType == VER_NT_WORKSTATION;
  switch (v.dwMinorVersion) {
    case 2:
      return workstation ? (is64 ? 50035 : 50034) : (is64 ? 50037 : 50036);
    case 1:
      return workstation ? (is64 ? 50033 : 50032) : (is64 ? 50031 : 50030);
    case 0:
      return workstation ? (is64 ? 50026 : 50001) : (is64 ? 50029 : 50002);
    default:
      return 0;
  }
}

}  // namespace

bool Is64BitOS() {
  switch (NativeArchitecture()) {
    case PROCESSOR_ARCHITECTURE_IA64:
    case PROCESSOR_ARCHITECTURE_ALPHA64:
    case PROCESSOR_ARCHITECTURE_AMD64:
    case PROCESSOR_ARCHITECTURE_IA32_ON_WIN64:
    case PROCESSOR_ARCHITECTURE_ARM64:
      return true;
    default:
      return false;
  }
}

bool IsOSVersionEqualOrGreater(unsigned versionClass, bool* answer) {
  return CompareVersion(versionClass, VER_GREATER_EQUAL, answer);
}

bool IsOSEqualTo(unsigned versionClass, bool* answer) { return CompareVersion(versionClass, VER_EQUAL, answer); }

// The Windows version is not part of the comparison, so service pack 1 of any release satisfies a
// request for 1.0. Callers that mean one release must check the version as well.
bool IsServicePackEqualOrGreater(WORD servicePackMajor, WORD servicePackMinor, bool* answer) {
  OSVERSIONINFOEXW wanted{};
  wanted.wServicePackMajor = servicePackMajor;
  wanted.wServicePackMinor = servicePackMinor;
  ULONGLONG conditions = VerSetConditionMask(0, VER_SERVICEPACKMAJOR, VER_GREATER_EQUAL);
  conditions = VerSetConditionMask(conditions, VER_SERVICEPACKMINOR, VER_GREATER_EQUAL);
  return Verify(wanted, VER_SERVICEPACKMAJOR | VER_SERVICEPACKMINOR, conditions, answer);
}

// All four fields go into one check, ranked from major version down to service pack minor. Against
// 6.1 with service pack 1.0, a 6.0 system with service pack 2 is below, because the version
// decides before the service pack is looked at.
bool IsOSVersionAndSPLess(unsigned versionClass, WORD servicePackMajor, WORD servicePackMinor, bool* answer) {
  const Version v = ClassVersion(versionClass);
  OSVERSIONINFOEXW wanted{};
  wanted.dwMajorVersion = v.major;
  wanted.dwMinorVersion = v.minor;
  wanted.wServicePackMajor = servicePackMajor;
  wanted.wServicePackMinor = servicePackMinor;
  ULONGLONG conditions = 0;
  const DWORD fields = VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR | VER_SERVICEPACKMINOR;
  for (DWORD field : {VER_MAJORVERSION, VER_MINORVERSION, VER_SERVICEPACKMAJOR, VER_SERVICEPACKMINOR}) {
    conditions = VerSetConditionMask(conditions, field, VER_LESS);
  }
  return Verify(wanted, fields, conditions, answer);
}

bool IsWindows2000OrGreater(bool* answer) { return IsOSVersionEqualOrGreater(kOsWindows2000, answer); }

bool IsWindowsXPOrGreater(bool* answer) { return IsOSVersionEqualOrGreater(kOsWindowsXP, answer); }

bool IsPAEEnabled(bool* answer) {
  if (answer == nullptr) return false;
  *answer = IsProcessorFeaturePresent(PF_PAE_ENABLED) != FALSE;
  return true;
}

bool GetRealOSVersion(OSVERSIONINFOEXW* info) {
  if (info == nullptr) return false;
  std::memset(info, 0, sizeof(*info));
  // The size tells the system which record it is given; with the extended size it also fills the
  // service pack, suite and product type that other routines here depend on.
  info->dwOSVersionInfoSize = sizeof(*info);
  if (RtlGetVersion(reinterpret_cast<PRTL_OSVERSIONINFOW>(info)) == STATUS_SUCCESS) return true;
  // What the system tells applications, when the true version cannot be had: the extended record,
  // then the plain one (whose later fields stay zero).
  if (GetVersionExW(reinterpret_cast<LPOSVERSIONINFOW>(info))) return true;
  // The record is cleared again so that nothing from the failed attempts remains in the fields the
  // plain form does not fill.
  std::memset(info, 0, sizeof(*info));
  info->dwOSVersionInfoSize = sizeof(OSVERSIONINFOW);
  return GetVersionExW(reinterpret_cast<LPOSVERSIONINFOW>(info)) != FALSE;
}

bool GetOSFamily(int* family) {
  if (family == nullptr) return false;
  *family = 0;
  OSVERSIONINFOEXW v;
  if (!ReadVersion(v)) return false;
  if (v.dwMajorVersion == 5) {
    switch (v.dwMinorVersion) {
      case 0:
        *family = 1;
        break;
      case 1:
        *family = 2;
        break;
      case 2:
        *family = IsServerType(v.wProductType) || GetSystemMetrics(SM_SERVERR2) != 0 ? 3 : 2;
        break;
      default:
        break;
    }
    return true;
  }
  if (v.dwMajorVersion == 6) {
    // Maps 6.0 to 6.3 onto 4 to 7, for example 6.1 to 5. A higher minor version keeps the 0 set
    // above and still counts as success.
    if (v.dwMinorVersion <= 3) *family = static_cast<int>(v.dwMinorVersion) + 4;
    return true;
  }
  if (v.dwMajorVersion == 10) {
    *family = 8;
    return true;
  }
  return false;
}

DWORD GetOSID() {
  OSVERSIONINFOEXW v;
  if (!ReadVersion(v)) return 0;
  const bool is64 = Is64BitOS();
  if (v.dwPlatformId == VER_PLATFORM_WIN32_WINDOWS) {
    if (v.dwMajorVersion != 4) return 0;
    switch (v.dwMinorVersion) {
      case 0:
        return 50023;
      case 10:
        return 50024;
      case 90:
        return 50025;
      default:
        return 0;
    }
  }
  if (v.dwPlatformId != VER_PLATFORM_WIN32_NT) return 0;
  const WORD arch = NativeArchitecture();
  const bool workstation = v.wProductType == VER_NT_WORKSTATION;

  // 10.0 and 6.3 are confirmed by the version check, which sees the true version whatever the
  // record was filled from.
  bool equal = false;
  if (IsOSEqualTo(kOsWindows10, &equal) && equal) {
    if (workstation) {
      // Windows 11 still reports version 10.0, so the build number separates it: 19045 on a 64-bit
      // system gives 50042, 22621 gives 50049.
      if (v.dwBuildNumber >= 22000) return is64 ? 50049 : 50048;
      return is64 ? 50042 : 50041;
    }
    if (is64) {
      // The highest threshold must come first, since a build above 20285 also passes the next
      // test. Build 20348 gives 50047, 17763 gives 50046 and 14393 gives 50043.
      if (v.dwBuildNumber >= 20285) return 50047;
      if (v.dwBuildNumber >= 17623) return 50046;
      return 50043;
    }
  }
  // Verify resets `equal` before comparing, so a yes from the 10.0 check cannot carry over into
  // this one.
  if (IsOSEqualTo(kOsWindows81, &equal) && equal) {
    if (workstation) return is64 ? 50039 : 50038;
    if (is64) return 50040;
  }
  switch (v.dwMajorVersion) {
    case 6:
      return Windows6Id(v, is64);
    case 5:
      return Windows5Id(v, arch);
    case 4:
      if (v.dwMinorVersion != 0) return 0;
      if (IsServerType(v.wProductType)) return (v.wSuiteMask & VER_SUITE_ENTERPRISE) ? 50021 : 50022;
      return 50020;
    case 3:
      return v.dwMinorVersion == 51 ? 50027 : 0;
    default:
      return 0;
  }
}

bool GetOSPlatform(int* platform) {
  if (platform == nullptr) return false;
  *platform = 0;
  OSVERSIONINFOEXW v;
  if (!ReadVersion(v)) return false;
  if (v.dwPlatformId == VER_PLATFORM_WIN32_WINDOWS) *platform = 1;
  if (v.dwPlatformId == VER_PLATFORM_WIN32_NT) *platform = 2;
  return true;
}

bool IsWin9xPlatform(bool* answer) {
  int platform = 0;
  if (answer == nullptr || !GetOSPlatform(&platform)) return false;
  *answer = platform == 1;
  return true;
}

bool IsNTPlatform(bool* answer) {
  int platform = 0;
  if (answer == nullptr || !GetOSPlatform(&platform)) return false;
  *answer = platform == 2;
  return true;
}

bool IsServerOS(bool* answer) {
  OSVERSIONINFOEXW v;
  if (answer == nullptr || !ReadVersion(v)) return false;
  *answer = IsServerType(v.wProductType);
  return true;
}

bool GetServicePackVersion(WORD* major, WORD* minor) {
  OSVERSIONINFOEXW v;
  if (major == nullptr || minor == nullptr || !ReadVersion(v)) return false;
  *major = v.wServicePackMajor;
  *minor = v.wServicePackMinor;
  return true;
}

// The two ranges use different numberings, so a value has meaning only together with the major
// version: 1 is a workstation before 6.0 but PRODUCT_ULTIMATE from 6.0 on.
bool GetOSProductType(int* productType) {
  OSVERSIONINFOEXW v;
  if (productType == nullptr || !ReadVersion(v)) return false;
  if (v.dwMajorVersion < 6) {
    *productType = v.wProductType;
    return true;
  }
  DWORD edition = 0;
  if (!GetProductInfo(v.dwMajorVersion, v.dwMinorVersion, v.wServicePackMajor, v.wServicePackMinor, &edition)) {
    return false;
  }
  *productType = static_cast<int>(edition);
  return true;
}

bool GetOSBuildNumber(int* build) {
  OSVERSIONINFOEXW v;
  if (build == nullptr || !ReadVersion(v)) return false;
  *build = static_cast<int>(v.dwBuildNumber);
  return true;
}
