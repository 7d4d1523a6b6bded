// The address, MAC and mask facts against the live host (as iproute2 reports it) and against the
// adapters fixture of a machine.
#include <arpa/inet.h>
#include <json/json.h>
#include <netdb.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "platform/com/com.h"
#include "platform/com/wmiprovider.h"
#include "platform/netinfo/addresses.h"
#include "sysinfo/sysprobe/internal.h"
#include "sysinfo/sysprobe/sysprobe.h"
#include "sysinfo/sysprobe/tests/sysprobe_fixture.h"

namespace sysprobe_test {
namespace {

// Runs a command and parses its JSON output; null when it cannot run.
Json::Value RunJson(const std::string& command) {
  std::string out;
  if (FILE* p = popen((command + " 2>/dev/null").c_str(), "r")) {
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), p)) > 0) out.append(buffer, n);
    pclose(p);
  }
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  if (!reader->parse(out.data(), out.data() + out.size(), &value, &errors)) return Json::Value();
  return value;
}

std::string Dotted(DWORD address) {
  char text[INET_ADDRSTRLEN] = {};
  in_addr a = {};
  a.s_addr = address;
  inet_ntop(AF_INET, &a, text, sizeof(text));
  return text;
}

std::string MaskOf(int prefix) {
  const uint32_t mask = prefix == 0 ? 0 : 0xFFFFFFFFu << (32 - prefix);
  return Dotted(htonl(mask));
}

// The host name's first IPv4 address, what the fallback reports.
std::string HostNameAddress() {
  char host[256] = {};
  gethostname(host, sizeof(host));
  addrinfo hints = {};
  hints.ai_family = AF_INET;
  addrinfo* result = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &result) != 0) return {};
  const std::string text = Dotted(reinterpret_cast<sockaddr_in*>(result->ai_addr)->sin_addr.s_addr);
  freeaddrinfo(result);
  return text;
}

// What `ethtool -P` reports for an interface, as "AA-BB-...", or empty for none.
std::string PermanentAddress(const std::string& name) {
  std::string out;
  if (FILE* p = popen(("ethtool -P " + name + " 2>/dev/null").c_str(), "r")) {
    char buffer[256];
    while (fgets(buffer, sizeof(buffer), p)) out += buffer;
    pclose(p);
  }
  const size_t at = out.find("Permanent address: ");
  EXPECT_NE(at, std::string::npos) << "ethtool is needed (scripts/install-deps.sh)";
  if (at == std::string::npos) return {};
  std::string address = out.substr(at + 19);
  address.erase(address.find_last_not_of("\n ") + 1);
  if (address.find_first_not_of("0123456789abcdefABCDEF:") != std::string::npos ||
      address.find_first_not_of("0:") == std::string::npos) {
    return {};
  }
  std::transform(address.begin(), address.end(), address.begin(),
                 [](char c) { return c == ':' ? '-' : static_cast<char>(std::toupper(c)); });
  return address;
}

class LiveHost : public Machine {
 protected:
  void SetUp() override { Build("win10-pro-x64"); }
};

TEST_F(LiveHost, AddressTowardsATestNetServerIsTheRoutesSource) {
  for (const char* server : {"192.0.2.1", "198.51.100.7", "203.0.113.200"}) {
    const Json::Value route = RunJson(std::string("ip -j route get ") + server);
    const std::string expected = route.isArray() && route.size() > 0 && route[0].isMember("prefsrc")
                                     ? route[0]["prefsrc"].asString()
                                     : HostNameAddress();
    DWORD address = 0;
    ASSERT_TRUE(SysPrbGetIPAddress(server, &address)) << server;
    EXPECT_EQ(Dotted(address), expected) << server;
  }
  // A loopback server: the best interface is the loopback, and the host name's address stands.
  DWORD address = 0;
  ASSERT_TRUE(SysPrbGetIPAddress("127.0.0.1", &address));
  EXPECT_EQ(Dotted(address), HostNameAddress());
  // A name is resolved first.
  ASSERT_TRUE(SysPrbGetIPAddress("localhost", &address));
  EXPECT_EQ(Dotted(address), HostNameAddress());
  EXPECT_FALSE(SysPrbGetIPAddress(nullptr, &address));
  EXPECT_FALSE(SysPrbGetIPAddress("192.0.2.1", nullptr));
  EXPECT_FALSE(SysPrbGetIPAddress("no-such-host.invalid", &address));
}

