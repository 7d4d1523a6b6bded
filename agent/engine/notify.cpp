// What the core tells the protection product (through a response generator made for the one request)
// and the server (a response's payload sent as a notification; stored as pending task 15 when the
// server cannot be reached, so that it is sent later and never lost).
#include <json/json.h>

#include <cstdlib>
#include <cstring>

#include "agent/core/clientblobs.h"
#include "agent/engine/compactjson.h"
#include "agent/engine/engine.h"
#include "agent/engine/enginelog.h"
#include "support/agentutil/agentutil.h"

// Builds JSON requests and runs them through a response generator, then either stops there (the
// notices to the product or client) or carries the answer's payload to the server. Except for
// SendNotificationToServerWith, which borrows its caller's, the request methods make an
// OwnGenerator on the stack and use g only after Make succeeded. A failed Make leaves g null, so
// the destructor then has nothing to do. On the server path the payload is cut out by
// ResponsePayloadValue and passed to SendOrStoreNotification, which sends it or queues it.
bool OwnGenerator::Make() {
  if (!CreateCAResponseGenObjNew(&g, &NotifyClientCoreForRpTask) || g == nullptr) {
    ENGINE_LOG_ERROR("CreateCAResponseGenObjNew failed");
    g = nullptr;
    return false;
  }
  if (!g->Init()) {
    ENGINE_LOG_ERROR("RespGen init failed");
    // An object whose Init failed is deleted without Deinit; clearing g then keeps the destructor
    // from deleting it a second time.
    DeleteCAResponseGenObj(g);
    g = nullptr;
    return false;
  }
  return true;
}

OwnGenerator::~OwnGenerator() {
  if (g == nullptr) return;
  // Deinit has to come before the delete. A failed Deinit is only logged, so the object is still
  // deleted.
  if (!g->Deinit()) ENGINE_LOG_ERROR("RespGen Deinit failed");
  if (!DeleteCAResponseGenObj(g)) ENGINE_LOG_ERROR("DeleteCAResponseGenObj failed");
}

// Takes the payload of the first array element and ignores further ones: [{"payload":{"a":1}}]
// gives {"a":1}. Every failure gives a null value instead of an exception, so callers have to test
// the type before use.
Json::Value ResponsePayloadValue(const std::string& json) {
  if (json.empty()) return Json::Value();
  try {
    Json::Value root;
    if (!Json::Reader().parse(json, root)) {
      ENGINE_LOG_ERROR("parse failed");
      return Json::Value();
    }
    // This test must precede root[0]: indexing a non-array is an error in JsonCpp, and indexing an
    // empty array would insert a null element.
    if (!root.isArray() || root.empty()) {
      ENGINE_LOG_ERROR("Invalid json object");
      return Json::Value();
    }
    if (!root[0].isObject() || !root[0].isMember("payload")) {
      ENGINE_LOG_ERROR("jvPayload empty");
      return Json::Value();
    }
    return root[0]["payload"];
  } catch (...) {
    ENGINE_LOG_ERROR("Unknown exception occured");
    return Json::Value();
  }
}

// Which data goes along depends on actionId: 18 sends the guid, 36 the guid and the enciphered
// tenant id, 37 the number behind value, and any other id an empty object. value is read for 37
// alone, so it may be null for the rest. With 37 and a value of 1 the data is {"rsts":1}.
bool NotifyDataChangeToAV(DWORD actionId, const int* value) {
  Json::Value data(Json::objectValue);
  char guid[260] = {};
  if (actionId == 18 || actionId == 36) {
    if (!GetClientGUIDText(guid, sizeof guid)) {
      ENGINE_LOG_ERROR("GetClientGUID failed");
      return false;
    }
    data["guid"] = guid;
  }
  if (actionId == 36) {
    char tenantId[260] = {};
    if (!GetValueFromTenantInfo("tenantId", tenantId, sizeof tenantId)) {
      ENGINE_LOG_ERROR("GetValueFromTenantInfo failed for TENANT_INFO_TENANT_ID");
      return false;
    }
    char enciphered[260] = {};
    const bool ok = EncryptTenantId(tenantId, enciphered, sizeof enciphered);
    // Clearing the plain tenant id before ok is tested means that the early return on failure does
    // not skip it.
    std::memset(tenantId, 0, sizeof tenantId);
    if (!ok) {
      ENGINE_LOG_ERROR("EncryptTenantId failed ");
      return false;
    }
    data["tid"] = enciphered;
  }
  if (actionId == 37) {
    if (value == nullptr) {
      ENGINE_LOG_ERROR("Invalid parameter");
      return false;
    }
    data["rsts"] = *value;
  }
  // The generator is made only once the data is complete, so a missing guid, tenant id or value
  // returns without creating one.
  OwnGenerator generator;
  if (!generator.Make()) return false;
  std::string json;
  DWORD error = 0;
  return GenerateJsonForSetReq(actionId, CSP_CONTEXT_AV, CSP_CMD_TYPE_SET, generator.g, CompactJsonText(data), json,
                               error);
}

