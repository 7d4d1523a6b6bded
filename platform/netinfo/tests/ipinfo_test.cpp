// The optional adapter facts (IPv6, DNS, gateways, WINS, DHCP, state, tunnels), GetPerAdapterInfo,
// GetIpAddrTable and address texts; the host's adapters against `ip -j addr`.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <json/json.h>

#include "platform/netinfo/adapters.h"
#include "platform/netinfo/addresses.h"
#include "platform/netinfo/iphelper.h"
#include "platform/netinfo/ipinfo.h"
#include "platform/testing/testkit.h"

namespace {

using plat::testing::TempSysroot;
using plat::testing::WriteHostFile;

// A "+" line adds key=value facts to the adapter line above it. The adapters are numbered from 1
// in the order of the text, so the tests reach eth0 as index 1 and wlan0 as index 2.
constexpr const char* kFixture =
    "eth0 00-0C-29-0A-BB-01 192.168.1.10/24 192.168.1.1 Lab Ethernet\n"
    "+ ipv6=fe80::1/64,2001:db8::10/48 gw6=fe80::ff dns=192.168.1.53,2001:db8::53,10.0.0.53 wins=192.168.1.2\n"
    "+ dhcp=1\n"
    "wlan0 02-00-00-AA-BB-CC 10.9.9.9/16 - Lab Wireless\n"
    "+ state=down autoconfig=0\n"
    "tun0 00 10.8.0.2/24 - Lab Tunnel\n"
    "+ type=131\n";

// On success the length comes back with the terminator counted, hence the "- 1". Address texts are
// plain ASCII, so copying wide characters into a narrow string loses nothing.
std::string Text(const SOCKET_ADDRESS& a) {
  WCHAR buffer[64] = {};
  DWORD length = 64;
  if (WSAAddressToStringW(a.lpSockaddr, static_cast<DWORD>(a.iSockaddrLength), nullptr, buffer, &length) != 0) {
    return "<error>";
  }
  return std::string(buffer, buffer + length - 1);
}

// Works for any record type with Next and Address members, so one helper reads the unicast, DNS,
// gateway and WINS lists. A null head gives an empty vector.
template <typename T>
std::vector<std::string> Texts(const T* first) {
  std::vector<std::string> out;
  for (const T* a = first; a != nullptr; a = a->Next) out.push_back(Text(a->Address));
  return out;
}

class IpInfo : public ::testing::Test {
 protected:
  // Asks for the size, then for the data. The checks are EXPECT because gtest's ASSERT needs a
  // function returning void. The records link to each other by address, so the vector has to be
  // returned without copying its storage: a copy would still point into the original.
  std::vector<unsigned char> Addresses(ULONG family, ULONG flags) {
    ULONG size = 0;
    EXPECT_EQ(GetAdaptersAddresses(family, flags, nullptr, nullptr, &size), static_cast<ULONG>(ERROR_BUFFER_OVERFLOW));
    std::vector<unsigned char> buffer(size);
    EXPECT_EQ(
        GetAdaptersAddresses(family, flags, nullptr, reinterpret_cast<PIP_ADAPTER_ADDRESSES>(buffer.data()), &size),
        static_cast<ULONG>(ERROR_SUCCESS));
    return buffer;
  }
  // The result points into `buffer` and is good only as long as that lives; null when no adapter
  // has the name.
  static const IP_ADAPTER_ADDRESSES* Find(const std::vector<unsigned char>& buffer, const std::wstring& name) {
    for (auto* a = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.data()); a != nullptr; a = a->Next) {
      if (name == a->FriendlyName) return a;
    }
    return nullptr;
  }
  TempSysroot root_;
};

