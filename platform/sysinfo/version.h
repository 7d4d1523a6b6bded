// The machine's version facts: version, service pack, product type, suite, edition and processor
// architecture, answered from the Windows identity in the registry store (written by the sysroot
// tool, see tools/sysroot/profiles.h for the keys). Nothing is cached: every call reads the store.
//
// The programs of this platform carry no compatibility entries in their manifests, so, as on the
// system, GetVersionEx and VerifyVersionInfo see a machine of version 6.3 or later as 6.2 build 9200
// without service pack; RtlGetVersion and RtlVerifyVersionInfo see the true version. They are native
// 64-bit processes: IsWow64Process answers FALSE, and GetSystemInfo reports the native architecture.
//
// Without an identity in the store (a system root that the tool did not build) the version
// functions fail with ERROR_FILE_NOT_FOUND (the Rtl forms with STATUS_UNSUCCESSFUL).
#pragma once

#include "platform/wintypes.h"

typedef LONG NTSTATUS;

#define STATUS_SUCCESS (static_cast<NTSTATUS>(0x00000000L))
#define STATUS_UNSUCCESSFUL (static_cast<NTSTATUS>(0xC0000001L))
#define STATUS_INVALID_PARAMETER (static_cast<NTSTATUS>(0xC000000DL))
#define STATUS_REVISION_MISMATCH (static_cast<NTSTATUS>(0xC0000059L))

#ifndef ERROR_OLD_WIN_VERSION
#define ERROR_OLD_WIN_VERSION 1150L
#endif

// Platform ids.
#define VER_PLATFORM_WIN32s 0u
#define VER_PLATFORM_WIN32_WINDOWS 1u
#define VER_PLATFORM_WIN32_NT 2u

// Product types.
#define VER_NT_WORKSTATION 0x01u
#define VER_NT_DOMAIN_CONTROLLER 0x02u
#define VER_NT_SERVER 0x03u

// Suite mask bits.
#define VER_SUITE_SMALLBUSINESS 0x0001u
#define VER_SUITE_ENTERPRISE 0x0002u
#define VER_SUITE_BACKOFFICE 0x0004u
#define VER_SUITE_COMMUNICATIONS 0x0008u
#define VER_SUITE_TERMINAL 0x0010u
#define VER_SUITE_SMALLBUSINESS_RESTRICTED 0x0020u
#define VER_SUITE_EMBEDDEDNT 0x0040u
#define VER_SUITE_DATACENTER 0x0080u
#define VER_SUITE_SINGLEUSERTS 0x0100u
#define VER_SUITE_PERSONAL 0x0200u
#define VER_SUITE_BLADE 0x0400u
#define VER_SUITE_EMBEDDED_RESTRICTED 0x0800u
#define VER_SUITE_SECURITY_APPLIANCE 0x1000u
#define VER_SUITE_STORAGE_SERVER 0x2000u
#define VER_SUITE_COMPUTE_SERVER 0x4000u
#define VER_SUITE_WH_SERVER 0x8000u

// Fields and conditions of the version checks.
#define VER_MINORVERSION 0x0000001u
#define VER_MAJORVERSION 0x0000002u
#define VER_BUILDNUMBER 0x0000004u
#define VER_PLATFORMID 0x0000008u
#define VER_SERVICEPACKMINOR 0x0000010u
#define VER_SERVICEPACKMAJOR 0x0000020u
#define VER_SUITENAME 0x0000040u
#define VER_PRODUCT_TYPE 0x0000080u
#define VER_EQUAL 1
#define VER_GREATER 2
#define VER_GREATER_EQUAL 3
#define VER_LESS 4
#define VER_LESS_EQUAL 5
#define VER_AND 6
#define VER_OR 7

// Processor architectures.
#define PROCESSOR_ARCHITECTURE_INTEL 0
#define PROCESSOR_ARCHITECTURE_ARM 5
#define PROCESSOR_ARCHITECTURE_IA64 6
#define PROCESSOR_ARCHITECTURE_ALPHA64 7
#define PROCESSOR_ARCHITECTURE_AMD64 9
#define PROCESSOR_ARCHITECTURE_IA32_ON_WIN64 10
#define PROCESSOR_ARCHITECTURE_ARM64 12
#define PROCESSOR_ARCHITECTURE_UNKNOWN 0xFFFF

#define PROCESSOR_INTEL_PENTIUM 586
#define PROCESSOR_INTEL_IA64 2200
#define PROCESSOR_AMD_X8664 8664

