// Throughput of the message channel on one loopback connection: 1 KiB messages, sent by one
// thread and received by another.
#include <benchmark/benchmark.h>

#include <string>
#include <thread>
#include <vector>

#include "comm/messages/msgchannel/msgchannel.h"
#include "comm/messages/tlssock/tests/tlstestkit.h"
#include "platform/testing/testkit.h"

namespace {

constexpr int kMessageBytes = 1024;
constexpr int kMessages = 300000;

void ChannelThroughput(benchmark::State& state, SOCKET_SECURITY_TYPE type) {
  plat::testing::TempSysroot root;
  tlstest::Pki pki = tlstest::MakePki(root.dir());
  tlstest::TrustedCa trust(pki.caFile);
  SocketInitSocketProvider(MAKEWORD(2, 2));
  {
    tlstest::Listener listener;
    tlstest::Pair pair = tlstest::Connect(listener, type, &pki);
    if (!pair.ok()) {
      state.SkipWithError("no connection");
      return;
    }
    IMsgchannel* sender = nullptr;
    IMsgchannel* receiver = nullptr;
    CreateIMsgchannelObj('\n', &sender);
    CreateIMsgchannelObj('\n', &receiver);
    const std::string message(kMessageBytes, 'a');
    const benchmark::IterationCount total = state.max_iterations;
    std::thread sending([&] {
      for (benchmark::IterationCount i = 0; i < total; ++i) {
        int count = 0;
        DWORD err = 0;
        if (!sender->SendMessage(pair.client, message.data(), kMessageBytes, 10, &count, &err)) return;
      }
    });
    std::vector<char> buffer(2 * kMessageBytes);
    for (auto _ : state) {
      int length = static_cast<int>(buffer.size());
      DWORD err = 0;
      if (!receiver->ReceiveMessage(pair.server, 10, buffer.data(), &length, &err) || length != kMessageBytes + 1) {
        state.SkipWithError("receive failed");
        break;
      }
    }
    sending.join();
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * kMessageBytes);
    DeleteIMsgchannelObj(sender);
    DeleteIMsgchannelObj(receiver);
    tlstest::Close(pair);
  }
  SocketDeinitSocketProvider();
}

BENCHMARK_CAPTURE(ChannelThroughput, tls, SOCKET_SECURITY_TLS)
    ->Iterations(kMessages)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(ChannelThroughput, plain, SOCKET_SECURITY_PLAIN)
    ->Iterations(kMessages)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
