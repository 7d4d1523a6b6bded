// One settings getter on a typical ovraconf.ini. Every getter reads its file anew by design, so
// this is the cost of one private-profile access plus the cached root folder.
#include <benchmark/benchmark.h>

#include <string>

#include "support/agentutil/agentutil.h"
#include "support/agentutil/tests/agent_machine.h"

namespace {

using namespace agentutil_test;

// What an installed agent's file holds: its three sections with the keys the agent writes.
constexpr char kTypicalConf[] =
    "[ADMIN_CONSOLE_CLIENT_AGENT_SECTION]\r\n"
    "clientport=62102\r\nclientportrange=10\r\nserver=console01\r\nserver_ip=10.20.30.40\r\n"
    "serverport=8443\r\nWEBSERVER_PORT=443\r\nSSL_ENABLED=1\r\n"
    "clientguid=q3TQ8cQfB1kXq0wq0JpQ8mR7Ck2hJ0cYl2p6oYz7m2dWc3Jqj2Q1mA==\r\n"
    "clientudi=Yk9Qd2xJc3VhbGx5QmFzZTY0VGV4dA==\r\n"
    "virtual_folder_name=agentweb\r\nclntinstnetwk=1\r\nclntpullfreq=60\r\nchangeurl=0\r\n"
    "peerhost_enabled=0\r\nptpstatus=1\r\nclientgrpguid=7F3C2A10-1B2C-4D5E-8F90-A1B2C3D4E5F6\r\n"
    "clientdlpstatus=0\r\n"
    "[ADMIN_CONSOLE_CLIENT_AGENT_LOG_SECTION]\r\n"
    "logfile=agentsvc.log\r\nlogfilesize=512000\r\nlogtracelevel_error=1\r\nlogtracelevel_warn=1\r\n"
    "logtracelevel_debug=0\r\nlogtracelevel_info=0\r\n"
    "[TRMLX_CLIENT_AGENT_AND_AV_SHARED_DATA_SECTION]\r\n"
    "ConnectionStatus=1\r\nLastConnectedTime=1700000000\r\nLastErrorCode=0\r\n";

AgentMachine& Machine() {
  static AgentMachine* machine = [] {
    auto* m = new AgentMachine;
    WriteFile(m->Conf(), kTypicalConf);
    return m;
  }();
  return *machine;
}

void BM_GetClientConnectionStatus(benchmark::State& state) {
  auto* get = Machine().Export<decltype(::GetClientConnectionStatus)>("GetClientConnectionStatus");
  int status = 0;
  for (auto _ : state) {
    if (!get(&status)) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(status);
  }
}
BENCHMARK(BM_GetClientConnectionStatus)->Unit(benchmark::kMicrosecond);

void BM_GetPTPStatus(benchmark::State& state) {
  auto* get = Machine().Export<decltype(::GetPTPStatus)>("GetPTPStatus");
  BYTE status = 0;
  for (auto _ : state) {
    if (!get(&status)) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(status);
  }
}
BENCHMARK(BM_GetPTPStatus)->Unit(benchmark::kMicrosecond);

// The whole start-up record: eleven reads of two files.
void BM_GetClientAgentStartUpOptions(benchmark::State& state) {
  auto* get = Machine().Export<decltype(::GetClientAgentStartUpOptions)>("GetClientAgentStartUpOptions");
  CLIENT_AGENT_STARTUP_OPTIONS options{};
  for (auto _ : state) {
    if (!get(&options)) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(options);
  }
}
BENCHMARK(BM_GetClientAgentStartUpOptions)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
