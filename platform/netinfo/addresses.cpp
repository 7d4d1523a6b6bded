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

// Counts the leading one bits and stops at the first zero: 0xFFFFFF00 gives 24. Testing bits < 32
// first keeps the shift below the width of the type.
int PrefixLength(uint32_t mask) {
  int bits = 0;
  while (bits < 32 && (mask & (0x80000000u >> bits)) != 0) ++bits;
  return bits;
}

// Keeps the loopback's index unique. Host adapters 2 and 3 leave 1 free for it; three fixture
// adapters, numbered 1 to 3, push it to 4.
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
  loopback.ipv6.push_back({"::1", 128, 0});
  loopback.netbios = false;
  adapters.insert(adapters.begin(), std::move(loopback));
  return true;
}

std::wstring Widen(const std::string& text) {
  // One unit per byte plus the terminator is enough, since UTF-16 never needs more units than
  // UTF-8 needs bytes. The length -1 makes the returned count include the terminator, hence n - 1
  // below; a failed conversion gives an empty string.
  std::wstring out(text.size() + 1, L'\0');
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, out.data(), static_cast<int>(out.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) - 1 : 0);
  return out;
}

// Rounds a size up to the alignment of the records that follow.
size_t Align(size_t n) { return (n + 7) & ~static_cast<size_t>(7); }

// Lays records out one after another in a buffer, or only counts their bytes when there is none.
class Arena {
 public:
  // A null base only counts. There is no bounds check, so a real buffer must be zeroed and at
  // least as large as a counting run with the same calls reported.
  explicit Arena(BYTE* base) : base_(base) {}
  size_t Used() const { return used_; }

  template <typename T>
  T* Take() {
    return reinterpret_cast<T*>(Bytes(sizeof(T)));
  }
  // The terminator is copied too: a GUID text of 38 characters takes 39 bytes, which Bytes rounds
  // up to 40.
  char* Text(const std::string& text) {
    char* p = reinterpret_cast<char*>(Bytes(text.size() + 1));
    if (p != nullptr) std::memcpy(p, text.c_str(), text.size() + 1);
    return p;
  }
  WCHAR* Wide(const std::wstring& text) {
    auto* p = reinterpret_cast<WCHAR*>(Bytes((text.size() + 1) * sizeof(WCHAR)));
    if (p != nullptr) std::memcpy(p, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
    return p;
  }
  // A socket address of an IPv4 or IPv6 text, into `target` when writing.
  void Socket(SOCKET_ADDRESS* target, const std::string& text, uint32_t scope) {
    // A colon decides the family. The space is taken before the null checks, so counting and
    // writing advance by the same amount.
    if (text.find(':') == std::string::npos) {
      auto* in = Take<sockaddr_in>();
      if (target == nullptr || in == nullptr) return;
      in->sin_family = AF_INET;
      inet_pton(AF_INET, text.c_str(), &in->sin_addr);
      target->lpSockaddr = reinterpret_cast<sockaddr*>(in);
      target->iSockaddrLength = sizeof(sockaddr_in);
      return;
    }
    auto* in6 = Take<sockaddr_in6>();
    if (target == nullptr || in6 == nullptr) return;
    in6->sin6_family = AF_INET6;
    inet_pton(AF_INET6, text.c_str(), &in6->sin6_addr);
    in6->sin6_scope_id = scope;
    target->lpSockaddr = reinterpret_cast<sockaddr*>(in6);
    target->iSockaddrLength = sizeof(sockaddr_in6);
  }

 private:
  // Advances used_ even without a buffer, which is what makes counting work. Rounding each size
  // keeps the blocks at multiples of 8 from the base.
  BYTE* Bytes(size_t n) {
    BYTE* p = base_ == nullptr ? nullptr : base_ + used_;
    used_ += Align(n);
    return p;
  }
  BYTE* base_;
  size_t used_ = 0;
};

// A singly linked list of records built in an arena, each with its Length set.
template <typename T>
struct Chain {
  // Returns null while counting, so callers test the result before writing. Next is not set on a
  // new item; the end of the list relies on the zeroed buffer.
  T* Add(Arena& arena) {
    T* item = arena.Take<T>();
    if (item == nullptr) return nullptr;
    item->Length = sizeof(T);
    if (last == nullptr) {
      first = item;
    } else {
      last->Next = item;
    }
    last = item;
    return item;
  }
  T* first = nullptr;
  T* last = nullptr;
};

}  // namespace

