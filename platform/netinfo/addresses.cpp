// GetAdaptersAddresses and GetBestInterface (addresses.h) over the adapter list of adapters.h.
#include "platform/netinfo/addresses.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/base/textconv.h"
#include "platform/netinfo/adapters.h"

namespace {

using plat::netinfo::Adapter;

uint32_t HostOrder(const std::string& dotted) {
  in_addr a = {};
  return inet_pton(AF_INET, dotted.c_str(), &a) == 1 ? ntohl(a.s_addr) : 0;
}

int PrefixLength(uint32_t mask) {
  int bits = 0;
  while (bits < 32 && (mask & (0x80000000u >> bits)) != 0) ++bits;
  return bits;
}

DWORD LoopbackIndex(const std::vector<Adapter>& adapters) {
  DWORD highest = 0;
  bool oneTaken = false;
  for (const Adapter& a : adapters) {
    highest = std::max(highest, a.index);
    oneTaken = oneTaken || a.index == 1;
  }
  return oneTaken ? highest + 1 : 1;
}

// The adapter list with the loopback pseudo-interface first, as the system lists it.
bool ListWithLoopback(std::vector<Adapter>& adapters, bool* fromFixture = nullptr) {
  if (!plat::netinfo::ListAdapters(adapters, fromFixture)) return false;
  Adapter loopback;
  loopback.name = "Loopback Pseudo-Interface 1";
  loopback.description = "Software Loopback Interface 1";
  loopback.index = LoopbackIndex(adapters);
  loopback.type = IF_TYPE_SOFTWARE_LOOPBACK;
  loopback.ipv4.push_back({"127.0.0.1", "255.0.0.0"});
  adapters.insert(adapters.begin(), std::move(loopback));
  return true;
}

std::wstring Widen(const std::string& text) {
  std::wstring out(text.size() + 1, L'\0');
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, out.data(), static_cast<int>(out.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) - 1 : 0);
  return out;
}

// Rounds a size up to the alignment of the records that follow.
size_t Align(size_t n) { return (n + 7) & ~static_cast<size_t>(7); }

}  // namespace