TEST_F(LiveHost, MacsAndMaskAreTheHostsAdapters) {
  const Json::Value links = RunJson("ip -j addr");
  ASSERT_TRUE(links.isArray()) << "iproute2 is needed (scripts/install-deps.sh)";
  struct Link {
    std::string mac;
    std::string mask;
  };
  std::map<int, Link> byIndex;
  for (const auto& l : links) {
    if (l["link_type"].asString() == "loopback") continue;
    Link link;
    std::string mac = l.isMember("address") && l["link_type"].asString() != "none" ? l["address"].asString() : "";
    std::transform(mac.begin(), mac.end(), mac.begin(), [](char c) { return c == ':' ? '-' : std::toupper(c); });
    link.mac = mac.substr(0, 17);
    link.mask = "0.0.0.0";
    for (const auto& a : l["addr_info"]) {
      if (a["family"].asString() == "inet") {
        link.mask = MaskOf(a["prefixlen"].asInt());
        break;
      }
    }
    byIndex[l["ifindex"].asInt()] = link;
  }
  if (byIndex.empty()) GTEST_SKIP() << "the host has no adapter besides the loopback";
  std::vector<Link> ordered;
  for (const auto& [index, link] : byIndex) ordered.push_back(link);
  // A factory address (ethtool -P; "not set" or zeros: none) stands in for the current one.
  const Json::Value names = RunJson("ip -j link");
  for (const auto& l : names) {
    auto at = byIndex.find(l["ifindex"].asInt());
    if (at == byIndex.end()) continue;
    const std::string permanent = PermanentAddress(l["ifname"].asString());
    if (!permanent.empty()) {
      const size_t position = static_cast<size_t>(std::distance(byIndex.begin(), at));
      ordered[position].mac = permanent.substr(0, 17);
    }
  }

  SYSPRB_MAC_ADDRESSES macs = {};
  ASSERT_TRUE(SysPrbGetMACAddress(&macs));
  const char* fields[] = {macs.szMac1, macs.szMac2, macs.szMac3};
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(fields[i], i < ordered.size() ? ordered[i].mac : "") << i;
  char mask[260] = {};
  ASSERT_TRUE(SysPrbGetSubnetMask(mask, sizeof(mask)));
  EXPECT_EQ(mask, ordered.back().mask);
}

// The adapters fixture decides the route: the longest prefix holding the server, else the adapter
// with a gateway; no route gives the host name's address.
TEST_F(LiveHost, FixtureChoosesTheBestInterface) {
  plat::testing::WriteHostFile(root_.Host("network/adapters.txt"),
                               "eth0 00-1A-2B-3C-4D-5E 192.168.1.10/24 - Office\n"
                               "eth1 00-1A-2B-3C-4D-5F 10.0.0.2/8,10.20.0.2/16 10.0.0.1 Uplink\n"
                               "eth2 00-1A-2B-3C-4D-60 - - Unaddressed\n"
                               "eth3 00-1A-2B-3C-4D-61 10.20.30.4/24 - Lab\n");
  struct Case {
    const char* server;
    const char* expected;
  } cases[] = {
      {"192.168.1.77", "192.168.1.10"}, {"10.9.9.9", "10.0.0.2"},  // the /8 of eth1
      {"10.20.9.9", "10.0.0.2"},                                   // eth1's /16 (its first address is reported)
      {"10.20.30.40", "10.20.30.4"},                               // eth3's /24 beats eth1's /16
      {"192.0.2.1", "10.0.0.2"},                                   // the default route's adapter
  };
  for (const Case& c : cases) {
    DWORD address = 0;
    ASSERT_TRUE(SysPrbGetIPAddress(c.server, &address)) << c.server;
    EXPECT_EQ(Dotted(address), c.expected) << c.server;
  }
  plat::testing::WriteHostFile(root_.Host("network/adapters.txt"), "eth0 00-1A-2B-3C-4D-5E 192.168.1.10/24 - Office\n");
  DWORD address = 0;
  ASSERT_TRUE(SysPrbGetIPAddress("192.0.2.1", &address));  // no route
  EXPECT_EQ(Dotted(address), HostNameAddress());
}

