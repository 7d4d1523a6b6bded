// The current actions: registration, client data (the heartbeat among them), command
// acknowledgements and notifications.
#include <cstring>
#include <memory>

#include "comm/messages/include/jsontext.h"
#include "comm/serverlink/csclient.h"
#include "comm/serverlink/sllog.h"
#include "comm/serverlink/vzinet.h"

namespace {

// Data id of a registration answer: its payload's commands are read as a heartbeat's.
constexpr int kRegistrationDataId = 201;
// The disconnection notice goes to the client service; every other notice to the general one.
constexpr unsigned kDisconnectionDataId = 137;
// How each action names a response object it cannot make.
constexpr const char* kAllocationError = "Error allocating memory for CCSRespParser";
constexpr const char* kAllocationException = "Exception while allocation memory for CSRespParser";

// For the other types SendNotification ignores the caller's text and sends an empty object as
// payload.
bool NotificationCarriesPayload(unsigned type) { return type == 25 || type == 27 || type == 28; }

// What the reader made of a text it could not read whole: the value as far as it got (null when it
// got nowhere, as for an empty text).
Json::Value ReadAsFarAsItGoes(const std::string& text) {
  Json::Value partial;
  Json::CharReaderBuilder builder;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  try {
    // The result and the error text are dropped on purpose: the caller has already found the text
    // unreadable and wants only the part that was built.
    reader->parse(text.data(), text.data() + text.size(), &partial, nullptr);
  } catch (...) {
    // Nested past the reader's limit: what it built so far still stands.
  }
  return partial;
}

}  // namespace

bool CCSClient::Register(std::string& resp, CCSRespParser** out) {
  SL_INFO("Start");
  // The work sits in a lambda so that each early return, and an exception too, still passes the
  // closing log line.
  auto registerClient = [&]() -> bool {
    if (out == nullptr) {
      SL_ERROR("Invalid input parameters.");
      return false;
    }
    *out = nullptr;
    if (resp.empty()) {
      SL_ERROR("strRespArray is invalid");
      return false;
    }
    Json::Value data;
    // An unreadable text ends the registration here, whereas SetClientData sends what could be
    // read of it.
    if (!ReadJsonText(resp, data)) {
      SL_ERROR("parse failed");
      return false;
    }
    // The server gets this array unchanged as "resp", so it must have at least one element:
    // [{"a":1}] passes, while [] and {"a":1} are refused.
    if (!data.isArray() || data.empty()) {
      SL_ERROR("jvRespArray is invalid");
      return false;
    }
    Json::Value request = Envelope("regClient");
    request["resp"] = data;
    // The false keeps Exchange from logging a transport failure; the request is still stored for
    // GetLastErrorInfo.
    return Exchange("CCSClient::Register", request, StyledJsonText(request), generalPath_, VZINET_POST,
                    kRegistrationDataId, out, false, kAllocationError);
  };
  bool ok = false;
  try {
    ok = registerClient();
  } catch (...) {
    SL_ERROR("Unknown error.");
  }
  SL_INFO("End");
  return ok;
}

bool CCSClient::SendCommandAck(const CMD_ACK_DETAILS* ack, CCSRespParser** out) {
  SL_INFO("Entry.");
  // A status of 0 counts as not set and is refused along with an empty command GUID. On this
  // return *out isn't touched, even when it is valid.
  if (ack == nullptr || ack->cmdGuid[0] == '\0' || ack->cmdStus == 0 || out == nullptr) {
    SL_ERROR("Invalid input parameters.");
    return false;
  }
  *out = nullptr;
  try {
    // Starts as an empty object, so an acknowledgement without a payload text sends {} and not
    // null.
    Json::Value ackPayload(Json::objectValue);
    if (ack->ackPayload != nullptr && !ReadJsonText(ack->ackPayload, ackPayload)) {
      SL_ERROR("parse failed");
      return false;
    }
    Json::Value payload(Json::objectValue);
    payload["cmdLogActn"] = static_cast<int>(ack->cmdLogActn);
    payload["cmdGuid"] = std::string(ack->cmdGuid, strnlen(ack->cmdGuid, sizeof ack->cmdGuid));
    payload["cmdStus"] = static_cast<Json::UInt>(ack->cmdStus);
    payload["ackPayload"] = ackPayload;
    // The retry count is left out when it is 0, so the member's absence stands for no count.
    if (ack->cmdRetyC != 0) payload["cmdRetyC"] = static_cast<Json::UInt>(ack->cmdRetyC);
    Json::Value element(Json::objectValue);
    element["dataId"] = static_cast<Json::UInt>(ack->dataId);
    element["payload"] = payload;
    Json::Value request = Envelope("cmdAck");
    // "resp" is an array even for this single acknowledgement: [{"dataId":…,"payload":{…}}].
    request["resp"] = Json::Value(Json::arrayValue);
    request["resp"].append(element);
    const bool ok = Exchange("CCSClient::SendCommandAck", request, FastJsonText(request), generalPath_, VZINET_PUT, 0,
                             out, true, kAllocationException);
    SL_INFO("Exit.");
    return ok;
  } catch (...) {
    SL_ERROR("Unknown error.");
    return false;
  }
}

