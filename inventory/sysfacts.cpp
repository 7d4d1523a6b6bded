// The system record: the OS block, the session's start and the last shutdown, the local users.
#define INV_SOURCE "sysinfo.cpp"

#include <cstdio>
#include <ctime>
#include <cwctype>
#include <string>

#include "agent/core/osversion.h"
#include "agent/core/tenantinfo.h"
#include "agent/core/textconv.h"
#include "inventory/collectors.h"
#include "inventory/database.h"
#include "inventory/invlog.h"
#include "inventory/oseditions.h"
#include "inventory/regkey.h"
#include "platform/base/time.h"  // FileTimeToSystemTime
#include "platform/netinfo/netbrowse.h"
#include "platform/process/process.h"
#include "platform/process/toolhelp.h"
#include "platform/sysinfo/accounts.h"
#include "platform/sysinfo/version.h"

namespace inventory {
namespace {

// The helpers below log under this name too, so their lines appear as part of GetSystemOsInfo.
constexpr const char* kOsFn = "GetSystemOsInfo()";

// What GetSystemOsInfo gathers before it names the system. The version record stays as
// GetVersionExW filled it, while major, minor and build are working copies that VersionSix
// corrects for 8.1 and 10 and that FormatVersion prints.
struct OsFacts {
  OSVERSIONINFOEXW version{};
  // False when only the shorter version record could be read. Product type and suite mask are then
  // zero, and OtherVersion takes the edition from the registry.
  bool extended = false;
  SYSTEM_INFO system{};
  DWORD major = 0;
  DWORD minor = 0;
  DWORD build = 0;
};

bool Workstation(const OsFacts& f) { return f.version.wProductType == VER_NT_WORKSTATION; }
// Comes from GetNativeSystemInfo, which gives a 32-bit process on 64-bit Windows the machine's
// architecture and not the emulated one. That call has to come before any helper that asks for it.
WORD Architecture(const OsFacts& f) { return f.system.wProcessorArchitecture; }

void ApplyArchitecture(const OsFacts& f, SystemRecord* os) {
  switch (Architecture(f)) {
    case PROCESSOR_ARCHITECTURE_INTEL:
      os->OSSystemType = "32 - Bit Operating System";
      break;
    case PROCESSOR_ARCHITECTURE_IA64:
    case PROCESSOR_ARCHITECTURE_ALPHA64:
    case PROCESSOR_ARCHITECTURE_AMD64:
    case PROCESSOR_ARCHITECTURE_IA32_ON_WIN64:
      os->OSSystemType = "64 - Bit Operating System";
      break;
    default:  // ARM64 among them: no text
      break;
  }
}

// Servers are split by a threshold, workstations by exact build: server build 14393 gives 2016 and
// 17763 gives 2019, while workstation build 19045 matches no case and gets the plain name. The
// names end in a space because VersionSix appends the edition directly.
std::string TenName(DWORD build, bool workstation) {
  if (!workstation) return build >= 17623 ? "Microsoft Windows 10 Server 2019 " : "Microsoft Windows 10 Server 2016 ";
  switch (build) {
    case 10240:
      return "Microsoft Windows 10 Threshold 1 ";
    case 10586:
      return "Microsoft Windows 10 November Update ";
    case 14393:
      return "Microsoft Windows 10 Anniversary Update ";
    case 15063:
      return "Microsoft Windows 10 Creators Update ";
    case 16299:
      return "Microsoft Windows 10 Fall Creators Update ";
    default:
      return "Microsoft Windows 10 ";
  }
}

void BuildFromRegistry(OsFacts& f) {
  uint32_t build = 0;
  uint32_t error = 0;
  if (GetBuildNumberFromRegistry(&build, &error)) {
    f.build = build;
  } else {
    INV_LOG(LOG_LEVEL_WARN, kOsFn, L"GetBuildNumberFromRegistry() failed...(Error : %lu)",
            static_cast<unsigned long>(error));
  }
}

// Version 6 and later (as the caller is told): name, id and edition. False when the edition cannot
// be read.
bool VersionSix(OsFacts& f, SystemRecord* os, uint32_t* error) {
  const bool ws = Workstation(f);
  if (f.minor == 0) {
    os->OSName = ws ? "Microsoft Windows Vista " : "Microsoft Windows Server 2008 ";
    os->OSID = ws ? 4 : 6;
  } else if (f.minor == 1) {
    os->OSName = ws ? "Microsoft Windows 7 " : "Microsoft Windows Server 2008 R2 ";
    os->OSID = ws ? 5 : 6;
  } else {
    // Windows tells a program whose manifest does not name the newer releases that it runs on 6.2,
    // so the minor number cannot separate 8, 8.1 and 10. Each release is asked for in turn and the
    // first match decides.
    bool is = false;
    if (IsOSEqualTo(kOsWindows8, &is) && is) {
      os->OSName = ws ? "Microsoft Windows 8 " : "Microsoft Windows Server 2012 ";
      os->OSID = ws ? 7 : 9;
    } else if (IsOSEqualTo(kOsWindows81, &is) && is) {
      f.minor = 3;
      BuildFromRegistry(f);
      os->OSName = ws ? "Microsoft Windows 8.1 " : "Microsoft Windows Server 2012 R2 ";
      os->OSID = ws ? 8 : 9;
    } else if (IsOSEqualTo(kOsWindows10, &is) && is) {
      // The copies are corrected here because GetProductInfo, EditionText and later FormatVersion
      // all work from them: a system reported as 6.2 goes on as 10.0. The build is read before
      // TenName, which chooses the name by it.
      f.major = 10;
      f.minor = 0;
      BuildFromRegistry(f);
      os->OSName = TenName(f.build, ws);
      os->OSID = ws ? 10 : 11;
    }
  }
  DWORD productType = 0;
  // Without a product type there is no edition, and the whole OS step fails. The name and id set
  // above stay in the record.
  if (!GetProductInfo(f.major, f.minor, f.version.wServicePackMajor, f.version.wServicePackMinor, &productType)) {
    *error = GetLastError();
    INV_LOG(LOG_LEVEL_ERROR, kOsFn, L"GetProductInfo Failed. Error : (%u)", static_cast<unsigned>(*error));
    return false;
  }
  INV_LOG(LOG_LEVEL_DEBUG, kOsFn, L"ProductType : 0x%X", static_cast<unsigned>(productType));
  if (productType == PRODUCT_UNLICENSED) {
    INV_LOG(LOG_LEVEL_WARN, kOsFn, L"***UNLICENSED COPY***");
  } else if (const wchar_t* edition = EditionText(productType, f.major, f.minor)) {
    std::string text;
    if (ConvertWideCharToUTF8(edition, text)) os->OSName += text;
  }
  ApplyArchitecture(f, os);
  return true;
}

// The edition of a system before version 6 when the extended version record was not given.
bool EditionFromProductOptions(SystemRecord* os, uint32_t* error) {
  constexpr const wchar_t* kKey = L"SYSTEM\\CurrentControlSet\\Control\\ProductOptions";
  RegKey key;
  LSTATUS rc = key.Open(HKEY_LOCAL_MACHINE, kKey, KEY_READ);
  if (rc != ERROR_SUCCESS) {
    *error = static_cast<uint32_t>(rc);
    INV_LOG(LOG_LEVEL_ERROR, kOsFn, L"RegOpenKeyEx Failed for key :(%s) value name : (%s) Hence returning", kKey,
            L"ProductType");
    return false;
  }
  std::wstring type;
  rc = ReadRegText(key.get(), L"ProductType", 130, type);  // 260 bytes of UTF-16
  if (rc != ERROR_SUCCESS) {
    *error = static_cast<uint32_t>(rc);
    INV_LOG(LOG_LEVEL_ERROR, kOsFn, L"RegQueryValueExW Failed for key :(%s) value name : (%s) Hence returning", kKey,
            L"ProductType");
    return false;
  }
  // The comparison is exact, case included, and any other text adds nothing. On Windows 2000
  // "WINNT" gives "Microsoft Windows 2000 Workstation".
  if (type == L"WINNT") os->OSName += "Workstation";
  if (type == L"LANMANNT") os->OSName += "Server";
  if (type == L"SERVERNT") os->OSName += "Advanced Server";
  return true;
}

// Systems other than version 6: name and id by version, then the edition. *skipArchitecture when a
// rule has set the system type itself.
bool OtherVersion(const OsFacts& f, SystemRecord* os, bool* skipArchitecture, uint32_t* error) {
  const bool ws = Workstation(f);
  const WORD arch = Architecture(f);
  const WORD suite = f.version.wSuiteMask;
  // Version 5.2 is shared by Server 2003, its R2 and storage variants and the x64 edition of XP,
  // so further facts have to separate them. The order matters, as the last branch takes whatever
  // the earlier tests leave.
  if (f.major == 5 && f.minor == 2) {
    if (GetSystemMetrics(SM_SERVERR2) != 0) {
      os->OSName = "Microsoft Windows Server 2003 R2 ";
      os->OSID = 2;
    } else if (suite == VER_SUITE_STORAGE_SERVER) {
      os->OSName = "Microsoft Windows Storage Server 2003 ";
      os->OSID = 2;
    } else if (ws && arch == PROCESSOR_ARCHITECTURE_AMD64) {
      os->OSName = "Microsoft Windows XP Professional x64 Edition ";
      os->OSID = 3;
    } else {
      os->OSName = "Microsoft Windows Server 2003 ";
      os->OSID = 2;
    }
  } else if (f.major == 5 && f.minor == 1) {
    os->OSName = "Microsoft Windows XP ";
    os->OSID = 3;
  } else if (f.major == 5 && f.minor == 0) {
    os->OSName = "Microsoft Windows 2000 ";
    os->OSID = 1;
  } else if (f.major <= 4) {
    // OSID is not set for NT and keeps the value the record came with.
    os->OSName = "Microsoft Windows NT ";
  }
  // Product type and suite mask exist only in the extended record, so the rules below cannot be
  // used without it.
  if (!f.extended) return EditionFromProductOptions(os, error);
  const bool datacenter = (suite & VER_SUITE_DATACENTER) != 0;
  const bool enterprise = (suite & VER_SUITE_ENTERPRISE) != 0;
  const BYTE type = f.version.wProductType;
  if (ws) {
    if (arch == PROCESSOR_ARCHITECTURE_AMD64) {
      // No edition is appended here: the 5.2 name for this case already says "Professional x64
      // Edition". The caller is told not to set the system type again.
      os->OSSystemType = "64 - Bit Operating System";
      *skipArchitecture = true;
    } else if (f.major == 4) {
      os->OSName += "MWorkstation 4.0";
    } else {
      os->OSName += (suite & VER_SUITE_PERSONAL) ? "Home Edition" : "Professional";
    }
  } else if (type == 2 || type == 3) {
    if (f.major == 5 && f.minor == 2) {
      // Datacenter is tested before enterprise throughout this block, so a system with both suite
      // bits is named Datacenter. An Itanium system with neither bit gets only its system type,
      // and its name stays without an edition.
      if (arch == PROCESSOR_ARCHITECTURE_IA64) {
        if (datacenter) {
          os->OSName += "Datacenter Edition for Itanium-based Systems";
        } else if (enterprise) {
          os->OSName += "Enterprise Edition for Itanium-based Systems";
        } else {
          os->OSSystemType = "64 - Bit Operating System";
          *skipArchitecture = true;
        }
      } else if (arch == PROCESSOR_ARCHITECTURE_AMD64) {
        os->OSName += datacenter   ? "Datacenter x64 Edition"
                      : enterprise ? "Enterprise x64 Edition"
                                   : "Standard x64 Edition";
      } else {
        // The blade bit counts only when neither larger edition is present; with none of the three
        // bits the system is a Standard Edition.
        os->OSName += datacenter                       ? "Datacenter Edition"
                      : enterprise                     ? "Enterprise Edition"
                      : (suite & VER_SUITE_BLADE) != 0 ? "Web Edition"
                                                       : "Standard Edition";
      }
    } else if (f.major == 5 && f.minor == 0) {
      os->OSName += datacenter ? "Datacenter Server" : enterprise ? "Advanced Server" : "Server";
    } else {
      os->OSName += enterprise ? "Server 4.0, Enterprise Edition" : "Server 4.0";
    }
  }
  return true;
}

// Writes OSVersion from the corrected numbers, with the build appearing twice: version 5.1 with
// build 2600 gives "5.1.2600 Build 2600". `first` is true for systems named by VersionSix; it
// selects the format and also the error code reported when formatting fails.
bool FormatVersion(const OsFacts& f, bool first, SystemRecord* os, uint32_t* error) {
  wchar_t text[50] = {};
  const int n =
      first ? std::swprintf(text, 50, L"%d.%d.%d %ls Build %d", static_cast<int>(f.major), static_cast<int>(f.minor),
                            static_cast<int>(f.build), L"", static_cast<int>(f.build))
            : std::swprintf(text, 50, L"%d.%d.%d Build %d", static_cast<int>(f.major), static_cast<int>(f.minor),
                            static_cast<int>(f.build), static_cast<int>(f.build));
  // swprintf returns a negative number when the text and its terminator do not fit in the 50
  // characters.
  if (n < 0) {
    INV_LOG(LOG_LEVEL_ERROR, kOsFn, L"StringCchLength failed for pOSInfo->wszVersion (Error : %lu)", 0x7Aul);
    *error = first ? kErrGeneral : 0x7A;
    return false;
  }
  if (!ConvertWideCharToUTF8(text, os->OSVersion)) {
    INV_LOG(LOG_LEVEL_ERROR, kOsFn, L"ConvertWideCharToUTF8 failed for strVersionString.");
    *error = kErrGeneral;
    return false;
  }
  return true;
}

// A file time as the SysInfo table keeps it: its UTC calendar fields read as local standard time.
bool StoredTime(const FILETIME& ft, int64_t* seconds, uint32_t* error, const char* fn) {
  SYSTEMTIME st{};
  if (!FileTimeToSystemTime(&ft, &st)) {
    *error = GetLastError();
    INV_LOG(LOG_LEVEL_ERROR, fn, L"FileTimeToSystemTime failed  Error code:(%u).", static_cast<unsigned>(*error));
    return false;
  }
  std::tm fields{};
  // std::tm counts years from 1900 and months from 0, so March 2024 becomes 124 and 2.
  fields.tm_year = st.wYear - 1900;
  fields.tm_mon = st.wMonth - 1;
  fields.tm_mday = st.wDay;
  fields.tm_hour = st.wHour;
  fields.tm_min = st.wMinute;
  fields.tm_sec = st.wSecond;
  fields.tm_wday = st.wDayOfWeek;
  // Zero makes mktime treat the fields as standard time even in summer. With a local zone of
  // UTC+2, a file time of 12:00 UTC is stored as 12:00 local, which is 10:00 UTC.
  fields.tm_isdst = 0;
  *seconds = static_cast<int64_t>(std::mktime(&fields));
  return true;
}

// Used for log lines only. ctime_r needs room for 26 characters and ends its text with a newline,
// which goes into the log as well.
std::string TimeText(int64_t seconds) {
  const time_t t = static_cast<time_t>(seconds);
  char text[32] = {};
  if (ctime_r(&t, text) == nullptr) return {};
  return text;
}

// Opens a process for what the start time needs: query access, no debug privilege.
HANDLE MyOpenProcess(DWORD processId, uint32_t* error) {
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId);
  // OpenProcess reports failure as null. It is turned into INVALID_HANDLE_VALUE because
  // GetProcessHandleByName uses null for a process that was not found.
  if (process == nullptr) {
    *error = GetLastError();
    INV_LOG(LOG_LEVEL_ERROR, "MyOpenProcess", L"OpenProcess failed   Error code:(%u).", static_cast<unsigned>(*error));
    return INVALID_HANDLE_VALUE;
  }
  return process;
}

bool SameNoCase(const wchar_t* a, const wchar_t* b) {
  for (; *a != L'\0' && *b != L'\0'; ++a, ++b)
    if (std::towlower(static_cast<wint_t>(*a)) != std::towlower(static_cast<wint_t>(*b))) return false;
  // The loop stops at the end of the shorter text, so this last comparison is true only if both
  // ended: "winlogon" does not match "winlogon.exe".
  return *a == *b;
}

// An account can be a member of several groups and is met once in each. The user id decides
// whether it is already listed, not the name.
bool IsUserAlreadyAddedToList(const USER_INFO_3* info, const std::vector<UserEntry>& users) {
  if (info == nullptr) {
    INV_LOG(LOG_LEVEL_ERROR, "IsUserAlreadyAddedToList()", L"Invalid Parameter");
    return false;
  }
  for (const UserEntry& u : users)
    if (u.UserId == info->usri3_user_id) return true;
  return false;
}

// Fills an entry that GetSystemLocalUserInfoList has just appended. A name that cannot be
// converted is only a warning, so the account stays in the list, and a privilege outside the three
// cases leaves AccountType at 0.
void GetSystemLocalUserInfo(UserEntry* user, const USER_INFO_3* info) {
  if (!ConvertWideCharToUTF8(info->usri3_name, user->UserName))
    INV_LOG(LOG_LEVEL_WARN, "GetSystemLocalUserInfo()", L"ConvertWideCharToUTF8 failed.");
  switch (info->usri3_priv) {
    case USER_PRIV_GUEST:
      user->AccountType = 1;
      break;
    case USER_PRIV_USER:
      user->AccountType = 2;
      break;
    case USER_PRIV_ADMIN:
      user->AccountType = 3;
      break;
    default:
      break;
  }
  // Windows gives the last logon in seconds since 1970, with 0 for unknown, which becomes -1 here.
  // The cast comes before the multiplication because 1700000000 seconds are 1700000000000
  // milliseconds, too large for 32 bits.
  user->LastLogonTime = info->usri3_last_logon == 0 ? -1 : static_cast<int64_t>(info->usri3_last_logon) * 1000;
  user->AccountStatus = (info->usri3_flags & UF_ACCOUNTDISABLE) ? 0 : 1;
  user->UserId = info->usri3_user_id;
}

// Releases a buffer that the network calls allocated; null is accepted, since a failed call may
// have allocated nothing. *error is written only when the release fails, so a caller holding an
// earlier code there has to put it back.
void FreeNetBuffer(BYTE* buffer, uint32_t* error) {
  if (buffer == nullptr) return;
  const DWORD rc = NetApiBufferFree(buffer);
  if (rc != NERR_Success) {
    *error = rc;
    INV_LOG(LOG_LEVEL_DEBUG, "GetSystemLocalUserInfoList()", L"NetApiBufferFree failed. Error : %lu",
            static_cast<unsigned long>(rc));
  }
}

}  // namespace

