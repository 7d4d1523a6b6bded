// The network adapters of the hardware record, from the adapter-address list (Windows XP and later)
// and the adapter-information list (Windows 2000, and the WINS servers on XP and Server 2003).
#define INV_SOURCE "hwinfo.cpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <type_traits>
#include <memory>
#include <string>
#include <vector>

#include "agent/core/osversion.h"
#include "agent/core/textconv.h"
#include "inventory/database.h"
#include "inventory/hwinfo.h"
#include "inventory/invlog.h"
#include "platform/net/winsock.h"
#include "platform/netinfo/addresses.h"
#include "platform/netinfo/iphelper.h"
#include "platform/netinfo/ipinfo.h"
#include "platform/registry/registry.h"

namespace inventory {
namespace {

constexpr const char* kListFn = "GetNetworkAdapterInfoList()";
constexpr const char* kAddressesFn = "GetNetworkAdapterAddresses()";
constexpr const char* kInfoFn = "GetNetworkAdaptorInfo()";
constexpr const char* kMaskFn = "GetSubNetMaskFromIpTable()";
constexpr const char* kGatewayFn = "GetGatewayListFromRegistry()";

constexpr DWORD kIpv4Chars = 16;  // "255.255.255.255" and its terminator
constexpr DWORD kIpv6Chars = 46;  // INET6_ADDRSTRLEN

// The buffer starts zeroed, so a failed conversion yields an empty string. AdapterEntry and
// GetSubNetMaskFromIpTable both take their text from here, which lets an address from one list be
// compared as text with a row of the other.
std::string Dotted(const in_addr& address) {
  char text[kIpv4Chars] = {};
  inet_ntop(AF_INET, &address, text, sizeof(text));
  return text;
}

// Winsock started for the walk and cleaned up on every way out.
struct WinsockScope {
  // The outcome is kept in result instead of being thrown; the user of the scope must test it
  // before relying on Winsock.
  WinsockScope() {
    WSADATA data{};
    result = WSAStartup(0x0202, &data);
  }
  ~WinsockScope() {
    // WSACleanup has to balance a successful WSAStartup, so a failed start is not followed by a
    // cleanup.
    if (result == 0) WSACleanup();
  }
  // A copy would run the destructor a second time and release a Winsock reference that it never
  // took.
  WinsockScope(const WinsockScope&) = delete;
  WinsockScope& operator=(const WinsockScope&) = delete;
  int result;
};

// A socket address as Winsock writes it into a 46-character buffer (IPv4 and IPv6 alike).
bool AddressText(const SOCKET_ADDRESS& address, std::string& text, uint32_t* error) {
  WCHAR buffer[kIpv6Chars] = {};
  // The length goes in as a count of characters, not bytes, and includes room for the terminator.
  DWORD length = kIpv6Chars;
  if (WSAAddressToStringW(address.lpSockaddr, static_cast<DWORD>(address.iSockaddrLength), nullptr, buffer, &length) !=
      0) {
    *error = GetLastError();
    INV_LOG(LOG_LEVEL_ERROR, kAddressesFn, L"WSAAddressToStringW failed Error: %lu",
            static_cast<unsigned long>(*error));
    return false;
  }
  if (!ConvertWideCharToUTF8(buffer, text)) {
    *error = kErrGeneral;
    return false;
  }
  return true;
}

// A null socket address belongs to neither family, so callers that test IsV4 and then IsV6 pass
// over it without reading it.
bool IsV4(const SOCKET_ADDRESS& a) { return a.lpSockaddr != nullptr && a.lpSockaddr->sa_family == AF_INET; }
bool IsV6(const SOCKET_ADDRESS& a) { return a.lpSockaddr != nullptr && a.lpSockaddr->sa_family == AF_INET6; }

// A null text counts as an empty one and succeeds. Only a conversion that fails sets *error and
// returns false; field and function serve the log line alone.
bool Converted(const wchar_t* text, std::string& out, const wchar_t* field, const char* function, uint32_t* error) {
  if (ConvertWideCharToUTF8(text == nullptr ? L"" : text, out)) return true;
  *error = kErrGeneral;
  INV_LOG(LOG_LEVEL_ERROR, function, L"ConvertWideCharToUTF8 failed for %s.", field);
  return false;
}

// The server lists (DNS, gateways, WINS) of one adapter into the entry, by family.
bool ServerList(const IP_ADAPTER_SERVER_ADDRESS* first, std::vector<std::string>* v4, std::vector<std::string>* v6,
                const wchar_t* v4Log, const wchar_t* v6Log, uint32_t* error) {
  // An address is dropped without an error when the caller gave no list for its family. The WINS
  // call, for instance, passes null for v6, so an IPv6 server there is skipped. A null log prefix
  // silences just the log line, and the address is still stored.
  for (const auto* s = first; s != nullptr; s = s->Next) {
    std::string text;
    if (IsV4(s->Address) && v4 != nullptr) {
      // One address that cannot be turned into text fails the whole list, and through AdapterEntry
      // the whole walk.
      if (!AddressText(s->Address, text, error)) return false;
      if (v4Log != nullptr) INV_LOGA(LOG_LEVEL_DEBUG, kAddressesFn, "%ls%s", v4Log, text.c_str());
      v4->push_back(text);
    } else if (IsV6(s->Address) && v6 != nullptr) {
      if (!AddressText(s->Address, text, error)) return false;
      if (v6Log != nullptr) INV_LOGA(LOG_LEVEL_DEBUG, kAddressesFn, "%ls%s", v6Log, text.c_str());
      v6->push_back(text);
    }
  }
  return true;
}

// One adapter of the address list into an entry; false ends the walk with *error set.
bool AdapterEntry(const IP_ADAPTER_ADDRESSES* a, bool vista, bool xp, NetAdapterEntry& entry, uint32_t* error) {
  INV_LOG(LOG_LEVEL_DEBUG, kAddressesFn, L"%s", std::wstring(59, L'=').c_str());
  if (!Converted(a->FriendlyName, entry.strAdapterName, L"strAdapterName", kAddressesFn, error) ||
      !Converted(a->Description, entry.strAdapterDesc, L"strAdapterDesc", kAddressesFn, error)) {
    return false;
  }
  INV_LOGA(LOG_LEVEL_DEBUG, kAddressesFn, "strAdapterName : %s", entry.strAdapterName.c_str());
  INV_LOGA(LOG_LEVEL_DEBUG, kAddressesFn, "Adapter Description : %s", entry.strAdapterDesc.c_str());
  // The record holds 8 address bytes: a longer length is never read past them.
  entry.strMacAddresses = MacText(a->PhysicalAddress, std::min<ULONG>(a->PhysicalAddressLength, 8));
  INV_LOGA(LOG_LEVEL_DEBUG, kAddressesFn, "MAC Address : %s", entry.strMacAddresses.c_str());
  entry.DHCPEnabled = (a->Flags & IP_ADAPTER_DHCP_ENABLED) != 0 ? 1 : 0;
  entry.NetBiosOverTcpip = (a->Flags & IP_ADAPTER_NETBIOS_OVER_TCPIP_ENABLED) != 0 ? 1 : 0;
  // Only an adapter that is up gets its addresses, DNS servers, and list-based gateways and WINS
  // servers. One that is down still becomes an entry with its name, description, MAC text and
  // flags, but these lists stay empty.
  if (a->OperStatus == IfOperStatusUp) {
    for (const auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      // Each IPv4 address adds one element to vtIPv4Address and one to vtSubnetMask, so the same
      // index in both lists belongs together. Any new way out between the two pushes would have to
      // keep them in step.
      if (IsV4(u->Address)) {
        const std::string address = Dotted(reinterpret_cast<const sockaddr_in*>(u->Address.lpSockaddr)->sin_addr);
        INV_LOGA(LOG_LEVEL_DEBUG, kAddressesFn, "IPV4 : %s", address.c_str());
        INV_LOG(LOG_LEVEL_DEBUG, kAddressesFn, L"Subnet Mask Length : %d", static_cast<int>(u->OnLinkPrefixLength));
        entry.vtIPv4Address.push_back(address);
        std::string mask = MaskOfPrefix(u->OnLinkPrefixLength);
        if (xp) {
          // The address table's mask. When no row holds the address the on-link prefix's mask stays,
          // not the address text itself: one real mask per address either way.
          if (!GetSubNetMaskFromIpTable(address, mask, error)) {
            INV_LOG(LOG_LEVEL_ERROR, kAddressesFn, L"GetSubNetMaskFromIpTable() failed...(Error : %lu)",
                    static_cast<unsigned long>(*error));
            *error = kErrGeneral;
            return false;
          }
        }
        entry.vtSubnetMask.push_back(mask);
      } else if (IsV6(u->Address)) {
        std::string text;
        if (!AddressText(u->Address, text, error)) return false;
        INV_LOGA(LOG_LEVEL_DEBUG, kAddressesFn, "IPV6 : %s", text.c_str());
        entry.vtIPv6Address.push_back(text);
      }
    }
    if (!ServerList(a->FirstDnsServerAddress, &entry.vtIPv4DnsServer, &entry.vtIPv6DnsServer, L"IPV4 DNS address : ",
                    L"IPV6 DNS address : ", error)) {
      return false;
    }
    // Gateways and WINS servers are read only with the vista flag, because
    // GetNetworkAdapterAddresses asks for them only then. The older system's structure does not
    // have these members, so the test must come before they are touched.
    if (vista &&
        (!ServerList(a->FirstGatewayAddress, &entry.vtIPv4GateWay, &entry.vtIPv6GateWay, nullptr, nullptr, error) ||
         !ServerList(a->FirstWinsServerAddress, &entry.vtWinsServer, nullptr, nullptr, nullptr, error))) {
      return false;
    }
  }
  // On XP the gateways come from the registry, found through the adapter's description. A failure
  // here is logged and the adapter kept; its code goes into a local variable so that the caller's
  // *error stays as it was.
  if (!vista && xp) {
    uint32_t gatewayError = 0;
    if (!GetGatewayListFromRegistry(entry.strAdapterDesc, &entry.vtIPv4GateWay, &gatewayError)) {
      INV_LOG(LOG_LEVEL_ERROR, kAddressesFn, L"GetGatewayListFromRegistry failed for vtIPv4GateWay.");
    }
  }
  // The first call, with no buffer, is expected to fail with ERROR_BUFFER_OVERFLOW and to put the
  // needed size into size. The second call fills a buffer of that size.
  ULONG size = 0;
  DWORD rc = GetPerAdapterInfo(a->IfIndex, nullptr, &size);
  if (rc == ERROR_BUFFER_OVERFLOW) {
    std::vector<BYTE> buffer(size);
    rc = GetPerAdapterInfo(a->IfIndex, reinterpret_cast<PIP_PER_ADAPTER_INFO>(buffer.data()), &size);
    if (rc == ERROR_SUCCESS) {
      entry.AutoConfigure = reinterpret_cast<PIP_PER_ADAPTER_INFO>(buffer.data())->AutoconfigEnabled == 1 ? 1 : 0;
    } else {
      INV_LOG(LOG_LEVEL_ERROR, kAddressesFn, L"GetPerAdapterInfo failed Adapter Index : %d Error: %d",
              static_cast<int>(a->IfIndex), static_cast<int>(rc));
      // ERROR_NO_DATA only means that there are no per-adapter facts: AutoConfigure keeps the
      // value it was constructed with, and the entry is still used. Other codes end the walk.
      if (rc != ERROR_NO_DATA) return false;
    }
  } else {
    INV_LOG(LOG_LEVEL_ERROR, kAddressesFn, L"GetPerAdapterInfo failed Adapter Index : %d Error: %d (%S)",
            static_cast<int>(a->IfIndex), static_cast<int>(rc), a->AdapterName == nullptr ? "" : a->AdapterName);
    if (rc != ERROR_NO_DATA) return false;
  }
  INV_LOG(LOG_LEVEL_DEBUG, kAddressesFn, L"NetworkAdapterInfo.vtIPv4DnsServer.size : %d",
          static_cast<int>(entry.vtIPv4DnsServer.size()));
  INV_LOG(LOG_LEVEL_DEBUG, kAddressesFn, L"NetworkAdapterInfo.vtIPv6DnsServer.size : %d",
          static_cast<int>(entry.vtIPv6DnsServer.size()));
  return true;
}

std::string FixedText(const char* text, size_t size) { return std::string(text, strnlen(text, size)); }

}  // namespace

// Bytes are written in lower-case hex without leading zeros, joined by '-': 00, 0A, 1B become
// "0-a-1b". A count of 0 gives an empty text. The database identifies adapters by name and this
// text, so another format would make stored adapters look removed and the current ones new.
std::string MacText(const BYTE* bytes, size_t count) {
  std::string text;
  // Two hex digits and the terminator need three characters, so a byte always fits.
  char part[4];
  for (size_t i = 0; i < count; ++i) {
    std::snprintf(part, sizeof(part), "%x", static_cast<unsigned>(bytes[i]));
    if (i != 0) text += '-';
    text += part;
  }
  return text;
}

std::string MaskOfPrefix(unsigned prefix) {
  // A shift by 32 is undefined: length 0 is the empty mask, not whatever the processor makes of it.
  if (prefix > 32) prefix = 32;
  const uint32_t mask = prefix == 0 ? 0 : 0xFFFFFFFFu << (32 - prefix);
  char text[kIpv4Chars];
  std::snprintf(text, sizeof(text), "%u.%u.%u.%u", (mask >> 24) & 0xFF, (mask >> 16) & 0xFF, (mask >> 8) & 0xFF,
                mask & 0xFF);
  return text;
}

bool GetNetworkAdapterInfoList(std::vector<NetAdapterEntry>* adapters, uint32_t* error) {
  INV_LOG(LOG_LEVEL_DEBUG, kListFn, L"Entry.");
  if (adapters == nullptr || error == nullptr) {
    INV_LOG(LOG_LEVEL_ERROR, kListFn, L"Invalid Parameter");
    return false;
  }
  *error = 0;
  OsVersionRecord version;
  if (!GetOsVersion(&version, error)) {
    INV_LOG(LOG_LEVEL_ERROR, kListFn, L"GetOsVersion failed Error : %d", static_cast<int>(*error));
    *error = kErrGeneral;
    return false;
  }
  // Versions below 5 are refused before any adapter call is made, so *adapters is unchanged then.
  if (version.major < 5) {
    INV_LOG(LOG_LEVEL_DEBUG, kListFn, L"Operating System version is below Win2000...");
    *error = kErrGeneral;
    return false;
  }
  bool ok = true;
  if (version.major == 5 && version.minor == 0) {
    // With full set to true, the information list supplies whole entries instead of adding to
    // existing ones.
    ok = GetNetworkAdaptorInfo(adapters, true, error);
    if (!ok) INV_LOG(LOG_LEVEL_ERROR, kListFn, L"GetNetworkAdaptorInfo failed with Error : %lu", (unsigned long)*error);
  } else if (version.major == 5) {
    ok = GetNetworkAdapterAddresses(adapters, false, error);
    if (!ok) {
      INV_LOG(LOG_LEVEL_ERROR, kListFn, L"GetNetworkAdapterAddresses failed with Error : %lu", (unsigned long)*error);
    } else {
      // This must follow the address walk: with full set to false, GetNetworkAdaptorInfo creates
      // no entries and only adds WINS servers to those already in *adapters, matched by
      // description.
      ok = GetNetworkAdaptorInfo(adapters, false, error);
      if (!ok)
        INV_LOG(LOG_LEVEL_ERROR, kListFn, L"GetNetworkAdaptorInfo failed with Error : %lu", (unsigned long)*error);
    }
  } else {
    ok = GetNetworkAdapterAddresses(adapters, true, error);
    if (!ok) {
      INV_LOG(LOG_LEVEL_ERROR, kListFn, L"GetNetworkAdapterAddresses failed with Error : %lu", (unsigned long)*error);
    }
  }
  if (ok) INV_LOG(LOG_LEVEL_DEBUG, kListFn, L"Exit.");
  return ok;
}

bool GetNetworkAdapterAddresses(std::vector<NetAdapterEntry>* adapters, bool vista, uint32_t* error) {
  INV_LOG(LOG_LEVEL_DEBUG, kAddressesFn, L"Entry.");
  // error is tested apart from adapters because the second test reports its failure through
  // *error.
  if (error == nullptr) {
    INV_LOG(LOG_LEVEL_ERROR, kAddressesFn, L"Invalid parameter received.");
    return false;
  }
  if (adapters == nullptr) {
    INV_LOG(LOG_LEVEL_ERROR, kAddressesFn, L"NULL parameter received.");
    *error = kErrGeneral;
    return false;
  }
  *error = 0;
  // Asked once for the whole walk. AdapterEntry uses the answer to choose the sources of subnet
  // masks and gateways.
  bool xp = false;
  if (!IsOSEqualTo(kOsWindowsXP, &xp)) {
    INV_LOG(LOG_LEVEL_ERROR, kAddressesFn, L"IsOSEqualTo failed...");
    *error = kErrGeneral;
    return false;
  }
  // IP Helper is linked here: the layer has no module of that name to load.
  WinsockScope winsock;
  // Winsock has to be running before the walk, since AddressText calls WSAAddressToStringW. The
  // scope object lives until the function returns, so it covers every adapter.
  if (winsock.result != 0) {
    INV_LOG(LOG_LEVEL_ERROR, kAddressesFn, L"WSAStartup failed Error : %d", winsock.result);
    return false;
  }
  // Without these flags the gateway and WINS lists are not filled in. They are requested exactly
  // when AdapterEntry will read them, so the two uses of vista must stay in agreement.
  const ULONG flags = vista ? GAA_FLAG_INCLUDE_PREFIX | GAA_FLAG_INCLUDE_WINS_INFO | GAA_FLAG_INCLUDE_GATEWAYS : 0;
  ULONG size = 0;
  ULONG rc = GetAdaptersAddresses(AF_UNSPEC, flags, nullptr, nullptr, &size);
  // A machine without adapters to report is a success that adds nothing.
  if (rc == ERROR_NO_DATA) return true;
  if (rc != ERROR_BUFFER_OVERFLOW) return false;
  std::vector<BYTE> buffer(size);
  // The records, and the names and addresses they point to, lie inside buffer, so it must outlive
  // the walk. AdapterEntry copies what it keeps into strings.
  auto* list = reinterpret_cast<PIP_ADAPTER_ADDRESSES>(buffer.data());
  rc = GetAdaptersAddresses(AF_UNSPEC, flags, nullptr, list, &size);
  if (rc != ERROR_SUCCESS) {
    INV_LOG(LOG_LEVEL_ERROR, kAddressesFn, L"GetAdaptersAddresses failed after memory allocation Error: %lu",
            static_cast<unsigned long>(rc));
    // ERROR_NO_DATA counts as success here too, as it does for the sizing call.
    return rc == ERROR_NO_DATA;
  }
  for (const IP_ADAPTER_ADDRESSES* a = list; a != nullptr; a = a->Next) {
    // Software loopback and tunnel interfaces never become entries.
    if (a->IfType == IF_TYPE_SOFTWARE_LOOPBACK || a->IfType == IF_TYPE_TUNNEL) continue;
    NetAdapterEntry entry;
    // An entry is appended only once it is complete. The first adapter that fails ends the walk,
    // and those appended before it remain in the vector.
    if (!AdapterEntry(a, vista, xp, entry, error)) return false;
    adapters->push_back(std::move(entry));
  }
  INV_LOG(LOG_LEVEL_DEBUG, kAddressesFn, L"Exit.");
  return true;
}

// Works in two ways. With full it builds new entries from the information list. Without it, it
// looks up existing entries by description and adds only their WINS servers.
bool GetNetworkAdaptorInfo(std::vector<NetAdapterEntry>* adapters, bool full, uint32_t* error) {
  INV_LOG(LOG_LEVEL_DEBUG, kInfoFn, L"Entry.");
  if (adapters == nullptr || error == nullptr) {
    INV_LOG(LOG_LEVEL_ERROR, kInfoFn, L"Invalid parameter.");
    return false;
  }
  *error = 0;
  ULONG size = 0;
  ULONG rc = GetAdaptersInfo(nullptr, &size);
  if (rc != ERROR_BUFFER_OVERFLOW) {
    INV_LOG(LOG_LEVEL_ERROR, kInfoFn, L"pAdapterInfo failed Error: %d", static_cast<int>(rc));
    // ERROR_NO_DATA means that no adapter exists, which is a success with nothing added.
    return rc == ERROR_NO_DATA;
  }
  std::vector<BYTE> buffer(size);
  auto* list = reinterpret_cast<PIP_ADAPTER_INFO>(buffer.data());
  rc = GetAdaptersInfo(list, &size);
  if (rc != ERROR_SUCCESS) {
    INV_LOG(LOG_LEVEL_ERROR, kInfoFn, L"GetAdaptersInfo failed Error: %d", static_cast<int>(rc));
    return rc == ERROR_NO_DATA;
  }
  // With no entries there is nothing to add WINS servers to, so the walk is left out.
  if (!full && adapters->empty()) {
    INV_LOG(LOG_LEVEL_DEBUG, kInfoFn, L"vtAdapterInfo is Empty");
    return true;
  }
  for (const IP_ADAPTER_INFO* a = list; a != nullptr; a = a->Next) {
    NetAdapterEntry fresh;
    // The WINS code below serves both modes through this pointer: it refers to the new entry in
    // full mode and to an element of *adapters otherwise. Nothing is appended to the vector while
    // it refers to an element, since growth could move the elements.
    NetAdapterEntry* entry = &fresh;
    const std::string description = FixedText(a->Description, sizeof(a->Description));
    if (full) {
      if (a->Type == MIB_IF_TYPE_LOOPBACK) continue;
      fresh.strAdapterName = FixedText(a->AdapterName, sizeof(a->AdapterName));
      fresh.strAdapterDesc = description;
      // The reported length is capped at the size of the address array, so MacText cannot read
      // beyond it.
      fresh.strMacAddresses = MacText(a->Address, std::min<UINT>(a->AddressLength, MAX_ADAPTER_ADDRESS_LENGTH));
      fresh.DHCPEnabled = a->DhcpEnabled == 1 ? 1 : 0;
      // The first element is part of the record itself and the others hang from Next, so the loop
      // runs at least once. Address and mask are pushed in pairs and share their index.
      for (const IP_ADDR_STRING* ip = &a->IpAddressList; ip != nullptr; ip = ip->Next) {
        fresh.vtIPv4Address.push_back(FixedText(ip->IpAddress.String, sizeof(ip->IpAddress.String)));
        fresh.vtSubnetMask.push_back(FixedText(ip->IpMask.String, sizeof(ip->IpMask.String)));
        INV_LOGA(LOG_LEVEL_DEBUG, kInfoFn, "Address : %s", fresh.vtIPv4Address.back().c_str());
        INV_LOGA(LOG_LEVEL_DEBUG, kInfoFn, "Mask : %s", fresh.vtSubnetMask.back().c_str());
      }
      // The head of the gateway list is embedded as well, so its text is stored even for an
      // adapter without a gateway.
      for (const IP_ADDR_STRING* gw = &a->GatewayList; gw != nullptr; gw = gw->Next) {
        fresh.vtIPv4GateWay.push_back(FixedText(gw->IpAddress.String, sizeof(gw->IpAddress.String)));
      }
    } else {
      entry = nullptr;
      for (auto& known : *adapters) {
        // The descriptions must be equal as a whole, and the first entry that matches takes the
        // servers. An adapter without a match is skipped below, for example one that the address
        // walk left out.
        if (known.strAdapterDesc == description) {
          entry = &known;
          INV_LOGA(LOG_LEVEL_DEBUG, kInfoFn, "Adapter found : %s", description.c_str());
          break;
        }
      }
      if (entry == nullptr) continue;
    }
    // The server fields are used only when the record says that WINS is in use. The primary server
    // comes first, then the secondary ones in list order.
    if (a->HaveWins) {
      const std::string primary = FixedText(a->PrimaryWinsServer.IpAddress.String, 16);
      INV_LOGA(LOG_LEVEL_DEBUG, kInfoFn, "PrimaryWinsServer : %s", primary.c_str());
      entry->vtWinsServer.push_back(primary);
      for (const IP_ADDR_STRING* s = &a->SecondaryWinsServer; s != nullptr; s = s->Next) {
        const std::string secondary = FixedText(s->IpAddress.String, 16);
        if (secondary == "0.0.0.0") {
          INV_LOG(LOG_LEVEL_DEBUG, kInfoFn, L"Skipping secondary WINS address....");
          continue;
        }
        INV_LOGA(LOG_LEVEL_DEBUG, kInfoFn, "SecondaryWinsServer : %s", secondary.c_str());
        entry->vtWinsServer.push_back(secondary);
      }
    }
    // Merging ends here, as the address walk has already set the DNS servers and AutoConfigure.
    // What follows completes a new entry.
    if (!full) continue;
    ULONG perSize = 0;
    DWORD perRc = GetPerAdapterInfo(a->Index, nullptr, &perSize);
    // Declared outside the branch because the DNS list read further down still points into it.
    std::vector<BYTE> per;
    if (perRc == ERROR_BUFFER_OVERFLOW) {
      per.resize(perSize);
      perRc = GetPerAdapterInfo(a->Index, reinterpret_cast<PIP_PER_ADAPTER_INFO>(per.data()), &perSize);
    }
    if (perRc != ERROR_SUCCESS) {
      INV_LOG(LOG_LEVEL_ERROR, kInfoFn, L"GetPerAdapterInfo failed Error: %d", static_cast<int>(perRc));
      continue;  // on this version an adapter without its facts is left out
    }
    const auto* info = reinterpret_cast<PIP_PER_ADAPTER_INFO>(per.data());
    for (const IP_ADDR_STRING* d = &info->DnsServerList; d != nullptr; d = d->Next) {
      const std::string server = FixedText(d->IpAddress.String, 16);
      // The embedded list head has an empty text when no DNS server is set, and storing it would
      // put an empty address into the record.
      if (!server.empty()) fresh.vtIPv4DnsServer.push_back(server);
    }
    fresh.AutoConfigure = info->AutoconfigEnabled == 1 ? 1 : 0;
    adapters->push_back(std::move(fresh));
  }
  INV_LOG(LOG_LEVEL_DEBUG, kInfoFn, L"Exit.");
  return true;
}

// mask is both input and output: it is replaced only when a row holds the address. Without such a
// row the function still returns true, and the caller's mask stands.
bool GetSubNetMaskFromIpTable(const std::string& address, std::string& mask, uint32_t* error) {
  INV_LOG(LOG_LEVEL_DEBUG, kMaskFn, L"Entry.");
  *error = 0;
  ULONG size = 0;
  DWORD rc = GetIpAddrTable(nullptr, &size, TRUE);
  if (rc != ERROR_INSUFFICIENT_BUFFER) {
    INV_LOG(LOG_LEVEL_ERROR, kMaskFn, L"GetIpAddrTable() failed....(Error : %lu)", static_cast<unsigned long>(rc));
    return false;
  }
  std::vector<BYTE> buffer(size);
  auto* table = reinterpret_cast<PMIB_IPADDRTABLE>(buffer.data());
  rc = GetIpAddrTable(table, &size, TRUE);
  if (rc != ERROR_SUCCESS) {
    *error = rc;
    INV_LOG(LOG_LEVEL_ERROR, kMaskFn, L"GetIpAddrTable() failed....(Error : %lu)", static_cast<unsigned long>(rc));
    return false;
  }
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    in_addr row{};
    // The table keeps addresses in network byte order, as in_addr does, so the value is assigned
    // without swapping bytes. Both sides then have the text form that Dotted gives.
    row.s_addr = table->table[i].dwAddr;
    if (Dotted(row) != address) continue;
    in_addr rowMask{};
    rowMask.s_addr = table->table[i].dwMask;
    mask = Dotted(rowMask);
    break;
  }
  INV_LOG(LOG_LEVEL_DEBUG, kMaskFn, L"Exit.");
  return true;
}