TEST_F(IpInfo, OptionalFactsReachTheAddressList) {
  WriteHostFile(root_.Host(plat::netinfo::kAdaptersFixture), kFixture);
  // Gateways and WINS servers are listed only when asked for by flag; the second half of the test
  // calls without the flags and finds both lists null.
  const auto all =
      Addresses(AF_UNSPEC, GAA_FLAG_INCLUDE_PREFIX | GAA_FLAG_INCLUDE_GATEWAYS | GAA_FLAG_INCLUDE_WINS_INFO);
  const IP_ADAPTER_ADDRESSES* eth = Find(all, L"eth0");
  ASSERT_NE(eth, nullptr);
  EXPECT_EQ(eth->OperStatus, IfOperStatusUp);
  EXPECT_NE(eth->Flags & IP_ADAPTER_DHCP_ENABLED, 0u);
  EXPECT_NE(eth->Flags & IP_ADAPTER_NETBIOS_OVER_TCPIP_ENABLED, 0u);
  // The address of the adapter line comes first, then the ipv6= ones in their order. The
  // link-local fe80::1 carries the adapter's index as its scope, "%1"; the global address has
  // none.
  EXPECT_EQ(Texts(eth->FirstUnicastAddress), (std::vector<std::string>{"192.168.1.10", "fe80::1%1", "2001:db8::10"}));
  // Prefix lengths follow the same order as the addresses: /24 from the adapter line, /64 and /48
  // from ipv6=.
  std::vector<int> prefixes;
  for (auto* u = eth->FirstUnicastAddress; u != nullptr; u = u->Next) prefixes.push_back(u->OnLinkPrefixLength);
  EXPECT_EQ(prefixes, (std::vector<int>{24, 64, 48}));
  // Servers of both families stay in the order of the dns= value; they are not grouped by family.
  EXPECT_EQ(Texts(eth->FirstDnsServerAddress), (std::vector<std::string>{"192.168.1.53", "2001:db8::53", "10.0.0.53"}));
  EXPECT_EQ(Texts(eth->FirstGatewayAddress), (std::vector<std::string>{"192.168.1.1", "fe80::ff%1"}));
  EXPECT_EQ(Texts(eth->FirstWinsServerAddress), std::vector<std::string>{"192.168.1.2"});

  const IP_ADAPTER_ADDRESSES* wlan = Find(all, L"wlan0");
  ASSERT_NE(wlan, nullptr);
  EXPECT_EQ(wlan->OperStatus, IfOperStatusDown);
  EXPECT_EQ(wlan->FirstUnicastAddress, nullptr) << "an adapter that is down has no address";
  // wlan0 has no dhcp= key, and without one the flag stays clear.
  EXPECT_EQ(wlan->Flags & IP_ADAPTER_DHCP_ENABLED, 0u);
  const IP_ADAPTER_ADDRESSES* tun = Find(all, L"tun0");
  ASSERT_NE(tun, nullptr);
  EXPECT_EQ(tun->IfType, IF_TYPE_TUNNEL);

  // Without the flags: no gateways or WINS. IPv4 only: the list a caller walking IPv4 always had.
  const auto plain = Addresses(AF_INET, 0);
  // `eth` pointed into `all` until now and has to be looked up again in the new buffer.
  eth = Find(plain, L"eth0");
  ASSERT_NE(eth, nullptr);
  EXPECT_EQ(Texts(eth->FirstUnicastAddress), std::vector<std::string>{"192.168.1.10"});
  // The family filter applies to the DNS servers too: 2001:db8::53 drops out and the other two
  // keep their order.
  EXPECT_EQ(Texts(eth->FirstDnsServerAddress), (std::vector<std::string>{"192.168.1.53", "10.0.0.53"}));
  EXPECT_EQ(eth->FirstGatewayAddress, nullptr);
  EXPECT_EQ(eth->FirstWinsServerAddress, nullptr);
  const auto six = Addresses(AF_INET6, 0);
  EXPECT_EQ(Texts(Find(six, L"eth0")->FirstUnicastAddress), (std::vector<std::string>{"fe80::1%1", "2001:db8::10"}));
  ULONG size = 0;
  // 99 is not an accepted family; the call refuses it instead of reporting a size.
  EXPECT_EQ(GetAdaptersAddresses(99, 0, nullptr, nullptr, &size), static_cast<ULONG>(ERROR_INVALID_PARAMETER));
}

TEST_F(IpInfo, DamagedOptionalFactsMakeTheFixtureUnreadable) {
  // Apart from the first, each text pairs a plain adapter line with one bad "+" line: a dhcp value
  // that is no number, an IPv6 prefix above 128, a WINS server that is not IPv4, an unknown key,
  // and a key without a value.
  const std::vector<std::string> damaged = {
      "+ dhcp=1\n",  // no adapter above
      "eth0 00-01 - - x\n+ dhcp=yes\n",
      "eth0 00-01 - - x\n+ ipv6=fe80::1/129\n",
      "eth0 00-01 - - x\n+ wins=2001:db8::1\n",
      "eth0 00-01 - - x\n+ colour=blue\n",
      "eth0 00-01 - - x\n+ dns\n",
  };
  for (const auto& text : damaged) {
    WriteHostFile(root_.Host(plat::netinfo::kAdaptersFixture), text);
    std::vector<plat::netinfo::Adapter> adapters;
    // One bad line fails the whole read instead of being skipped, and the reason is left in the
    // last error.
    EXPECT_FALSE(plat::netinfo::ListAdapters(adapters)) << text;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_DATA)) << text;
  }
}

