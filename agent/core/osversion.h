// Which Windows version, edition and architecture the machine runs, and the operating-system ids
// (50001 to 50049) with their display names that the server knows. Every routine reads the version
// anew; nothing is cached, nothing is logged. Results are true when the facts were obtained, with
// the answer in the out parameter, unless a plain result is listed.
#pragma once

#include <cstddef>

#include "platform/sysinfo/version.h"

// Version classes, the argument of the version checks: 1 is 5.0, 2 is 5.1 (5.2 on a 64-bit
// system), 3 is 5.2, 4 is 6.0, 5 is 6.1, 6 is 6.2, 7 is 6.3, any other value 10.0.
enum OsVersionClass : unsigned {
  kOsWindows2000 = 1,
  kOsWindowsXP = 2,
  kOsWindows2003 = 3,
  kOsWindowsVista = 4,
  kOsWindows7 = 5,
  kOsWindows8 = 6,
  kOsWindows81 = 7,
  kOsWindows10 = 8,
};

// True when the native processor is 64-bit: IA64, Alpha64, AMD64, IA32 on Win64, or ARM64.
bool Is64BitOS();

bool IsOSVersionEqualOrGreater(unsigned versionClass, bool* answer);
bool IsOSEqualTo(unsigned versionClass, bool* answer);
bool IsServicePackEqualOrGreater(WORD servicePackMajor, WORD servicePackMinor, bool* answer);
// Version and service pack together below the given ones.
bool IsOSVersionAndSPLess(unsigned versionClass, WORD servicePackMajor, WORD servicePackMinor, bool* answer);
bool IsWindows2000OrGreater(bool* answer);
bool IsWindowsXPOrGreater(bool* answer);
bool IsPAEEnabled(bool* answer);

// The true version record (not the one an application without a compatibility manifest is told).
bool GetRealOSVersion(OSVERSIONINFOEXW* info);
// 1 Windows 2000, 2 XP, 3 Server 2003 (and XP on 5.2 with the second release), 4 Vista, 5 7, 6 8,
// 7 8.1, 8 10 and later; 0 for another 5.x or 6.x. False for any other major version.
bool GetOSFamily(int* family);

// The operating-system id of the machine, or 0 when it is not recognised.
DWORD GetOSID();
// The name of an id into a buffer. False for an unknown id, a null buffer, a size of 0 or above
// the largest signed 32-bit value, and when the name does not fit (the buffer then holds as much
// as fits, terminated).
bool GetOSNameFromOSID(DWORD id, char* buffer, size_t size);
// The id of an exact (case-sensitive) name, or 0. The two Small Business Server names are not
// recognised.
DWORD GetOSIDFromOSName(const char* name);

// 1 for the Windows 95 line, 2 for the NT line, else 0.
bool GetOSPlatform(int* platform);
bool IsWin9xPlatform(bool* answer);
bool IsNTPlatform(bool* answer);
bool IsServerOS(bool* answer);
bool GetServicePackVersion(WORD* major, WORD* minor);
// The product type before 6.0, the edition number (PRODUCT_*) from 6.0 on.
bool GetOSProductType(int* productType);
bool GetOSBuildNumber(int* build);