// Reads the build number that Windows stores as decimal text, so "19045" gives 19045. *build is
// written only on success, and a text that does not start with a number gives 0.
bool GetBuildNumberFromRegistry(uint32_t* build, uint32_t* error) {
  constexpr const char* kFn = "GetBuildNumberFromRegistry()";
  if (build == nullptr || error == nullptr) {
    INV_LOG(LOG_LEVEL_ERROR, kFn, L"Invalid Parameter.");
    return false;
  }
  RegKey key;
  LSTATUS rc = key.Open(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", KEY_READ);
  if (rc != ERROR_SUCCESS) {
    *error = static_cast<uint32_t>(rc);
    INV_LOG(LOG_LEVEL_ERROR, kFn, L"RegOpenKeyEx failed Error : %ld", static_cast<long>(rc));
    return false;
  }
  std::wstring text;
  rc = ReadRegText(key.get(), L"CurrentBuildNumber", 100, text);  // 200 bytes of UTF-16
  if (rc != ERROR_SUCCESS) {
    *error = static_cast<uint32_t>(rc);
    INV_LOG(LOG_LEVEL_ERROR, kFn, L"RegQueryValueExW failed Error : %ld", static_cast<long>(rc));
    return false;
  }
  *build = static_cast<uint32_t>(std::wcstoul(text.c_str(), nullptr, 10));
  return true;
}

// Fills the OS block in steps that depend on each other: version numbers, product key,
// architecture, then name and edition, and last the version text, which needs the numbers the
// naming step may have corrected. A failure after the start returns false with the fields set so
// far left in the record.
bool GetSystemOsInfo(SystemRecord* os, uint32_t* error) {
  if (os == nullptr || error == nullptr) {
    INV_LOG(LOG_LEVEL_ERROR, kOsFn, L"Invalid Parameter");
    return false;
  }
  *error = 0;
  INV_LOG(LOG_LEVEL_DEBUG, kOsFn, L"Entry.");
  os->OSManufacturer = "Microsoft Corporation";
  OsFacts f;
  // GetVersionExW tells from this size which of the two records it was given, so it has to be set
  // before each call.
  f.version.dwOSVersionInfoSize = sizeof(OSVERSIONINFOEXW);
  f.extended = GetVersionExW(reinterpret_cast<LPOSVERSIONINFOW>(&f.version)) != FALSE;
  if (!f.extended) {
    *error = GetLastError();
    INV_LOG(LOG_LEVEL_ERROR, kOsFn, L"GetVersionEx Failed for OSVERSIONINFOEX (%u) Hence calling it for OSVERSIONINFO",
            static_cast<unsigned>(*error));
    // The record is cleared before the second try so that the fields which the shorter form does
    // not fill are zero.
    f.version = OSVERSIONINFOEXW{};
    f.version.dwOSVersionInfoSize = sizeof(OSVERSIONINFOW);
    if (!GetVersionExW(reinterpret_cast<LPOSVERSIONINFOW>(&f.version))) {
      INV_LOG(LOG_LEVEL_ERROR, kOsFn, L"GetVersionEx Failed for OSVERSIONINFO (%u)",
              static_cast<unsigned>(GetLastError()));
      *error = kErrGeneral;
      return false;
    }
  }
  f.major = f.version.dwMajorVersion;
  f.minor = f.version.dwMinorVersion;
  f.build = f.version.dwBuildNumber;
  bool win8OrLater = false;
  if (!IsOSVersionEqualOrGreater(kOsWindows8, &win8OrLater)) {
    INV_LOG(LOG_LEVEL_ERROR, kOsFn, L"IsOSVersionEqualOrGreater failed. Error : %lu",
            static_cast<unsigned long>(*error));
    return false;
  }
  // An unreadable key leaves OSPartialKey empty: enciphering an empty text would fail every pass on
  // such a machine. The key itself is a secret and never logged.
  std::wstring key;
  // A code of its own, because an unreadable key does not fail the step and must not show up in
  // *error.
  uint32_t keyError = 0;
  if (!GetWindowsKey(win8OrLater, key, &keyError)) {
    INV_LOG(LOG_LEVEL_ERROR, kOsFn, L"GetWindowsKey failed. Error : %lu", static_cast<unsigned long>(keyError));
    key.clear();
  }
  // Cleared first so that a record used before does not keep an earlier key when none can be read
  // now.
  os->OSPartialKey.clear();
  if (!key.empty()) {
    std::string plain;
    char enciphered[260] = {};
    const bool ok =
        ConvertWideCharToUTF8(key.c_str(), plain) && EncryptEncodeTenantInfo(plain.c_str(), enciphered, 260);
    // Both plain copies are overwritten before the result is looked at, so the failure exit passes
    // through here too.
    std::fill(plain.begin(), plain.end(), '\0');
    std::fill(key.begin(), key.end(), L'\0');
    if (!ok) {
      INV_LOG(LOG_LEVEL_ERROR, kOsFn, L"EncryptEncodeTenantInfo failed");
      *error = kErrGeneral;
      return false;
    }
    os->OSPartialKey = enciphered;
  }
  // The layer always has the native call: no look-up by name is needed.
  GetNativeSystemInfo(&f.system);
  os->PlatformID = 0;
  // Remembers that VersionSix named the system. f.major cannot tell this afterwards, since it may
  // have been changed from 6 to 10.
  bool first = false;
  if (f.version.dwPlatformId != VER_PLATFORM_WIN32_NT) {
    ApplyArchitecture(f, os);
  } else {
    INV_LOG(LOG_LEVEL_DEBUG, kOsFn, L"case VER_PLATFORM_WIN32_NT:");
    if (f.major == 6) {
      if (!VersionSix(f, os, error)) return false;
      first = true;
    } else {
      bool skipArchitecture = false;
      if (!OtherVersion(f, os, &skipArchitecture, error)) return false;
      // Skipped when OtherVersion has already set the system type.
      if (!skipArchitecture) ApplyArchitecture(f, os);
    }
  }
  // The record has one byte for the service pack, so only the low eight bits are kept.
  os->OSServicePack = static_cast<uint8_t>(f.version.wServicePackMajor & 0xFF);
  if (!FormatVersion(f, first, os, error)) return false;
  INV_LOG(LOG_LEVEL_DEBUG, kOsFn, L"Exit.");
  return true;
}

// Finds the first process with this name, ignoring case. There are three outcomes: true with an
// open handle that the caller must close, true with a null handle when no process has the name,
// and false with INVALID_HANDLE_VALUE when the list or the process could not be opened.
bool GetProcessHandleByName(const wchar_t* name, HANDLE* process, uint32_t* error) {
  constexpr const char* kFn = "GetProcessHandleByName()";
  *process = INVALID_HANDLE_VALUE;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) {
    *error = GetLastError();
    INV_LOG(LOG_LEVEL_ERROR, kFn, L"CreateToolhelp32Snapshot failed  Error code:(%u).", static_cast<unsigned>(*error));
    return false;
  }
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  if (!Process32FirstW(snapshot, &entry)) {
    *error = GetLastError();
    INV_LOG(LOG_LEVEL_ERROR, kFn, L"Process32First failed  Error code:(%u).", static_cast<unsigned>(*error));
    CloseHandle(snapshot);
    return false;
  }
  do {
    // In a do-while loop `continue` jumps to the condition, so Process32NextW still moves on to
    // the next entry.
    if (!SameNoCase(entry.szExeFile, name)) continue;
    HANDLE opened = MyOpenProcess(entry.th32ProcessID, error);
    // The snapshot is not needed after a match; closing it here covers both returns below.
    CloseHandle(snapshot);
    if (opened == INVALID_HANDLE_VALUE) {
      INV_LOG(LOG_LEVEL_ERROR, kFn, L"OpenProcess() failed...(Error : %lu)", static_cast<unsigned long>(*error));
      return false;
    }
    *process = opened;
    return true;
  } while (Process32NextW(snapshot, &entry));
  *process = nullptr;
  CloseHandle(snapshot);
  return true;
}