TEST_F(IpInfo, PerAdapterInfoAndTheAddressTable) {
  WriteHostFile(root_.Host(plat::netinfo::kAdaptersFixture), kFixture);
  ULONG size = 0;
  ASSERT_EQ(GetPerAdapterInfo(1, nullptr, &size), static_cast<DWORD>(ERROR_BUFFER_OVERFLOW));
  std::vector<unsigned char> buffer(size);
  auto* info = reinterpret_cast<PIP_PER_ADAPTER_INFO>(buffer.data());
  ASSERT_EQ(GetPerAdapterInfo(1, info, &size), static_cast<DWORD>(ERROR_SUCCESS));
  // eth0 has no autoconfig= key, so 1 is the default; wlan0 below turns it off with autoconfig=0.
  EXPECT_EQ(info->AutoconfigEnabled, 1u);
  std::vector<std::string> dns;
  // The first server is embedded in the record, so the walk starts at its address and not at a
  // pointer.
  for (const IP_ADDR_STRING* d = &info->DnsServerList; d != nullptr; d = d->Next) dns.push_back(d->IpAddress.String);
  EXPECT_EQ(dns, (std::vector<std::string>{"192.168.1.53", "10.0.0.53"})) << "IPv4 servers only";
  // Still holds the size for eth0; back to 0 so that the next call reports what wlan0 needs.
  size = 0;
  ASSERT_EQ(GetPerAdapterInfo(2, nullptr, &size), static_cast<DWORD>(ERROR_BUFFER_OVERFLOW));
  buffer.assign(size, 0);
  // The assign may have moved the storage, so the old pointer is not used again.
  info = reinterpret_cast<PIP_PER_ADAPTER_INFO>(buffer.data());
  ASSERT_EQ(GetPerAdapterInfo(2, info, &size), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(info->AutoconfigEnabled, 0u);
  EXPECT_EQ(info->CurrentDnsServer, nullptr);
  // An unknown index gives ERROR_NO_DATA, not a request for a bigger buffer.
  EXPECT_EQ(GetPerAdapterInfo(77, nullptr, &size), static_cast<DWORD>(ERROR_NO_DATA));

  size = 0;
  // This call reports a short buffer as ERROR_INSUFFICIENT_BUFFER, unlike the adapter calls with
  // ERROR_BUFFER_OVERFLOW. TRUE asks for sorted rows.
  ASSERT_EQ(GetIpAddrTable(nullptr, &size, TRUE), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  buffer.assign(size, 0);
  auto* table = reinterpret_cast<PMIB_IPADDRTABLE>(buffer.data());
  ASSERT_EQ(GetIpAddrTable(table, &size, TRUE), static_cast<DWORD>(ERROR_SUCCESS));
  // Expect three rows: eth0, tun0 and the loopback address, which is in the table although the
  // fixture does not name it.
  std::vector<std::string> rows;
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    in_addr a{};
    in_addr m{};
    // The table holds addresses in network byte order, as s_addr does, so no swap is needed.
    a.s_addr = table->table[i].dwAddr;
    m.s_addr = table->table[i].dwMask;
    const std::string address = inet_ntoa(a);  // one static buffer: one call at a time
    rows.push_back(address + "/" + inet_ntoa(m));
  }
  // Sorted by address; the adapter that is down has none.
  EXPECT_EQ(rows,
            (std::vector<std::string>{"10.8.0.2/255.255.255.0", "127.0.0.1/255.0.0.0", "192.168.1.10/255.255.255.0"}));
}

TEST_F(IpInfo, AddressTextsKeepToTheBuffer) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  inet_pton(AF_INET, "10.1.2.3", &v4.sin_addr);
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  inet_pton(AF_INET6, "fe80::20c:29ff:fe0a:bb01", &v6.sin6_addr);
  // Shows up as "%12" after the address.
  v6.sin6_scope_id = 12;
  struct Case {
    sockaddr* address;
    DWORD length;
    uint16_t port;
    const wchar_t* text;
  };
  // The cases point at v4 and v6 themselves, so the port set in the loop reaches the call. Port 0
  // is left out of the text; with another port an IPv6 address goes into brackets, to keep its
  // colons apart from the port's.
  const std::vector<Case> cases = {
      {reinterpret_cast<sockaddr*>(&v4), sizeof(v4), 0, L"10.1.2.3"},
      {reinterpret_cast<sockaddr*>(&v4), sizeof(v4), 8080, L"10.1.2.3:8080"},
      {reinterpret_cast<sockaddr*>(&v6), sizeof(v6), 0, L"fe80::20c:29ff:fe0a:bb01%12"},
      {reinterpret_cast<sockaddr*>(&v6), sizeof(v6), 443, L"[fe80::20c:29ff:fe0a:bb01%12]:443"},
  };
  for (const Case& c : cases) {
    v4.sin_port = htons(c.port);
    v6.sin6_port = htons(c.port);
    const DWORD needed = static_cast<DWORD>(std::wcslen(c.text) + 1);
    std::vector<WCHAR> buffer(64, L'#');
    // One character short, so the first call has to fail and replace this with the size needed.
    DWORD length = needed - 1;
    EXPECT_EQ(WSAAddressToStringW(c.address, c.length, nullptr, buffer.data(), &length), -1) << needed;
    EXPECT_EQ(GetLastError(), 10014u);  // WSAEFAULT
    EXPECT_EQ(length, needed);
    EXPECT_EQ(buffer[0], L'#') << "nothing written into a buffer that is too small";
    // `length` now holds exactly `needed`, so this also shows that an exact fit is enough.
    ASSERT_EQ(WSAAddressToStringW(c.address, c.length, nullptr, buffer.data(), &length), 0);
    EXPECT_STREQ(buffer.data(), c.text);
    // The first character behind the terminator is still the filler: nothing was written past the
    // size given.
    EXPECT_EQ(buffer[needed], L'#');
  }
  DWORD length = 64;
  WCHAR buffer[64];
  // 4 bytes cannot hold a sockaddr_in. The buffer is large enough, so the error can only come from
  // the address length.
  EXPECT_EQ(WSAAddressToStringW(reinterpret_cast<sockaddr*>(&v4), 4, nullptr, buffer, &length), -1);
  EXPECT_EQ(GetLastError(), 10022u) << "a short address";
}

