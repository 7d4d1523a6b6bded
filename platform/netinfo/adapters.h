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

struct Adapter {
  std::string name;  // the host's interface name
  std::string description;
  std::vector<uint8_t> hardwareAddress;
  DWORD index = 0;
  UINT type = 0;  // MIB_IF_TYPE_*
  std::vector<Ipv4Address> ipv4;
  std::string gateway;  // dotted text, empty without a default route
};

// The adapters. False (last error ERROR_INVALID_DATA) for a fixture that is not in the form above,
// or when the host cannot list its interfaces (the host's error).
// *fromFixture, when given, tells whether the fixture made the list.
bool ListAdapters(std::vector<Adapter>& adapters, bool* fromFixture = nullptr);

// The adapter name the system gives out: a braced GUID text, derived from the interface name so
// that it stays the same while the interface does.
std::string AdapterGuidName(const std::string& interfaceName);

}  // namespace plat::netinfo
