// The peer as a relay server: the relay's paths ("/" + context + "/" + path), each with its verb and
// the envelope's "type" and "id" it accepts; every envelope received is recorded. A request that
// breaks the table gets 400 (wrong envelope) or 405 (wrong verb). Answers are an action status of
// true without error codes unless the test scripts another answer for the path (ManagementPeer::Script).
#pragma once

#include <json/json.h>

#include <mutex>
#include <string>
#include <vector>

#include "tools/mgmtpeer/peer.h"

namespace mgmtpeer {

struct RelayConfig {
  std::string context = "relay";
  std::string reg = "rpregister";
  std::string unreg = "rpunregister";
  std::string setData = "rpsetdata";
  std::string getData = "rpgetdata";
  std::string getCfg = "rpgetconfig";
};

struct RelayEnvelope {
  std::string path;
  std::string method;
  Json::Value body;
};

class RelayRoutes {
 public:
  explicit RelayRoutes(RelayConfig config = {}) : config_(std::move(config)) {}
  void Attach(ManagementPeer& peer);
  const RelayConfig& config() const { return config_; }
  // "/" + context + "/" + path.
  std::string Path(const std::string& path) const { return "/" + config_.context + "/" + path; }
  std::vector<RelayEnvelope> Envelopes() const;

 private:
  bool Handle(const HttpRequest& request, HttpReply& reply);

  RelayConfig config_;
  mutable std::mutex mutex_;
  std::vector<RelayEnvelope> envelopes_;
};

// An answer of the relay: {"actionStatus": status, "allErrorCodes": codes, "payload": {}}.
HttpReply RelayAnswer(bool status, const std::vector<int>& codes = {});

}  // namespace mgmtpeer
