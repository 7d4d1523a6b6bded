/*
 * Watches the peer's requests through a handler that never answers them. For each request the
 * handler parses the body, prints the line DescribeRequest builds from it, then lets DrainInbox
 * queue commands from waiting files. One mutex covers the whole sequence, so concurrent requests
 * neither mix their output nor pick up the same file.
 */
#include "tools/mgmtpeer/journal.h"

#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

namespace mgmtpeer {
namespace {

// "type" wins when a body has both members. The object check comes first because a member lookup
// on an array or a string is an error in JsonCpp.
std::string Action(const Json::Value& body) {
  if (!body.isObject()) return "";
  if (body.isMember("type")) return body.get("type", "").asString();
  return body.get("action", "").asString();
}

// Queues the commands of every file in the inbox; each file goes once.
void DrainInbox(ManagementPeer& peer, FILE* out, const std::string& inbox) {
  // With an error code, a missing or unreadable folder gives an empty iteration instead of an
  // exception.
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(inbox, error)) {
    if (entry.path().extension() != ".json") continue;
    std::ifstream file(entry.path());
    std::stringstream text;
    text << file.rdbuf();
    file.close();
    // Removed before it is parsed, so a malformed file is reported once and not again at each
    // request.
    std::filesystem::remove(entry.path(), error);
    Json::Value cmds;
    if (!ParseJsonText(text.str(), cmds) || !cmds.isArray()) {
      std::fprintf(out, "peer: %s is not a JSON array of commands; ignored\n", entry.path().filename().c_str());
      continue;
    }
    peer.QueueCommands(cmds);
    for (const Json::Value& c : cmds) {
      std::fprintf(out, "peer: queued command %u (guid %s) for the next answer\n",
                   c["cmdPayload"]["cmd"].get("id", 0).asUInt(), c.get("cmdGuid", "").asString().c_str());
    }
  }
  std::fflush(out);
}

}  // namespace

std::string DescribeRequest(const std::string& target, const Json::Value& body) {
  const std::string action = Action(body);
  std::string line = action.empty() ? "request to " + target : action;
  // Lookups on a const value return a null value for an absent member and insert nothing, so the
  // checks below need no separate test for "resp".
  const Json::Value& resp = body.isObject() ? body["resp"] : Json::Value::nullSingleton();
  if (action == "regClient") line += " (registration)";
  if (resp.isArray() && !resp.empty() && resp[0].isObject()) {
    line += ", data id " + std::to_string(resp[0].get("dataId", 0).asUInt());
    const Json::Value& payload = resp[0]["payload"];
    if (action == "cmdAck" && payload.isObject()) {
      line += ", acknowledges command guid " + payload.get("cmdGuid", "").asString() + " with status " +
              std::to_string(payload.get("cmdStus", 0).asUInt());
    }
  } else if (action == "setClientData" && resp.isArray()) {
    line += ", no documents (heartbeat)";
  }
  // A heartbeat takes two forms: an empty "resp", handled above, or a first element with data id
  // 118, which prints as "setClientData, data id 118 (heartbeat)".
  if (action == "setClientData" && resp.isArray() && !resp.empty() && resp[0].get("dataId", 0).asUInt() == 118) {
    line += " (heartbeat)";
  }
  return line;
}

void AttachJournal(ManagementPeer& peer, FILE* out, const std::string& inbox) {
  // Held by shared pointer because a mutex cannot be copied, while copies of the handler must lock
  // the same one. The handler also keeps a reference to the peer, which has to outlive it.
  auto lock = std::make_shared<std::mutex>();
  peer.AddHandler([&peer, out, inbox, lock](const HttpRequest& request, HttpReply&) {
    std::lock_guard<std::mutex> guard(*lock);
    Json::Value body;
    ParseJsonText(request.body, body);
    const time_t now = time(nullptr);
    char stamp[16];
    strftime(stamp, sizeof stamp, "%H:%M:%S", localtime(&now));
    std::fprintf(out, "peer: %s %s %s\n", stamp, request.method.c_str(), DescribeRequest(request.target, body).c_str());
    std::fflush(out);
    if (!inbox.empty()) DrainInbox(peer, out, inbox);
    return false;  // observed only: the peer's own routes answer
  });
}

}  // namespace mgmtpeer
