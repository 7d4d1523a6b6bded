/*
 * Builds the list of network adapters, either from a fixture text under the system root or from
 * the running Linux host, and derives a stable GUID-shaped name from an interface name.
 * ListAdapters tries the fixture first; once it is read it is the sole source, and a malformed one
 * is an error with no fallback to the host. The host path merges the getifaddrs entries into one
 * Adapter per interface, then adds gateways, DNS servers and DHCP state, and sorts last. Nothing
 * is cached between calls, so a new listing reflects the current state.
 */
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

// Expects the value in network byte order, as in_addr holds it; a host-order number has to pass
// through htonl first.
std::string Dotted(uint32_t networkOrder) {
  char text[INET_ADDRSTRLEN] = {};
  in_addr a{};
  a.s_addr = networkOrder;
  inet_ntop(AF_INET, &a, text, sizeof(text));
  return text;
}

// Sets the top bits: a prefix of 24 gives 0xFFFFFF00, thus 255.255.255.0. Zero is handled apart
// because shifting a 32-bit value by 32 is undefined. ParseIpv4List makes sure the prefix is at
// most 32.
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
    case ARPHRD_TUNNEL:
    case ARPHRD_TUNNEL6:
    case ARPHRD_SIT:
    case ARPHRD_IPGRE:
    case ARPHRD_NONE:  // tun and WireGuard devices carry bare IP packets
      return IF_TYPE_TUNNEL;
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
  // Here at stands on the newline before the next row, and ++at steps onto the row itself. It is
  // moved to the row's end before any continue below, otherwise a skipped row would be read again
  // from within.
  while (at != std::string::npos && ++at < table.size()) {
    const size_t end = table.find('\n', at);
    const std::string line = table.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end;
    char iface[64];
    char destination[16];
    char gateway[16];
    if (std::sscanf(line.c_str(), "%63s %15s %15s", iface, destination, gateway) != 3) continue;
    // Keeps the first default route with a nonzero next hop for each interface. As an example of
    // the conversion below, the gateway field 0101A8C0 lies in the memory of a little-endian host
    // as C0 A8 01 01, which Dotted prints as 192.168.1.1.
    if (std::strcmp(destination, "00000000") != 0 || std::strcmp(gateway, "00000000") == 0 ||
        gateways.count(iface) != 0) {
      continue;
    }
    // The table prints the address as the host's 32-bit value, which on this host is network order.
    gateways[iface] = Dotted(static_cast<uint32_t>(std::strtoul(gateway, nullptr, 16)));
  }
  return gateways;
}

constexpr size_t kMaxFactsFile = 1 << 20;  // routing tables, leases and resolver files are small

// Replaces content and returns false when the open or a read fails. After a read error content may
// hold part of the file, so callers use it only on true.
bool ReadSmallFile(const std::string& path, std::string& content) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  content.clear();
  char buffer[8192];
  ssize_t n;
  // The size is tested before each append, so the text can pass the limit by less than one buffer.
  // A longer file yields its leading part and still counts as success.
  while ((n = read(fd, buffer, sizeof(buffer))) > 0 && content.size() < kMaxFactsFile) {
    content.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return n >= 0;
}

std::vector<std::string> Words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// "fe800000000000000000000000000001" -> "fe80::1".
std::string Ipv6FromHex(const std::string& hex) {
  in6_addr a{};
  if (hex.size() != 32) return {};
  for (size_t i = 0; i < 16; ++i) a.s6_addr[i] = static_cast<uint8_t>(std::stoul(hex.substr(i * 2, 2), nullptr, 16));
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, &a, text, sizeof(text));
  return text;
}

// IPv6 default gateways by interface, from /proc/net/ipv6_route (destination ::/0 with a next hop).
std::map<std::string, std::vector<std::string>> DefaultGateways6() {
  std::map<std::string, std::vector<std::string>> gateways;
  std::string table;
  if (!ReadSmallFile("/proc/net/ipv6_route", table)) return gateways;
  std::istringstream lines(table);
  for (std::string line; std::getline(lines, line);) {
    const auto w = Words(line);
    // Word 0 is the destination, 1 its prefix length, 4 the next hop and 9 the device, so ten
    // words are needed before w[9] may be read. An all-zero next hop means the route has no
    // gateway to report.
    if (w.size() < 10 || w[0] != std::string(32, '0') || w[1] != "00" || w[4] == std::string(32, '0')) continue;
    const std::string gw = Ipv6FromHex(w[4]);
    auto& list = gateways[w[9]];
    if (!gw.empty() && std::find(list.begin(), list.end(), gw) == list.end()) list.push_back(gw);
  }
  return gateways;
}

