// The machine facts: computer, domain and user name, platform, date, locale and language, MAC
// addresses and subnet mask, and the asset-management entry points (which only check arguments).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "platform/base/textconv.h"
#include "platform/netinfo/iphelper.h"
#include "platform/netinfo/netbrowse.h"
#include "platform/sysinfo/names.h"
#include "sysinfo/sysprobe/internal.h"

namespace sysprobe {

int WidenInto(const char* text, WCHAR* out, int capacity) {
  if (out == nullptr || capacity <= 0) return 0;
  const int needed = MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, text, -1, nullptr, 0);
  if (needed <= 0) {
    out[0] = L'\0';
    return 0;
  }
  if (needed <= capacity) {
    MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, text, -1, out, capacity);
    return needed - 1;
  }
  // Too long for the caller: the leading characters that fit, terminated.
  std::wstring whole(static_cast<size_t>(needed), L'\0');
  MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, text, -1, whole.data(), needed);
  const int kept = capacity - 1;
  std::memcpy(out, whole.data(), static_cast<size_t>(kept) * sizeof(WCHAR));
  out[kept] = L'\0';
  return kept;
}

namespace {

// How long the WMI lookups of one MAC address call may wait in all.
constexpr std::chrono::seconds kWmiWait(5);

// The adapter list of the IP Helper. The first read goes into a buffer that holds a usual
// machine's list, so one listing of the adapters answers; a larger list is read again with the size
// it gave. Null (with the last call's result in *rc) when it cannot be read.
std::unique_ptr<BYTE[]> ReadAdapterList(ULONG* rc) {
  ULONG size = 16 * sizeof(IP_ADAPTER_INFO);
  // The list may grow between the calls (an interface coming up): take the size it then gives.
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::unique_ptr<BYTE[]> buffer(new (std::nothrow) BYTE[size]);
    if (buffer == nullptr) {
      *rc = ERROR_NOT_ENOUGH_MEMORY;
      return nullptr;
    }
    *rc = GetAdaptersInfo(reinterpret_cast<IP_ADAPTER_INFO*>(buffer.get()), &size);
    if (*rc == ERROR_SUCCESS) return buffer;
    if (*rc != ERROR_BUFFER_OVERFLOW) return nullptr;
  }
  return nullptr;
}

// The AM entry points that test one pointer.
SYSPRB_BOOL CheckOnePointer(const void* pointer) {
  SYSPRB_LOG(LOG_LEVEL_DEBUG, L"Start.");
  if (pointer == nullptr) {
    SYSPRB_LOG(LOG_LEVEL_ERROR, L"Invalid parameter error.");
    return false;
  }
  SYSPRB_LOG(LOG_LEVEL_DEBUG, L"Success...");
  return true;
}

}  // namespace

}  // namespace sysprobe

using namespace sysprobe;

SYSPRB_BOOL SysPrbGetComputerName(WCHAR* name, DWORD* size) {
  if (name == nullptr || size == nullptr) {
    SYSPRB_LOGA(LOG_LEVEL_ERROR, "NULL Parameter received");
    return false;
  }
  if (!GetComputerNameW(name, size)) {
    SYSPRB_LOGA(LOG_LEVEL_ERROR, "GetComputerName Failed (%u)", GetLastError());
    return false;
  }
  SYSPRB_LOG(LOG_LEVEL_INFO, L"ComputerName : (%s)", name);
  return true;
}

namespace sysprobe {

// The NetBIOS workgroup or domain of the machine, cut to 15 characters.
bool GetDomainNameNT(std::wstring& name) {
  BYTE* block = nullptr;
  const DWORD rc = NetWkstaGetInfo(nullptr, 100, &block);
  if (rc != NERR_Success) {
    const char* what = rc == ERROR_ACCESS_DENIED   ? "ERROR_ACCESS_DENIED"
                       : rc == ERROR_INVALID_LEVEL ? "ERROR_INVALID_LEVEL"
                                                   : "I_DONT_KNOW";
    SYSPRB_LOGA(LOG_LEVEL_ERROR, "pfnNetWkStGetInfo Failed hence returning, Failed Value is :%s", what);
    return false;
  }
  const auto* info = reinterpret_cast<const WKSTA_INFO_100*>(block);
  name.assign(info->wki100_langroup != nullptr ? info->wki100_langroup : L"");
  if (name.size() > 15) name.resize(15);
  NetApiBufferFree(block);
  SYSPRB_LOG(LOG_LEVEL_INFO, L"Domain Name :%s", name.c_str());
  return true;
}

}  // namespace sysprobe

