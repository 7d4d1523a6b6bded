// The product's policy kept in step with the server: on each heartbeat the product says which features
// were changed on the machine (they are reset locally); the full fetch sends the policy state, runs the
// command the server answers with and acknowledges it.
#include <json/json.h>

#include <cstdlib>

#include "agent/core/clientblobs.h"
#include "agent/engine/engine.h"
#include "agent/engine/enginelog.h"

namespace {

// Asks the product for its policy state and uses it in two ways. CheckIfPolicyModifedAtClient
// turns the entries with an empty string into a list of feature ids, the form of data
// ResetPolicyLocally hands back to the product. FetchAndApplyPolicy sends the raw state to the
// server and passes the first returned command to ApplyFirstCommand, which runs and acknowledges
// it. Only FetchAndApplyPolicy makes a generator of its own; the other methods that need one
// borrow it from their caller.
constexpr DWORD kPolicyStateRequest = 14;
constexpr DWORD kPolicyAnswerRequest = 13;
constexpr DWORD kPolicyResetRequest = 26;
constexpr DWORD kPolicyCommand = 12;
constexpr uint32_t kClientActionKind = 10;

// The ids 3 and 7 come out as [3,7] followed by a line feed.
std::string CompactLine(const Json::Value& value) {
  Json::FastWriter writer;  // compact with a final line end, as the product reads the list
  return writer.write(value);
}

// The acknowledgement payload of the policy command: the product's answer to request 13.
std::string PolicyAnswerPayload(IResponseGen* generator) {
  std::string json;
  DWORD error = 0;
  // Every failure in this method ends in an empty string, which ApplyFirstCommand turns into an
  // acknowledgement without payload; the acknowledgement itself still goes out.
  if (generator == nullptr ||
      !GenerateJsonForReq(kPolicyAnswerRequest, CSP_CONTEXT_AV, CSP_CMD_TYPE_GET, generator, json, error)) {
    return std::string();
  }
  try {
    const Json::Value payload = ResponsePayloadValue(json);
    if (!payload.isObject() || payload.empty()) return std::string();
    Json::StreamWriterBuilder writer;
    // An empty indentation makes the writer put everything on one line, here without the final
    // line feed that CompactLine adds.
    writer["indentation"] = "";
    return Json::writeString(writer, payload);
  } catch (...) {
    ENGINE_LOG_ERROR("unhandled exception");
    return std::string();
  }
}

// Runs the first command of the answer and acknowledges it. The routine's result.
bool ApplyFirstCommand(IClientComm* object, IResponseGen* generator, const PendingCommand& command) {
  DWORD id = 0, processStatus = 0;
  // Starts as executed; only a failed run changes it, and it decides both the acknowledged status
  // and the outcome given to HandleRetry.
  DWORD status = CMD_STATUS_EXECUTED;
  bool result = true;
  std::string payload;
  if (!RpReceiveAndProcessCommand(command.json.c_str(), object, &id, &processStatus, nullptr, "")) {
    ENGINE_LOG_ERROR("RpReceiveAndProcessCommand failed. Error(%lu)", static_cast<unsigned long>(processStatus));
    status = CMD_STATUS_FAILED;
    result = false;
  } else if (processStatus == PROCESS_STATUS_REFUSED) {
    // A refused command leaves before the retry count and the acknowledgement are touched, yet
    // counts as success for the caller.
    return true;
  } else if (id == kPolicyCommand) {
    payload = PolicyAnswerPayload(generator);
  }
  // Without a guid there is nothing to acknowledge, but the outcome of the run is still reported.
  if (command.guid.empty()) return result;
  BYTE retry = 0;
  if (!HandleRetry(id, &retry, status == CMD_STATUS_EXECUTED ? 1 : 2)) {
    ENGINE_LOG_ERROR("HandleRetry failed");
    // The failed call may have left a value behind, so the acknowledgement carries a count of 0.
    retry = 0;
  }
  CS_COMMAND_ACK ack;
  FillCommandAck(&ack, id, command.guid, status, retry, 0);
  // ackPayload only points into payload, so payload must stay alive and unchanged until
  // SendAckOrStore has returned.
  ack.ackPayload = payload.empty() ? nullptr : payload.c_str();
  // A failed acknowledgement does not alter the result, which speaks for the command alone.
  if (!SendAckOrStore(object, ack)) ENGINE_LOG_ERROR("SendCommandAck failed");
  return result;
}

}  // namespace

// Stricter than ResponsePayloadValue: an array of two nodes is rejected here, whereas that method
// would use the first. The node is written only after all checks have passed.
bool ParseSingleRespNode(const std::string& json, Json::Value* node) {
  ENGINE_LOG_DEBUG("Start");
  if (node == nullptr) return false;
  try {
    Json::Value root;
    if (!Json::Reader().parse(json, root)) {
      ENGINE_LOG_ERROR("Failed to parse json");
      return false;
    }
    if (!root.isArray() || root.size() != 1) {
      ENGINE_LOG_ERROR("Response is not array with single node");
      return false;
    }
    if (!root[0].isObject() || !root[0].isMember("dataId") || !root[0].isMember("payload")) {
      ENGINE_LOG_INFO("Response node not found");
      return false;
    }
    *node = root[0];
  } catch (...) {
    ENGINE_LOG_ERROR("Unknown exception occured");
    return false;
  }
  ENGINE_LOG_DEBUG("End");
  return true;
}