extern "C" {

ULONG GetAdaptersAddresses(ULONG family, ULONG, void*, PIP_ADAPTER_ADDRESSES addresses, ULONG* size) {
  if (size == nullptr) return ERROR_INVALID_PARAMETER;
  if (family != AF_INET && family != AF_UNSPEC)
    return family == AF_INET6 ? ERROR_NOT_SUPPORTED : ERROR_INVALID_PARAMETER;
  std::vector<Adapter> adapters;
  if (!ListWithLoopback(adapters)) return ERROR_NOT_ENOUGH_MEMORY;

  struct Texts {
    std::string adapterName;
    std::wstring description;
    std::wstring friendlyName;
  };
  std::vector<Texts> texts;
  size_t needed = 0;
  for (const Adapter& a : adapters) {
    Texts t;
    t.adapterName = a.type == IF_TYPE_SOFTWARE_LOOPBACK ? "{00000000-0000-0000-0000-000000000001}"
                                                        : plat::netinfo::AdapterGuidName(a.name);
    t.description = Widen(a.description);
    t.friendlyName = Widen(a.name);
    needed += Align(sizeof(IP_ADAPTER_ADDRESSES));
    needed += a.ipv4.size() * (Align(sizeof(IP_ADAPTER_UNICAST_ADDRESS)) + Align(sizeof(sockaddr_in)));
    needed += Align(t.adapterName.size() + 1);
    needed += Align((t.description.size() + 1 + t.friendlyName.size() + 1 + 1) * sizeof(WCHAR));
    texts.push_back(std::move(t));
  }
  if (addresses == nullptr || *size < needed) {
    *size = static_cast<ULONG>(needed);
    return ERROR_BUFFER_OVERFLOW;
  }
  std::memset(addresses, 0, needed);
  auto* at = reinterpret_cast<BYTE*>(addresses);
  auto take = [&at](size_t bytes) {
    BYTE* p = at;
    at += Align(bytes);
    return p;
  };
  IP_ADAPTER_ADDRESSES* previous = nullptr;
  for (size_t i = 0; i < adapters.size(); ++i) {
    const Adapter& a = adapters[i];
    auto* record = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(take(sizeof(IP_ADAPTER_ADDRESSES)));
    if (previous != nullptr) previous->Next = record;
    previous = record;
    record->Length = sizeof(IP_ADAPTER_ADDRESSES);
    record->IfIndex = a.index;
    record->IfType = a.type;
    record->OperStatus = IfOperStatusUp;
    record->Mtu = a.type == IF_TYPE_SOFTWARE_LOOPBACK ? 0xFFFFFFFFu : 1500;
    record->PhysicalAddressLength = static_cast<ULONG>(std::min<size_t>(a.hardwareAddress.size(), 8));
    std::copy_n(a.hardwareAddress.begin(), record->PhysicalAddressLength, record->PhysicalAddress);
    IP_ADAPTER_UNICAST_ADDRESS* previousAddress = nullptr;
    for (const auto& ip : a.ipv4) {
      auto* unicast = reinterpret_cast<IP_ADAPTER_UNICAST_ADDRESS*>(take(sizeof(IP_ADAPTER_UNICAST_ADDRESS)));
      auto* socketAddress = reinterpret_cast<sockaddr_in*>(take(sizeof(sockaddr_in)));
      socketAddress->sin_family = AF_INET;
      inet_pton(AF_INET, ip.address.c_str(), &socketAddress->sin_addr);
      unicast->Length = sizeof(IP_ADAPTER_UNICAST_ADDRESS);
      unicast->Address.lpSockaddr = reinterpret_cast<sockaddr*>(socketAddress);
      unicast->Address.iSockaddrLength = sizeof(sockaddr_in);
      unicast->OnLinkPrefixLength = static_cast<BYTE>(PrefixLength(HostOrder(ip.mask)));
      unicast->ValidLifetime = unicast->PreferredLifetime = unicast->LeaseLifetime = 0xFFFFFFFFu;
      if (previousAddress == nullptr) {
        record->FirstUnicastAddress = unicast;
      } else {
        previousAddress->Next = unicast;
      }
      previousAddress = unicast;
    }
    const Texts& t = texts[i];
    record->AdapterName = reinterpret_cast<char*>(take(t.adapterName.size() + 1));
    std::memcpy(record->AdapterName, t.adapterName.c_str(), t.adapterName.size() + 1);
    auto* wide =
        reinterpret_cast<WCHAR*>(take((t.description.size() + 1 + t.friendlyName.size() + 1 + 1) * sizeof(WCHAR)));
    record->DnsSuffix = wide;  // empty
    wide += 1;
    record->Description = wide;
    std::memcpy(wide, t.description.c_str(), (t.description.size() + 1) * sizeof(WCHAR));
    wide += t.description.size() + 1;
    record->FriendlyName = wide;
    std::memcpy(wide, t.friendlyName.c_str(), (t.friendlyName.size() + 1) * sizeof(WCHAR));
  }
  return ERROR_SUCCESS;
}

DWORD GetBestInterface(IPAddr destination, DWORD* index) {
  if (index == nullptr) return ERROR_INVALID_PARAMETER;
  std::vector<Adapter> adapters;
  // The listing tells whether the fixture is in force: one look at the system root, not two.
  bool fixture = false;
  if (!ListWithLoopback(adapters, &fixture)) return ERROR_CAN_NOT_COMPLETE;
  const uint32_t target = ntohl(destination);
  if ((target >> 24) == 127) {
    *index = adapters.front().index;  // the loopback pseudo-interface
    return NO_ERROR;
  }
  if (fixture) {
    // As a router would: the longest prefix holding the destination, else the default route.
    int bestLength = -1;
    for (const Adapter& a : adapters) {
      if (a.type == IF_TYPE_SOFTWARE_LOOPBACK) continue;
      for (const auto& ip : a.ipv4) {
        const uint32_t mask = HostOrder(ip.mask);
        const int length = PrefixLength(mask);
        if ((HostOrder(ip.address) & mask) == (target & mask) && length > bestLength) {
          bestLength = length;
          *index = a.index;
        }
      }
    }
    if (bestLength >= 0) return NO_ERROR;
    for (const Adapter& a : adapters) {
      if (!a.gateway.empty()) {
        *index = a.index;
        return NO_ERROR;
      }
    }
    return ERROR_HOST_UNREACHABLE;
  }
  // The host's routing decides: the source address of a connected UDP socket (nothing is sent).
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return ERROR_CAN_NOT_COMPLETE;
  sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  to.sin_addr.s_addr = destination;
  sockaddr_in local = {};
  socklen_t length = sizeof(local);
  const bool routed = connect(s, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0 &&
                      getsockname(s, reinterpret_cast<sockaddr*>(&local), &length) == 0;
  close(s);
  if (!routed) return ERROR_HOST_UNREACHABLE;
  for (const Adapter& a : adapters) {
    for (const auto& ip : a.ipv4) {
      if (HostOrder(ip.address) == ntohl(local.sin_addr.s_addr)) {
        *index = a.index;
        return NO_ERROR;
      }
    }
  }
  return ERROR_HOST_UNREACHABLE;
}

}  // extern "C"