// The host's own adapters, as `ip -j addr` shows them: the same interfaces and IPv4 addresses.
TEST_F(IpInfo, HostAdaptersAgreeWithTheIpTool) {
  // Error output is dropped; if the tool is absent the output stays empty and the test is skipped
  // below.
  FILE* pipe = popen("ip -j addr 2>/dev/null", "r");
  std::string output;
  if (pipe != nullptr) {
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof(chunk), pipe)) > 0) output.append(chunk, n);
    pclose(pipe);
  }
  Json::Value links;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  if (output.empty() || !reader->parse(output.data(), output.data() + output.size(), &links, &errors)) {
    GTEST_SKIP() << "no ip tool on this host";
  }
  std::map<std::string, std::set<std::string>> expected;
  for (const Json::Value& link : links) {
    const std::string name = link["ifname"].asString();
    if (name == "lo") continue;
    // Creates the entry even when no address follows, so an interface without IPv4 is still
    // expected, with an empty set.
    auto& set = expected[name];
    for (const Json::Value& a : link["addr_info"]) {
      if (a["family"].asString() == "inet") set.insert(a["local"].asString());
    }
  }
  const auto list = Addresses(AF_INET, 0);
  std::map<std::string, std::set<std::string>> found;
  for (auto* a = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(list.data()); a != nullptr; a = a->Next) {
    // The counterpart of skipping "lo" above; here the loopback is known by its type.
    if (a->IfType == IF_TYPE_SOFTWARE_LOOPBACK) continue;
    auto& set = found[std::string(a->FriendlyName, a->FriendlyName + std::wcslen(a->FriendlyName))];
    for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) set.insert(Text(u->Address));
  }
  // Interfaces that are down list no address here; the tool shows what they are configured with.
  for (auto& [name, addresses] : expected) {
    // Only an interface that was found without addresses is forgiven. One missing from the list
    // altogether keeps its entry in `expected` and fails the comparison.
    if (found.count(name) != 0 && found[name].empty()) addresses.clear();
  }
  EXPECT_EQ(found, expected);
}

}  // namespace
