/*
 * Answers relay requests from a small table of paths. Attach hooks Handle into the peer; Handle
 * finds the path's row, records the envelope, checks its verb and fields, and lets Answer build
 * the reply. What SetIntervals and QueueCommands store shapes later replies, and what requests
 * leave behind is read back through Envelopes and Registered. One mutex guards all of that state,
 * so a test can set and read it while requests are being handled.
 */
#include "tools/mgmtpeer/relayroutes.h"

namespace mgmtpeer {

namespace {

constexpr int kIdRegister = 1, kIdHeartbeat = 2, kIdConfiguration = 3, kIdUnregister = 5;

// Server command 132 (client context, set) with the relay's intervals, as a server hands it out.
Json::Value ConfigurationCommand(const std::string& guid, const RelayIntervals& intervals) {
  Json::Value cmd(Json::objectValue);
  cmd["id"] = 132;
  cmd["context"] = 1;
  cmd["type"] = 2;
  cmd["data"]["rphb"] = intervals.rphb;
  cmd["data"]["fcfg"] = intervals.fcfg;
  cmd["data"]["rpreg"] = intervals.rpreg;
  Json::Value element(Json::objectValue);
  element["cmdLogActn"] = 1;
  element["cmdGuid"] = guid;
  element["cmdPayload"]["cmd"] = cmd;
  return element;
}

}  // namespace

HttpReply RelayAnswer(bool status, const std::vector<int>& codes) {
  Json::Value answer(Json::objectValue);
  answer["actionStatus"] = status;
  // Created before the loop, so that an answer without codes carries [] and not null.
  answer["allErrorCodes"] = Json::Value(Json::arrayValue);
  for (const int code : codes) answer["allErrorCodes"].append(code);
  answer["payload"] = Json::Value(Json::objectValue);
  return JsonReply(answer);
}

void RelayRoutes::Attach(ManagementPeer& peer) {
  // The handler keeps a bare `this`, so the routes must outlive the peer's use of it.
  peer.AddHandler([this](const HttpRequest& request, HttpReply& reply) { return Handle(request, reply); });
}

std::vector<RelayEnvelope> RelayRoutes::Envelopes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return envelopes_;
}

void RelayRoutes::SetIntervals(const RelayIntervals& intervals) {
  std::lock_guard<std::mutex> lock(mutex_);
  intervals_ = intervals;
}

void RelayRoutes::QueueCommands(const Json::Value& cmds) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Appending one by one joins calls made between two heartbeats: [a] and then [b, c] go out as
  // [a, b, c].
  for (const auto& c : cmds) pendingCmds_.append(c);
}

std::set<std::string> RelayRoutes::Registered() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return registered_;
}

void RelayRoutes::AddTenantKeys(const PeerConfig& relay, uint16_t port, Json::Value& tenant) const {
  // The relay's address as the server's is written (the loopback by name, as its certificate has it).
  tenant["rpIP"] = relay.address == "127.0.0.1" ? std::string("localhost") : relay.address;
  tenant["rpPrtNo"] = port;
  tenant["rpContextPath"] = config_.context;
  // The context is written without a slash and each path with one: "relay" and "/rpregister" stand
  // for "/relay/rpregister", as Path builds it.
  tenant["rpRegUrl"] = "/" + config_.reg;
  tenant["rpUnRegUrl"] = "/" + config_.unreg;
  tenant["rpSetDataUrl"] = "/" + config_.setData;
  tenant["rpGetDataUrl"] = "/" + config_.getData;
  tenant["rpGetCfgUrl"] = "/" + config_.getCfg;
  tenant["pid"] = 4711;
  tenant["pk"] = "RELAY-PARTNER-KEY";
  tenant["pGuid"] = "RELAY-PARTNER-GUID";
  // Relay use is for tenants on premises.
  tenant["onPrem"] = true;
}

// Takes the mutex itself, and std::mutex is not recursive, so the caller must not hold it.
HttpReply RelayRoutes::Answer(int id, const std::string& path, const Json::Value& body) {
  std::lock_guard<std::mutex> lock(mutex_);
  Json::Value payload(Json::objectValue);
  if (path == Path(config_.reg) && id == kIdRegister) {
    for (const Json::Value& guid : body["eguids"]) {
      if (guid.isString()) registered_.insert(guid.asString());
    }
  } else if (path == Path(config_.unreg) && id == kIdUnregister) {
    for (const Json::Value& guid : body["eguids"]) {
      if (guid.isString()) registered_.erase(guid.asString());
    }
  } else if (path == Path(config_.getCfg) && id == kIdConfiguration && intervals_) {
    Json::Value cmds(Json::arrayValue);
    // The counter moves only when a command is handed out: the first GUID is RELAY-CONFIG-1, the
    // next RELAY-CONFIG-2.
    cmds.append(ConfigurationCommand("RELAY-CONFIG-" + std::to_string(++configAnswers_), *intervals_));
    payload = CommandPayload(cmds);
  } else if (path == Path(config_.getData) && id == kIdHeartbeat && !pendingCmds_.empty()) {
    payload = CommandPayload(pendingCmds_);
    // Emptied under the same lock that read it, so two heartbeats at once cannot both receive a
    // command.
    pendingCmds_ = Json::Value(Json::arrayValue);
  }
  Json::Value answer(Json::objectValue);
  answer["actionStatus"] = true;
  answer["allErrorCodes"] = Json::Value(Json::arrayValue);
  answer["payload"] = payload;
  return JsonReply(answer);
}

bool RelayRoutes::Handle(const HttpRequest& request, HttpReply& reply) {
  struct Route {
    const std::string* path;
    const char* verb;
    const char* type;
    int id;
  };
  const Route routes[] = {
      {&config_.reg, "POST", "RPServerPE", kIdRegister},    {&config_.getData, "POST", "RPServerPE", kIdHeartbeat},
      {&config_.setData, "PUT", "ProdServer", 3},           {&config_.getCfg, "POST", "RPServerPE", kIdConfiguration},
      {&config_.unreg, "PUT", "RPServerPE", kIdUnregister},
  };
  const std::string path = request.Path();
  for (const Route& route : routes) {
    if (path != Path(*route.path)) continue;
    Json::Value body;
    const bool parsed = ParseJsonText(request.body, body);
    {
      // Recorded ahead of the checks, so refused requests show up in Envelopes too, with a null
      // body when the text did not parse. The block releases the mutex before Answer locks it
      // again.
      std::lock_guard<std::mutex> lock(mutex_);
      envelopes_.push_back({path, request.method, parsed ? body : Json::Value()});
    }
    if (request.method != route.verb) {
      reply = JsonReply(Json::Value("wrong verb"), 405);
    } else if (!parsed || !body.isObject() || body.get("type", "").asString() != route.type || !body["id"].isInt() ||
               body["id"].asInt() != route.id || body.get("apiv", "").asString() != "1.0" || !body["sid"].isObject() ||
               !body["eguids"].isArray() || !body["pdata"].isObject()) {
      reply = JsonReply(Json::Value("wrong envelope"), 400);
    } else {
      reply = Answer(route.id, path, body);
    }
    return true;
  }
  return false;
}

}  // namespace mgmtpeer
