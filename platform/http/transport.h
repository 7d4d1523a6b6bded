// The seam between the internet functions (wininet.h) and the network. One Exchange is one HTTP
// request and its answer, on a connection of its own unless it names a pool whose kept connection
// it may take; the Transport in force opens them. The default
// transport runs libcurl with OpenSSL; a test wraps it (TransportWrapper, ExchangeWrapper) to refuse
// a connection, cut an answer or shorten the time-outs, as LevelDB's EnvWrapper does for files.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/wintypes.h"

namespace plat::http {

// What the server's certificate is held against. Every check is on unless a relax flag says
// otherwise; nothing in the layer relaxes one by itself.
struct TlsPolicy {
  std::string caFile;       // host path of a PEM file of further trusted CAs; empty: none
  bool verifyChain = true;  // chain up to a trusted CA
  bool verifyHost = true;   // the certificate names the host asked for
  bool verifyDates = true;  // within its validity dates
};

class ConnectionPool;

struct RequestSpec {
  std::string method;                // "GET", "POST", "PUT", ...
  std::string url;                   // "https://host:port/path?query"
  std::vector<std::string> headers;  // "Name: value", in order
  std::string userAgent;
  std::string proxy;  // "host:port"; empty: direct
  // Credentials answer a challenge only (401 from the server, 407 from the proxy): they never go
  // out unasked, and each goes only to the side it belongs to.
  bool serverCredentials = false;
  std::string user;
  std::string password;
  bool proxyCredentials = false;
  std::string proxyUser;
  std::string proxyPassword;
  // The request's previous answer was a challenge asking for Basic: the answer to it goes at once.
  bool serverAskedBasic = false;
  bool proxyAskedBasic = false;
  uint32_t connectTimeoutMs = 60000;
  uint32_t sendTimeoutMs = 30000;     // longest wait for the network to take more of the request
  uint32_t receiveTimeoutMs = 30000;  // longest wait for more of the answer
  TlsPolicy tls;
  // The body: whole (`body`), or written later through Exchange::Write with a declared length.
  std::string body;
  bool streamedBody = false;
  uint64_t streamedLength = 0;
  // Where the connection may come from and go back to (null: a connection of its own). A streamed
  // body never takes a kept connection: it could not be sent again if that one proved closed.
  std::shared_ptr<ConnectionPool> pool;
};

// Connections kept open between exchanges (keep-alive), with their TLS sessions. An exchange that
// names a pool takes its kept connection when that is still sound and the request's proxy, trust and
// credentials are those it was opened with, else it opens one that the pool then keeps. One exchange
// uses a pool at a time: another meanwhile goes on a connection of its own. An exchange closed before
// its answer ended closes its connection; the pool keeps the TLS sessions, which the next connection
// to that server resumes.
class ConnectionPool {
 public:
  virtual ~ConnectionPool() = default;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Results are 0 or an ERROR_INTERNET_* / ERROR_HTTP_* code.
class Exchange {
 public:
  virtual ~Exchange() = default;
  // A streamed body: hands the next bytes over and waits until the network has taken them.
  virtual DWORD Write(const void* data, size_t bytes) = 0;
  // Ends the request (a whole body is sent here) and waits for the answer's status and headers.
  virtual DWORD Finish() = 0;
  virtual int Status() const = 0;
  virtual const std::string& StatusText() const = 0;
  virtual const HeaderList& Headers() const = 0;
  // Waits until some of the body is at hand, or the body has ended (*bytes 0).
  virtual DWORD Available(size_t* bytes) = 0;
  // Takes up to `bytes` bytes of what is at hand (Available first); 0 at the end.
  virtual DWORD Read(void* buffer, size_t bytes, size_t* got) = 0;
};

class Transport {
 public:
  virtual ~Transport() = default;
  // Prepares one exchange; nothing need reach the network before Write or Finish. Null with an
  // error code when the request cannot be made at all.
  virtual std::unique_ptr<Exchange> Open(const RequestSpec& spec, DWORD* error) = 0;
  // A new, empty pool for exchanges this transport opens; null when it keeps no connections.
  virtual std::shared_ptr<ConnectionPool> NewPool() { return nullptr; }
};

// The transport in force (the default one unless a test installed another); SetTransport(nullptr)
// restores the default. The caller keeps ownership of what it installs.
Transport& GetTransport();
void SetTransport(Transport* transport);
Transport& DefaultTransport();

class TransportWrapper : public Transport {
 public:
  explicit TransportWrapper(Transport& target) : target_(target) {}
  std::unique_ptr<Exchange> Open(const RequestSpec& spec, DWORD* error) override { return target_.Open(spec, error); }
  std::shared_ptr<ConnectionPool> NewPool() override { return target_.NewPool(); }

 protected:
  Transport& target_;
};

class ExchangeWrapper : public Exchange {
 public:
  explicit ExchangeWrapper(std::unique_ptr<Exchange> target) : target_(std::move(target)) {}
  DWORD Write(const void* d, size_t n) override { return target_->Write(d, n); }
  DWORD Finish() override { return target_->Finish(); }
  int Status() const override { return target_->Status(); }
  const std::string& StatusText() const override { return target_->StatusText(); }
  const HeaderList& Headers() const override { return target_->Headers(); }
  DWORD Available(size_t* n) override { return target_->Available(n); }
  DWORD Read(void* b, size_t n, size_t* got) override { return target_->Read(b, n, got); }

 protected:
  std::unique_ptr<Exchange> target_;
};

}  // namespace plat::http