bool RegisterUnregisterCACallBackForAVEmergency(bool reg) {
  const DWORD id = reg ? CSP_CMD_ID_REGISTER_AV_EMERGENCY_CALLBACK : CSP_CMD_ID_UNREGISTER_AV_EMERGENCY_CALLBACK;
  OwnGenerator generator;
  if (!generator.Make()) return false;
  std::string json;
  DWORD error = 0;
  if (!GenerateJsonForReq(id, CSP_CONTEXT_AV, CSP_CMD_TYPE_CALLBACK, generator.g, json, error)) {
    ENGINE_LOG_ERROR("GenerateJsonForReq failed for(%lu).Error(%lu)", static_cast<unsigned long>(id),
                     static_cast<unsigned long>(error));
    return false;
  }
  return true;
}

// The answer text in json is not read; success is simply the result of the call.
bool NotifyStartWebServerToClient() {
  OwnGenerator generator;
  if (!generator.Make()) return false;
  Json::Value data(Json::objectValue);
  data["fromClient"] = 1;
  std::string json;
  DWORD error = 0;
  if (!GenerateJsonForSetReq(CSP_CMD_ID_SET_CLIENT_START_WEB_SERVER, CSP_CONTEXT_CLIENT, CSP_CMD_TYPE_SET, generator.g,
                             CompactJsonText(data), json, error)) {
    ENGINE_LOG_ERROR("GenerateJsonForSetReq failed for CSP_CMD_ID_SET_CLIENT_START_WEB_SERVER:Error(%lu)",
                     static_cast<unsigned long>(error));
    return false;
  }
  return true;
}

// True means that no step failed, not that a start was requested: a status other than 1, or a web
// value other than 1, returns true without any notification.
bool StartPTPWebServer() {
  BYTE status = 0;
  if (!GetPTPStatus(&status)) {
    ENGINE_LOG_ERROR("PTP feature is disable");
    return false;
  }
  ENGINE_LOG_INFO("PTPStatus:(%d).", static_cast<int>(status));
  if (status != 1) return true;
  BYTE web = 0;
  if (!GetIsWebServerInstalled(&web)) {
    ENGINE_LOG_ERROR("Currently Web Server is disable");
    return false;
  }
  if (web == 1 && !NotifyStartWebServerToClient()) {
    ENGINE_LOG_ERROR("NotifyStartWebServerToClient failed");
    return false;
  }
  return true;
}

// The result tells whether the text was sent now. False also covers the case where it was queued,
// so a caller that sends again after false may produce a duplicate. comm is used unchecked here;
// the callers in this file test it first.
bool SendOrStoreNotification(IClientComm* comm, DWORD kind, DWORD requestId, std::string text) {
  CCSRespParser* response = nullptr;
  const bool sent = comm->SendNotification(kind, requestId, text, &response);
  if (sent) {
    // A notification that went out but was answered with a false actionStatus still counts as
    // sent: its error codes are handled and it is not queued.
    if (response != nullptr && !response->actionStatus) HandleErrorCodes(response);
    CheckConnStateAndNotifyAV();
  } else {
    ENGINE_LOG_ERROR("SendNotification failed for :(%lu)", static_cast<unsigned long>(requestId));
    if (!StorePendingTask(CS_CLIENT_TASKQ_SEND_PENDING_CLIENT_NOTIFICATION,
                          SerializeNotification(kind, requestId, text))) {
      ENGINE_LOG_ERROR("SetClientPendingCommands failed for CS_CLIENT_TASKQ_SEND_PENDING_CLIENT_NOTIFICATION");
    }
  }
  // Both branches meet here, after the last read of response, which may still be null if the send
  // set nothing.
  comm->FreeRespObject(response);
  return sent;
}