SYSPRB_BOOL SysPrbGetDomainName(WCHAR* name, int* length) {
  if (name == nullptr || length == nullptr) {
    SYSPRB_LOGA(LOG_LEVEL_ERROR, "NULL Parameter received");
    return false;
  }
  std::wstring domain;
  if (!GetDomainNameNT(domain)) {
    SYSPRB_LOGA(LOG_LEVEL_ERROR, "GetDomainNameNT Failed hence returning");
    return false;
  }
  // The callers pass 260 characters; the name is at most 15, but a smaller buffer is kept to.
  const int capacity = *length > 0 ? *length : 260;
  const int kept = std::min(static_cast<int>(domain.size()), capacity - 1);
  std::memcpy(name, domain.c_str(), static_cast<size_t>(kept) * sizeof(WCHAR));
  name[kept] = L'\0';
  *length = kept;
  SYSPRB_LOG(LOG_LEVEL_INFO, L"DOMAIN:%s", name);
  return true;
}

SYSPRB_BOOL SysPrbGetUserName(WCHAR* name, DWORD* length) {
  if (name == nullptr || length == nullptr) {
    SYSPRB_LOGA(LOG_LEVEL_ERROR, "NULL Parameter received");
    return false;
  }
  char user[500] = {};
  DWORD size = std::min<DWORD>(*length, sizeof(user));
  if (!GetUserNameA(user, &size)) {
    SYSPRB_LOGA(LOG_LEVEL_ERROR, "GetUserName Failed (%u)", GetLastError());
    return false;
  }
  *length = static_cast<DWORD>(WidenInto(user, name, static_cast<int>(std::min<DWORD>(*length, 500))));
  return true;
}

SYSPRB_BOOL SysPrbGetIPV6Address() { return true; }

SYSPRB_BOOL SysPrbGetOSPlatform(WORD* platform) {
  // A null pointer is refused rather than written through.
  if (platform == nullptr) {
    SYSPRB_LOGA(LOG_LEVEL_ERROR, "NULL Parameter received");
    return false;
  }
  *platform = 0;
  SYSPRB_LOGA(LOG_LEVEL_INFO, "Windows Platform");
  return true;
}

SYSPRB_BOOL SysPrbGetSystemDate(SYSTEMTIME* date) {
  if (date == nullptr) {
    SYSPRB_LOGA(LOG_LEVEL_ERROR, "NULL Parameter Received");
    return false;
  }
  SYSPRB_LOGA(LOG_LEVEL_DEBUG, "Before calling GetLocalTime");
  GetLocalTime(date);
  SYSPRB_LOGA(LOG_LEVEL_DEBUG, "After calling GetLocalTime");
  return true;
}

SYSPRB_BOOL SysPrbGetSystemLocale(int* locale) {
  if (locale == nullptr) {
    SYSPRB_LOGA(LOG_LEVEL_ERROR, "NULL Parameter Received");
    return false;
  }
  *locale = LOCALE_SYSTEM_DEFAULT;
  return true;
}

SYSPRB_BOOL SysPrbGetSystemLanguage(int* language) {
  if (language == nullptr) {
    SYSPRB_LOGA(LOG_LEVEL_ERROR, "NULL Parameter Received");
    return false;
  }
  char text[500] = {};
  if (GetLocaleInfoA(LOCALE_SYSTEM_DEFAULT, LOCALE_ILANGUAGE, text, sizeof(text)) == 0) {
    SYSPRB_LOGA(LOG_LEVEL_ERROR, "GetLocaleInfo Failed (%u)", GetLastError());
    return false;
  }
  // The hexadecimal identifier read as a decimal number ("0409" gives 409): the server relies on it.
  *language = std::atoi(text);
  return true;
}