// The data id alone picks the request type, the service path and the verb; the command id and the
// last flag are ignored. Id 3 sends "putClientReports" to the report path with PUT, while id 10
// sends "syncClientAction" to the policy path with POST.
bool CCSClient::SetClientData(const CS_CLIENT_DATA* data, unsigned, CCSRespParser** out, bool) {
  SL_INFO("Entry.");
  if (data == nullptr || out == nullptr) {
    SL_ERROR("Invalid input parameters.");
    return false;
  }
  *out = nullptr;
  try {
    const char* type = nullptr;
    // Points at one of the path members. The default case returns, so both pointers are set
    // whenever the switch is passed; a new case must set them too.
    const std::wstring* path = nullptr;
    int verb = VZINET_PUT;
    switch (data->dataId) {
      case 2:
      case 23:
        type = "setClientData";
        path = &clientPath_;
        break;
      case 3:
        type = "putClientReports";
        path = &reportPath_;
        break;
      case 4:
        type = "setClientData";
        path = &responsePath_;
        break;
      case 10:
        type = "syncClientAction";
        path = &policyPath_;
        verb = VZINET_POST;
        break;
      default:
        SL_ERROR("Unknown data ID");
        return false;
    }
    Json::Value request = Envelope(type);
    // Only this request repeats its data id at the top level, beside "type".
    if (data->dataId == 10) request["id"] = 10;
    Json::Value resp;
    // A null pointer is treated as an empty text, since std::string can't be built from null.
    const std::string text = data->data != nullptr ? data->data : "";
    if (!ReadJsonText(text, resp)) {
      // The request goes out all the same, with what the reader made of the text.
      SL_ERROR("parse failed");
      resp = ReadAsFarAsItGoes(text);
    }
    request["resp"] = resp;
    // The data id goes along because ParseResponse reads the answer according to it;
    // acknowledgements and notifications pass 0 instead.
    const bool ok = Exchange("CCSClient::SetClientData", request, StyledJsonText(request), *path, verb,
                             static_cast<int>(data->dataId), out, true, kAllocationError);
    SL_INFO("Exit.");
    return ok;
  } catch (...) {
    SL_ERROR("Unknown error.");
    return false;
  }
}

// `type` isn't sent: it only decides whether the payload text is used. With type 25 the text
// {"a":1} becomes the payload, with type 26 the same text is dropped and {} goes out.
bool CCSClient::SendNotification(unsigned type, unsigned dataId, std::string& payloadText, CCSRespParser** out) {
  SL_INFO("Entry.");
  if (out == nullptr) {
    SL_ERROR("Invalid input parameters.");
    return false;
  }
  *out = nullptr;
  try {
    Json::Value payload(Json::objectValue);
    // The tests run in this order so that a text that won't be sent is never parsed and can't make
    // the notice fail. An empty text is allowed and leaves the payload {}.
    if (NotificationCarriesPayload(type) && !payloadText.empty() && !ReadJsonText(payloadText, payload)) {
      SL_ERROR("Parse failed");
      return false;
    }
    Json::Value element(Json::objectValue);
    element["dataId"] = static_cast<Json::UInt>(dataId);
    element["payload"] = payload;
    Json::Value request = Envelope("clientNotif");
    request["resp"] = Json::Value(Json::arrayValue);
    request["resp"].append(element);
    // Binding a reference avoids copying the path; both candidates are members that outlive the
    // exchange.
    const std::wstring& path = dataId == kDisconnectionDataId ? clientPath_ : generalPath_;
    const bool ok = Exchange("CCSClient::SendNotification", request, FastJsonText(request), path, VZINET_POST, 0, out,
                             true, kAllocationException);
    SL_INFO("Exit.");
    return ok;
  } catch (...) {
    SL_ERROR("Unknown error.");
    return false;
  }
}