// Takes the creation time of winlogon.exe as the start of the system. *time is -1 from the
// beginning and is replaced only at the end, so every failure after the parameter check leaves it
// at "missing".
bool GetSystemStartTime(int64_t* time, uint32_t* error) {
  constexpr const char* kFn = "GetSystemStartTime()";
  if (time == nullptr || error == nullptr) {
    INV_LOG(LOG_LEVEL_ERROR, kFn, L"Invalid Parameter");
    return false;
  }
  *error = 0;
  *time = -1;
  HANDLE process = nullptr;
  if (!GetProcessHandleByName(L"winlogon.exe", &process, error)) {
    *error = GetLastError();
    INV_LOG(LOG_LEVEL_ERROR, kFn, L"GetProcessHandleByName failed    Error code:(%u).", static_cast<unsigned>(*error));
    return false;
  }
  FILETIME created{}, exited{}, kernel{}, user{};
  // The handle is null when no winlogon.exe was found. The call then fails, and that case ends in
  // the branch below, which is why the handle is tested before it is closed.
  const BOOL ok = GetProcessTimes(process, &created, &exited, &kernel, &user);
  if (!ok) {
    *error = GetLastError();
    INV_LOG(LOG_LEVEL_ERROR, kFn, L"GetProcessTimes failed   Error code:(%u).", static_cast<unsigned>(*error));
    if (process != nullptr) CloseHandle(process);
    return false;
  }
  CloseHandle(process);
  int64_t seconds = 0;
  if (!StoredTime(created, &seconds, error, kFn)) return false;
  INV_LOGA(LOG_LEVEL_DEBUG, kFn, "BOOT TIME : %lld, TIME==> %s", static_cast<long long>(seconds),
           TimeText(seconds).c_str());
  *time = seconds * 1000;
  return true;
}

