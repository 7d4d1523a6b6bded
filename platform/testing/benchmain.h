// The end of a benchmark program whose benchmarks share a set-up made on first use: the benchmarks
// the command line names run, then `cleanUp` removes what the set-up left behind (its machine, its
// peer), so that no run leaves files in the temporary folder.
#pragma once

#include <benchmark/benchmark.h>

#include <functional>

namespace plat::testing {

inline int RunBenchmarksThenCleanUp(int argc, char** argv, const std::function<void()>& cleanUp) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (cleanUp) cleanUp();
  return 0;
}

}  // namespace plat::testing
