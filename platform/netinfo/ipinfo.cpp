// GetPerAdapterInfo and GetIpAddrTable over the adapter list of adapters.h; WSAAddressToStringW.
#include "platform/netinfo/ipinfo.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/netinfo/adapters.h"
#include "platform/netinfo/addresses.h"
#include "platform/netinfo/iphelper.h"

namespace {

// The values of WSAEFAULT and WSAEINVAL, which WSAAddressToStringW leaves as the last error.
constexpr int kWsaEFault = 10014;
constexpr int kWsaEInval = 10022;

// Clears the whole record, Next included, so a record must be filled before it is linked to its
// successor. Text past 15 characters is cut to keep the terminator.
void SetAddressText(IP_ADDR_STRING& field, const std::string& address) {
  std::memset(&field, 0, sizeof(field));
  std::memcpy(field.IpAddress.String, address.data(), std::min(address.size(), sizeof(field.IpAddress.String) - 1));
}

// A colon marks an IPv6 text, since dotted IPv4 has none. The order of the servers is kept.
std::vector<std::string> Ipv4Only(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) {
    if (s.find(':') == std::string::npos) out.push_back(s);
  }
  return out;
}

uint32_t NetworkOrder(const std::string& dotted) {
  in_addr a{};
  inet_pton(AF_INET, dotted.c_str(), &a);
  return a.s_addr;
}

}  // namespace

// Finds the adapter by interface index, sizes the record with its IPv4 DNS servers, and writes
// only when all of it fits. The first server lives inside the record, so three servers need two
// extra IP_ADDR_STRING records behind it.
extern "C" DWORD GetPerAdapterInfo(ULONG index, PIP_PER_ADAPTER_INFO info, ULONG* size) {
  if (size == nullptr) return ERROR_INVALID_PARAMETER;
  std::vector<plat::netinfo::Adapter> adapters;
  if (!plat::netinfo::ListAdapters(adapters)) return ERROR_NO_DATA;
  const auto a = std::find_if(adapters.begin(), adapters.end(),
                              [index](const plat::netinfo::Adapter& x) { return x.index == index; });
  if (a == adapters.end()) return ERROR_NO_DATA;
  const auto dns = Ipv4Only(a->dnsServers);
  const size_t extra = dns.size() > 1 ? dns.size() - 1 : 0;
  const size_t needed = sizeof(IP_PER_ADAPTER_INFO) + extra * sizeof(IP_ADDR_STRING);
  if (info == nullptr || *size < needed) {
    *size = static_cast<ULONG>(needed);
    return ERROR_BUFFER_OVERFLOW;
  }
  std::memset(info, 0, needed);
  info->AutoconfigEnabled = a->autoconfig ? 1 : 0;
  // Active means that automatic addressing is on and the adapter is up but lists no IPv4 address.
  info->AutoconfigActive = a->autoconfig && a->ipv4.empty() && a->up ? 1 : 0;
  auto* more = reinterpret_cast<IP_ADDR_STRING*>(info + 1);
  IP_ADDR_STRING* last = nullptr;
  for (size_t i = 0; i < dns.size(); ++i) {
    // The first server goes into the embedded record, later ones into the space after the
    // structure.
    IP_ADDR_STRING* entry = i == 0 ? &info->DnsServerList : more++;
    SetAddressText(*entry, dns[i]);
    if (last != nullptr) last->Next = entry;
    last = entry;
  }
  info->CurrentDnsServer = dns.empty() ? nullptr : &info->DnsServerList;
  *size = static_cast<ULONG>(needed);
  return ERROR_SUCCESS;
}

