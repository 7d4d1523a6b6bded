// The objects behind internet handles: a session, a connection under it and a request under that.
// Each is an object of the process's handle table; options pass from parent to child when the
// child is opened, as the system's handles inherit them.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/handles.h"
#include "platform/http/transport.h"
#include "platform/http/wininet.h"

namespace plat::http {

struct InetOptions {
  uint32_t connectTimeoutMs = 60000;
  uint32_t sendTimeoutMs = 30000;
  uint32_t receiveTimeoutMs = 30000;
  std::wstring caFile;  // Windows path
  DWORD securityFlags = 0;
  bool serverCredentials = false;
  std::string user;
  std::string password;
  bool proxyCredentials = false;
  std::string proxyUser;
  std::string proxyPassword;
};

class InetHandle : public Object {
 public:
  InetOptions options;
};

class InetSession final : public InetHandle {
 public:
  std::string agent;
  std::string proxy;  // "host:port"; empty: direct
};

class InetConnection final : public InetHandle {
 public:
  std::shared_ptr<InetSession> session;
  std::string server;
  INTERNET_PORT port = 0;

  // The network connection kept open between the requests under this handle that ask for it
  // (INTERNET_FLAG_KEEP_CONNECTION); it closes with the handle.
  std::shared_ptr<ConnectionPool> KeptConnections() {
    std::lock_guard<std::mutex> lock(poolMutex_);
    if (!pool_) pool_ = GetTransport().NewPool();
    return pool_;
  }

 private:
  std::mutex poolMutex_;
  std::shared_ptr<ConnectionPool> pool_;
};

class InetRequest final : public InetHandle {
 public:
  std::shared_ptr<InetConnection> connection;
  std::string verb;
  std::string object;
  DWORD flags = 0;
  std::vector<std::string> headers;  // "Name: value"
  std::unique_ptr<Exchange> exchange;
  bool streaming = false;  // between HttpSendRequestEx and HttpEndRequest
  bool answered = false;   // status and headers are at hand
  // The last answer was a challenge asking for Basic (401 from the server, 407 from the proxy): a
  // send after the caller supplied credentials answers it at once.
  bool serverAskedBasic = false;
  bool proxyAskedBasic = false;
};

// The spec of the request's next exchange: URL, headers (the request's and `extraHeaders`), proxy,
// credentials, time-outs and TLS policy.
RequestSpec BuildSpec(const InetRequest& request, const std::vector<std::string>& extraHeaders);

// An HTTP date (RFC 7231's three forms) as a SYSTEMTIME in UTC; false when it is not one.
bool ParseHttpDate(const std::string& text, SYSTEMTIME& time);

// The current user's preconfigured proxy ("host:port"), empty for a direct connection.
std::string PreconfiguredProxy();

// Splits header text ("A: 1\r\nB: 2") into lines; false for a line without a name and colon, or
// one that holds a lone CR or LF.
bool SplitHeaderLines(const std::string& text, std::vector<std::string>& lines);

}  // namespace plat::http
