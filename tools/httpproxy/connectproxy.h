// A tunnelling web proxy on 127.0.0.1 for tests and the demo: it answers CONNECT to a loopback
// target, with or without Basic credentials (407 when they are missing or wrong), records each
// tunnel asked for and counts the bytes that went through each way.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "tools/mgmtpeer/loopback_server.h"

namespace httpproxy {

struct ProxyRecord {
  std::string target;         // "host:port" of the CONNECT
  std::string authorization;  // the Proxy-Authorization header as sent (empty when none)
  int status = 0;             // what the proxy answered
};

class ConnectProxy {
 public:
  ConnectProxy() = default;
  ~ConnectProxy() { Stop(); }
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  // With a user name, every tunnel needs "Basic base64(user:password)". Port 0: an ephemeral one.
  bool Start(const std::string& user = "", const std::string& password = "", std::string* error = nullptr,
             uint16_t port = 0);
  void Stop();
  uint16_t port() const { return server_.port(); }
  std::vector<ProxyRecord> Records() const;
  // Tunnels that were opened (answered 200).
  size_t Tunnels() const;
  // Bytes carried from the client to the target, and back.
  uint64_t BytesUp() const { return up_.load(); }
  uint64_t BytesDown() const { return down_.load(); }

 private:
  void Serve(mgmtpeer::Conn& client);
  void Pump(int clientFd, int targetFd);

  mgmtpeer::LoopbackServer server_;
  std::string expected_;  // the Proxy-Authorization value wanted; empty: none
  mutable std::mutex mutex_;
  std::vector<ProxyRecord> records_;
  std::atomic<uint64_t> up_{0};
  std::atomic<uint64_t> down_{0};
};

}  // namespace httpproxy
