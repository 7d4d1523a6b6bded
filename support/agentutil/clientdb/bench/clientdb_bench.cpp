// The client database as the core uses it: every routine opens the file, checks its tables, runs its
// statement and closes it again, so the cost of one read includes the open.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "agent/core/clientblobs.h"
#include "support/agentutil/tests/agent_machine.h"

namespace {

using namespace agentutil_test;

// An agent's database as it looks after a while: the build-address blocks, digests, counters.
agentutil_test::AgentMachine& Machine() {
  static AgentMachine* machine = [] {
    auto* m = new AgentMachine;
    std::vector<char> block(kBuildUrlBlockSize, 'u');
    for (DWORD id : {40u, 46u, 69u}) SetClientBlobData(id, block.data(), kBuildUrlBlockSize);
    for (DWORD id = 17; id <= 24; ++id) SetClientBlobData(id, "0123456789abcdef", 16);
    const int32_t registered = 3;
    SetClientRegStatus(&registered, false);
    return m;
  }();
  return *machine;
}

void BM_ReadOneBlob(benchmark::State& state) {
  Machine();
  int32_t status = 0;
  for (auto _ : state) {
    if (!GetClientRegStatus(&status, false) || status != 3) state.SkipWithError("read failed");
  }
}
BENCHMARK(BM_ReadOneBlob)->Unit(benchmark::kMicrosecond);

void BM_ReadBuildAddressBlock(benchmark::State& state) {
  Machine();
  std::vector<char> block(kBuildUrlBlockSize);
  for (auto _ : state) {
    if (!GetClientBlobData(40, block.data(), kBuildUrlBlockSize)) state.SkipWithError("read failed");
  }
}
BENCHMARK(BM_ReadBuildAddressBlock)->Unit(benchmark::kMicrosecond);

// 10,000 records queued one call each (as the core queues acknowledgements), then fetched at once.
void BM_PendingTasks10000(benchmark::State& state) {
  Machine();
  const std::string ack(200, 'a');
  for (auto _ : state) {
    for (int i = 0; i < 10000; ++i) {
      if (!SetClientPendingCommands(14, ack.data(), static_cast<DWORD>(ack.size()))) state.SkipWithError("add failed");
    }
    PENDING_TASK_LIST* list = nullptr;
    if (!GetClientPendingTasks(&list) || list == nullptr || list->size() != 10000) state.SkipWithError("fetch failed");
    FreeClientPendingTasks(&list);
  }
}
BENCHMARK(BM_PendingTasks10000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
