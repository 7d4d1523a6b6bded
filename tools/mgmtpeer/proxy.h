// A tunnelling web proxy on 127.0.0.1 for the proxy roads of the tests: it answers CONNECT to a
// loopback target, with or without Basic credentials, and records each tunnel asked for.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "tools/mgmtpeer/loopback_server.h"

namespace mgmtpeer {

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

  // With a user name, every tunnel needs "Basic base64(user:password)" (else 407).
  bool Start(const std::string& user = "", const std::string& password = "", std::string* error = nullptr);
  void Stop();
  uint16_t port() const { return server_.port(); }
  std::vector<ProxyRecord> Records() const;

 private:
  void Serve(Conn& client);

  LoopbackServer server_;
  std::string expected_;  // the Proxy-Authorization value wanted; empty: none
  mutable std::mutex mutex_;
  std::vector<ProxyRecord> records_;
};

}  // namespace mgmtpeer