// The value of "KEY=" lines of a systemd state file, split into words.
std::vector<std::string> StateValue(const std::string& path, const std::string& key) {
  std::string content;
  if (!ReadSmallFile(path, content)) return {};
  std::istringstream lines(content);
  for (std::string line; std::getline(lines, line);) {
    if (line.compare(0, key.size() + 1, key + "=") == 0) return Words(line.substr(key.size() + 1));
  }
  return {};
}

// The DNS servers of a link as the resolver service keeps them per link; empty when it keeps none.
std::vector<std::string> LinkDnsServers(DWORD index) {
  const std::string id = std::to_string(index);
  auto servers = StateValue("/run/systemd/resolve/netif/" + id, "SERVERS");
  if (servers.empty()) servers = StateValue("/run/systemd/netif/links/" + id, "DNS");
  // Entries may carry a port or a name ("1.1.1.1:53#dns.example"): keep the address.
  for (auto& s : servers) {
    s = s.substr(0, s.find('#'));
    in6_addr a6{};
    if (inet_pton(AF_INET6, s.c_str(), &a6) != 1 && s.find(':') != std::string::npos && s.front() != '[') {
      s = s.substr(0, s.find(':'));
    }
  }
  return servers;
}

// The name servers of resolv.conf, the stub resolver's own loopback address left out.
std::vector<std::string> ResolvConfServers() {
  std::string content;
  std::vector<std::string> servers;
  if (!ReadSmallFile("/etc/resolv.conf", content)) return servers;
  std::istringstream lines(content);
  for (std::string line; std::getline(lines, line);) {
    const auto w = Words(line);
    if (w.size() >= 2 && w[0] == "nameserver" && w[1].compare(0, 4, "127.") != 0 && w[1] != "::1") {
      servers.push_back(w[1]);
    }
  }
  return servers;
}

// Whether the link holds a DHCP lease: the network service's lease file, or a dhclient lease naming it.
bool HoldsDhcpLease(const std::string& name, DWORD index) {
  struct stat st;
  if (stat(("/run/systemd/netif/leases/" + std::to_string(index)).c_str(), &st) == 0) return true;
  for (const char* file :
       {"/var/lib/dhcp/dhclient.leases", "/var/lib/dhcp/dhclient.", "/var/lib/dhclient/dhclient.leases"}) {
    std::string content;
    std::string path = file;
    // The entry ending in a dot is a stem: for eth0 it becomes /var/lib/dhcp/dhclient.eth0.leases.
    if (path.back() == '.') path += name + ".leases";
    // The closing quote in the search text keeps eth1 from matching a lease of eth10.
    if (ReadSmallFile(path, content) && content.find("interface \"" + name + "\"") != std::string::npos) {
      return true;
    }
  }
  return false;
}