bool SendNotificationToServer(DWORD requestId, DWORD context, DWORD type, DWORD kind, IClientComm* comm) {
  if (comm == nullptr) return false;
  OwnGenerator generator;
  if (!generator.Make()) return false;
  return SendNotificationToServerWith(requestId, context, type, kind, comm, generator.g);
}

// Only a finished payload can reach the queue. When generating or parsing fails, the method
// returns false with nothing stored, so that false differs from the one after a failed send.
bool SendNotificationToServerWith(DWORD requestId, DWORD context, DWORD type, DWORD kind, IClientComm* comm,
                                  IResponseGen* generator) {
  if (comm == nullptr || generator == nullptr) return false;
  std::string json;
  DWORD error = 0;
  if (!GenerateJsonForReq(requestId, context, type, generator, json, error)) {
    ENGINE_LOG_ERROR("GenerateJsonForReq failed for(%lu).Error(%lu)", static_cast<unsigned long>(requestId),
                     static_cast<unsigned long>(error));
    return false;
  }
  std::string text;
  try {
    const Json::Value payload = ResponsePayloadValue(json);
    // An empty object is refused as well as a null value, so an answer of [{"payload":{}}] sends
    // nothing.
    if (!payload.isObject() || payload.empty()) {
      ENGINE_LOG_ERROR("Empty reponse found");
      return false;
    }
    text = CompactJsonText(payload);
  } catch (...) {
    ENGINE_LOG_ERROR("Unhandle exception caught");
    return false;
  }
  return SendOrStoreNotification(comm, kind, requestId, text);
}

// False means only that the pending mark could not be read. A failed send is logged, the mark is
// deleted all the same and the result is true.
bool CheckAndSendUninstallNotification(IClientComm* comm) {
  uint32_t pending = 0;
  if (!GetClientBlobData(DB_ID_CLIENT_UNINSTALL_NOTIFICATION, &pending, sizeof pending)) {
    ENGINE_LOG_ERROR("GetClientBlobData failed for DB_ID_CLIENT_UNINSTALL_NOTIFICATION");
    return false;
  }
  if (pending != 1) return true;
  // Without a caller's object (clean-up, while the heartbeat thread may still use the core's) the
  // notice goes over an object of its own.
  IClientComm* own = nullptr;
  if (comm == nullptr && CreateAndInitializeRpObject(&own, false)) comm = own;
  // If no object could be made, comm is still null; the short circuit then skips the send and logs
  // the same failure.
  if (comm == nullptr ||
      !SendNotificationToServer(CSP_CMD_ID_UNINSTALL_NOTIFICATION, CSP_CONTEXT_CLIENT, CSP_CMD_TYPE_GET, 28, comm))
    ENGINE_LOG_ERROR("SendNotificationToServer : CSP_CMD_ID_UNINSTALL_NOTIFICATION failed");
  // Only an object made here is torn down; when the caller passed comm, own stays null and the
  // caller keeps its object.
  if (own != nullptr && !DeInitAndDestroyRpObject(own)) ENGINE_LOG_ERROR("DeInitAndDestroyRpObject() failed.");
  // One attempt per clean-up: a failed send was stored as a pending notification.
  if (!DeleteClientBlobData(DB_ID_CLIENT_UNINSTALL_NOTIFICATION))
    ENGINE_LOG_ERROR("DeleteClientBlobData failed for DB_ID_CLIENT_UNINSTALL_NOTIFICATION");
  return true;
}
