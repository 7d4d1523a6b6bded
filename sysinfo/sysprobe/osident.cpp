// Which Windows the agent runs on: the raw version record, the display text, the console OS id and
// the one special case of the shared OS id.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "agent/core/osversion.h"
#include "platform/registry/registry.h"
#include "platform/sysinfo/version.h"
#include "sysinfo/sysprobe/internal.h"

namespace sysprobe {

namespace {

// GetProductInfo's edition texts, by type; types 0x09 and 0x32 depend on the version (EditionText).
struct Edition {
  // The product type number that AppendEdition compares with GetProductInfo's result.
  DWORD type;
  // Ends in a space because the next piece, normally the bitness, is joined on without a
  // separator.
  const char* text;
};
// Searched by type, so the order carries no meaning, but a type must appear once: the first match
// wins. Types left out, such as 0x41, add nothing to the display text.
constexpr Edition kEditions[] = {
    {0x00, "An unknown product Edition "},
    {0x01, "Ultimate Edition "},
    {0x02, "Home Basic Edition "},
    {0x03, "Home Premium Edition "},
    {0x04, "Enterprise Edition "},
    {0x05, "Home Basic N Edition "},
    {0x06, "Business Edition "},
    {0x07, "Standard Edition "},
    {0x08, "Datacenter Edition "},
    {0x0A, "Enterprise Edition "},
    {0x0B, "Starter Edition "},
    {0x0C, "Datacenter Edition (core installation) "},
    {0x0D, "Standard Edition (core installation) "},
    {0x0E, "Enterprise Edition (core installation) "},
    {0x0F, "Enterprise Edition for Itanium-based Systems "},
    {0x10, "Business N Edition "},
    {0x11, "Web Server Edition "},
    {0x12, "Cluster Server Edition "},
    {0x13, "Windows Storage Server 2008 R2 Essentials "},
    {0x14, "Storage Server Express Edition "},
    {0x15, "Storage Server Standard Edition "},
    {0x16, "Storage Server Workgroup Edition "},
    {0x17, "Storage Server Enterprise Edition "},
    {0x18, "Windows Server 2008 for Windows Essential Server Solutions Edition "},
    {0x19, "Small Business Server Premium Edition "},
    {0x1A, "Home Premium N Edition "},
    {0x1B, "Enterprise N Edition "},
    {0x1C, "Ultimate N Edition "},
    {0x1D, "Web Server Edition (core installation) "},
    {0x1E, "Windows Essential Business Server Management Server Edition "},
    {0x1F, "Windows Essential Business Server Security Server Edition "},
    {0x20, "Windows Essential Business Server Messaging Server Edition "},
    {0x21, "Server Foundation Edition "},
    {0x22, "Windows Home Server 2011 "},
    {0x23, "Windows Server 2008 without Hyper-V for Windows Essential Server Solutions Edition "},
    {0x24, "Server Standard Edition without Hyper-V (full installation) "},
    {0x25, "Server Datacenter Edition without Hyper-V (full installation) "},
    {0x26, "Server Enterprise Edition without Hyper-V (full installation) "},
    {0x27, "Server Datacenter Edition without Hyper-V (core installation) "},
    {0x28, "Server Standard without Hyper-V (core installation) "},
    {0x29, "Server Enterprise Edition without Hyper-V (core installation) "},
    {0x2A, "Microsoft Hyper-V Server Edition "},
    {0x2B, "Storage Server Express (core installation) "},
    {0x2C, "Storage Server Standard (core installation) "},
    {0x2D, "Storage Server Workgroup (core installation) "},
    {0x2E, "Storage Server Enterprise (core installation) "},
    {0x2F, "Starter N Edition "},
    {0x30, "Professional Edition "},
    {0x31, "Professional N Edition "},
    {0x33, "Server For SB Solutions "},
    {0x34, "Server Solutions Premium "},
    {0x35, "Server Solutions Premium (core installation) "},
    {0x36, "Server For SB Solutions EM "},
    {0x37, "Server For SB Solutions EM "},
    {0x38, "Windows MultiPoint Server "},
    {0x3B, "Windows Essential Server Solution Management "},
    {0x3C, "Windows Essential Server Solution Additional "},
    {0x3D, "Windows Essential Server Solution Management SVC "},
    {0x3E, "Windows Essential Server Solution Additional SVC "},
    {0x3F, "Small Business Server Premium (core installation) "},
    {0x40, "Server Hyper Core V "},
    {0x42, "Starter E Edition "},
    {0x43, "Home Basic E Edition "},
    {0x44, "Home Premium E Edition "},
    {0x45, "Professional E Edition "},
    {0x46, "Enterprise E Edition "},
    {0x47, "Ultimate E Edition "},
    {0x48, "Server Enterprise (evaluation installation) "},
    {0x4C, "Windows MultiPoint Server Standard (full installation) "},
    {0x4D, "Windows MultiPoint Server Premium (full installation) "},
    {0x4F, "Standard (evaluation installation) "},
    {0x50, "Server Datacenter (evaluation installation) "},
    {0x54, "Enterprise N (evaluation installation) "},
    {0x5F, "Storage Server Workgroup (evaluation installation) "},
    {0x60, "Storage Server Standard (evaluation installation) "},
    {0x62, "Home N "},
    {0x63, "Home China "},
    {0x64, "Home Single Language "},
    {0x65, "Home "},
    {0x67, "Professional with Media Center "},
    {0x70, "Professional Student Edition "},
    {0x72, "Professional Student N Edition "},
    {0x79, "Education "},
    {0x7A, "Education N "},
    {0x7D, "Enterprise S Edition "},
    {0x7E, "Enterprise N Edition "},
    {0x7F, "Professional S Edition "},
    {0x80, "Professional N Edition "},
    {0x81, "Enterprise S(evaluation installation) "},
    {0x82, "Enterprise N(evaluation installation) "},
};

// The display text is bounded as the status report expects: at most 499 characters.
constexpr size_t kTextLimit = 499;

// Adds as much of the piece as still fits under kTextLimit and drops the rest silently. With 490
// characters present, a piece of 20 contributes its first 9.
void Append(std::string& text, const char* piece) {
  // The sizes are unsigned, so the comparison comes first: subtracting from a text already past
  // the limit would wrap to a huge room.
  const size_t room = kTextLimit > text.size() ? kTextLimit - text.size() : 0;
  text.append(piece, std::min(room, std::strlen(piece)));
}

// Appends the edition of `type`; the two Small Business Server types on 6.1 replace the text.
void AppendEdition(std::string& text, DWORD type, DWORD major, DWORD minor) {
  // This type and 0x32 are settled before the table search because their wording depends on the
  // version. The major and minor received are the ones OsDisplayText has corrected, not
  // necessarily those the system reported.
  if (type == 0x09) {
    // On 6.1 the caller has already written "Microsoft Windows 7 " or "Microsoft Windows Server
    // 2008 R2 ". The product has a full name of its own, so that start is thrown away rather than
    // extended.
    if (major == 6 && minor == 1) {
      text.clear();
      Append(text, "Microsoft Windows Small Business Server 2011 Standard ");
    } else {
      Append(text, "Small Business Server Edition ");
    }
    return;
  }
  if (type == 0x32) {
    if (major == 6 && minor == 1) {
      text.clear();
      Append(text, "Microsoft Windows Small Business Server 2011 Essentials ");
    } else if (major == 6 && minor == 2) {
      // The system name stays in front here, which gives "Microsoft Windows Server 2012 Essentials
      // " on a server.
      Append(text, "Essentials ");
    } else {
      Append(text, "Small Business Server 2011 Essentials ");
    }
    return;
  }
  for (const Edition& e : kEditions) {
    if (e.type == type) {
      Append(text, e.text);
      return;
    }
  }
}

// Fills the record by asking for the extended layout first and the older, shorter one if that is
// refused. After the shorter read, the service pack numbers, suite mask and product type remain
// zero. The text in exFailure is a log format that must take exactly one unsigned value, the error
// code.
bool ReadVersion(OSVERSIONINFOEXA& info, const char* exFailure) {
  std::memset(&info, 0, sizeof(info));
  // GetVersionExA tells the two layouts apart by this size, so it must be set before the call. The
  // cast works because the extended record begins with the fields of the short one.
  info.dwOSVersionInfoSize = sizeof(OSVERSIONINFOEXA);
  if (GetVersionExA(reinterpret_cast<OSVERSIONINFOA*>(&info))) return true;
  SYSPRB_LOGA(LOG_LEVEL_ERROR, exFailure, GetLastError());
  // Cleared again so that nothing the refused call may have written is mistaken for a result.
  std::memset(&info, 0, sizeof(info));
  info.dwOSVersionInfoSize = sizeof(OSVERSIONINFOA);
  if (GetVersionExA(reinterpret_cast<OSVERSIONINFOA*>(&info))) return true;
  SYSPRB_LOGA(LOG_LEVEL_ERROR, "GetVersionEx Failed for OSVERSIONINFO (%u)", GetLastError());
  return false;
}

}  // namespace

// Reads the build as decimal text and converts it, so "19045" becomes 19045. Only one output is
// written: the build on success, the registry's error code on failure.
bool GetBuildNumberFromRegistry(DWORD* build, DWORD* error) {
  HKEY key = nullptr;
  LONG rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", 0, KEY_READ, &key);
  if (rc != ERROR_SUCCESS) {
    *error = static_cast<DWORD>(rc);
    return false;
  }
  // The buffer is zeroed and one byte longer than the size offered to the registry, so the text is
  // terminated even if the stored value fills all 200 bytes without a terminator of its own.
  char value[201] = {};
  DWORD size = 200;
  DWORD type = 0;
  rc = RegQueryValueExA(key, "CurrentBuildNumber", nullptr, &type, reinterpret_cast<BYTE*>(value), &size);
  // Closed before the result is looked at, so the failure return below does not leak the key.
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) {
    *error = static_cast<DWORD>(rc);
    return false;
  }
  *build = static_cast<DWORD>(std::strtoul(value, nullptr, 10));
  return true;
}

