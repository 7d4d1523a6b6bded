// A server on the loopback address, plain or TLS: one thread accepts, one thread serves each
// connection with the caller's function. Stop closes the listener and every open connection and
// waits for their threads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "tools/mgmtpeer/http_wire.h"
#include "tools/mgmtpeer/pki.h"

namespace mgmtpeer {

class LoopbackServer {
 public:
  // Runs on the connection's thread once the connection (and its TLS handshake) is up.
  using Serve = std::function<void(Conn& conn)>;

  LoopbackServer() = default;
  ~LoopbackServer() { Stop(); }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Listens on the given IPv4 address of this host (port 0: an ephemeral one), with TLS when an
  // identity is given.
  bool Start(const std::string& address, uint16_t port, const Identity* tls, Serve serve, std::string& error);
  // On 127.0.0.1.
  bool Start(uint16_t port, const Identity* tls, Serve serve, std::string& error) {
    return Start("127.0.0.1", port, tls, std::move(serve), error);
  }
  void Stop();
  uint16_t port() const { return port_; }
  // Connections accepted since the start.
  size_t ConnectionCount() const { return accepted_; }
  // How long a connection may send nothing before it is closed (set before Start).
  void SetIdleTimeout(int ms) { idleMs_ = ms; }

  // Waits up to `ms` unless the server stops first; true when it is stopping.
  bool SleepUnlessStopped(int ms);

 private:
  struct Worker {
    std::thread thread;
    std::atomic<bool> finished{false};
  };
  void AcceptLoop();
  void Run(int fd);
  void ReapFinished();

  int listenFd_ = -1;
  int wakePipe_[2] = {-1, -1};
  uint16_t port_ = 0;
  SSL_CTX* ssl_ = nullptr;
  Serve serve_;
  std::thread acceptThread_;
  std::mutex mutex_;
  std::condition_variable stopCv_;
  bool stopping_ = false;
  std::set<int> openFds_;
  std::atomic<size_t> accepted_{0};
  int idleMs_ = 30000;
  std::list<std::unique_ptr<Worker>> workers_;
};

// Serves the HTTP requests of a connection in turn: `route` answers each (and may set `token` to
// find it again), the answer's delay and fault are carried out, and `done` learns how long that
// took from the whole request being read until the answer was out. The connection stays open for
// the next request (keep-alive) unless the client asked to close it, spoke HTTP/1.0, or the answer
// was a fault.
// The route may take the request's body (moving it) once it is done with it.
using RouteFn = std::function<HttpReply(HttpRequest&, long long& token)>;
using DoneFn = std::function<void(long long token, long long handlingMicros)>;
void ServeHttpRequest(LoopbackServer& server, Conn& conn, const RouteFn& route, const DoneFn& done);

}  // namespace mgmtpeer
