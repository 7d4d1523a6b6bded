// Costs of the kernel objects. The main figure: from setting a named event in one process until a
// waiter in another process of the same system root runs again (goal: at most 200 µs). The echo
// process is this program started again with --echo-peer.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "platform/kernel/shared_value.h"
#include "platform/kernel/sync.h"
#include "platform/testing/testkit.h"

extern char** environ;

namespace {

uint32_t NowNsLow() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<uint32_t>(static_cast<uint64_t>(t.tv_sec) * 1000000000ull + static_cast<uint64_t>(t.tv_nsec));
}

// The echo side: wakes on "ping", notes how long after the setter's time stamp it runs, answers "pong".
int EchoPeer() {
  HANDLE ping = OpenEventW(EVENT_ALL_ACCESS, FALSE, L"Global\\bench.ping");
  HANDLE pong = OpenEventW(EVENT_ALL_ACCESS, FALSE, L"Global\\bench.pong");
  HANDLE stop = OpenEventW(EVENT_ALL_ACCESS, FALSE, L"Global\\bench.stop");
  if (ping == nullptr || pong == nullptr || stop == nullptr) return 1;
  std::atomic<uint32_t>* sent = plat::SharedDword("bench.sent", 0);
  std::atomic<uint32_t>* latency = plat::SharedDword("bench.latency", 0);
  const HANDLE waits[2] = {stop, ping};
  SetEvent(pong);  // ready
  while (WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) {
    latency->store(NowNsLow() - sent->load());
    SetEvent(pong);
  }
  return 0;
}

struct Percentiles {
  double median, p99;
};

Percentiles Summarise(std::vector<uint32_t>& ns) {
  std::sort(ns.begin(), ns.end());
  if (ns.empty()) return {0, 0};
  return {ns[ns.size() / 2] / 1000.0, ns[std::min(ns.size() - 1, ns.size() * 99 / 100)] / 1000.0};
}

void BM_NamedEventWakesWaiterInOtherProcess(benchmark::State& state) {
  plat::testing::TempSysroot root;
  HANDLE ping = CreateEventW(nullptr, FALSE, FALSE, L"Global\\bench.ping");
  HANDLE pong = CreateEventW(nullptr, FALSE, FALSE, L"Global\\bench.pong");
  HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, L"Global\\bench.stop");
  std::atomic<uint32_t>* sent = plat::SharedDword("bench.sent", 0);
  std::atomic<uint32_t>* latency = plat::SharedDword("bench.latency", 0);
  std::string self = "/proc/self/exe";
  char arg0[] = "kernel_bench";
  char arg1[] = "--echo-peer";
  char* argv[] = {arg0, arg1, nullptr};
  pid_t peer;
  if (posix_spawn(&peer, self.c_str(), nullptr, nullptr, argv, environ) != 0 ||
      WaitForSingleObject(pong, 20000) != WAIT_OBJECT_0) {
    state.SkipWithError("echo process did not start");
    return;
  }
  std::vector<uint32_t> oneWay, roundTrip;
  for (auto _ : state) {
    const uint32_t start = NowNsLow();
    sent->store(start);
    SetEvent(ping);
    WaitForSingleObject(pong, INFINITE);
    roundTrip.push_back(NowNsLow() - start);
    oneWay.push_back(latency->load());
  }
  SetEvent(stop);
  int status;
  waitpid(peer, &status, 0);
  const Percentiles one = Summarise(oneWay), round = Summarise(roundTrip);
  state.counters["wake_median_us"] = one.median;
  state.counters["wake_p99_us"] = one.p99;
  state.counters["round_trip_median_us"] = round.median;
  state.counters["round_trip_p99_us"] = round.p99;
  CloseHandle(ping);
  CloseHandle(pong);
  CloseHandle(stop);
}
BENCHMARK(BM_NamedEventWakesWaiterInOtherProcess)->UseRealTime()->Iterations(20000);

// What a log call with a masked-out level costs: one relaxed load through the cached pointer.
void BM_SharedDwordMaskTest(benchmark::State& state) {
  plat::testing::TempSysroot root;
  std::atomic<uint32_t>* mask = plat::SharedDword("bench.mask", 3);
  uint32_t level = 8;
  for (auto _ : state) {
    benchmark::DoNotOptimize(level);
    benchmark::DoNotOptimize((mask->load(std::memory_order_relaxed) & level) != 0);
  }
}
BENCHMARK(BM_SharedDwordMaskTest);

// An uncontended set and wait on a named event of this process.
void BM_SetAndWaitSameProcess(benchmark::State& state) {
  plat::testing::TempSysroot root;
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, L"Global\\bench.local");
  for (auto _ : state) {
    SetEvent(event);
    benchmark::DoNotOptimize(WaitForSingleObject(event, INFINITE));
  }
  CloseHandle(event);
}
BENCHMARK(BM_SetAndWaitSameProcess);

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && strcmp(argv[1], "--echo-peer") == 0) return EchoPeer();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
