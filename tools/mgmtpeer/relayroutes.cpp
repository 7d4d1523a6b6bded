#include "tools/mgmtpeer/relayroutes.h"

namespace mgmtpeer {

HttpReply RelayAnswer(bool status, const std::vector<int>& codes) {
  Json::Value answer(Json::objectValue);
  answer["actionStatus"] = status;
  answer["allErrorCodes"] = Json::Value(Json::arrayValue);
  for (const int code : codes) answer["allErrorCodes"].append(code);
  answer["payload"] = Json::Value(Json::objectValue);
  return JsonReply(answer);
}

void RelayRoutes::Attach(ManagementPeer& peer) {
  peer.AddHandler([this](const HttpRequest& request, HttpReply& reply) { return Handle(request, reply); });
}

std::vector<RelayEnvelope> RelayRoutes::Envelopes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return envelopes_;
}

bool RelayRoutes::Handle(const HttpRequest& request, HttpReply& reply) {
  struct Route {
    const std::string* path;
    const char* verb;
    const char* type;
    int id;
  };
  const Route routes[] = {
      {&config_.reg, "POST", "RPServerPE", 1},    {&config_.getData, "POST", "RPServerPE", 2},
      {&config_.setData, "PUT", "ProdServer", 3}, {&config_.getCfg, "POST", "RPServerPE", 3},
      {&config_.unreg, "PUT", "RPServerPE", 5},
  };
  const std::string path = request.Path();
  for (const Route& route : routes) {
    if (path != Path(*route.path)) continue;
    Json::Value body;
    const bool parsed = ParseJsonText(request.body, body);
    {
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
      reply = RelayAnswer(true);
    }
    return true;
  }
  return false;
}

}  // namespace mgmtpeer