// Callers have to look at the result, changed and list together. False means null outputs or a
// failed request. True with changed set and an empty list means that the answer could not be used,
// while a filled list names the features to reset. Because changed is set at the start, an
// unreadable state is never reported as unmodified.
bool CheckIfPolicyModifedAtClient(IResponseGen* generator, bool* changed, std::string* list) {
  ENGINE_LOG_DEBUG("Start");
  if (changed == nullptr || list == nullptr) return false;
  *changed = true;
  list->clear();
  std::string json;
  DWORD error = 0;
  if (!GenerateJsonForReq(kPolicyStateRequest, CSP_CONTEXT_AV, CSP_CMD_TYPE_GET, generator, json, error)) {
    ENGINE_LOG_ERROR("GenerateJsonForReq failed.Error(%lu)", static_cast<unsigned long>(error));
    return false;
  }
  ENGINE_LOG_DEBUG("json:(%s)", json.c_str());
  Json::Value node;
  if (!ParseSingleRespNode(json, &node)) {
    ENGINE_LOG_ERROR("ParseSingleRespNode failed");
    return true;
  }
  Json::Value features(Json::arrayValue);
  try {
    // The type is tested first because asInt64 throws on a value that is not a number. The answer
    // must carry the id of the request, 14.
    if (!node["dataId"].isIntegral() || node["dataId"].asInt64() != kPolicyStateRequest) {
      ENGINE_LOG_ERROR("Invalid response data id");
      ENGINE_LOG_ERROR("CheckIfPolicyModifedAtClient failed");
      return true;
    }
    const Json::Value& payload = node["payload"];
    if (!payload.isObject()) {
      ENGINE_LOG_ERROR("Invalid response payload");
      ENGINE_LOG_ERROR("CheckIfPolicyModifedAtClient failed");
      return true;
    }
    for (const std::string& name : payload.getMemberNames()) {
      const Json::Value& value = payload[name];
      // An empty string marks a modified feature; non-string values and filled strings are passed
      // over. A payload of {"5":"","7":"x","9":3} therefore gives the list [5].
      if (!value.isString() || !value.asString().empty()) continue;
      ENGINE_LOG_INFO("Policy modified for feature id:%s", name.c_str());
      features.append(static_cast<Json::Int>(std::strtol(name.c_str(), nullptr, 10)));
    }
  } catch (...) {
    ENGINE_LOG_ERROR("Unknown exception");
    ENGINE_LOG_ERROR("CheckIfPolicyModifedAtClient failed");
    // What was found so far is reset.
    if (!features.empty()) *list = CompactLine(features);
    return true;
  }
  if (!features.empty()) {
    *list = CompactLine(features);
    ENGINE_LOG_DEBUG("End");
    return true;
  }
  // Reached only with a well-formed answer that holds no empty string; this is the one path that
  // clears changed.
  ENGINE_LOG_INFO("Policy not modified at client");
  *changed = false;
  return true;
}

// The list goes to the product exactly as given, so it must already be valid JSON text. The answer
// is not read.
bool ResetPolicyLocally(IResponseGen* generator, const std::string& list) {
  ENGINE_LOG_DEBUG("Start");
  ENGINE_LOG_INFO("ModifiedPolFeatureIds:%s", list.c_str());
  std::string json;
  DWORD error = 0;
  if (!GenerateJsonForSetReq(kPolicyResetRequest, CSP_CONTEXT_AV, CSP_CMD_TYPE_SET, generator, list, json, error)) {
    ENGINE_LOG_ERROR("Failed to set policy locally:Error(%lu)", static_cast<unsigned long>(error));
    return false;
  }
  ENGINE_LOG_DEBUG("End");
  return true;
}

bool FetchAndApplyPolicy(IClientComm* object) {
  ENGINE_LOG_INFO("Start");
  if (object == nullptr) return false;
  OwnGenerator generator;
  if (!generator.Make()) return false;
  std::string state;
  DWORD error = 0;
  if (!GenerateJsonForReq(kPolicyStateRequest, CSP_CONTEXT_AV, CSP_CMD_TYPE_GET, generator.g, state, error)) {
    ENGINE_LOG_ERROR("GenerateJsonForReq failed.Error(%lu)", static_cast<unsigned long>(error));
    // The server link sends JSON only: an empty state is an empty list.
    state = "[]";
  }
  // The structure keeps a pointer into state, so state must not change before SetClientData
  // returns.
  CS_CLIENT_DATA data{kClientActionKind, 0, state.c_str()};
  CCSRespParser* response = nullptr;
  bool result = false;
  if (!object->SetClientData(&data, kPolicyStateRequest, &response, true) || response == nullptr) {
    ENGINE_LOG_ERROR("SetClientData failed");
  } else {
    // An answer with a false actionStatus is not dropped: after its error codes are handled, its
    // commands are still looked at.
    if (!response->actionStatus) HandleErrorCodes(response);
    CheckConnStateAndNotifyAV();
    const std::vector<PendingCommand> commands = CommandsOf(response);
    if (commands.empty()) {
      // An answer with an empty command list is a policy in step; one without a list is not.
      result = response->commands != nullptr;
    } else {
      // Only the first command is run; with three in the answer, this call leaves the other two
      // alone.
      result = ApplyFirstCommand(object, generator.g, commands.front());
    }
  }
  // No path returns between SetClientData and this line, so the response is released once, after
  // its last use.
  object->FreeRespObject(response);
  ENGINE_LOG_INFO("End");
  return result;
}