// Lets the system do the comparison instead of reading the version numbers; OsDisplayText uses the
// answer to tell 6.3 from a reported 6.2.
bool IsWin81Or2012R2() {
  OSVERSIONINFOEXA info = {};
  info.dwOSVersionInfoSize = sizeof(info);
  info.dwMajorVersion = 6;
  info.dwMinorVersion = 3;
  // Each call adds the condition for one field to the mask. Both fields must be equal, so neither
  // 6.2 nor 10.0 passes.
  ULONGLONG mask = VerSetConditionMask(0, VER_MAJORVERSION, VER_EQUAL);
  mask = VerSetConditionMask(mask, VER_MINORVERSION, VER_EQUAL);
  if (VerifyVersionInfoA(&info, VER_MAJORVERSION | VER_MINORVERSION, mask)) return true;
  const DWORD error = GetLastError();
  // This error is the normal answer for a version that does not match, so only other errors are
  // logged.
  if (error != ERROR_OLD_WIN_VERSION) SYSPRB_LOGA(LOG_LEVEL_ERROR, "VerifyVersionInfo failed\tError code:(%u).", error);
  return false;
}

// Builds the text in a fixed order: system name, edition, bitness, then service pack and build.
// The name step may correct major, minor and build, and the later steps rely on the corrected
// values. If the version cannot be read, the caller's text is left untouched.
bool OsDisplayText(std::string& text) {
  OSVERSIONINFOEXA info;
  if (!ReadVersion(info, "GetVersionEx Failed for OSVERSIONINFOEX (%u) Hence calling it for OSVERSIONINFO")) {
    return false;
  }
  SYSTEM_INFO system = {};
  // The native call reports the machine's processor even to a 32-bit process on 64-bit Windows,
  // where GetSystemInfo would describe the emulated one.
  GetNativeSystemInfo(&system);
  const bool workstation = info.wProductType == VER_NT_WORKSTATION;
  // Working copies: the branches below may replace them, while info keeps what the system
  // reported.
  DWORD major = info.dwMajorVersion;
  DWORD minor = info.dwMinorVersion;
  DWORD build = info.dwBuildNumber;
  text.clear();
  SYSPRB_LOGA(LOG_LEVEL_DEBUG, "case VER_PLATFORM_WIN32_NT:");
  if (major == 6 && minor == 0) {
    Append(text, workstation ? "Microsoft Windows Vista " : "Microsoft Windows Server 2008 ");
  } else if (major == 6 && minor == 1) {
    Append(text, workstation ? "Microsoft Windows 7 " : "Microsoft Windows Server 2008 R2 ");
  } else if (major == 6 && minor >= 2) {
    // Windows may report 6.2 to a program that does not declare support for later releases, so
    // from here on the reported numbers are only a starting point. The registry supplies the
    // build, and the reported build stands if that read fails.
    DWORD error = 0;
    DWORD registryBuild = 0;
    if (GetBuildNumberFromRegistry(&registryBuild, &error)) {
      build = registryBuild;
    } else {
      SYSPRB_LOGA(LOG_LEVEL_ERROR, "GetBuildNumberFromRegistry() failed...(Error : %lu)",
                  static_cast<unsigned long>(error));
    }
    bool isTen = false;
    // Both the call's success and its answer are required, so a failed query leaves the 6.x
    // numbers in place.
    if (IsOSEqualTo(kOsWindows10, &isTen) && isTen) {
      // The new numbers make GetProductInfo answer for 10.0, and the zero minor keeps the Windows
      // 8 branch below from adding a second name.
      major = 10;
      minor = 0;
      if (workstation) {
        // Windows 11 shares major version 10, so only the build separates the two: 19045 gives
        // Windows 10, 22631 gives Windows 11.
        Append(text, build < 22000 ? "Microsoft Windows 10 " : "Microsoft Windows 11 ");
      } else {
        // Servers are split by build as well: 17763 is named Windows 10 Server, 20348 Windows
        // Server 2022.
        Append(text, build < 20285 ? "Microsoft Windows 10 Server " : "Microsoft Windows Server 2022 ");
      }
    }
    if (IsWin81Or2012R2()) {
      // Corrects a reported 6.2, so that the edition lookup below asks about 6.3.
      minor = 3;
      Append(text, workstation ? "Microsoft Windows 8.1 " : "Microsoft Windows Server 2012 R2 ");
    } else if (minor == 2) {
      Append(text, workstation ? "Microsoft Windows 8 " : "Microsoft Windows Server 2012 ");
    }
  } else if (major == 5 && minor == 2) {
    if (GetSystemMetrics(SM_SERVERR2) != 0) {
      Append(text, "Microsoft Windows Server 2003 R2, ");
    } else if (info.wSuiteMask == VER_SUITE_STORAGE_SERVER) {
      Append(text, "Microsoft Windows Storage Server 2003");
    } else if (workstation && system.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_AMD64) {
      // The x64 edition of XP carries the server's version number 5.2, so product type and
      // processor are needed to recognise it.
      Append(text, "Microsoft Windows XP Professional x64 Edition ");
    } else {
      Append(text, "Microsoft Windows Server 2003, ");
    }
  }

  if (major == 6 || major == 10) {
    // Zero is also the table's unknown product type, so if GetProductInfo supplies no type the
    // text says "An unknown product Edition ".
    DWORD type = 0;
    GetProductInfo(major, minor, info.wServicePackMajor, info.wServicePackMinor, &type);
    SYSPRB_LOGA(LOG_LEVEL_INFO, "ProductType : 0x%X", type);
    AppendEdition(text, type, major, minor);
  } else if (major == 5 && minor == 2 && !workstation &&
             system.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_AMD64) {
    // Datacenter is tested first, so a system with both suite bits set is named Datacenter.
    if (info.wSuiteMask & VER_SUITE_DATACENTER) {
      Append(text, "Datacenter x64 Edition ");
    } else if (info.wSuiteMask & VER_SUITE_ENTERPRISE) {
      Append(text, "Enterprise x64 Edition ");
    } else {
      Append(text, "Standard x64 Edition ");
    }
  }

  // An architecture without a case here adds no bitness to the text.
  switch (system.wProcessorArchitecture) {
    case PROCESSOR_ARCHITECTURE_AMD64:
    case PROCESSOR_ARCHITECTURE_IA64:
    case PROCESSOR_ARCHITECTURE_ALPHA64:
    case PROCESSOR_ARCHITECTURE_IA32_ON_WIN64:
      Append(text, "64-bit ");
      break;
    case PROCESSOR_ARCHITECTURE_INTEL:
      Append(text, "32-bit ");
      break;
    default:
      break;
  }
  char tail[200];
  // An empty service pack text leaves two spaces before the bracket, one from the bitness and one
  // from this format. Only the low 16 bits of the build are shown: 19045 is unchanged, while 65537
  // would appear as 1. A service pack text of 127 characters still fits the buffer.
  std::snprintf(tail, sizeof(tail), "%s (Build %d)", info.szCSDVersion, static_cast<int>(build & 0xFFFF));
  Append(text, tail);
  SYSPRB_LOGA(LOG_LEVEL_INFO, "Os Version string: %s", text.c_str());
  return true;
}