extern "C" {

// A null or short buffer gives ERROR_BUFFER_OVERFLOW with the required size in *size, and the
// caller tries again. Each call lists the adapters anew, so the required size can change between
// two calls.
ULONG GetAdaptersAddresses(ULONG family, ULONG flags, void*, PIP_ADAPTER_ADDRESSES addresses, ULONG* size) {
  if (size == nullptr) return ERROR_INVALID_PARAMETER;
  if (family != AF_INET && family != AF_INET6 && family != AF_UNSPEC) return ERROR_INVALID_PARAMETER;
  std::vector<Adapter> adapters;
  if (!ListWithLoopback(adapters)) return ERROR_NOT_ENOUGH_MEMORY;
  const bool v4 = family != AF_INET6;
  const bool v6 = family != AF_INET;
  // One walk lays the records out: first over no buffer to learn the size, then to write them.
  size_t needed = 0;
  for (int round = 0; round < 2; ++round) {
    const bool write = round == 1;
    if (write) {
      if (addresses == nullptr || *size < needed) {
        *size = static_cast<ULONG>(needed);
        return ERROR_BUFFER_OVERFLOW;
      }
      // Fields not set later, such as socket ports and the Next of a last record, depend on this
      // clearing.
      std::memset(addresses, 0, needed);
    }
    Arena arena(write ? reinterpret_cast<BYTE*>(addresses) : nullptr);
    IP_ADAPTER_ADDRESSES* previous = nullptr;
    // The arena calls in this loop must not depend on write. A block taken only in the second
    // round would be missing from needed and could run past the caller's buffer.
    for (const Adapter& a : adapters) {
      auto* record = arena.Take<IP_ADAPTER_ADDRESSES>();
      const bool loopback = a.type == IF_TYPE_SOFTWARE_LOOPBACK;
      const std::string guid =
          loopback ? "{00000000-0000-0000-0000-000000000001}" : plat::netinfo::AdapterGuidName(a.name);
      const std::wstring description = Widen(a.description);
      const std::wstring friendly = Widen(a.name);
      char* adapterName = arena.Text(guid);
      WCHAR* dnsSuffix = arena.Wide(L"");
      WCHAR* descriptionText = arena.Wide(description);
      WCHAR* friendlyText = arena.Wide(friendly);
      Chain<IP_ADAPTER_UNICAST_ADDRESS> unicast;
      Chain<IP_ADAPTER_SERVER_ADDRESS> dns;
      Chain<IP_ADAPTER_SERVER_ADDRESS> gateways;
      Chain<IP_ADAPTER_SERVER_ADDRESS> wins;
      // An adapter that is down still gets its record and texts, but its address, DNS, gateway and
      // WINS lists stay empty.
      if (a.up) {
        if (v4) {
          for (const auto& ip : a.ipv4) {
            auto* u = unicast.Add(arena);
            arena.Socket(u ? &u->Address : nullptr, ip.address, 0);
            if (u) u->OnLinkPrefixLength = static_cast<BYTE>(PrefixLength(HostOrder(ip.mask)));
          }
        }
        if (v6) {
          for (const auto& ip : a.ipv6) {
            auto* u = unicast.Add(arena);
            arena.Socket(u ? &u->Address : nullptr, ip.address, ip.scope);
            if (u) u->OnLinkPrefixLength = static_cast<BYTE>(ip.prefix);
          }
        }
        for (const auto& server : a.dnsServers) {
          const bool isV6 = server.find(':') != std::string::npos;
          if (isV6 ? !v6 : !v4) continue;
          auto* d = dns.Add(arena);
          arena.Socket(d ? &d->Address : nullptr, server, 0);
        }
        if ((flags & GAA_FLAG_INCLUDE_GATEWAYS) != 0) {
          if (v4 && !a.gateway.empty()) {
            auto* g = gateways.Add(arena);
            arena.Socket(g ? &g->Address : nullptr, a.gateway, 0);
          }
          // Without IPv6 the loop runs over an empty temporary, which the range-based for keeps
          // alive until it ends.
          for (const auto& gw : v6 ? a.gateways6 : std::vector<std::string>()) {
            auto* g = gateways.Add(arena);
            // A link-local address has meaning only on its own link, so the adapter's index goes
            // along as the scope.
            const bool linkLocal = gw.compare(0, 4, "fe80") == 0;
            arena.Socket(g ? &g->Address : nullptr, gw, linkLocal ? a.index : 0);
          }
        }
        if ((flags & GAA_FLAG_INCLUDE_WINS_INFO) != 0 && v4) {
          for (const auto& server : a.winsServers) {
            auto* w = wins.Add(arena);
            arena.Socket(w ? &w->Address : nullptr, server, 0);
          }
        }
      }
      // While counting, record is null, so the writes to it have to stay below this line.
      if (!write) continue;
      if (previous != nullptr) previous->Next = record;
      previous = record;
      record->Length = sizeof(IP_ADAPTER_ADDRESSES);
      record->IfIndex = a.index;
      record->Ipv6IfIndex = a.index;
      record->IfType = a.type;
      record->OperStatus = a.up ? IfOperStatusUp : IfOperStatusDown;
      record->Mtu = loopback ? 0xFFFFFFFFu : 1500;
      // The system keeps at most 8 address bytes; a longer hardware address is cut, never overrun.
      record->PhysicalAddressLength = static_cast<ULONG>(std::min<size_t>(a.hardwareAddress.size(), 8));
      std::copy_n(a.hardwareAddress.begin(), record->PhysicalAddressLength, record->PhysicalAddress);
      // The IPv6 bit follows the adapter's own addresses, whatever family was asked for.
      record->Flags = IP_ADAPTER_IPV4_ENABLED | (a.ipv6.empty() ? 0u : IP_ADAPTER_IPV6_ENABLED) |
                      (a.dhcp ? IP_ADAPTER_DHCP_ENABLED : 0u) |
                      (a.netbios && !loopback ? IP_ADAPTER_NETBIOS_OVER_TCPIP_ENABLED : 0u);
      // These pointers lead into the caller's buffer, behind the record, so the buffer must stay
      // in place while the records are in use.
      record->AdapterName = adapterName;
      record->DnsSuffix = dnsSuffix;
      record->Description = descriptionText;
      record->FriendlyName = friendlyText;
      record->FirstUnicastAddress = unicast.first;
      record->FirstDnsServerAddress = dns.first;
      record->FirstGatewayAddress = gateways.first;
      record->FirstWinsServerAddress = wins.first;
      record->Luid = a.index;
      record->TunnelType = a.type == IF_TYPE_TUNNEL ? 1 : 0;  // "other" tunnel
    }
    needed = arena.Used();
  }
  *size = static_cast<ULONG>(needed);
  return ERROR_SUCCESS;
}

// Takes the destination in network byte order. *index is written only on paths that return
// NO_ERROR.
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
  // Connecting makes the kernel pick a route and a source address, which getsockname then reads;
  // without a route connect fails.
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
  // Reached when the source address belongs to none of the listed adapters.
  return ERROR_HOST_UNREACHABLE;
}

}  // extern "C"
