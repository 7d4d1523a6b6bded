// Costs of the kernel objects. The main figure: from setting a named event in one process until a
// waiter in another process of the same system root runs again (goal: at most 200 µs), alone and
// while other processes create and close objects all the time. Then what creating a named object
// costs, alone and with hundreds of other live processes holding objects of their own. The other
// processes are this program started again with --echo-peer, --churn-peer or --hold-peer.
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

// Creates and closes a named object of its own, over and over, until "bench.stop" is set.
int ChurnPeer(const char* index) {
  HANDLE stop = OpenEventW(EVENT_ALL_ACCESS, FALSE, L"Global\\bench.stop");
  if (stop == nullptr) return 1;
  const std::wstring name = L"Global\\bench.churn." + std::wstring(index, index + strlen(index));
  while (WaitForSingleObject(stop, 0) == WAIT_TIMEOUT) {
    HANDLE h = CreateEventW(nullptr, FALSE, FALSE, name.c_str());
    if (h == nullptr) return 2;
    CloseHandle(h);
  }
  return 0;
}

// Holds a named object of its own until "bench.stop" is set.
int HoldPeer(const char* index) {
  HANDLE stop = OpenEventW(EVENT_ALL_ACCESS, FALSE, L"Global\\bench.stop");
  HANDLE ready = OpenSemaphoreW(SEMAPHORE_ALL_ACCESS, FALSE, L"Global\\bench.ready");
  if (stop == nullptr || ready == nullptr) return 1;
  const std::wstring name = L"Global\\bench.held." + std::wstring(index, index + strlen(index));
  HANDLE held = CreateMutexW(nullptr, FALSE, name.c_str());
  if (held == nullptr) return 2;
  ReleaseSemaphore(ready, 1, nullptr);
  WaitForSingleObject(stop, INFINITE);
  CloseHandle(held);
  return 0;
}

// Other processes of the benchmark's system root, told to end through "bench.stop".
class Peers {
 public:
  Peers() : stop_(CreateEventW(nullptr, TRUE, FALSE, L"Global\\bench.stop")) {}
  ~Peers() {
    SetEvent(stop_);
    for (pid_t pid : pids_) {
      int status;
      waitpid(pid, &status, 0);
    }
    CloseHandle(stop_);
  }
  bool Start(const char* role, int index) {
    std::string arg1 = role;
    std::string arg2 = std::to_string(index);
    char arg0[] = "kernel_bench";
    char* argv[] = {arg0, arg1.data(), arg2.data(), nullptr};
    pid_t pid;
    if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, environ) != 0) return false;
    pids_.push_back(pid);
    return true;
  }

 private:
  HANDLE stop_;
  std::vector<pid_t> pids_;
};

struct Percentiles {
  double median, p99;
};

Percentiles Summarise(std::vector<uint32_t>& ns) {
  std::sort(ns.begin(), ns.end());
  if (ns.empty()) return {0, 0};
  return {ns[ns.size() / 2] / 1000.0, ns[std::min(ns.size() - 1, ns.size() * 99 / 100)] / 1000.0};
}

// The argument is the number of other processes creating and closing objects meanwhile.
void BM_NamedEventWakesWaiterInOtherProcess(benchmark::State& state) {
  plat::testing::TempSysroot root;
  HANDLE ping = CreateEventW(nullptr, FALSE, FALSE, L"Global\\bench.ping");
  HANDLE pong = CreateEventW(nullptr, FALSE, FALSE, L"Global\\bench.pong");
  HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, L"Global\\bench.stop");
  Peers churners;
  for (int i = 0; i < state.range(0); ++i) {
    if (!churners.Start("--churn-peer", i)) {
      state.SkipWithError("churn process did not start");
      return;
    }
  }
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
BENCHMARK(BM_NamedEventWakesWaiterInOtherProcess)
    ->ArgName("churners")
    ->Arg(0)
    ->Arg(8)
    ->UseRealTime()
    ->Iterations(20000);

// Creating a named object (and closing it, which ends it), with the argument's number of other live
// processes each holding one named object of its own.
void BM_CreateNamedObject(benchmark::State& state) {
  plat::testing::TempSysroot root;
  HANDLE ready = CreateSemaphoreW(nullptr, 0, 100000, L"Global\\bench.ready");
  Peers holders;
  for (int i = 0; i < state.range(0); ++i) {
    if (!holders.Start("--hold-peer", i)) {
      state.SkipWithError("holding process did not start");
      return;
    }
  }
  for (int i = 0; i < state.range(0); ++i) {
    if (WaitForSingleObject(ready, 60000) != WAIT_OBJECT_0) {
      state.SkipWithError("holding process did not get ready");
      return;
    }
  }
  for (auto _ : state) {
    HANDLE h = CreateEventW(nullptr, FALSE, FALSE, L"Global\\bench.fresh");
    if (h == nullptr) {
      state.SkipWithError("create failed");
      break;
    }
    CloseHandle(h);
  }
  CloseHandle(ready);
}
BENCHMARK(BM_CreateNamedObject)->ArgName("others")->Arg(0)->Arg(250)->UseRealTime();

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
  if (argc > 2 && strcmp(argv[1], "--churn-peer") == 0) return ChurnPeer(argv[2]);
  if (argc > 2 && strcmp(argv[1], "--hold-peer") == 0) return HoldPeer(argv[2]);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