// Searches closed ranges that do not overlap, so their order is free; keep new ones disjoint. For
// example, 50030 lies in 50029 to 50031 and gives 6, while 50044 and 50045 lie in no range and
// give 0.
WORD ConsoleOsIdOf(DWORD id) {
  struct Range {
    DWORD first;
    DWORD last;
    WORD console;
  };
  static constexpr Range kMap[] = {
      {50017, 50019, 1},  {50028, 50028, 1},  {50003, 50012, 2},  {50014, 50014, 2},  {50013, 50013, 3},
      {50015, 50016, 3},  {50001, 50001, 4},  {50026, 50026, 4},  {50032, 50033, 5},  {50002, 50002, 6},
      {50029, 50031, 6},  {50034, 50035, 7},  {50038, 50039, 8},  {50036, 50037, 9},  {50040, 50040, 9},
      {50041, 50042, 10}, {50043, 50043, 11}, {50046, 50046, 11}, {50047, 50047, 12}, {50048, 50049, 13},
  };
  for (const Range& r : kMap) {
    if (id >= r.first && id <= r.last) return r.console;
  }
  return 0;
}

}  // namespace sysprobe

using namespace sysprobe;

// Hands out the numbers as GetVersionExA reports them, without the registry build or the 10.0 and
// 6.3 corrections of OsDisplayText, so the two exports can disagree on one machine. The caller's
// record is written only after a successful read.
SYSPRB_BOOL SysPrbGetOSVersion(SYSPRB_OS_VERSION* version) {
  if (version == nullptr) {
    SYSPRB_LOGA(LOG_LEVEL_ERROR, "NULL Parameter Received");
    return false;
  }
  OSVERSIONINFOEXA info;
  if (!ReadVersion(info, "GetVersionEx Failed for OSVERSIONINFOEX (%u)")) return false;
  version->dwMajorVersion = info.dwMajorVersion;
  version->dwMinorVersion = info.dwMinorVersion;
  version->dwBuildNumber = info.dwBuildNumber;
  version->dwPlatformId = info.dwPlatformId;
  // 128 is the size of the record's wide field, in characters rather than bytes.
  WidenInto(info.szCSDVersion, version->szCSDVersion, 128);
  version->wServicePackMajor = info.wServicePackMajor;
  version->wServicePackMinor = info.wServicePackMinor;
  version->wSuiteMask = info.wSuiteMask;
  version->wProductType = info.wProductType;
  version->wReserved = info.wReserved;
  return true;
}

