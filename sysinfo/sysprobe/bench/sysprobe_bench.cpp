// The sysprobe calls of one status collection, beside the bare host calls that answer the same
// questions (host name, interface list, a connected UDP socket's source address, the clock).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ctime>

#include "platform/testing/testkit.h"
#include "sysinfo/sysprobe/sysprobe.h"
#include "tools/sysroot/machine.h"

namespace {

// Measures a whole round of sysprobe calls, then most of them singly, and last a set of plain host
// calls for comparison. The sysprobe benchmarks share one simulated machine, obtained through
// TheMachine before their timed loops, so building it does not count. Each call gets buffers and
// lengths set up afresh, since many calls overwrite the length they are given. The host calls work
// without that machine.
struct Machine {
  // The member root is constructed before this body runs, so the temporary sysroot exists when the
  // machine is built.
  Machine() { sysroot::BuildMachineHere("win10-pro-x64"); }
  plat::testing::TempSysroot root;
};

Machine& TheMachine() {
  // Built on the first call and kept until the program ends, whichever benchmark runs first.
  static Machine machine;
  return machine;
}

void BM_StatusCollection(benchmark::State& state) {
  TheMachine();
  for (auto _ : state) {
    WCHAR text[260];
    DWORD size = 260;
    benchmark::DoNotOptimize(SysPrbGetComputerName(text, &size));
    int length = 260;
    benchmark::DoNotOptimize(SysPrbGetDomainName(text, &length));
    DWORD address = 0;
    // Digits and dots only, so the server text itself needs no name lookup.
    benchmark::DoNotOptimize(SysPrbGetIPAddress("192.0.2.1", &address));
    WORD platform = 0;
    benchmark::DoNotOptimize(SysPrbGetOSPlatform(&platform));
    SYSPRB_OS_VERSION version = {};
    benchmark::DoNotOptimize(SysPrbGetOSVersion(&version));
    // Set again because SysPrbGetDomainName left the length of the domain name here, which would
    // now pass as the buffer's capacity.
    length = 260;
    benchmark::DoNotOptimize(SysPrbGetOSVersionString(text, &length));
    SYSTEMTIME date;
    benchmark::DoNotOptimize(SysPrbGetSystemDate(&date));
    int number = 0;
    benchmark::DoNotOptimize(SysPrbGetSystemLocale(&number));
    benchmark::DoNotOptimize(SysPrbGetSystemLanguage(&number));
    // Can dominate the round: its WMI lookups share a wait of up to five seconds.
    SYSPRB_MAC_ADDRESSES macs = {};
    benchmark::DoNotOptimize(SysPrbGetMACAddress(&macs));
    WORD osId = 0;
    benchmark::DoNotOptimize(SysPrbGetOSID(&osId));
    benchmark::DoNotOptimize(SysPrbGetOSIDFromKernelDLL());
    char mask[260];
    benchmark::DoNotOptimize(SysPrbGetSubnetMask(mask, sizeof(mask)));
    // Exactly what SysPrbGetCurrUserName may write: 254 characters and the terminator.
    char user[255];
    benchmark::DoNotOptimize(SysPrbGetCurrUserName(user));
  }
}
BENCHMARK(BM_StatusCollection)->Unit(benchmark::kMicrosecond);

// The single calls of the collection, to tell where its time goes.
template <typename Call>
void BM_One(benchmark::State& state, Call call) {
  TheMachine();
  // The lambda's own setup is timed too, but it amounts to a few local variables.
  for (auto _ : state) benchmark::DoNotOptimize(call());
}
BENCHMARK_CAPTURE(BM_One, ComputerName, [] {
  WCHAR t[260];
  DWORD n = 260;
  return SysPrbGetComputerName(t, &n);
})->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_One, DomainName, [] {
  WCHAR t[260];
  int n = 260;
  return SysPrbGetDomainName(t, &n);
})->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_One, IPAddress, [] {
  DWORD a = 0;
  return SysPrbGetIPAddress("192.0.2.1", &a);
})->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_One, OSVersionString, [] {
  WCHAR t[260];
  int n = 260;
  return SysPrbGetOSVersionString(t, &n);
})->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_One, OSVersion, [] {
  SYSPRB_OS_VERSION v = {};
  return SysPrbGetOSVersion(&v);
})->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_One, Language, [] {
  int n = 0;
  return SysPrbGetSystemLanguage(&n);
})->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_One, MACAddress, [] {
  SYSPRB_MAC_ADDRESSES m = {};
  return SysPrbGetMACAddress(&m);
})->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_One, OSID, [] {
  WORD id = 0;
  return SysPrbGetOSID(&id);
})->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_One, OSIDFromKernelDLL, [] {
  return SysPrbGetOSIDFromKernelDLL() != 0;
})->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_One, SubnetMask, [] {
  char m[260];
  return SysPrbGetSubnetMask(m, sizeof(m));
})->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_One, CurrUserName, [] {
  char u[255];
  return SysPrbGetCurrUserName(u);
})->Unit(benchmark::kMicrosecond);

void BM_BareHostCalls(benchmark::State& state) {
  for (auto _ : state) {
    char host[256];
    benchmark::DoNotOptimize(gethostname(host, sizeof(host)));
    ifaddrs* list = nullptr;
    // The list is allocated by the call, so releasing it is part of the measured cost.
    if (getifaddrs(&list) == 0) freeifaddrs(list);
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    inet_pton(AF_INET, "192.0.2.1", &to.sin_addr);
    sockaddr_in local = {};
    socklen_t len = sizeof(local);
    // Connecting a UDP socket sends no packet; it only picks the route and source address, which
    // getsockname then reads.
    if (connect(s, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0) {
      getsockname(s, reinterpret_cast<sockaddr*>(&local), &len);
    }
    // Closing in each round keeps descriptors from running out over many iterations.
    close(s);
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    benchmark::DoNotOptimize(now);
  }
}
BENCHMARK(BM_BareHostCalls)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