// Editions that GetProductInfo reports (the ones the machine profiles use, and the unknowns).
#define PRODUCT_UNDEFINED 0x00000000u
#define PRODUCT_ULTIMATE 0x00000001u
#define PRODUCT_HOME_BASIC 0x00000002u
#define PRODUCT_HOME_PREMIUM 0x00000003u
#define PRODUCT_ENTERPRISE 0x00000004u
#define PRODUCT_BUSINESS 0x00000006u
#define PRODUCT_STANDARD_SERVER 0x00000007u
#define PRODUCT_DATACENTER_SERVER 0x00000008u
#define PRODUCT_ENTERPRISE_SERVER 0x0000000Au
#define PRODUCT_WEB_SERVER 0x00000011u
#define PRODUCT_PROFESSIONAL 0x00000030u
#define PRODUCT_SB_SOLUTION_SERVER 0x00000032u
#define PRODUCT_CORE 0x00000065u
#define PRODUCT_UNLICENSED 0xABCDABCDu

// GetSystemMetrics index of the second release of Windows Server 2003; processor feature of PAE.
#define SM_SERVERR2 89
#define PF_PAE_ENABLED 9

struct OSVERSIONINFOW {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  WCHAR szCSDVersion[128];
};
typedef OSVERSIONINFOW* LPOSVERSIONINFOW;
typedef OSVERSIONINFOW RTL_OSVERSIONINFOW;
typedef OSVERSIONINFOW* PRTL_OSVERSIONINFOW;

struct OSVERSIONINFOEXW {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  WCHAR szCSDVersion[128];
  WORD wServicePackMajor;
  WORD wServicePackMinor;
  WORD wSuiteMask;
  BYTE wProductType;
  BYTE wReserved;
};
typedef OSVERSIONINFOEXW* LPOSVERSIONINFOEXW;
typedef OSVERSIONINFOEXW RTL_OSVERSIONINFOEXW;
typedef OSVERSIONINFOEXW* PRTL_OSVERSIONINFOEXW;

struct OSVERSIONINFOA {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  CHAR szCSDVersion[128];
};
typedef OSVERSIONINFOA* LPOSVERSIONINFOA;

struct OSVERSIONINFOEXA {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  CHAR szCSDVersion[128];
  WORD wServicePackMajor;
  WORD wServicePackMinor;
  WORD wSuiteMask;
  BYTE wProductType;
  BYTE wReserved;
};
typedef OSVERSIONINFOEXA* LPOSVERSIONINFOEXA;

struct SYSTEM_INFO {
  union {
    DWORD dwOemId;
    struct {
      WORD wProcessorArchitecture;
      WORD wReserved;
    };
  };
  DWORD dwPageSize;
  LPVOID lpMinimumApplicationAddress;
  LPVOID lpMaximumApplicationAddress;
  DWORD_PTR dwActiveProcessorMask;
  DWORD dwNumberOfProcessors;
  DWORD dwProcessorType;
  DWORD dwAllocationGranularity;
  WORD wProcessorLevel;
  WORD wProcessorRevision;
};
typedef SYSTEM_INFO* LPSYSTEM_INFO;

extern "C" {

// The true version. The record's size field chooses the plain or the extended form.
NTSTATUS RtlGetVersion(PRTL_OSVERSIONINFOW info);
// Compares the true version with `info` (STATUS_SUCCESS, STATUS_REVISION_MISMATCH, or
// STATUS_INVALID_PARAMETER for an empty type or condition mask).
NTSTATUS RtlVerifyVersionInfo(PRTL_OSVERSIONINFOEXW info, ULONG typeMask, ULONGLONG conditionMask);

// The version an application without a compatibility manifest is told. FALSE with
// ERROR_INSUFFICIENT_BUFFER when the size field names neither form of the record.
BOOL GetVersionExW(LPOSVERSIONINFOW info);
BOOL GetVersionExA(LPOSVERSIONINFOA info);
// The same comparison on that version; FALSE with ERROR_OLD_WIN_VERSION when it does not hold.
BOOL VerifyVersionInfoW(LPOSVERSIONINFOEXW info, DWORD typeMask, ULONGLONG conditionMask);
BOOL VerifyVersionInfoA(LPOSVERSIONINFOEXA info, DWORD typeMask, ULONGLONG conditionMask);
ULONGLONG VerSetConditionMask(ULONGLONG conditionMask, DWORD typeMask, BYTE condition);

// The machine's edition number (PRODUCT_*); PRODUCT_UNDEFINED for a version before 6.0.
BOOL GetProductInfo(DWORD osMajor, DWORD osMinor, DWORD spMajor, DWORD spMinor, LPDWORD productType);

void GetNativeSystemInfo(LPSYSTEM_INFO info);
void GetSystemInfo(LPSYSTEM_INFO info);
BOOL IsWow64Process(HANDLE process, LPBOOL wow64);

// Only SM_SERVERR2 is a fact of this machine; every other index answers 0.
int GetSystemMetrics(int index);
// Only PF_PAE_ENABLED is a fact of this machine; every other feature answers FALSE.
BOOL IsProcessorFeaturePresent(DWORD feature);

}  // extern "C"
