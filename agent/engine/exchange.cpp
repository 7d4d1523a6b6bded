// What one heartbeat puts on the wire: the core's own requests run through the response library, the
// status documents, the heartbeat and the registration request; and the passive-notification table
// through which the response library's notices reach every thread of the core.
#include <json/json.h>

#include <mutex>

#include "agent/core/clientblobs.h"
#include "agent/core/requestgen.h"
#include "agent/engine/engine.h"
#include "agent/engine/enginelog.h"
#include "platform/kernel/sync.h"
#include "platform/kernel/threads.h"
#include "platform/base/process_ids.h"
#include "platform/base/time.h"
#include "support/agentutil/agentutil.h"

namespace {

// Ten seconds. SendClientHeartbeat waits this long on each run, also on a machine that is not
// registered and so sent no status documents.
constexpr DWORD kHeartbeatPauseMs = 10000;

// Builds the request and has the generator turn it into text. False comes from either step. Only a
// failed AddRequestDetails sets error to 1 here; after that GetResponseJson is given error to
// fill. The request is local, so data need only live for the duration of this call.
bool RunRequest(DWORD id, DWORD context, DWORD type, IResponseGen* generator, char* data, std::string& json,
                DWORD& error, bool makeJson) {
  // Emptied first, so a request that cannot be built leaves no text from the caller's earlier use
  // of the string.
  json.clear();
  CRequestGen request;
  if (!request.AddRequestDetails(id, context, type, data)) {
    ENGINE_LOG_ERROR("CreateRequest failed");
    error = 1;
    return false;
  }
  if (!GetResponseJson(generator, &request, json, error, makeJson)) {
    ENGINE_LOG_ERROR("GetResponseJson failed");
    return false;
  }
  return true;
}

// The status checksum reset after a failed send (none for 131).
DWORD ChecksumIdOf(DWORD id) {
  switch (id) {
    case 101:
      return 17;
    case 102:
      return 19;
    case 9:
      return 21;
    default:
      return 0;
  }
}

// One row per registered thread. A bit stays set until it is cleared explicitly; reading it does
// not consume it.
struct PassiveEntry {
  DWORD threadId;
  IClientComm* context;
  DWORD bits;
};
// Guards the table and every row in it. The Rp functions below take it before they touch either.
std::mutex g_passiveLock;
std::vector<PassiveEntry>& PassiveTable() {
  static std::vector<PassiveEntry> table;
  return table;
}
// The caller must hold g_passiveLock and drop the pointer before releasing it: a registration by
// another thread can grow the vector and move its rows. Null means that this thread has never
// registered.
PassiveEntry* OwnEntry() {
  const DWORD self = GetCurrentThreadId();
  for (PassiveEntry& e : PassiveTable()) {
    if (e.threadId == self) return &e;
  }
  return nullptr;
}

}  // namespace

bool GenerateJsonForReq(DWORD id, DWORD context, DWORD type, IResponseGen* generator, std::string& json, DWORD& error) {
  // A callback request is the one type that passes makeJson as false.
  return RunRequest(id, context, type, generator, nullptr, json, error, type != CSP_CMD_TYPE_CALLBACK);
}

bool GenerateJsonForSetReq(DWORD id, DWORD context, DWORD type, IResponseGen* generator, const std::string& data,
                           std::string& json, DWORD& error) {
  // The request takes a writable char pointer, which the const string cannot give. The copy
  // outlives the request made inside RunRequest. No length goes along with the pointer.
  std::string copy = data;
  return RunRequest(id, context, type, generator, copy.data(), json, error, true);
}

// Takes the payload of the first array element and writes it back as text: [{"payload":{"a":1}}]
// gives {"a":1}. Text that does not parse, an empty array or an element without that member gives
// an empty string, while a payload that is present but null gives the text null.
std::string GetResponsePayload(const std::string& json) {
  Json::Value root;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  if (!reader->parse(json.data(), json.data() + json.size(), &root, &errors)) return std::string();
  if (!root.isArray() || root.empty() || !root[0].isObject() || !root[0].isMember("payload")) return std::string();
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  return Json::writeString(writer, root[0]["payload"]);
}