// Reads the time Windows saved at the last shutdown and converts it in the same way as the start
// time, so the two can be compared. As there, *time stays -1 on failure.
bool GetSystemLastShutdownTime(int64_t* time, uint32_t* error) {
  constexpr const char* kFn = "GetSystemLastShutdownTime()";
  if (time == nullptr || error == nullptr) {
    INV_LOG(LOG_LEVEL_ERROR, kFn, L"Invalid Parameter");
    return false;
  }
  *error = 0;
  *time = -1;
  RegKey key;
  LSTATUS rc = key.Open(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control\\Windows", KEY_READ);
  if (rc != ERROR_SUCCESS) {
    *error = static_cast<uint32_t>(rc);
    INV_LOG(LOG_LEVEL_ERROR, kFn, L"RegOpenKeyEx failed  Error code:(%ld).", static_cast<long>(rc));
    return false;
  }
  BYTE bytes[8] = {};
  // On input the size of the buffer, so a value longer than eight bytes makes the query fail
  // instead of being cut.
  DWORD size = sizeof(bytes);
  rc = RegQueryValueExW(key.get(), L"ShutdownTime", nullptr, nullptr, bytes, &size);
  if (rc != ERROR_SUCCESS) {
    *error = static_cast<uint32_t>(rc);
    INV_LOG(LOG_LEVEL_ERROR, kFn, L"RegQueryValueEx failed   Error code:(%ld).", static_cast<long>(rc));
    return false;
  }
  key.Close();
  // The value is a FILETIME as stored: its low part first, each part least significant byte first.
  FILETIME stored{};
  // Goes from the highest byte of each half to the lowest, shifting the earlier ones up. The bytes
  // 00 80 3E D5 DE B1 9D 01 give the low part 0xD53E8000 and the high part 0x019DB1DE, the file
  // time of 1 January 1970.
  for (int i = 3; i >= 0; --i) {
    stored.dwLowDateTime = stored.dwLowDateTime << 8 | bytes[i];
    stored.dwHighDateTime = stored.dwHighDateTime << 8 | bytes[i + 4];
  }
  int64_t seconds = 0;
  if (!StoredTime(stored, &seconds, error, kFn)) return false;
  INV_LOGA(LOG_LEVEL_DEBUG, kFn, "Shutdown Time(%lu) ==> %s", static_cast<unsigned long>(seconds),
           TimeText(seconds).c_str());
  *time = seconds * 1000;
  return true;
}

// Collects both times independently: a failure of either is logged and leaves that time at -1, and
// the other is still read. With valid pointers the result is true, so a missing time does not stop
// GetSystemInformation.
bool GetSystemOnOffInfo(SystemRecord* system, uint32_t* error) {
  constexpr const char* kFn = "GetSystemOnOffInfo()";
  if (system == nullptr || error == nullptr) {
    INV_LOG(LOG_LEVEL_ERROR, kFn, L"Invalid Parameter");
    return false;
  }
  *error = 0;
  INV_LOG(LOG_LEVEL_DEBUG, kFn, L"Entry.");
  uint32_t stepError = 0;
  if (!GetSystemStartTime(&system->SystemStartTime, &stepError))
    INV_LOG(LOG_LEVEL_ERROR, kFn, L"GetSystemStartTime failed. Error : %d", static_cast<int>(stepError));
  INV_LOG(LOG_LEVEL_DEBUG, kFn, L"Start Time : %lld", static_cast<long long>(system->SystemStartTime));
  if (!GetSystemLastShutdownTime(&system->SystemLastShutDownTime, &stepError))
    INV_LOG(LOG_LEVEL_ERROR, kFn, L"GetSystemLastShutdownTime failed. Error : %d", static_cast<int>(stepError));
  INV_LOG(LOG_LEVEL_DEBUG, kFn, L"ShutDown Time : %lld", static_cast<long long>(system->SystemLastShutDownTime));
  INV_LOG(LOG_LEVEL_DEBUG, kFn, L"Exit.");
  return true;
}

// Goes through the local groups, their members and each member's account, and appends every
// account once. The list is not cleared first: entries already in it stay and count as duplicates.
// Accounts that belong to no local group are not found this way.
bool GetSystemLocalUserInfoList(std::vector<UserEntry>* users, uint32_t* error) {
  constexpr const char* kFn = "GetSystemLocalUserInfoList()";
  if (users == nullptr || error == nullptr) {
    INV_LOG(LOG_LEVEL_ERROR, kFn, L"Invalid Parameter");
    return false;
  }
  *error = 0;
  INV_LOG(LOG_LEVEL_DEBUG, kFn, L"Entry.");
  BYTE* groups = nullptr;
  DWORD groupCount = 0;
  DWORD groupTotal = 0;
  // The null server name means this computer, and MAX_PREFERRED_LENGTH asks for all groups in one
  // buffer, so no resume handle is needed.
  const DWORD rc = NetLocalGroupEnum(nullptr, 1, &groups, MAX_PREFERRED_LENGTH, &groupCount, &groupTotal, nullptr);
  if (rc != NERR_Success) {
    *error = rc;
    INV_LOG(LOG_LEVEL_ERROR, kFn, L"NetLocalGroupEnum failed. Error : %d", static_cast<int>(rc));
    // The release may overwrite *error with its own code, so the enumeration's code is written
    // again after it.
    FreeNetBuffer(groups, error);
    *error = rc;
    return false;
  }
  const auto* group = reinterpret_cast<const LOCALGROUP_INFO_1*>(groups);
  for (DWORD g = 0; g < groupCount; ++g) {
    BYTE* members = nullptr;
    DWORD count = 0;
    DWORD total = 0;
    if (NetLocalGroupGetMembers(nullptr, group[g].lgrpi1_name, 1, &members, MAX_PREFERRED_LENGTH, &count, &total,
                                nullptr) != NERR_Success ||
        total == 0) {
      // A group that is empty or cannot be read is passed over and the others are still listed.
      FreeNetBuffer(members, error);
      continue;
    }
    if (total != count) INV_LOG(LOG_LEVEL_DEBUG, kFn, L"dwMemTotalEntries != dwMemEntryCount");
    const auto* member = reinterpret_cast<const LOCALGROUP_MEMBERS_INFO_1*>(members);
    for (DWORD m = 0; m < count; ++m) {
      BYTE* info = nullptr;
      // Domain and built-in members that are no local user accounts have no user information.
      if (NetUserGetInfo(nullptr, member[m].lgrmi1_name, 3, &info) != NERR_Success) {
        FreeNetBuffer(info, error);
        continue;
      }
      const auto* user = reinterpret_cast<const USER_INFO_3*>(info);
      if (!IsUserAlreadyAddedToList(user, *users)) {
        users->push_back(UserEntry{});
        GetSystemLocalUserInfo(&users->back(), user);
      }
      // Released only after the entry is filled, since the name that usri3_name points to lies in
      // this buffer.
      FreeNetBuffer(info, error);
    }
    FreeNetBuffer(members, error);
  }
  FreeNetBuffer(groups, error);
  INV_LOG(LOG_LEVEL_DEBUG, kFn, L"Exit.");
  return true;
}

// Runs the collectors in table order and stops at the first that fails. *error then holds that
// step's code, the parts already collected stay in the record and the later ones are not filled.
bool GetSystemInformation(SystemRecord* system, uint32_t* error) {
  constexpr const char* kFn = "GetSystemInformation()";
  if (system == nullptr || error == nullptr) {
    INV_LOG(LOG_LEVEL_ERROR, kFn, L"Invalid Parameter");
    return false;
  }
  INV_LOG(LOG_LEVEL_DEBUG, kFn, L"Entry.");
  // One signature for all steps lets a single loop run and log them. The user list takes a vector
  // instead of the record, so a lambda without captures, which converts to a plain function
  // pointer, adapts it.
  struct Step {
    const wchar_t* name;
    bool (*run)(SystemRecord*, uint32_t*);
  };
  const Step steps[] = {
      {L"GetSystemNetBiosInfo", GetSystemNetBiosInfo},
      {L"GetSystemOsInfo", GetSystemOsInfo},
      {L"GetSystemOnOffInfo", GetSystemOnOffInfo},
      {L"GetSystemLocalUserInfoList",
       [](SystemRecord* s, uint32_t* e) { return GetSystemLocalUserInfoList(&s->vtLocalUsers, e); }},
  };
  for (const Step& step : steps) {
    if (!step.run(system, error)) {
      INV_LOG(LOG_LEVEL_ERROR, kFn, L"%s failed. Error : %lu", step.name, static_cast<unsigned long>(*error));
      return false;
    }
  }
  INV_LOG(LOG_LEVEL_DEBUG, kFn, L"Exit.");
  return true;
}

}  // namespace inventory
