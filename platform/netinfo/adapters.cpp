#include "platform/netinfo/adapters.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>

#include "platform/base/hostfs.h"
#include "platform/base/paths.h"
#include "platform/netinfo/iphelper.h"

namespace plat::netinfo {
namespace {

std::string Dotted(uint32_t networkOrder) {
  char text[INET_ADDRSTRLEN] = {};
  in_addr a{};
  a.s_addr = networkOrder;
  inet_ntop(AF_INET, &a, text, sizeof(text));
  return text;
}

std::string MaskOfPrefix(unsigned prefix) {
  const uint32_t mask = prefix == 0 ? 0 : 0xFFFFFFFFu << (32 - prefix);
  return Dotted(htonl(mask));
}

UINT TypeOfHardware(const std::string& name, unsigned short hatype) {
  switch (hatype) {
    case ARPHRD_ETHER: {
      // Wireless adapters present themselves as Ethernet; the system tells them apart.
      struct stat st;
      const bool wireless = stat(("/sys/class/net/" + name + "/wireless").c_str(), &st) == 0;
      return wireless ? IF_TYPE_IEEE80211 : MIB_IF_TYPE_ETHERNET;
    }
    case ARPHRD_PPP:
      return MIB_IF_TYPE_PPP;
    default:
      return MIB_IF_TYPE_OTHER;
  }
}

// Default gateways by interface, from the kernel's IPv4 routing table (read whole in one go).
std::map<std::string, std::string> DefaultGateways() {
  std::map<std::string, std::string> gateways;
  const int fd = open("/proc/net/route", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return gateways;
  std::string table;
  char buffer[8192];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof(buffer))) > 0) table.append(buffer, static_cast<size_t>(n));
  close(fd);
  size_t at = table.find('\n');  // past the column titles
  while (at != std::string::npos && ++at < table.size()) {
    const size_t end = table.find('\n', at);
    const std::string line = table.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end;
    char iface[64];
    char destination[16];
    char gateway[16];
    if (std::sscanf(line.c_str(), "%63s %15s %15s", iface, destination, gateway) != 3) continue;
    if (std::strcmp(destination, "00000000") != 0 || std::strcmp(gateway, "00000000") == 0 ||
        gateways.count(iface) != 0) {
      continue;
    }
    // The table prints the address as the host's 32-bit value, which on this host is network order.
    gateways[iface] = Dotted(static_cast<uint32_t>(std::strtoul(gateway, nullptr, 16)));
  }
  return gateways;
}

bool ListHostAdapters(std::vector<Adapter>& adapters) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    SetLastError(static_cast<DWORD>(ErrnoToWinError(errno)));
    return false;
  }
  std::map<std::string, Adapter> byName;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_name == nullptr || i->ifa_addr == nullptr || (i->ifa_flags & IFF_LOOPBACK) != 0) continue;
    Adapter& a = byName[i->ifa_name];
    a.name = i->ifa_name;
    if (i->ifa_addr->sa_family == AF_PACKET) {
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(i->ifa_addr);
      const size_t length = std::min<size_t>(ll->sll_halen, MAX_ADAPTER_ADDRESS_LENGTH);
      a.hardwareAddress.assign(ll->sll_addr, ll->sll_addr + length);
      a.index = static_cast<DWORD>(ll->sll_ifindex);
      a.type = TypeOfHardware(a.name, ll->sll_hatype);
    } else if (i->ifa_addr->sa_family == AF_INET && i->ifa_netmask != nullptr) {
      a.ipv4.push_back({Dotted(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr),
                        Dotted(reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr)});
    }
  }
  freeifaddrs(list);
  const auto gateways = DefaultGateways();
  adapters.clear();
  for (auto& [name, a] : byName) {
    if (a.index == 0) a.index = if_nametoindex(name.c_str());
    if (a.index == 0) continue;  // gone while we looked
    if (a.type == 0) a.type = MIB_IF_TYPE_OTHER;
    a.description = name;
    if (auto g = gateways.find(name); g != gateways.end()) a.gateway = g->second;
    adapters.push_back(std::move(a));
  }
  std::sort(adapters.begin(), adapters.end(), [](const Adapter& x, const Adapter& y) { return x.index < y.index; });
  return true;
}

