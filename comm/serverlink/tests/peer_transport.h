// A transport for tests that talk to the loopback peer without an installed agent: it trusts the
// peer's CA (what the agent's setting does when installed) and can shorten the time-outs so that a
// slow answer is seen to end at its time-out without the test waiting minutes.
#pragma once

#include <algorithm>
#include <string>

#include "platform/http/transport.h"

namespace sltest {

class PeerTransport : public plat::http::TransportWrapper {
 public:
  explicit PeerTransport(std::string caFile, uint32_t timeoutCapMs = 0)
      : TransportWrapper(plat::http::DefaultTransport()), caFile_(std::move(caFile)), capMs_(timeoutCapMs) {}
  std::unique_ptr<plat::http::Exchange> Open(const plat::http::RequestSpec& spec, DWORD* error) override {
    plat::http::RequestSpec copy = spec;
    if (!caFile_.empty()) copy.tls.caFile = caFile_;
    if (capMs_ != 0) {
      copy.connectTimeoutMs = std::min(copy.connectTimeoutMs, capMs_);
      copy.sendTimeoutMs = std::min(copy.sendTimeoutMs, capMs_);
      copy.receiveTimeoutMs = std::min(copy.receiveTimeoutMs, capMs_);
    }
    lastSpec = copy;
    return target_.Open(copy, error);
  }
  plat::http::RequestSpec lastSpec;

 private:
  std::string caFile_;
  uint32_t capMs_;
};

// Installs a transport for one scope.
class ScopedTransport {
 public:
  explicit ScopedTransport(plat::http::Transport& t) { plat::http::SetTransport(&t); }
  ~ScopedTransport() { plat::http::SetTransport(nullptr); }
  ScopedTransport(const ScopedTransport&) = delete;
  ScopedTransport& operator=(const ScopedTransport&) = delete;
};

}  // namespace sltest