SYSPRB_BOOL SysPrbGetMACAddress(SYSPRB_MAC_ADDRESSES* addresses) {
  if (addresses == nullptr) return false;
  ULONG rc = 0;
  const std::unique_ptr<BYTE[]> list = ReadAdapterList(&rc);
  if (list == nullptr) return false;
  char* fields[] = {addresses->szMac1, addresses->szMac2, addresses->szMac3};
  int taken = 0;
  // The WMI lookups of one call share one bounded wait: a service that does not answer costs the
  // call at most kWmiWait, after which the remaining adapters report their current addresses.
  const auto deadline = std::chrono::steady_clock::now() + kWmiWait;
  for (auto* a = reinterpret_cast<const IP_ADAPTER_INFO*>(list.get()); a != nullptr && taken < 3; a = a->Next) {
    BYTE address[MAX_ADAPTER_ADDRESS_LENGTH];
    std::memcpy(address, a->Address, sizeof(address));
    std::wstring ndisName;
    BYTE permanent[MAX_ADAPTER_ADDRESS_LENGTH];
    std::memcpy(permanent, a->Address, sizeof(permanent));
    if (std::chrono::steady_clock::now() < deadline && GetNdisAdapterName(a->AdapterName, ndisName, deadline) &&
        GetNdisPermanentAddress(ndisName, permanent, deadline)) {
      std::memcpy(address, permanent, sizeof(address));
    }
    const UINT length = std::min<UINT>(a->AddressLength, MAX_ADAPTER_ADDRESS_LENGTH);
    char text[30] = {};
    size_t used = 0;
    for (UINT i = 0; i < length && used + 3 < sizeof(text); ++i) {
      used += static_cast<size_t>(
          std::snprintf(text + used, sizeof(text) - used, "%02X%c", address[i], i + 1 < length ? '-' : '\0'));
      if (i + 1 == length) break;
    }
    std::snprintf(fields[taken], 18, "%.17s", text);
    ++taken;
  }
  return true;
}

SYSPRB_BOOL SysPrbGetSubnetMask(char* mask, UINT size) {
  if (mask == nullptr || size == 0) {
    SYSPRB_LOGA(LOG_LEVEL_ERROR, "NULL Parameter received");
    return false;
  }
  ULONG rc = 0;
  const std::unique_ptr<BYTE[]> list = ReadAdapterList(&rc);
  if (list == nullptr) {
    SYSPRB_LOGA(LOG_LEVEL_ERROR, rc == ERROR_BUFFER_OVERFLOW || rc == ERROR_SUCCESS ? "GetAdaptersInfo failed"
                                                                                    : "GetAdaptersinfo falied");
    return false;
  }
  // Each adapter's first mask replaces the previous one: the last adapter listed wins.
  for (auto* a = reinterpret_cast<const IP_ADAPTER_INFO*>(list.get()); a != nullptr; a = a->Next) {
    std::snprintf(mask, size, "%s", a->IpAddressList.IpMask.String);
  }
  return true;
}

SYSPRB_BOOL SysPrbAMStartAssetEnumeration(int* state) {
  SYSPRB_LOG(LOG_LEVEL_DEBUG, L"Start.");
  if (state == nullptr) {
    SYSPRB_LOG(LOG_LEVEL_INFO, L"Invalid Parameter. Exit");
    return false;
  }
  *state = 0;
  SYSPRB_LOG(LOG_LEVEL_DEBUG, L"Success...");
  return true;
}

SYSPRB_BOOL SysPrbAMStopAssetEnumeration(int* state) {
  SYSPRB_LOG(LOG_LEVEL_DEBUG, L"Start.");
  if (state == nullptr) {
    SYSPRB_LOG(LOG_LEVEL_ERROR, L"Invalid Parameter. Exit");
    return false;
  }
  *state = 0;
  SYSPRB_LOG(LOG_LEVEL_DEBUG, L"Success...");
  return true;
}

SYSPRB_BOOL SysPrbRegisterAMCallback(void* callback) { return CheckOnePointer(callback); }
SYSPRB_BOOL SysProbeResetAMChangeLogs(void* logs) { return CheckOnePointer(logs); }
SYSPRB_BOOL SysProbeIsAMChangeLogsAvailable(void* available) { return CheckOnePointer(available); }
SYSPRB_BOOL SysProbeResetAMStatusFlag(void* flag) { return CheckOnePointer(flag); }

SYSPRB_BOOL SysProbeAmCopyReportFile(const WCHAR* path, void*, void* third, void* fourth, void* fifth) {
  SYSPRB_LOG(LOG_LEVEL_DEBUG, L"Start.");
  if (path == nullptr || third == nullptr || fourth == nullptr || fifth == nullptr) {
    SYSPRB_LOG(LOG_LEVEL_ERROR, L"Invalid parameter error.");
    return false;
  }
  SYSPRB_LOG(LOG_LEVEL_INFO, L"File Path is : %s.", path);
  SYSPRB_LOG(LOG_LEVEL_DEBUG, L"Success...");
  return true;
}

SYSPRB_BOOL SysProbeIsAMStatusChanged(void* first, void* second) {
  SYSPRB_LOG(LOG_LEVEL_DEBUG, L"Start.");
  if (first == nullptr || second == nullptr) {
    SYSPRB_LOG(LOG_LEVEL_ERROR, L"Invalid parameter error.");
    return false;
  }
  SYSPRB_LOG(LOG_LEVEL_DEBUG, L"Success...");
  return true;
}
