// sysprobe.dll: plain exported functions that answer questions about the machine the agent runs on
// (computer, domain and user names, the address towards the management server, subnet mask, MAC
// addresses, operating system, date, locale, language, default browser and mail client, the
// logged-on user). It keeps no state between calls and starts no threads: every export runs on its
// caller's thread and releases what it acquired before it returns.
//
// Results are one-byte booleans (true on success), but SysPrbGetOSIDFromKernelDLL's. Narrow texts are
// in the ANSI code page; wide results are widened from them.
#pragma once

#include <cstdint>

#include "platform/base/time.h"
#include "platform/wintypes.h"

#define SYSPROBE_API extern "C" __attribute__((visibility("default")))

typedef uint8_t SYSPRB_BOOL;

#pragma pack(push, 1)
// The system's extended version record without its size field.
struct SYSPRB_OS_VERSION {
  uint32_t dwMajorVersion;
  uint32_t dwMinorVersion;
  uint32_t dwBuildNumber;
  uint32_t dwPlatformId;
  WCHAR szCSDVersion[128];
  uint16_t wServicePackMajor;
  uint16_t wServicePackMinor;
  uint16_t wSuiteMask;
  uint8_t wProductType;
  uint8_t wReserved;
};

// Up to four numeric parts of an application's version; flag bit n says part n + 1 was found.
struct SYSPRB_APP_VERSION {
  uint16_t part1;
  uint16_t part2;
  uint16_t part3;
  uint16_t part4;
  uint16_t flags;
};

// Three adapters' MAC addresses as "00-1A-2B-3C-4D-5E"; empty fields for missing adapters.
struct SYSPRB_MAC_ADDRESSES {
  char szMac1[18];
  char szMac2[18];
  char szMac3[18];
};
#pragma pack(pop)

SYSPROBE_API SYSPRB_BOOL SysPrbGetComputerName(WCHAR* name, DWORD* size);
SYSPROBE_API SYSPRB_BOOL SysPrbGetDomainName(WCHAR* name, int* length);
SYSPROBE_API SYSPRB_BOOL SysPrbGetUserName(WCHAR* name, DWORD* length);
SYSPROBE_API SYSPRB_BOOL SysPrbGetIPAddress(const char* server, DWORD* address);
SYSPROBE_API SYSPRB_BOOL SysPrbGetIPV6Address();
SYSPROBE_API SYSPRB_BOOL SysPrbGetOSPlatform(WORD* platform);
SYSPROBE_API SYSPRB_BOOL SysPrbGetOSVersion(SYSPRB_OS_VERSION* version);
SYSPROBE_API SYSPRB_BOOL SysPrbGetOSVersionString(WCHAR* text, int* length);
SYSPROBE_API SYSPRB_BOOL SysPrbGetSystemDate(SYSTEMTIME* date);
SYSPROBE_API SYSPRB_BOOL SysPrbGetSystemLocale(int* locale);
SYSPROBE_API SYSPRB_BOOL SysPrbGetSystemLanguage(int* language);
SYSPROBE_API SYSPRB_BOOL SysPrbGetDefMailClientName(WCHAR* name, int* length);
SYSPROBE_API SYSPRB_BOOL SysPrbGetDefMailClientVersion(SYSPRB_APP_VERSION* version);
SYSPROBE_API SYSPRB_BOOL SysPrbGetDefBrowserName(WCHAR* name, int* length);
SYSPROBE_API SYSPRB_BOOL SysPrbGetDefBrowserVersion(SYSPRB_APP_VERSION* version);
SYSPROBE_API SYSPRB_BOOL SysPrbGetMACAddress(SYSPRB_MAC_ADDRESSES* addresses);
SYSPROBE_API SYSPRB_BOOL SysPrbAMStartAssetEnumeration(int* state);
SYSPROBE_API SYSPRB_BOOL SysPrbAMStopAssetEnumeration(int* state);
SYSPROBE_API SYSPRB_BOOL SysPrbRegisterAMCallback(void* callback);
SYSPROBE_API SYSPRB_BOOL SysProbeResetAMChangeLogs(void* logs);
SYSPROBE_API SYSPRB_BOOL SysProbeIsAMChangeLogsAvailable(void* available);
SYSPROBE_API SYSPRB_BOOL SysPrbGetOSID(WORD* osId);
SYSPROBE_API SYSPRB_BOOL SysProbeResetAMStatusFlag(void* flag);
SYSPROBE_API SYSPRB_BOOL SysProbeAmCopyReportFile(const WCHAR* path, void* second, void* third, void* fourth,
                                                  void* fifth);
SYSPROBE_API SYSPRB_BOOL SysProbeIsAMStatusChanged(void* first, void* second);
SYSPROBE_API DWORD SysPrbGetOSIDFromKernelDLL();
SYSPROBE_API SYSPRB_BOOL SysPrbGetSubnetMask(char* mask, UINT size);
SYSPROBE_API SYSPRB_BOOL SysPrbGetCurrUserName(char* name);
