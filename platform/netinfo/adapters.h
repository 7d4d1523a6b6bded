// The machine's network adapters, as the IP Helper lists them (loopback excluded), in the order of
// their interface index.
//
// They come from the real host (getifaddrs for the hardware and IPv4 addresses, /proc/net/route for
// the default gateways) unless the system root holds the fixture file kAdaptersFixture, which then
// is the whole list. One adapter per line, fields separated by blanks, the description last:
//
//   # name  address            IPv4 addresses (or -)          gateway (or -)  description
//   eth0    00-1A-2B-3C-4D-5E  192.168.1.10/24,10.0.0.2/8     192.168.1.1     Ethernet Adapter
//
// The address is 1 to 8 bytes in hexadecimal separated by "-" or ":"; an IPv4 address carries its
// prefix length. Blank lines and lines starting with "#" are skipped; a file without adapters is a
// machine without adapters.
//
// Lines starting with "+" add optional facts to the adapter above, as key=value words:
//
//   + ipv6=fe80::1/64,2001:db8::5/64 gw6=fe80::ff dns=192.168.1.53,2001:db8::53 wins=192.168.1.2
//   + dhcp=1 state=down type=131 autoconfig=0 netbios=0
//
// Without them an adapter is up, has no IPv6 address, DNS or WINS server, takes no DHCP lease, has
// automatic private addressing on, NetBIOS over TCP/IP on, and the Ethernet type. A link-local IPv6
// address gets the adapter's index as its scope.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/wintypes.h"

namespace plat::netinfo {

// Host path of the fixture below the system root.
inline constexpr const char* kAdaptersFixture = "network/adapters.txt";

struct Ipv4Address {
  std::string address;  // dotted text
  std::string mask;     // dotted text
};

struct Ipv6Address {
  std::string address;  // text without scope
  unsigned prefix = 64;
  uint32_t scope = 0;  // the interface index for a link-local address, else 0
};

struct Adapter {
  std::string name;  // the host's interface name
  std::string description;
  std::vector<uint8_t> hardwareAddress;
  DWORD index = 0;
  UINT type = 0;  // MIB_IF_TYPE_* (IF_TYPE_TUNNEL for tunnels)
  std::vector<Ipv4Address> ipv4;
  std::string gateway;  // dotted text, empty without a default route
  std::vector<Ipv6Address> ipv6;
  std::vector<std::string> gateways6;
  std::vector<std::string> dnsServers;  // IPv4 and IPv6 texts, in the order the resolver uses them
  std::vector<std::string> winsServers;
  bool up = true;
  bool dhcp = false;
  bool autoconfig = true;
  bool netbios = true;
};

// The adapters. False (last error ERROR_INVALID_DATA) for a fixture that is not in the form above,
// or when the host cannot list its interfaces (the host's error).
// *fromFixture, when given, tells whether the fixture made the list.
bool ListAdapters(std::vector<Adapter>& adapters, bool* fromFixture = nullptr);

// The adapter name the system gives out: a braced GUID text, derived from the interface name so
// that it stays the same while the interface does.
std::string AdapterGuidName(const std::string& interfaceName);

}  // namespace plat::netinfo