// A machine with more interfaces than the first guess of the list's size holds.
TEST_F(LiveHost, ManyInterfacesAreReadWhole) {
  std::string fixture;
  for (int i = 0; i < 200; ++i) {
    char line[160];
    std::snprintf(line, sizeof(line),
                  "veth%d 02-00-00-00-%02X-%02X 10.%d.%d.1/24 - A virtual adapter with a long description %d\n", i,
                  i / 256, i % 256, 100 + i / 200, i % 200, i);
    fixture += line;
  }
  fixture += "eth9 02-00-00-00-FF-FF 172.31.0.9/16 172.31.0.1 Last\n";
  plat::testing::WriteHostFile(root_.Host("network/adapters.txt"), fixture);
  ULONG size = 0;
  ASSERT_EQ(GetAdaptersAddresses(AF_INET, 0, nullptr, nullptr, &size), static_cast<ULONG>(ERROR_BUFFER_OVERFLOW));
  ASSERT_GT(size, 15000u);
  DWORD address = 0;
  ASSERT_TRUE(sysprobe::GetBestClientIP(&address, "172.31.200.1"));
  EXPECT_EQ(Dotted(address), "172.31.0.9");
}

// The export is called from the status collection and may run on several threads at once.
TEST_F(LiveHost, LookupsAreThreadSafe) {
  DWORD expected = 0;
  ASSERT_TRUE(SysPrbGetIPAddress("localhost", &expected));
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        DWORD address = 0;
        if (!SysPrbGetIPAddress(i % 2 ? "localhost" : "127.0.0.1", &address) || address != expected) ++mismatches;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

// Factory addresses come from WMI for the adapters that have one; the others keep their current
// address. Fixture: four adapters, of which the second and the fourth have a factory address.
class FactoryAddresses : public Machine {
 protected:
  void SetUp() override {
    Build("win10-pro-x64");
    plat::testing::WriteHostFile(root_.Host("network/adapters.txt"),
                                 "eth0 00-1A-2B-3C-4D-5E 192.168.1.10/24 192.168.1.1 First\n"
                                 "eth1 00-1A-2B-3C-4D-5F 10.0.0.2/8 - Second\n"
                                 "eth2 02-00-00-00-00-01 172.16.0.2/16 - Third\n"
                                 "eth3 02-00-00-00-00-02 172.17.0.2/20 - Fourth\n");
    plat::testing::WriteHostFile(root_.Host("network/permanent.txt"),
                                 "eth1 00-50-56-00-00-11\neth3 00-50-56-00-00-33\n");
  }
  static std::vector<std::string> Macs() {
    SYSPRB_MAC_ADDRESSES macs = {};
    EXPECT_TRUE(SysPrbGetMACAddress(&macs));
    return {macs.szMac1, macs.szMac2, macs.szMac3};
  }
};

TEST_F(FactoryAddresses, StandInForTheCurrentOnes) {
  EXPECT_EQ(Macs(), (std::vector<std::string>{"00-1A-2B-3C-4D-5E", "00-50-56-00-00-11", "02-00-00-00-00-01"}));
}

// A thread already in a single-threaded apartment cannot join the multithreaded one the lookups
// use: it gets the current addresses.
TEST_F(FactoryAddresses, AThreadInASingleThreadedApartmentGetsTheCurrentOnes) {
  std::vector<std::string> macs;
  std::thread([&] {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    macs = Macs();
    CoUninitialize();
  }).join();
  EXPECT_EQ(macs, (std::vector<std::string>{"00-1A-2B-3C-4D-5E", "00-1A-2B-3C-4D-5F", "02-00-00-00-00-01"}));
}

// A WMI service that does not answer: the call waits at most 5 seconds in all, then reports the
// current addresses (it used to wait without limit).
TEST_F(FactoryAddresses, AWmiServiceThatDoesNotAnswerCostsAtMostFiveSeconds) {
  std::promise<void> answer;
  std::shared_future<void> answered = answer.get_future().share();
  std::vector<std::string> macs;
  std::chrono::steady_clock::duration took{};
  {
    const plat::wmi::ScopedProvider hung(L"ROOT\\WMI", L"MSNdis_EnumerateAdapter",
                                         [answered](std::vector<plat::wmi::Row>&) {
                                           answered.wait();
                                           return WBEM_E_FAILED;
                                         });
    const auto start = std::chrono::steady_clock::now();
    macs = Macs();
    took = std::chrono::steady_clock::now() - start;
  }
  answer.set_value();
  EXPECT_EQ(macs, (std::vector<std::string>{"00-1A-2B-3C-4D-5E", "00-1A-2B-3C-4D-5F", "02-00-00-00-00-01"}));
  EXPECT_GE(took, std::chrono::milliseconds(4900));
  EXPECT_LT(took, std::chrono::milliseconds(7000));
  // Once the service answers again, the factory addresses are back.
  EXPECT_EQ(Macs(), (std::vector<std::string>{"00-1A-2B-3C-4D-5E", "00-50-56-00-00-11", "02-00-00-00-00-01"}));
}

}  // namespace
}  // namespace sysprobe_test
