/*
 * Gives the TLS socket tests real endpoints: certificates written to disk at run time, a listener
 * with a connected pair of objects, and an external program driven through pipes. A fixture first
 * writes the certificates and makes the CA trusted, then starts the library, so connections belong
 * inside its lifetime. Connecting and closing each run the server side on a second thread, because
 * both ends must act at the same time. Data then moves through the pair with helpers that fail the
 * test or return what arrived. The child process is independent of the pair and keeps all output
 * read so far for searching.
 */
#include "comm/messages/tlssock/tests/tlstestkit.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <thread>

#include "comm/messages/tlssock/tlssocket.h"
#include "tools/testpki/testpki.h"

extern char** environ;

namespace tlstest {
namespace {

// Throws instead of recording a test failure, so a fixture with unusable certificates never
// reaches its test body.
void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

void WritePem(const std::string& path, const std::string& pem, const char* what) {
  Check(!pem.empty(), what);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << pem;
  // Flushing before the stream is tested brings out write errors that buffering would otherwise
  // hide until the destructor.
  Check(static_cast<bool>(out.flush()), what);
}

}  // namespace

Pki MakePki(const std::string& folder, const std::string& subjectAltName) {
  constexpr long kHour = 3600;
  std::filesystem::create_directories(folder);
  testpki::Key caKey = testpki::NewKey();
  testpki::Key key = testpki::NewKey();
  testpki::Key otherKey = testpki::NewKey();
  Check(caKey && key && otherKey, "key generation");
  testpki::Cert ca =
      testpki::MakeCert(caKey.get(), {"Loopback Test CA", nullptr, 1, -kHour, 24 * kHour}, nullptr, nullptr);
  Check(ca != nullptr, "CA certificate");
  testpki::Cert cert =
      testpki::MakeCert(key.get(), {"localhost", subjectAltName.c_str(), 2, -kHour, 24 * kHour}, ca.get(), caKey.get());
  Check(cert != nullptr, "server certificate");
  // The order must match the fields of Pki: CA, certificate, its key, unrelated key.
  Pki pki{folder + "/ca.pem", folder + "/server.pem", folder + "/server.key", folder + "/other.key"};
  WritePem(pki.caFile, testpki::CertPem(ca.get()), "write CA certificate");
  WritePem(pki.certFile, testpki::CertPem(cert.get()), "write certificate");
  WritePem(pki.keyFile, testpki::KeyPem(key.get()), "write key");
  WritePem(pki.otherKeyFile, testpki::KeyPem(otherKey.get()), "write other key");
  return pki;
}

// Relies on the declaration order of the members: the folder exists before the certificates go
// into it, and the CA file before the environment points at it.
TlsTest::TlsTest() : pki_(MakePki(root_.dir())), trust_(pki_.caFile) {
  EXPECT_TRUE(SocketInitSocketProvider(MAKEWORD(2, 2)));
}

TlsTest::~TlsTest() { SocketDeinitSocketProvider(); }

WORD ListeningPort(ITlssocket* listener) {
  sockaddr_in local{};
  socklen_t length = sizeof local;
  // The cast holds because CTlssocket is the only implementation of the interface.
  if (getsockname(static_cast<int>(static_cast<CTlssocket*>(listener)->Socket()), reinterpret_cast<sockaddr*>(&local),
                  &length) != 0) {
    return 0;
  }
  return ntohs(local.sin_port);
}

// Asks for port 0 so that the system picks a free one, then reads it back. Uses EXPECT because
// ASSERT cannot return from a constructor.
Listener::Listener() {
  DWORD err = 0;
  EXPECT_TRUE(CreateITlssocketObj(&socket));
  EXPECT_TRUE(socket->SocketServerInit(0, 8, &err)) << err;
  port = ListeningPort(socket);
}

Listener::~Listener() {
  DWORD err = 0;
  socket->SocketServerDeinit(&err);
  DeleteITlssocketObj(socket);
}

// The accept needs its own thread because a TLS handshake finishes only when both sides take part.
// Each thread writes its own two fields of the pair, and the join before returning makes all four
// readable. Without pki the accept gets null file names.
Pair Connect(Listener& listener, SOCKET_SECURITY_TYPE type, const Pki* pki, const char* address) {
  Pair pair;
  std::thread server([&] {
    ITlssocket* accepted = nullptr;
    DWORD err = 0;
    if (listener.socket->SocketServerAccept(&accepted, pki ? pki->certFile.c_str() : nullptr,
                                            pki ? pki->keyFile.c_str() : nullptr, &err, type)) {
      pair.server = accepted;
    } else {
      pair.acceptErr = err;
    }
  });
  ITlssocket* client = nullptr;
  CreateITlssocketObj(&client);
  DWORD err = 0;
  if (client->SocketClientConnect(address, listener.port, &err, type)) {
    pair.client = client;
  } else {
    pair.connectErr = err;
    DeleteITlssocketObj(client);
  }
  server.join();
  return pair;
}

// Objects are deleted only after the join, since the thread still uses the server one. Clearing
// both pointers makes a second call harmless.
void Close(Pair& pair) {
  std::thread server([&] {
    DWORD err = 0;
    if (pair.server) pair.server->SocketServerDisconnect(&err);
  });
  DWORD err = 0;
  if (pair.client) pair.client->SocketClientDisconnect(&err);
  server.join();
  if (pair.client) DeleteITlssocketObj(pair.client);
  if (pair.server) DeleteITlssocketObj(pair.server);
  pair.client = pair.server = nullptr;
}

void SendAll(ITlssocket* socket, const std::string& data) {
  // Starts at -1 so that a send which never sets the count fails the comparison below.
  int sent = -1;
  DWORD err = 0;
  ASSERT_TRUE(socket->SocketSend(data.data(), static_cast<int>(data.size()), &sent, 10, &err)) << err;
  EXPECT_EQ(static_cast<int>(data.size()), sent);
}

// The timeout applies to each receive, not to the whole call. The result can be longer than asked:
// with count 5 and 8 bytes waiting, all 8 are returned. A shorter one means a receive failed.
std::string ReceiveCount(ITlssocket* socket, size_t count, unsigned timeout) {
  std::string got;
  char buffer[16384];
  while (got.size() < count) {
    int n = 0;
    DWORD err = 0;
    if (!socket->SocketReceive(buffer, sizeof buffer, &n, timeout, &err)) break;
    got.append(buffer, static_cast<size_t>(n));
  }
  return got;
}

Child::Child(const std::vector<std::string>& argv) {
  // Process-wide: writing to a child that has gone then returns an error instead of ending the
  // test program.
  signal(SIGPIPE, SIG_IGN);
  int in[2], out[2];
  // Close-on-exec keeps the original pipe ends out of the child; the copies made by dup2 onto 0, 1
  // and 2 stay open there.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop the child's ends, or reading the output would never reach its end.
  close(in[0]);
  close(out[1]);
  in_ = in[1];
  out_ = out[0];
  if (rc != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start " + argv[0]);
  }
}

Child::~Child() {
  Kill();
  if (in_ >= 0) close(in_);
  if (out_ >= 0) close(out_);
}

// Searches everything read since the start, so text that arrived during an earlier wait matches at
// once.
bool Child::WaitFor(const std::string& needle, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (output_.find(needle) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd entry{out_, POLLIN, 0};
    // A timeout or an interrupted poll goes round again, where the remaining time is recomputed
    // and decides.
    if (poll(&entry, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    ssize_t n = read(out_, buffer, sizeof buffer);
    if (n <= 0) return output_.find(needle) != std::string::npos;
    output_.append(buffer, static_cast<size_t>(n));
  }
  return true;
}

// A pipe may take only part of the text, so the rest is retried; a failed write ends the call
// silently.
void Child::Write(const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(in_, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// Polls every 10 ms without blocking. A child already reaped, here or by Kill, counts as ended.
bool Child::WaitExit(int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (pid_ > 0) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // Once reaped, the number may be reused by another process, so it is forgotten.
      pid_ = -1;
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

void Child::Kill() {
  // Also keeps -1 away from kill, which would signal every process it may reach.
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  int status = 0;
  // Can block without a limit of its own because SIGKILL cannot be caught; it also removes the
  // zombie.
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

}  // namespace tlstest
