// The command texts the core hands to the protection product, and the member setters of the
// core's JSON documents.
#include "agent/core/requestgen.h"

#include <utility>

#include "comm/messages/include/jsontext.h"

namespace {

// {"cmd": {"context": 2, "data": data, "id": id, "type": 2}}: a set command of the protection
// product's context. Context and type are signed numbers on the wire, the id unsigned.
std::string ProductSetCommand(DWORD commandId, Json::Value data) {
  Json::Value cmd(Json::objectValue);
  cmd["context"] = Json::Value(static_cast<Json::Int>(CSP_CONTEXT_AV));
  cmd["data"] = std::move(data);
  cmd["id"] = Json::Value(static_cast<Json::UInt>(commandId));
  cmd["type"] = Json::Value(static_cast<Json::Int>(CSP_CMD_TYPE_SET));
  Json::Value root(Json::objectValue);
  root["cmd"] = std::move(cmd);
  return StyledJsonText(root);
}

}  // namespace

bool GenerateUaBuildCmdPayload(std::string& out, DWORD commandId, std::string text) {
  Json::Value data(Json::objectValue);
  data["uabld"] = std::move(text);
  out = ProductSetCommand(commandId, std::move(data));
  return true;
}

bool GenerateDefaultUaUrlCmdPayload(std::string& out, DWORD commandId, std::string text) {
  Json::Value data(Json::objectValue);
  data["url1"] = text;
  data["url2"] = std::move(text);
  out = ProductSetCommand(commandId, std::move(data));
  return true;
}

void SetJsonStringMember(Json::Value& object, const char* name, const char* value) {
  if (name == nullptr || value == nullptr) return;
  object[name] = value;
}

void SetJsonUIntMember(Json::Value& object, const char* name, DWORD value) {
  if (name == nullptr) return;
  object[name] = Json::Value(static_cast<Json::UInt>(value));
}

void SetJsonByteMember(Json::Value& object, const char* name, BYTE value) {
  if (name == nullptr) return;
  object[name] = Json::Value(static_cast<Json::Int>(value));
}

void SetJsonWordMember(Json::Value& object, const char* name, WORD value) {
  if (name == nullptr) return;
  object[name] = Json::Value(static_cast<Json::Int>(value));
}
