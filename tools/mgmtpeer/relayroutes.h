// The peer as a relay server: the relay's paths ("/" + context + "/" + path), each with its verb and
// the envelope's "type" and "id" it accepts; every envelope received is recorded. A request that
// breaks the table gets 400 (wrong envelope) or 405 (wrong verb). Answers are an action status of
// true without error codes unless the test scripts another answer for the path (ManagementPeer::Script).
//
// As much of a relay as an agent needs to run against it: a registration (id 1) registers the
// envelope's client GUIDs; the configuration answer (id 3) carries the relay's intervals as server
// command 132 once they are set; the relay heartbeat answer (id 2) hands out the commands queued for
// it. Forwarded server requests ("ProdServer") are recorded and answered, not passed on.
#pragma once

#include <json/json.h>

#include <mutex>
#include <optional>
#include <set>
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

// The relay's intervals in minutes (the agent keeps them as its relay configuration).
struct RelayIntervals {
  int rphb = 15;
  int fcfg = 1440;
  int rpreg = 15;
};

class RelayRoutes {
 public:
  explicit RelayRoutes(RelayConfig config = {}) : config_(std::move(config)) {}
  void Attach(ManagementPeer& peer);
  const RelayConfig& config() const { return config_; }
  // "/" + context + "/" + path.
  std::string Path(const std::string& path) const { return "/" + config_.context + "/" + path; }
  std::vector<RelayEnvelope> Envelopes() const;

  // From now on every configuration answer carries command 132 with these intervals, under a GUID
  // of its own (an agent drops a command whose GUID it has done before).
  void SetIntervals(const RelayIntervals& intervals);
  // Commands ("cmds" elements) for the next relay heartbeat answer.
  void QueueCommands(const Json::Value& cmds);
  // The client GUIDs that registered with the relay.
  std::set<std::string> Registered() const;

  // The tenant keys that point an agent at this relay, served by `relay` on `port`, added to `tenant`
  // (a document of TenantDocument): the relay's address and port, its paths and the partner identity.
  void AddTenantKeys(const PeerConfig& relay, uint16_t port, Json::Value& tenant) const;

 private:
  bool Handle(const HttpRequest& request, HttpReply& reply);
  HttpReply Answer(int id, const std::string& path, const Json::Value& body);

  RelayConfig config_;
  mutable std::mutex mutex_;
  std::vector<RelayEnvelope> envelopes_;
  std::optional<RelayIntervals> intervals_;
  unsigned configAnswers_ = 0;
  Json::Value pendingCmds_{Json::arrayValue};
  std::set<std::string> registered_;
};

// An answer of the relay: {"actionStatus": status, "allErrorCodes": codes, "payload": {}}.
HttpReply RelayAnswer(bool status, const std::vector<int>& codes = {});

}  // namespace mgmtpeer
