// Reading the answers of the current actions: the server's verdict, its error codes, and the
// commands a heartbeat, policy or registration answer carries.
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "agent/core/md5.h"
#include "comm/messages/include/jsontext.h"
#include "comm/serverlink/serverlink.h"
#include "comm/serverlink/sllog.h"

namespace {

// Data ids whose answers carry commands: the heartbeat, the policy request and the registration.
bool CarriesCommands(int dataId) { return dataId == 2 || dataId == 10 || dataId == 201; }

bool ReadFlag(const Json::Value& value) {
  if (value.isBool()) return value.asBool();
  if (value.isNumeric()) return value.asDouble() != 0;
  return false;
}

// Whether "md5" is the MD5 of the compact writing of "cmds" (with its final line feed), as 32
// hexadecimal digits in either case. Servers digest other texts as well, so the answer only goes to
// the log: the commands are taken either way.
bool DigestMatches(const Json::Value& cmds, const std::string& md5) {
  const std::string text = FastJsonText(cmds);
  unsigned char digest[16];
  CMd5 md5Helper;
  if (md5.size() != 32 || !md5Helper.GetBufferMd5(reinterpret_cast<const unsigned char*>(text.data()),
                                                  static_cast<unsigned>(text.size()), digest)) {
    return false;
  }
  char hex[33];
  for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  return strcasecmp(md5.c_str(), hex) == 0;
}

}  // namespace

void CCACmd::Clear() {
  cmdLogActn = 0;
  cmdGuid.clear();
  cmdData.clear();
}

bool CCACmd::FillData(const Json::Value& element) {
  SL_INFO("Entry.");
  if (element.isNull() || ((element.isArray() || element.isObject()) && element.empty())) {
    SL_ERROR("jvCmdData empty");
    return false;
  }
  try {
    if (!element.isObject()) throw std::runtime_error("not an object");
    cmdLogActn = static_cast<uint8_t>(element.get("cmdLogActn", 0).asInt());
    cmdGuid = element.get("cmdGuid", "").asString();
    cmdData = element.isMember("cmdPayload") ? FastJsonText(element["cmdPayload"]) : FastJsonText(Json::Value("{}"));
  } catch (...) {
    SL_ERROR("Unknown exception caught");
    Clear();
    return false;
  }
  SL_INFO("Exit");
  return true;
}

void CCSRespParser::Clear() {
  delete commands;
  commands = nullptr;
  dataId = -1;
  actionStatus = false;
  errorCodes.clear();
}

bool CCSRespParser::ParseCommands(const Json::Value& payload) {
  if (!payload.isObject() || payload.empty()) return false;
  const Json::Value& md5Value = payload["md5"];
  const std::string md5 = md5Value.isString() ? md5Value.asString() : std::string();
  if (md5.empty()) return false;
  if (!payload.isMember("cmds")) return false;
  const Json::Value& cmds = payload["cmds"];
  if (!cmds.isArray() && !cmds.isNull()) return false;
  if (DigestMatches(cmds, md5)) {
    SL_INFO("md5 match.");
  } else {
    SL_ERROR("md5 mismatch.");
  }
  auto list = std::make_unique<std::vector<CCACmd>>();
  for (const Json::Value& element : cmds) {
    if (element.isNull() || ((element.isArray() || element.isObject()) && element.empty())) continue;
    CCACmd record;
    if (record.FillData(element)) list->push_back(std::move(record));
  }
  delete commands;
  commands = list.release();
  return true;
}

bool CCSRespParser::ParseResponse(const char* text, int forDataId) {
  dataId = forDataId;
  Json::Value root;
  if (text == nullptr || !ReadJsonText(text, text + std::strlen(text), root)) return false;
  if (!(root.isObject() || root.isArray()) || root.empty()) return false;
  if (root.isObject() && root.isMember("actionStatus")) {
    actionStatus = ReadFlag(root["actionStatus"]);
    const Json::Value& codes = root["allErrorCodes"];
    if (!actionStatus && root.isMember("allErrorCodes") && (codes.isNull() || codes.isArray())) {
      for (const Json::Value& code : codes) {
        // A code that is not a number makes the answer unreadable rather than silently dropped.
        if (!code.isConvertibleTo(Json::intValue) || code.isNull() || code.isString()) return false;
        if (code.asInt() != -1) errorCodes.push_back(code.asInt());
      }
    }
    const Json::Value payload = root.get("payload", Json::Value(Json::objectValue));
    if (!payload.empty() && CarriesCommands(forDataId) && !ParseCommands(payload)) return false;
  } else if (root.isObject() && root.isMember("status")) {
    actionStatus = false;
  }
  return true;
}
