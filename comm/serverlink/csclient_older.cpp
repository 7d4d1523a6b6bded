// The older actions (heartbeat, unregistration, configuration, product information, command fetch
// and deletion of uploaded data) and their answer reader with its five-entry error block. The core
// does not use them; they keep their envelope and their answers' form.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "agent/core/md5.h"
#include "comm/messages/include/jsontext.h"
#include "comm/serverlink/commutil.h"
#include "comm/serverlink/csclient.h"
#include "comm/serverlink/logredact.h"
#include "comm/serverlink/sllog.h"
#include "comm/serverlink/vzinet.h"

namespace {

// The two buffers of the product-information answer.
struct KvxBuffers {
  // Both pointers belong to the caller of GetKVXInfo and must each have room for 100 characters,
  // the size ProcessResponse copies with.
  char* installationNumber;
  char* productGUID;
};

// Thrown by the helpers below for an answer of the wrong shape. It derives from std::runtime_error
// so that the handlers for std::exception in the two readers catch it and log its text.
class Malformed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Cuts without reporting it and always terminates; outSize must be at least 1.
void CopyCut(char* out, size_t outSize, const std::string& text) {
  const size_t n = std::min(text.size(), outSize - 1);
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

// Null needs its own test because jsoncpp counts it as convertible and would give 0. Other numbers
// and booleans pass if they fit an int: 3.7 becomes 3 and true becomes 1, while 4294967296 throws.
int IntOf(const Json::Value& value, const char* what) {
  if (value.isNull() || !value.isConvertibleTo(Json::intValue) || value.isString()) throw Malformed(what);
  return value.asInt();
}

// A missing member reads as null and so gives an empty text, not an error. Numbers are turned into
// text, 12 into "12"; an object or an array throws.
std::string TextOf(const Json::Value& value) {
  if (value.isNull()) return std::string();
  if (!value.isConvertibleTo(Json::stringValue)) throw Malformed("a text member is not a text");
  return value.asString();
}

std::string Md5Hex(const std::string& text) {
  unsigned char digest[16];
  CMd5 md5;
  if (!md5.GetBufferMd5(reinterpret_cast<const unsigned char*>(text.data()), static_cast<unsigned>(text.size()),
                        digest)) {
    SL_LOG_AS("ParseCloudCommands", serverlink::kLogError, "Unable to calculate MD5 Hash.");
    throw Malformed("Unable to calculate MD5 Hash.");
  }
  // Room for 32 digits and a null. Each step writes two digits and a null that the next step
  // overwrites: byte 0 fills positions 0 to 2, byte 1 positions 2 to 4, and byte 15 puts the last
  // null at 32.
  char hex[33];
  for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  return hex;
}

}  // namespace

// The "commands" of an older answer into a list the caller frees with FreeCommands.
bool ParseCloudCommands(const Json::Value& root, uint32_t* count, std::vector<CLOUD_COMMAND>** out) {
  SL_INFO("Entry.");
  *count = 0;
  *out = nullptr;
  // No member, a null and an empty array all return true with a null list and a count of 0.
  // Callers must therefore tell failure by the return value, not by the pointer.
  if (!root.isObject() || !root.isMember("commands")) {
    SL_INFO("No commands present.");
    return true;
  }
  const Json::Value& commands = root["commands"];
  // Holds the commands until all of them are read. One malformed element fails the whole call, the
  // list is freed and *out stays null, so the caller never gets part of a list.
  auto list = std::make_unique<std::vector<CLOUD_COMMAND>>();
  try {
    if (!commands.isNull() && !commands.isArray()) throw Malformed("Malformed commands object.");
    if (commands.empty()) return true;
    for (const Json::Value& element : commands) {
      if (!element.isObject()) throw Malformed("Malformed commands object.");
      CLOUD_COMMAND command;
      CopyCut(command.commandId, sizeof command.commandId, TextOf(element["commandId"]));
      CopyCut(command.source, sizeof command.source, TextOf(element["source"]));
      CopyCut(command.target, sizeof command.target, TextOf(element["target"]));
      SL_INFO("command id: %s", command.commandId);
      // Source and target name clients: only their ends reach the log.
      SL_INFO("source guid: %s", serverlink::MaskId(command.source).c_str());
      SL_INFO("target guid: %s", serverlink::MaskId(command.target).c_str());
      // A missing type gives 0, but one that is present and null or a text makes the answer
      // malformed.
      command.type = element.isMember("type") ? IntOf(element["type"], "Malformed command type.") : 0;
      Json::Value info;
      // "commandInfo" is a text that itself contains JSON, so it is parsed a second time. Given as
      // a plain nested object it would be refused by TextOf.
      if (!ReadJsonText(TextOf(element["commandInfo"]), info) || !info.isObject()) {
        throw Malformed("Malformed command info object.");
      }
      command.data = TextOf(info["data"]);
      const std::string md5Hash = TextOf(info["md5Hash"]);
      // RedactSecrets takes a JSON value, so the text is wrapped in one for the log; command.data
      // itself stays whole.
      Json::Value shown(command.data);
      serverlink::RedactSecrets(shown);
      SL_INFO("commandRec.strData:%s", shown.asString().c_str());
      SL_INFO("md5 hash: %s", md5Hash.c_str());
      if (Md5Hex(command.data) == md5Hash) {
        SL_INFO("md5 match.");
      } else {
        SL_ERROR("md5 mismatch.");
      }
      // The element is const, so looking up a missing member yields null and adds nothing. A time
      // that is missing or not a number becomes 0 and doesn't fail the command.
      const Json::Value& entryTime = element["entryTime"];
      command.entryTime = entryTime.isNumeric() ? entryTime.asDouble() : 0;
      list->push_back(std::move(command));
      SL_INFO("after push_back");
    }
  } catch (const std::exception& e) {
    SL_ERROR("Error: %s", e.what());
    return false;
  } catch (...) {
    SL_ERROR("Unknown parsing error.");
    return false;
  }
  *count = static_cast<uint32_t>(list->size());
  *out = list.release();
  return true;
}

// True means that the answer could be read, not that the server agreed: its error codes also come
// back with true, in `errors`. The action decides what `out` must point to (CONFIG_RESPONSE,
// COMMANDS_RESPONSE or KvxBuffers), and the cast can't check it. `mode` is only tested for being
// negative.
bool CCSClient::ProcessResponse(const char* action, const char* text, int errors[5], int mode, void* out) {
  SL_INFO("Entry.");
  SL_INFO("Processing response for action: %s", action != nullptr ? action : "");
  if (text == nullptr || action == nullptr || action[0] == '\0' || errors == nullptr || mode < 0) {
    SL_ERROR("Invalid input parameters.");
    if (errors != nullptr) errors[4] = SL_ERROR_INVALID_INPUT;
    return false;
  }
  // Clears what an earlier exchange left, since OlderExchange takes any entry other than 0 as a
  // failure.
  std::fill(errors, errors + 5, 0);
  const std::string name(action);
  std::vector<CLOUD_COMMAND>* commands = nullptr;
  try {
    Json::Value root;
    if (!ReadJsonText(text, root)) {
      // For this action an answer that isn't JSON counts as success, and the error codes are left
      // at 0. For all others it is malformed.
      if (name == "downloadDataClient") {
        SL_INFO("DownloadData interface has successfully completed.");
        return true;
      }
      throw Malformed("the answer is not JSON");
    }
    SL_INFO("Retrieveing error codes.");
    if (!root.isNull() && !root.isObject()) throw Malformed("the answer is not an object");
    const Json::Value codes = root.isObject() ? root.get("allErrorCodes", Json::Value()) : Json::Value();
    if (!codes.isNull() && !codes.isArray()) throw Malformed("Malformed ErrorCodes object.");
    // At most five codes are taken, one for each entry. [{"errorCode":0},{"errorCode":7}] gives 0,
    // 7, 0, 0, 0. The last entry has two uses: a fifth code from the server, or a local failure.
    for (Json::ArrayIndex i = 0; i < codes.size() && i < 5; ++i) {
      if (!codes[i].isObject()) throw Malformed("Malformed ErrorCodes object.");
      errors[i] = codes[i].isMember("errorCode") ? IntOf(codes[i]["errorCode"], "Malformed ErrorCodes object.") : 0;
    }
    // With a code set, the rest of the answer isn't read and `out` keeps what the caller put
    // there.
    if (std::any_of(errors, errors + 5, [](int e) { return e != 0; })) {
      SL_INFO("Parsing skipped due to error code.");
      return true;
    }
    if (name == "myConfigClient") {
      SL_INFO("Retrieveing client configuration.");
      auto* config = static_cast<CONFIG_RESPONSE*>(out);
      if (config == nullptr) throw Malformed("no place for the configuration");
      // A missing setting reads as -1, which keeps it apart from a 0 the server sent. One that is
      // present but not a number throws.
      auto read = [&root](const char* key) {
        return root.isObject() && root.isMember(key) ? IntOf(root[key], "Malformed configuration.") : -1;
      };
      config->heartbeatInterval = read("heartbeatInterval");
      config->fetchConfigInterval = read("fetchConfigInterval");
      config->maxBlobUploadSize = read("maxBlobUploadSize");
    } else if (name == "imaliveClient" || name == "getCommandsClient") {
      if (name == "imaliveClient") SL_INFO("Retrieveing heartbeat response parameters.");
      auto* response = static_cast<COMMANDS_RESPONSE*>(out);
      if (response == nullptr) throw Malformed("no place for the commands");
      uint32_t count = 0;
      if (!ParseCloudCommands(root, &count, &commands)) throw Malformed("Unable to parse commands.");
      // True or a number other than 0 means more are waiting; a text such as "true" counts as no.
      const Json::Value more = root.isObject() ? root.get("moreCommands", false) : Json::Value(false);
      response->moreCommands = more.isBool() ? more.asBool() : (more.isNumeric() && more.asDouble() != 0);
      response->commands = commands;
      response->count = count;
      // The caller's structure owns the list from here on. Without this reset, an exception later
      // in the block would have the list deleted below while the caller still points to it.
      commands = nullptr;
      if (name == "imaliveClient") {
        SL_INFO("%s", response->moreCommands ? "More commands available." : "All commands retrieved.");
      }
    } else if (name == "getKVXInformation") {
      auto* buffers = static_cast<KvxBuffers*>(out);
      if (buffers == nullptr) throw Malformed("no place for the product information");
      // The key is looked up in exactly this spelling. A missing member leaves an empty text in
      // the buffer.
      CopyCut(buffers->installationNumber, 100, TextOf(root.get("newInstallationNumer", Json::Value())));
      CopyCut(buffers->productGUID, 100, TextOf(root.get("productGUID", Json::Value())));
    } else {
      // Unregistration and deletion end here: their answers matter only for the error codes, so
      // they pass a null `out`.
      SL_INFO("No extra parameters to parse.");
    }
    return true;
  } catch (const std::exception& e) {
    SL_ERROR("Error while processing response.");
    SL_ERROR("Error: %s", e.what());
  } catch (...) {
    SL_ERROR("Error while processing response.");
  }
  // Null unless something threw between the parsing of the commands and their hand-over.
  delete commands;
  errors[4] = SL_ERROR_MALFORMED_ANSWER;
  return false;
}

// Requires a non-null `errors`. The two action names are separate because an answer may be read
// under another name than the request was sent with, as UnRegister does. Unlike Exchange, it
// doesn't store a failed request for GetLastErrorInfo.
bool CCSClient::OlderExchange(const char* function, const char* requestAction, const char* answerAction,
                              const Json::Value& extra, int errors[5], int mode, void* out) {
  try {
    Json::Value request = OlderEnvelope(requestAction);
    // Copied after the envelope, so a member of the same name would replace the envelope's. A null
    // `extra` has no member names and adds nothing.
    for (const std::string& name : extra.getMemberNames()) request[name] = extra[name];
    const std::string text = StyledJsonText(request);
    LogRequest(function, request);
    char* answer = nullptr;
    const int rc = Communicate(olderPath_, text.c_str(), &answer, VZINET_GET);
    if (rc != 0) {
      // No answer was allocated in this case, so there is nothing to free.
      errors[4] = rc;
      return false;
    }
    const bool processed = ProcessResponse(answerAction, answer, errors, mode, out);
    std::free(answer);
    // ProcessResponse returns true for a server error too, so the codes are checked as well; the
    // result is true only when all five are 0.
    return processed && std::all_of(errors, errors + 5, [](int e) { return e == 0; });
  } catch (...) {
    SL_LOG_AS(function, serverlink::kLogError, "Unknown error.");
    return false;
  }
}

bool CCSClient::SendHeartbeat(COMMANDS_RESPONSE* out, int errors[5]) {
  // Comes before the check of `out`, so the error block is cleared even when the call is refused
  // for a missing `out`.
  if (errors != nullptr) std::fill(errors, errors + 5, 0);
  if (out == nullptr || errors == nullptr) {
    SL_ERROR("Invalid input parameters.");
    return false;
  }
  *out = COMMANDS_RESPONSE{nullptr, 0, false};
  return OlderExchange("CCSClient::SendHeartbeat", "imaliveClient", "imaliveClient", Json::Value(), errors, 1, out);
}

bool CCSClient::UnRegister(int errors[5]) {
  if (errors == nullptr) {
    SL_ERROR("Invalid input parameters.");
    return false;
  }
  // The answer is read for its error codes only.
  return OlderExchange("CCSClient::UnRegister", "unregisterMeClient", "registerKVXClient", Json::Value(), errors, 0,
                       nullptr);
}

bool CCSClient::GetClientConfig(CONFIG_RESPONSE* out, int errors[5]) {
  if (errors == nullptr || out == nullptr) {
    SL_ERROR("Invalid input parameters.");
    return false;
  }
  Json::Value extra;
  extra["apiVersion"] = "1.16";
  return OlderExchange("CCSClient::GetClientConfig", "myConfigClient", "myConfigClient", extra, errors, 1, out);
}

// Each array needs its full 100 characters; a text of 120 is cut to 99 and terminated.
bool CCSClient::GetKVXInfo(char installationNumber[100], char productGUID[100], int errors[5]) {
  if (installationNumber == nullptr || productGUID == nullptr || errors == nullptr) {
    SL_ERROR("Invalid input parameters.");
    return false;
  }
  // Lives on the stack, which is enough because OlderExchange has finished with it when it
  // returns.
  KvxBuffers buffers{installationNumber, productGUID};
  return OlderExchange("CCSClient::GetKVXInfo", "getKVXInformation", "getKVXInformation", Json::Value(), errors, 2,
                       &buffers);
}

// Its answer goes through the same branch of ProcessResponse as a heartbeat's. On success the
// caller owns out->commands and releases it with FreeCommands.
bool CCSClient::GetCommands(COMMANDS_RESPONSE* out, int errors[5]) {
  if (errors == nullptr || out == nullptr) {
    SL_ERROR("Invalid input parameters.");
    return false;
  }
  *out = COMMANDS_RESPONSE{nullptr, 0, false};
  return OlderExchange("CCSClient::GetCommands", "getCommandsClient", "getCommandsClient", Json::Value(), errors, 1,
                       out);
}

// Matches the allocation in ParseCloudCommands; a null does nothing. A COMMANDS_RESPONSE that held
// the pointer isn't reset, so it must not be used for the list again.
void CCSClient::FreeCommands(std::vector<CLOUD_COMMAND>* commands) { delete commands; }

// A null or empty GUID is refused before anything is sent, and the error block is then left as it
// was.
bool CCSClient::DeleteClientData(const char* dataGuid, int errors[5]) {
  if (errors == nullptr || dataGuid == nullptr || dataGuid[0] == '\0') {
    SL_ERROR("Invalid input parameters.");
    return false;
  }
  Json::Value extra;
  extra["dataGUID"] = dataGuid;
  return OlderExchange("CCSClient::DeleteClientData", "deleteClientData", "deleteClientData", extra, errors, 0,
                       nullptr);
}