bool ListHostAdapters(std::vector<Adapter>& adapters) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    SetLastError(static_cast<DWORD>(ErrnoToWinError(errno)));
    return false;
  }
  std::map<std::string, Adapter> byName;
  // An interface appears once per address and once more for its hardware (AF_PACKET). The map
  // gathers these by name: a link with one IPv4 and two IPv6 addresses takes four entries and
  // becomes one Adapter.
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
      // IFF_UP only says the interface is enabled; IFF_RUNNING adds that the link is operational,
      // so an unplugged cable counts as down.
      a.up = (i->ifa_flags & IFF_UP) != 0 && (i->ifa_flags & IFF_RUNNING) != 0;
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      char text[INET6_ADDRSTRLEN] = {};
      inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof(text));
      // The prefix is the number of one bits in the netmask: eight bytes of 0xFF give 64. Without
      // a netmask it stays 0.
      unsigned prefix = 0;
      if (i->ifa_netmask != nullptr) {
        for (const uint8_t byte : reinterpret_cast<const sockaddr_in6*>(i->ifa_netmask)->sin6_addr.s6_addr) {
          prefix += static_cast<unsigned>(__builtin_popcount(byte));
        }
      }
      a.ipv6.push_back({text, prefix, in6->sin6_scope_id});
    } else if (i->ifa_addr->sa_family == AF_INET && i->ifa_netmask != nullptr) {
      a.ipv4.push_back({Dotted(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr),
                        Dotted(reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr)});
    }
  }
  freeifaddrs(list);
  const auto gateways = DefaultGateways();
  const auto gateways6 = DefaultGateways6();
  adapters.clear();
  for (auto& [name, a] : byName) {
    // The index is still 0 when no AF_PACKET entry was seen, so it is looked up by name. It must
    // be known before the DNS and lease lookups, which build file names from it.
    if (a.index == 0) a.index = if_nametoindex(name.c_str());
    if (a.index == 0) continue;  // gone while we looked
    if (a.type == 0) a.type = MIB_IF_TYPE_OTHER;
    a.description = name;
    if (auto g = gateways.find(name); g != gateways.end()) a.gateway = g->second;
    if (auto g = gateways6.find(name); g != gateways6.end()) a.gateways6 = g->second;
    a.dnsServers = LinkDnsServers(a.index);
    a.dhcp = HoldsDhcpLease(name, a.index);
    adapters.push_back(std::move(a));
  }
  // Without per-link servers, the system's resolver list belongs to the adapter of the default route.
  const bool anyLinkDns =
      std::any_of(adapters.begin(), adapters.end(), [](const Adapter& a) { return !a.dnsServers.empty(); });
  if (!anyLinkDns) {
    // The list is still in name order here, as the sort by index follows, so the first name with
    // an IPv4 gateway gets the servers and the loop stops.
    for (Adapter& a : adapters) {
      if (!a.gateway.empty()) {
        a.dnsServers = ResolvConfServers();
        break;
      }
    }
  }
  std::sort(adapters.begin(), adapters.end(), [](const Adapter& x, const Adapter& y) { return x.index < y.index; });
  return true;
}