// On entry length holds the buffer's capacity in characters; on success it holds the number
// written, without the terminator. A failed version read changes neither argument.
SYSPRB_BOOL SysPrbGetOSVersionString(WCHAR* text, int* length) {
  if (text == nullptr || length == nullptr) {
    SYSPRB_LOGA(LOG_LEVEL_ERROR, "NULL Parameter Received");
    return false;
  }
  std::string display;
  if (!OsDisplayText(display)) return false;
  *length = WidenInto(display.c_str(), text, *length);
  return true;
}

SYSPRB_BOOL SysPrbGetOSID(WORD* osId) {
  SYSPRB_LOG(LOG_LEVEL_DEBUG, L"Start.");
  // The caller's pointer is tested here (the importer passes one; a null one would be written).
  if (osId == nullptr) return false;
  const WORD console = ConsoleOsIdOf(GetOSID());
  // Zero is no valid console id, so it serves as the failure mark, and the caller's value stays as
  // it was.
  if (console == 0) return false;
  *osId = console;
  SYSPRB_LOG(LOG_LEVEL_DEBUG, L"Success...");
  return true;
}

// Recognises a single product and returns its shared OS id. Zero covers both a failed query and
// every other system, so a caller cannot tell these apart.
DWORD SysPrbGetOSIDFromKernelDLL() {
  OSVERSIONINFOEXA info = {};
  info.dwOSVersionInfoSize = sizeof(info);
  if (!GetVersionExA(reinterpret_cast<OSVERSIONINFOA*>(&info))) {
    // The same fallback to the shorter record as in ReadVersion, but without logging. The service
    // pack numbers passed on below are then zero.
    std::memset(&info, 0, sizeof(info));
    info.dwOSVersionInfoSize = sizeof(OSVERSIONINFOA);
    if (!GetVersionExA(reinterpret_cast<OSVERSIONINFOA*>(&info))) return 0;
  }
  DWORD type = 0;
  if (!GetProductInfo(info.dwMajorVersion, info.dwMinorVersion, info.wServicePackMajor, info.wServicePackMinor,
                      &type)) {
    return 0;
  }
  // Type 50 is 0x32, which AppendEdition names Small Business Server 2011 Essentials on 6.1. The
  // id then depends on bitness alone: 50045 for 64-bit, 50044 for 32-bit.
  if (info.dwMajorVersion == 6 && info.dwMinorVersion == 1 && type == 50) return Is64BitOS() ? 50045 : 50044;
  return 0;
}