// False means that nothing was tried: the id is not a status, or the web server is not running.
// True does not mean delivered, since failures to generate or send are only logged and also return
// true.
bool GenerateAndSendStatusForReq(DWORD id, DWORD context, DWORD type, IClientComm* object, IResponseGen* generator,
                                 bool* updated) {
  ENGINE_LOG_INFO("Start");
  ENGINE_LOG_DEBUG("id:(%lu), context:(%lu), type:(%lu)", static_cast<unsigned long>(id),
                   static_cast<unsigned long>(context), static_cast<unsigned long>(type));
  // Set before the early returns, so the caller's flag is defined on every path.
  if (updated != nullptr) *updated = false;
  if (id == CSP_CMD_ID_GET_CLIENT_P2P_UPDATE_INFO) {
    BYTE web = 0;
    if (!GetIsWebServerInstalled(&web) || web != 1) {
      ENGINE_LOG_INFO("Currently Web Server is disable So no need to send p2p update info");
      return false;
    }
  } else if (ChecksumIdOf(id) == 0) {
    return false;
  }
  std::string json;
  DWORD error = 0;
  if (!GenerateJsonForReq(id, context, type, generator, json, error)) {
    ENGINE_LOG_ERROR("GenerateJsonForReq failed for(%lu).Error(%lu)", static_cast<unsigned long>(id),
                     static_cast<unsigned long>(error));
    return true;
  }
  // Makes the status count as unsent again, by checksum or, for the p2p document, by handing its
  // own payload back. It reads json by reference, so json must stay unchanged until the last call.
  auto resetSent = [&] {
    if (id == CSP_CMD_ID_GET_CLIENT_P2P_UPDATE_INFO) {
      Json::Value payload;
      Json::Reader().parse(GetResponsePayload(json), payload);
      if (!RevertP2PDataAfterSendingFailed(payload))
        ENGINE_LOG_ERROR("RevertP2PDataAfterSendingFailed failed. Continuing...");
    } else if (!ResetNewOldMd5ById(ChecksumIdOf(id))) {
      ENGINE_LOG_ERROR("ResetNewOldMd5ById failed. Continuing...");
    }
  };
  // Holds a bare pointer into json, which must not change or go away before SetClientData returns.
  CS_CLIENT_DATA data{2, 0, json.c_str()};
  CCSRespParser* response = nullptr;
  if (!object->SetClientData(&data, id, &response, true)) {
    ENGINE_LOG_ERROR("SetClientData failed. Continuing...");
    resetSent();
  } else {
    if (response == nullptr || !response->actionStatus) {
      if (response != nullptr) HandleErrorCodes(response);
      ENGINE_LOG_ERROR("Failed status received from CS");
      // A refusal by the server resets a checksum but leaves the p2p data alone; that is put back
      // only when the send itself fails.
      if (id != CSP_CMD_ID_GET_CLIENT_P2P_UPDATE_INFO) resetSent();
    }
    CheckConnStateAndNotifyAV();
  }
  object->FreeRespObject(response);
  ENGINE_LOG_INFO("status %lu sent", static_cast<unsigned long>(id));
  if (id == CSP_CMD_ID_GET_CLIENT_AGENT_INFO && !GetResponsePayload(json).empty()) {
    ENGINE_LOG_ERROR("Send the updated AV download url to server");
    if (updated != nullptr) *updated = true;
  }
  ENGINE_LOG_INFO("End");
  return true;
}