// Finds the network card whose description fits the adapter, takes its service name, and reads
// DefaultGateway from the TCP/IP interface key of that name. The list is emptied first, so earlier
// contents are lost even on failure. The first card that fits decides the result.
bool GetGatewayListFromRegistry(const std::string& description, std::vector<std::string>* gateways, uint32_t* error) {
  INV_LOG(LOG_LEVEL_DEBUG, kGatewayFn, L"Entry.");
  gateways->clear();
  HKEY cards = nullptr;
  LSTATUS rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\NetworkCards", 0,
                             KEY_READ, &cards);
  if (rc != ERROR_SUCCESS) {
    *error = static_cast<uint32_t>(rc);
    INV_LOG(LOG_LEVEL_ERROR, kGatewayFn, L"RegOpenKeyEx() Failed...(Error : %ld)", static_cast<long>(rc));
    return false;
  }
  // The guard closes the key on each of the returns inside the loop. The per-card key below has
  // its own guard, which also covers the continue statements.
  std::unique_ptr<std::remove_pointer_t<HKEY>, decltype(&RegCloseKey)> cardsKey(cards, &RegCloseKey);
  for (DWORD index = 0;; ++index) {
    WCHAR name[261] = {};
    // RegEnumKeyExW replaces this with the length of the name it returned, so it must be set anew
    // for each card.
    DWORD nameChars = 261;
    rc = RegEnumKeyExW(cards, index, name, &nameChars, nullptr, nullptr, nullptr, nullptr);
    // Any failure ends the enumeration, including the usual one after the last card. With no card
    // found the function returns true and an empty list.
    if (rc != ERROR_SUCCESS) break;
    HKEY card = nullptr;
    if (RegOpenKeyExW(cards, name, 0, KEY_READ, &card) != ERROR_SUCCESS) continue;
    std::unique_ptr<std::remove_pointer_t<HKEY>, decltype(&RegCloseKey)> cardKey(card, &RegCloseKey);
    WCHAR value[261] = {};
    // 520 bytes is less than the array holds, so its zeroed tail ends the string even when the
    // registry value was stored without a terminator.
    DWORD bytes = 520;
    if (RegQueryValueExW(card, L"Description", nullptr, nullptr, reinterpret_cast<BYTE*>(value), &bytes) !=
        ERROR_SUCCESS) {
      continue;
    }
    std::string cardDescription;
    // The card's description only has to occur inside the adapter's. "Fast NIC" fits "Fast NIC
    // #2", so an adapter name with an added suffix still finds its card.
    if (!ConvertWideCharToUTF8(value, cardDescription) || description.find(cardDescription) == std::string::npos) {
      continue;
    }
    WCHAR service[261] = {};
    // The previous query overwrote bytes with the size of the description, so the full capacity
    // must be restored.
    bytes = 520;
    rc = RegQueryValueExW(card, L"ServiceName", nullptr, nullptr, reinterpret_cast<BYTE*>(service), &bytes);
    if (rc != ERROR_SUCCESS) {
      *error = static_cast<uint32_t>(rc);
      return false;
    }
    const std::wstring path =
        std::wstring(L"SYSTEM\\CurrentControlSet\\services\\Tcpip\\Parameters\\Interfaces\\") + service;
    // A path this long is refused before the registry is asked. This is the one false return that
    // leaves *error at 0.
    if (path.size() >= 260) {
      *error = 0;
      return false;
    }
    HKEY tcpip = nullptr;
    rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &tcpip);
    if (rc != ERROR_SUCCESS) {
      *error = static_cast<uint32_t>(rc);
      return false;
    }
    WCHAR multi[261] = {};
    bytes = 520;
    rc = RegQueryValueExW(tcpip, L"DefaultGateway", nullptr, nullptr, reinterpret_cast<BYTE*>(multi), &bytes);
    // Closed before the result is tested, so neither way out below has to do it.
    RegCloseKey(tcpip);
    if (rc != ERROR_SUCCESS) {
      *error = static_cast<uint32_t>(rc);
      // A missing DefaultGateway value is not a failure: the list stays empty and the result is
      // true, though *error holds the registry code. Callers must go by the return value.
      return true;
    }
    multi[260] = L'\0';
    // The value is a run of terminated strings that ends with an empty one. Strings of 8 and 9
    // characters start at 0 and 9, and the empty string at 19 ends the loop. The second condition
    // keeps the walk inside the array if that empty string is absent.
    for (const WCHAR* s = multi; *s != L'\0' && s < multi + 260; s += std::wcslen(s) + 1) {
      std::string gateway;
      if (!ConvertWideCharToUTF8(s, gateway)) {
        *error = kErrGeneral;
        return false;
      }
      gateways->push_back(gateway);
    }
    return true;
  }
  INV_LOG(LOG_LEVEL_DEBUG, kGatewayFn, L"Exit.");
  return true;
}

}  // namespace inventory