// Collects the rows in a vector first, because the size is known only after adapters that are down
// have been left out. Sorting there also leaves the caller's buffer untouched when it is too
// small.
extern "C" DWORD GetIpAddrTable(PMIB_IPADDRTABLE table, ULONG* size, BOOL order) {
  if (size == nullptr) return ERROR_INVALID_PARAMETER;
  std::vector<plat::netinfo::Adapter> adapters;
  if (!plat::netinfo::ListAdapters(adapters)) return ERROR_NOT_SUPPORTED;
  std::vector<MIB_IPADDRROW> rows;
  auto addRow = [&rows](DWORD index, const std::string& address, const std::string& mask) {
    MIB_IPADDRROW row{};
    row.dwAddr = NetworkOrder(address);
    row.dwMask = NetworkOrder(mask);
    row.dwIndex = index;
    row.dwBCastAddr = 1;
    row.dwReasmSize = 65535;
    row.wType = 1;  // primary
    rows.push_back(row);
  };
  // The loopback pseudo-interface's index as the address list gives it.
  DWORD highest = 0;
  bool oneTaken = false;
  // Adapters that are down count here too, so the loopback never takes an index one of them holds.
  // Indexes 1, 2 and 5 give the loopback 6; indexes 2 and 3 give it 1.
  for (const auto& a : adapters) {
    highest = std::max(highest, a.index);
    oneTaken = oneTaken || a.index == 1;
  }
  const DWORD loopbackIndex = oneTaken ? highest + 1 : 1;
  addRow(loopbackIndex, "127.0.0.1", "255.0.0.0");
  for (const auto& a : adapters) {
    if (!a.up) continue;
    for (const auto& ip : a.ipv4) addRow(a.index, ip.address, ip.mask);
  }
  const auto byAddress = [](const MIB_IPADDRROW& x, const MIB_IPADDRROW& y) {
    return ntohl(x.dwAddr) < ntohl(y.dwAddr);
  };
  const auto byIndex = [](const MIB_IPADDRROW& x, const MIB_IPADDRROW& y) { return x.dwIndex < y.dwIndex; };
  if (order) {
    std::stable_sort(rows.begin(), rows.end(), byAddress);
  } else {
    // The stable sort keeps an adapter's addresses in their listed order, as they share one index.
    std::stable_sort(rows.begin(), rows.end(), byIndex);
  }
  // MIB_IPADDRTABLE already contains one row, so the size is counted from the entry count and the
  // rows rather than from sizeof the table.
  const size_t needed = sizeof(DWORD) + std::max<size_t>(rows.size(), 1) * sizeof(MIB_IPADDRROW);
  if (table == nullptr || *size < needed) {
    *size = static_cast<ULONG>(needed);
    return ERROR_INSUFFICIENT_BUFFER;
  }
  table->dwNumEntries = static_cast<DWORD>(rows.size());
  std::copy(rows.begin(), rows.end(), table->table);
  *size = static_cast<ULONG>(needed);
  return ERROR_SUCCESS;
}

// Composes the text in a narrow string, then checks the caller's buffer and widens it. A null
// `text` is a way to ask for the length, which counts characters and includes the terminator.
extern "C" int WSAAddressToStringW(sockaddr* address, DWORD addressLength, void*, WCHAR* text, DWORD* length) {
  if (address == nullptr || length == nullptr) {
    SetLastError(kWsaEInval);
    return -1;
  }
  char host[INET6_ADDRSTRLEN] = {};
  std::string out;
  if (address->sa_family == AF_INET && addressLength >= sizeof(sockaddr_in)) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof(host));
    out = host;
    if (in->sin_port != 0) out += ":" + std::to_string(ntohs(in->sin_port));
  } else if (address->sa_family == AF_INET6 && addressLength >= sizeof(sockaddr_in6)) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof(host));
    out = host;
    // The scope must be added before the port so that the brackets enclose both: fe80::1 with
    // scope 3 and port 80 becomes "[fe80::1%3]:80", 14 characters, and *length is 15.
    if (in6->sin6_scope_id != 0) out += "%" + std::to_string(in6->sin6_scope_id);
    if (in6->sin6_port != 0) out = "[" + out + "]:" + std::to_string(ntohs(in6->sin6_port));
  } else {
    SetLastError(kWsaEInval);
    return -1;
  }
  const DWORD needed = static_cast<DWORD>(out.size() + 1);
  if (text == nullptr || *length < needed) {
    *length = needed;
    SetLastError(kWsaEFault);
    return -1;
  }
  // The text holds only ASCII characters, so widening them one by one is enough.
  for (size_t i = 0; i < out.size(); ++i) text[i] = static_cast<WCHAR>(out[i]);
  text[out.size()] = L'\0';
  *length = needed;
  return 0;
}