// A true result says the heartbeat went out, not that the server accepted it; the caller reads
// that from *out. The caller frees *out after failure as well as success.
bool SendClientHeartbeat(IClientComm* object, IResponseGen* generator, CCSRespParser** out, HANDLE stop) {
  ENGINE_LOG_INFO("Start");
  if (out == nullptr) {
    ENGINE_LOG_ERROR("CS response parser object not specified");
    return false;
  }
  int32_t status = 0;
  // An unreadable status counts as unregistered: the status documents are left out, but the
  // heartbeat is still sent, with registered passed on as false.
  if (!GetClientRegStatus(&status, false)) {
    ENGINE_LOG_ERROR("GetClientRegStatus failed for CS");
    status = 0;
  }
  const bool registered = status == 3;
  if (!registered) ENGINE_LOG_ERROR("Not registered with CS");
  if (registered) {
    for (DWORD id : {101u, 102u, 9u, 131u}) {
      // Of the four, only 9 is asked in the AV context.
      const DWORD context = id == 9 ? CSP_CONTEXT_AV : CSP_CONTEXT_CLIENT;
      if (!GenerateAndSendStatusForReq(id, context, CSP_CMD_TYPE_GET, object, generator, nullptr)) {
        ENGINE_LOG_ERROR("GenerateAndSendStatusForReq failed(%lu). continuing", static_cast<unsigned long>(id));
      }
    }
  }
  // The pause before the heartbeat proper ends early when the core stops.
  if (stop != nullptr) {
    // The heartbeat thread's stop event is manual-reset, so this wait does not use it up and the
    // loop's next wait still sees it. *out is untouched on this return.
    if (WaitForSingleObject(stop, kHeartbeatPauseMs) == WAIT_OBJECT_0) return false;
  } else {
    Sleep(kHeartbeatPauseMs);
  }
  std::string json;
  DWORD error = 0;
  if (!GenerateJsonForReq(CSP_CMD_ID_GET_CLIENT_LAST_LOGON_USER, CSP_CONTEXT_CLIENT, CSP_CMD_TYPE_GET, generator, json,
                          error)) {
    ENGINE_LOG_ERROR("GenerateJsonForReq failed(%lu). continuing", 118ul);
    // The heartbeat goes without the document: an empty list, since the server link sends JSON only.
    json = "[]";
  }
  CS_CLIENT_DATA data{2, 0, json.c_str()};
  if (!object->SetClientData(&data, CSP_CMD_ID_GET_CLIENT_LAST_LOGON_USER, out, registered)) {
    ENGINE_LOG_ERROR("SetClientData failed");
    return false;
  }
  if (*out != nullptr && !(*out)->actionStatus) HandleErrorCodes(*out);
  CheckConnStateAndNotifyAV();
  ENGINE_LOG_INFO("Heartbeat sent");
  ENGINE_LOG_INFO("End");
  return true;
}

// Can return true with *out still null. The registration step in the heartbeat loop treats that as
// unanswered and does not count the attempt.
bool SendRegistrationRequest(IClientComm* object, IResponseGen* generator, CCSRespParser** out) {
  ENGINE_LOG_INFO("Start");
  if (out == nullptr) {
    ENGINE_LOG_ERROR("CS response parser object not specified");
    return false;
  }
  std::string json;
  DWORD error = 0;
  if (!GenerateJsonForReq(CSP_CMD_ID_GET_CLIENT_STATUS_FOR_REGISTRATION, CSP_CONTEXT_CLIENT, CSP_CMD_TYPE_GET,
                          generator, json, error)) {
    ENGINE_LOG_ERROR("GenerateJsonForReq failed for(%lu).Error(%lu)", 122ul, static_cast<unsigned long>(error));
    return false;
  }
  if (!object->Register(json, out)) {
    ENGINE_LOG_ERROR("Register failed");
    return false;
  }
  CheckConnStateAndNotifyAV();
  ENGINE_LOG_INFO("End");
  return true;
}

bool RpRegisterThreadForPassiveNotification(IClientComm* object) {
  // The object is the thread's context only; a thread without one (the install-status thread) gives none.
  std::lock_guard<std::mutex> lock(g_passiveLock);
  PassiveEntry* own = OwnEntry();
  // A thread id the system reused takes the old entry over, context and bits included.
  if (own == nullptr) PassiveTable().push_back({GetCurrentThreadId(), object, 0});
  return true;
}

// Reading leaves the bits set. The thread clears each one through
// RpUpdateThreadPassiveNotification once it has acted, so a reactivation that fails is seen again
// on the next pass.
bool RpGetThreadPassiveNotification(DWORD* bits) {
  if (bits == nullptr) {
    ENGINE_LOG_ERROR("Invalid input to function.");
    return false;
  }
  std::lock_guard<std::mutex> lock(g_passiveLock);
  PassiveEntry* own = OwnEntry();
  if (own == nullptr) return false;
  *bits = own->bits;
  return true;
}

bool RpUpdateThreadPassiveNotification(DWORD bits, bool clear) {
  std::lock_guard<std::mutex> lock(g_passiveLock);
  PassiveEntry* own = OwnEntry();
  if (own == nullptr) return false;
  // With bits at 5, setting 2 gives 7 and clearing 4 gives 1; other bits keep their state.
  own->bits = clear ? (own->bits & ~bits) : (own->bits | bits);
  return true;
}

// Reaches only threads already in the table. One that registers later starts with 0 and does not
// see this notice. An empty table still gives true.
bool RpUpdatePassiveNotificationForAllThreads(DWORD bits, bool clear) {
  std::lock_guard<std::mutex> lock(g_passiveLock);
  for (PassiveEntry& e : PassiveTable()) e.bits = clear ? (e.bits & ~bits) : (e.bits | bits);
  return true;
}
