// The cost of a call whose level is masked out (through the macro and through the export), and
// how many lines one thread writes and flushes per second (with the default size limit, so
// rotations are part of the figure), the latter in turns with its anchor: a bare fwrite and fflush
// of a line of the same length to a plain file.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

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

// The same line through the export, as modules with a log macro of their own call it.
void BM_MaskedOutExportCall(benchmark::State& state) {
  plat::testing::TempSysroot root;
  UseBenchLog(root);
  int i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(WriteToLogExW(LOG_LEVEL_DEBUG, "agentengine.dll", __func__, TraceLogSourceName(__FILE__),
                                           __LINE__, L"tick %d of %s", ++i, L"loop"));
  }
}
BENCHMARK(BM_MaskedOutExportCall);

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

void BM_WrittenLineVsFwrite(benchmark::State& state) {
  plat::testing::TempSysroot root;
  UseBenchLog(root);
  FILE* plain = std::fopen(root.Host("c/Logs/anchor.log").c_str(), "ab");
  // A written line is about 110 UTF-16 units.
  const std::string line(220, 'x');
  double own = 0, anchor = 0;
  int i = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    TRACE_LOG(LOG_LEVEL_INFO, "agentengine.dll", L"heartbeat %d sent to %s, status %lu", ++i, L"server.example",
              DWORD{200});
    const auto t1 = std::chrono::steady_clock::now();
    std::fwrite(line.data(), 1, line.size(), plain);
    std::fflush(plain);
    const auto t2 = std::chrono::steady_clock::now();
    own += std::chrono::duration<double>(t1 - t0).count();
    anchor += std::chrono::duration<double>(t2 - t1).count();
    // The anchor's file is kept as small as the log is.
    if (i % 2000 == 0) plain = std::freopen(nullptr, "wb", plain);
  }
  std::fclose(plain);
  const double n = static_cast<double>(state.iterations());
  state.counters["own_lines_per_s"] = n / own;
  state.counters["fwrite_lines_per_s"] = n / anchor;
  state.counters["ratio"] = anchor / own;
}
BENCHMARK(BM_WrittenLineVsFwrite);

}  // namespace

BENCHMARK_MAIN();
