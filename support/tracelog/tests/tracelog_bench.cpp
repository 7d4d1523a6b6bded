// The cost of a call whose level is masked out, and how many lines one thread writes and flushes
// per second (with the default size limit, so rotations are part of the figure).
#include <benchmark/benchmark.h>

#include <filesystem>

#include "platform/testing/testkit.h"
#include "support/tracelog/tracelog.h"

namespace {

constexpr DWORD kDefaultLimit = 512000;

void UseBenchLog(const plat::testing::TempSysroot& root) {
  std::filesystem::create_directories(root.Host("c/Logs"));
  if (SetEventLoggerOptions(L"C:\\Logs\\bench.log", L"C:\\Logs\\bench.bak", LOG_LEVEL_ERROR | LOG_LEVEL_INFO,
                            kDefaultLimit) != TRUE) {
    std::abort();
  }
}

void BM_MaskedOutCall(benchmark::State& state) {
  plat::testing::TempSysroot root;
  UseBenchLog(root);
  int i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(TRACE_LOG(LOG_LEVEL_DEBUG, "agentengine.dll", L"tick %d of %s", ++i, L"loop"));
  }
}
BENCHMARK(BM_MaskedOutCall);

void BM_WrittenLineWide(benchmark::State& state) {
  plat::testing::TempSysroot root;
  UseBenchLog(root);
  int i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(TRACE_LOG(LOG_LEVEL_INFO, "agentengine.dll", L"heartbeat %d sent to %s, status %lu", ++i,
                                       L"server.example", DWORD{200}));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WrittenLineWide);

void BM_WrittenLineNarrow(benchmark::State& state) {
  plat::testing::TempSysroot root;
  UseBenchLog(root);
  int i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(TRACE_LOGA(LOG_LEVEL_INFO, "agentengine.dll", "heartbeat %d sent to %s, status %lu", ++i,
                                        "server.example", DWORD{200}));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WrittenLineNarrow);

}  // namespace

BENCHMARK_MAIN();