bool ParseHardwareAddress(const std::string& text, std::vector<uint8_t>& bytes) {
  bytes.clear();
  size_t at = 0;
  // The test is <= so that a trailing separator is noticed: for "00-" the second pass starts at
  // the end, finds an empty part and fails. After a valid last part, at is size + 1 and the loop
  // ends.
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

// The index must already be final, because link-local addresses copy it as their scope. An item
// without a slash keeps the default prefix of 64.
bool ParseIpv6List(const std::string& text, DWORD index, std::vector<Ipv6Address>& list) {
  std::istringstream items(text);
  for (std::string item; std::getline(items, item, ',');) {
    const size_t slash = item.find('/');
    Ipv6Address address;
    if (slash != std::string::npos) {
      const std::string prefix = item.substr(slash + 1);
      if (prefix.empty() || prefix.size() > 3 || prefix.find_first_not_of("0123456789") != std::string::npos) {
        return false;
      }
      address.prefix = static_cast<unsigned>(std::stoul(prefix));
      item.resize(slash);
    }
    in6_addr a{};
    if (address.prefix > 128 || inet_pton(AF_INET6, item.c_str(), &a) != 1) return false;
    char canonical[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, &a, canonical, sizeof(canonical));
    address.address = canonical;
    if (IN6_IS_ADDR_LINKLOCAL(&a)) address.scope = index;
    list.push_back(address);
  }
  return true;
}

// Any IPv4 or IPv6 address texts, comma-separated, in canonical form.
bool ParseAddressList(const std::string& text, bool ipv6Only, std::vector<std::string>& list) {
  std::istringstream items(text);
  for (std::string item; std::getline(items, item, ',');) {
    char canonical[INET6_ADDRSTRLEN] = {};
    in_addr a4{};
    in6_addr a6{};
    // Parsing decides the family, and inet_ntop then gives one spelling: 2001:DB8:0:0::53 is
    // stored as 2001:db8::53. GetAdaptersAddresses relies on the lowercase form when it looks for
    // fe80 gateways.
    if (!ipv6Only && inet_pton(AF_INET, item.c_str(), &a4) == 1) {
      inet_ntop(AF_INET, &a4, canonical, sizeof(canonical));
    } else if (inet_pton(AF_INET6, item.c_str(), &a6) == 1) {
      inet_ntop(AF_INET6, &a6, canonical, sizeof(canonical));
    } else {
      return false;
    }
    list.push_back(canonical);
  }
  return true;
}

bool ParseFlag(const std::string& text, bool& flag) {
  if (text != "0" && text != "1") return false;
  flag = text == "1";
  return true;
}

// The "+ key=value ..." words of an adapter's optional facts.
bool ParseFacts(const std::string& line, Adapter& a) {
  // Splitting starts after the first plus sign, so the blank behind it is optional. An unknown key
  // leaves ok false and fails the line. A repeated list key appends, while a repeated flag, state
  // or type replaces the earlier value.
  std::istringstream words(line.substr(line.find('+') + 1));
  for (std::string word; words >> word;) {
    const size_t equals = word.find('=');
    if (equals == std::string::npos) return false;
    const std::string key = word.substr(0, equals);
    const std::string value = word.substr(equals + 1);
    bool ok = false;
    if (key == "ipv6") {
      ok = ParseIpv6List(value, a.index, a.ipv6);
    } else if (key == "gw6") {
      ok = ParseAddressList(value, true, a.gateways6);
    } else if (key == "dns") {
      ok = ParseAddressList(value, false, a.dnsServers);
    } else if (key == "wins") {
      std::vector<std::string> wins;
      // WINS servers must be IPv4, but ParseAddressList also accepts IPv6 here, so a colon marks
      // an entry to refuse.
      ok = ParseAddressList(value, false, wins) &&
           std::all_of(wins.begin(), wins.end(), [](const std::string& w) { return w.find(':') == std::string::npos; });
      a.winsServers.insert(a.winsServers.end(), wins.begin(), wins.end());
    } else if (key == "dhcp") {
      ok = ParseFlag(value, a.dhcp);
    } else if (key == "autoconfig") {
      ok = ParseFlag(value, a.autoconfig);
    } else if (key == "netbios") {
      ok = ParseFlag(value, a.netbios);
    } else if (key == "state") {
      ok = value == "up" || value == "down";
      a.up = value == "up";
    } else if (key == "type") {
      ok = !value.empty() && value.size() <= 4 && value.find_first_not_of("0123456789") == std::string::npos;
      if (ok) a.type = static_cast<UINT>(std::stoul(value));
    }
    if (!ok) return false;
  }
  return true;
}

// Stops at the first bad line and may leave adapters partly filled; ListAdapters clears them in
// that case.
bool ParseFixture(const std::string& content, std::vector<Adapter>& adapters) {
  std::istringstream lines(content);
  std::string line;
  adapters.clear();
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') continue;
    if (line[first] == '+') {
      if (adapters.empty() || !ParseFacts(line, adapters.back())) return false;
      continue;
    }
    std::istringstream fields(line);
    std::string name, address, ipv4, gateway;
    if (!(fields >> name >> address >> ipv4 >> gateway)) return false;
    Adapter a;
    a.name = name;
    if (!ParseHardwareAddress(address, a.hardwareAddress) || !ParseIpv4List(ipv4, a.ipv4)) return false;
    if (gateway != "-" && !ParseIpv4(gateway, a.gateway)) return false;
    std::getline(fields >> std::ws, a.description);
    if (a.description.empty()) a.description = name;
    // Numbering from 1 in file order keeps the list sorted by index without a sort. The index is
    // set before the adapter's "+" lines are read, since its link-local scopes depend on it.
    a.index = static_cast<DWORD>(adapters.size() + 1);
    a.type = MIB_IF_TYPE_ETHERNET;
    adapters.push_back(std::move(a));
  }
  return true;
}

// The fixture's content, when the system root has one.
bool ReadFixture(std::string& content) {
  const auto root = SysrootDir();
  // A missing system root, a failed open and a failed read all return false, which sends
  // ListAdapters to the host. An empty file returns true and means a machine without adapters.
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
  // Set before parsing, so it is true for a malformed fixture as well.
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
  // Room for 32 digits, 4 hyphens, 2 braces and the terminator, 39 bytes in all. A high of
  // 0x1122334455667788 would start the text with 11223344-5566-7788, and low fills the last two
  // groups. Changing the hash or this layout renames the adapters.
  char text[40];
  std::snprintf(text, sizeof(text), "{%08X-%04X-%04X-%04X-%012llX}", static_cast<unsigned>(high >> 32),
                static_cast<unsigned>((high >> 16) & 0xFFFF), static_cast<unsigned>(high & 0xFFFF),
                static_cast<unsigned>(low >> 48), static_cast<unsigned long long>(low & 0xFFFFFFFFFFFFull));
  return text;
}

}  // namespace plat::netinfo