bool ParseHardwareAddress(const std::string& text, std::vector<uint8_t>& bytes) {
  bytes.clear();
  size_t at = 0;
  while (at <= text.size()) {
    size_t end = text.find_first_of("-:", at);
    if (end == std::string::npos) end = text.size();
    const std::string part = text.substr(at, end - at);
    if (part.empty() || part.size() > 2 || part.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
      return false;
    }
    bytes.push_back(static_cast<uint8_t>(std::stoul(part, nullptr, 16)));
    at = end + 1;
  }
  return !bytes.empty() && bytes.size() <= MAX_ADAPTER_ADDRESS_LENGTH;
}

bool ParseIpv4(const std::string& text, std::string& dotted) {
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
  dotted = Dotted(a.s_addr);
  return true;
}

bool ParseIpv4List(const std::string& text, std::vector<Ipv4Address>& list) {
  if (text == "-") return true;
  std::istringstream items(text);
  std::string item;
  while (std::getline(items, item, ',')) {
    const size_t slash = item.find('/');
    if (slash == std::string::npos) return false;
    const std::string prefix = item.substr(slash + 1);
    if (prefix.empty() || prefix.size() > 2 || prefix.find_first_not_of("0123456789") != std::string::npos) {
      return false;
    }
    const unsigned bits = static_cast<unsigned>(std::stoul(prefix));
    Ipv4Address address;
    if (bits > 32 || !ParseIpv4(item.substr(0, slash), address.address)) return false;
    address.mask = MaskOfPrefix(bits);
    list.push_back(address);
  }
  return !list.empty();
}

bool ParseFixture(const std::string& content, std::vector<Adapter>& adapters) {
  std::istringstream lines(content);
  std::string line;
  adapters.clear();
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') continue;
    std::istringstream fields(line);
    std::string name, address, ipv4, gateway;
    if (!(fields >> name >> address >> ipv4 >> gateway)) return false;
    Adapter a;
    a.name = name;
    if (!ParseHardwareAddress(address, a.hardwareAddress) || !ParseIpv4List(ipv4, a.ipv4)) return false;
    if (gateway != "-" && !ParseIpv4(gateway, a.gateway)) return false;
    std::getline(fields >> std::ws, a.description);
    if (a.description.empty()) a.description = name;
    a.index = static_cast<DWORD>(adapters.size() + 1);
    a.type = MIB_IF_TYPE_ETHERNET;
    adapters.push_back(std::move(a));
  }
  return true;
}

// The fixture's content, when the system root has one.
bool ReadFixture(std::string& content) {
  const auto root = SysrootDir();
  if (!root) return false;
  HostFs& fs = GetHostFs();
  const int fd = fs.Open(*root + "/" + kAdaptersFixture, O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return false;
  content.clear();
  char buffer[4096];
  ssize_t n;
  while ((n = fs.Read(fd, buffer, sizeof(buffer))) > 0) content.append(buffer, static_cast<size_t>(n));
  fs.Close(fd);
  return n == 0;
}

}  // namespace

bool ListAdapters(std::vector<Adapter>& adapters, bool* fromFixture) {
  std::string fixture;
  const bool haveFixture = ReadFixture(fixture);
  if (fromFixture != nullptr) *fromFixture = haveFixture;
  if (!haveFixture) return ListHostAdapters(adapters);
  if (ParseFixture(fixture, adapters)) return true;
  adapters.clear();
  SetLastError(ERROR_INVALID_DATA);
  return false;
}

std::string AdapterGuidName(const std::string& interfaceName) {
  // Two FNV-1a passes with different starting values give the 128 bits of the GUID.
  auto fnv = [&](uint64_t hash) {
    for (const unsigned char c : interfaceName) hash = (hash ^ c) * 0x100000001B3ull;
    return hash;
  };
  const uint64_t high = fnv(0xCBF29CE484222325ull);
  const uint64_t low = fnv(0x84222325CBF29CE4ull);
  char text[40];
  std::snprintf(text, sizeof(text), "{%08X-%04X-%04X-%04X-%012llX}", static_cast<unsigned>(high >> 32),
                static_cast<unsigned>((high >> 16) & 0xFFFF), static_cast<unsigned>(high & 0xFFFF),
                static_cast<unsigned>(low >> 48), static_cast<unsigned long long>(low & 0xFFFFFFFFFFFFull));
  return text;
}

}  // namespace plat::netinfo
