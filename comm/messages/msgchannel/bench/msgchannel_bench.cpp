// Throughput of the message channel on one loopback connection, sent by one thread and received by
// another, next to its anchor in the same run: plain OpenSSL over a loopback TCP connection, one
// SSL_write per message (terminator included) on blocking sockets, read back by SSL_read. Sizes of
// 1 KiB and 64 B; "ratio" is the channel's rate over the anchor's (at least 0.8 is the aim).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "comm/messages/msgchannel/msgchannel.h"
#include "comm/messages/tlssock/tests/tlstestkit.h"
#include "platform/testing/testkit.h"

namespace {

// Large enough to outgrow the socket buffers: at 1024 bytes a run carries 200000 * 1025 =
// 205,000,000 bytes with the terminators, at 64 bytes 13,000,000.
constexpr int kMessages = 200000;

// Seconds for `count` messages of `bytes` through the channel.
double ChannelSeconds(SOCKET_SECURITY_TYPE type, const tlstest::Pki& pki, int bytes, int count) {
  // The result is -1 when the pair cannot be connected or a message fails to arrive at its full
  // length, so callers must test for a negative value before adding it up.
  tlstest::Listener listener;
  tlstest::Pair pair = tlstest::Connect(listener, type, &pki);
  if (!pair.ok()) return -1;
  IMsgchannel* sender = nullptr;
  IMsgchannel* receiver = nullptr;
  CreateIMsgchannelObj('\n', &sender);
  CreateIMsgchannelObj('\n', &receiver);
  const std::string message(static_cast<size_t>(bytes), 'a');
  // The clock starts once the pair is connected, which keeps connection set-up and the handshake
  // out of the rate.
  const auto start = std::chrono::steady_clock::now();
  // Sending needs its own thread: if one thread sent everything before reading, the socket buffers
  // would fill and the sends would stall.
  std::thread sending([&] {
    for (int i = 0; i < count; ++i) {
      int sent = 0;
      DWORD err = 0;
      if (!sender->SendMessage(pair.client, message.data(), static_cast<unsigned>(bytes), 10, &sent, &err)) return;
    }
  });
  // More than one message fits, so ReceiveMessage never meets its overflow case here. Bytes read
  // past a terminator stay inside the receiver object, which is why one receiver serves the whole
  // run.
  std::vector<char> buffer(2 * static_cast<size_t>(bytes) + 2);
  bool ok = true;
  for (int i = 0; i < count && ok; ++i) {
    // Set again on each pass, because ReceiveMessage replaces the buffer size with the length of
    // the message.
    int length = static_cast<int>(buffer.size());
    DWORD err = 0;
    // The length includes the terminator: a 1024-byte message must come back as 1025.
    ok = receiver->ReceiveMessage(pair.server, 10, buffer.data(), &length, &err) && length == bytes + 1;
  }
  sending.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  DeleteIMsgchannelObj(sender);
  DeleteIMsgchannelObj(receiver);
  tlstest::Close(pair);
  return ok ? seconds : -1;
}

// The anchor: the same messages with OpenSSL alone.
double OpenSslSeconds(const tlstest::Pki& pki, int bytes, int count) {
  SSL_CTX* serverCtx = SSL_CTX_new(TLS_server_method());
  SSL_CTX* clientCtx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_use_certificate_chain_file(serverCtx, pki.certFile.c_str());
  SSL_CTX_use_PrivateKey_file(serverCtx, pki.keyFile.c_str(), SSL_FILETYPE_PEM);
  SSL_CTX_load_verify_locations(clientCtx, pki.caFile.c_str(), nullptr);
  // The client checks the server's certificate against the test CA, so the handshake fails if the
  // chain does not verify.
  SSL_CTX_set_verify(clientCtx, SSL_VERIFY_PEER, nullptr);
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  listen(listener, 1);
  // The port was left at 0 for the system to choose; this reads the chosen one back into addr for
  // the connect below.
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  const int client = socket(AF_INET, SOCK_STREAM, 0);
  // The listen backlog completes a loopback connect before accept is called, so one thread can do
  // both in turn.
  connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  const int server = accept(listener, nullptr, nullptr);
  close(listener);
  SSL* serverSsl = SSL_new(serverCtx);
  SSL* clientSsl = SSL_new(clientCtx);
  SSL_set_fd(serverSsl, server);
  SSL_set_fd(clientSsl, client);
  SSL_set1_host(clientSsl, "127.0.0.1");
  // Both sockets block and each side waits for the other's handshake messages, so accept and
  // connect must run on two threads.
  std::thread handshake([&] { SSL_accept(serverSsl); });
  const bool connected = SSL_connect(clientSsl) == 1;
  handshake.join();
  double seconds = -1;
  if (connected) {
    // Built once with its terminator and before the clock starts, so the anchor pays for no
    // copying per message, whereas the channel assembles its wire text on every send.
    std::string message(static_cast<size_t>(bytes), 'a');
    message += '\n';
    const auto start = std::chrono::steady_clock::now();
    std::thread sending([&] {
      for (int i = 0; i < count; ++i) {
        if (SSL_write(clientSsl, message.data(), static_cast<int>(message.size())) <= 0) return;
      }
    });
    // Reads until each terminator, as the channel's receiver does.
    std::vector<char> buffer(16384);
    // Counts terminators, not reads, since one read need not match one message. The payload is all
    // 'a', so each line feed found is exactly one message.
    int seen = 0;
    while (seen < count) {
      const int n = SSL_read(serverSsl, buffer.data(), static_cast<int>(buffer.size()));
      if (n <= 0) break;
      for (int i = 0; i < n; ++i) seen += buffer[static_cast<size_t>(i)] == '\n';
    }
    sending.join();
    // A read that ended early leaves seen short of count, and seconds then stays at -1.
    if (seen == count) seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  SSL_free(clientSsl);
  SSL_free(serverSsl);
  // SSL_set_fd does not hand the descriptor over to the SSL object, so the sockets are closed
  // separately.
  close(client);
  close(server);
  SSL_CTX_free(clientCtx);
  SSL_CTX_free(serverCtx);
  return seconds;
}

// Each iteration runs the channel and then the anchor at the same size, so that a change in the
// machine's load during the benchmark touches both sums.
void ChannelVsOpenSsl(benchmark::State& state) {
  const int bytes = static_cast<int>(state.range(0));
  plat::testing::TempSysroot root;
  tlstest::Pki pki = tlstest::MakePki(root.dir());
  tlstest::TrustedCa trust(pki.caFile);
  SocketInitSocketProvider(MAKEWORD(2, 2));
  double own = 0, anchor = 0;
  for (auto _ : state) {
    const double a = ChannelSeconds(SOCKET_SECURITY_TLS, pki, bytes, kMessages);
    const double b = OpenSslSeconds(pki, bytes, kMessages);
    // A failed run is marked by -1 and must not reach the sums, where it would shorten the
    // measured time.
    if (a < 0 || b < 0) {
      state.SkipWithError("a connection failed");
      break;
    }
    own += a;
    anchor += b;
  }
  SocketDeinitSocketProvider();
  const double messages = static_cast<double>(state.iterations()) * kMessages;
  state.counters["own_msgs_per_s"] = messages / own;
  state.counters["openssl_msgs_per_s"] = messages / anchor;
  // Both sides send the same number of messages, so the quotient of the times is the quotient of
  // the rates, turned round: 2.0 s for the anchor and 2.5 s for the channel give 0.8.
  state.counters["ratio"] = anchor / own;
}
// Real time is used because the work is shared with a second thread, which the main thread's CPU
// time would leave out.
BENCHMARK(ChannelVsOpenSsl)->Arg(1024)->Arg(64)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// The channel on a plain connection, for the cost of the framing alone.
void ChannelPlain(benchmark::State& state) {
  plat::testing::TempSysroot root;
  tlstest::Pki pki = tlstest::MakePki(root.dir());
  SocketInitSocketProvider(MAKEWORD(2, 2));
  double seconds = 0;
  // The PKI is passed only because ChannelSeconds takes one for either security type; the size is
  // fixed at 1024 bytes.
  for (auto _ : state) seconds += ChannelSeconds(SOCKET_SECURITY_PLAIN, pki, 1024, kMessages);
  SocketDeinitSocketProvider();
  state.counters["own_msgs_per_s"] = static_cast<double>(state.iterations()) * kMessages / seconds;
}
BENCHMARK(ChannelPlain)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
