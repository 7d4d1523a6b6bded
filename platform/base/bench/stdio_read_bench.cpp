// Reading a 256 MiB file in 64 KiB blocks through the runtime's wide open (a stream over the HostFs
// seam), buffered and unbuffered, against the host's own fopen on the same file.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/files.h"
#include "platform/testing/testkit.h"

namespace {

// Measures read throughput on one shared file, opened either through _wfopen or through the host's
// fopen. The first case to run creates the file through Shared; each iteration then opens it,
// hands the stream to ReadAll and has it read to the end and closed. Opening and closing are thus
// part of the measured time.
constexpr size_t kFileBytes = 256u << 20;
// The file size must stay a multiple of this: the fixture writes whole blocks, here 4096, and
// ReadAll expects the exact total.
constexpr size_t kBlock = 64u << 10;

// One file for every case, written once.
struct Fixture {
  plat::testing::TempSysroot root;
  // Built from root, so it has to be declared after it.
  std::string host = root.Host("c/big.bin");
  Fixture() {
    FILE* f = std::fopen(host.c_str(), "wb");
    std::vector<char> block(kBlock);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131u);
    for (size_t done = 0; f != nullptr && done < kFileBytes; done += block.size()) {
      std::fwrite(block.data(), 1, block.size(), f);
    }
    if (f != nullptr) std::fclose(f);
  }
};

Fixture& Shared() {
  static Fixture fixture;
  return fixture;
}

// Takes over the stream and closes it, so callers must not use it afterwards.
void ReadAll(benchmark::State& state, FILE* f) {
  std::vector<char> block(kBlock);
  size_t total = 0;
  size_t n;
  while ((n = std::fread(block.data(), 1, block.size(), f)) > 0) total += n;
  std::fclose(f);
  if (total != kFileBytes) state.SkipWithError("short read");
}

void ReadThroughWfopen(benchmark::State& state, bool unbuffered) {
  // Called for its effect: the file must exist before the first open.
  Shared();
  for (auto _ : state) {
    FILE* f = _wfopen(L"C:\\big.bin", L"rb");
    if (f == nullptr) {
      state.SkipWithError("_wfopen failed");
      break;
    }
    // setvbuf has to come before the first read on the stream.
    if (unbuffered) setvbuf(f, nullptr, _IONBF, 0);
    ReadAll(state, f);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}

void BM_WfopenBuffered(benchmark::State& state) { ReadThroughWfopen(state, false); }
void BM_WfopenUnbuffered(benchmark::State& state) { ReadThroughWfopen(state, true); }

void BM_HostFopen(benchmark::State& state) {
  const std::string host = Shared().host;
  for (auto _ : state) {
    FILE* f = std::fopen(host.c_str(), "rb");
    if (f == nullptr) {
      state.SkipWithError("fopen failed");
      break;
    }
    ReadAll(state, f);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}

BENCHMARK(BM_WfopenBuffered)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WfopenUnbuffered)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HostFopen)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
