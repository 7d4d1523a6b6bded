// One command's road: parsed by msgreader, refused or dropped as a repeat, executed by the response
// library, its network-endpoint result sent as client data; the acknowledgement record with its stored
// form; the server's error codes; and the callback through which the response library asks for work.
#include <algorithm>
#include <cstring>

#include "agent/core/clientblobs.h"
#include "agent/engine/engine.h"
#include "agent/engine/enginelog.h"
#include "comm/messages/include/cspmsggen.h"
#include "comm/messages/include/cspmsgparser.h"
#include "platform/base/scope_guard.h"
#include "platform/kernel/sync.h"

namespace {

// Fixed part of a stored acknowledgement: dataId at 0, the GUID field from 4 to 103, status at
// 104, retry count at 108, log action at 109 and payload length at 110. The payload text therefore
// starts at 114. SerializeCommandAck and DeserializeCommandAck both use these offsets, so a change
// to one must be made in the other, and records already stored keep the old layout.
constexpr size_t kAckHeaderSize = 114;

// Writes the low byte first whatever the host's byte order: 0x01020304 becomes 04 03 02 01. The
// vector is not grown here, so it must already hold at + 4 bytes.
void PutU32(std::vector<BYTE>& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<BYTE>(v >> (8 * i));
}
// Each byte is widened to unsigned before its shift; otherwise a top byte of 0x80 or more would be
// shifted into the sign bit of an int.
uint32_t GetU32(const BYTE* in) {
  return static_cast<uint32_t>(in[0]) | static_cast<uint32_t>(in[1]) << 8 | static_cast<uint32_t>(in[2]) << 16 |
         static_cast<uint32_t>(in[3]) << 24;
}

// A parser for one command, deleted with its message closed.
struct Parser {
  ICSPMsgParser* p = nullptr;
  Parser() {
    // A failed creation leaves p null, which RpReceiveAndProcessCommand tests before use and the
    // destructor skips.
    if (!CreateICSPMsgParserObj(&p)) p = nullptr;
  }
  ~Parser() {
    if (p != nullptr && !DeleteICSPMsgParserObj(p)) ENGINE_LOG_ERROR("DeleteICSPMsgParserObj failed");
  }
};

// The caller's generator, or one of the routine's own for the one command.
struct Generator {
  IResponseGen* g = nullptr;
  // True only for a generator made by Make, so the destructor never ends one that belongs to the
  // caller.
  bool own = false;
  bool Make(IResponseGen* given) {
    if (given != nullptr) {
      g = given;
      return true;
    }
    if (!CreateCAResponseGenObjNew(&g, &NotifyClientCoreForRpTask) || g == nullptr) {
      ENGINE_LOG_ERROR("CreateCAResponseGenObj failed");
      g = nullptr;
      return false;
    }
    own = true;
    if (!g->Init()) {
      ENGINE_LOG_ERROR("RespGen Init failed");
      // Deleted here, with own reset, so that the destructor does not call Deinit on a generator
      // whose Init failed.
      DeleteCAResponseGenObj(g);
      g = nullptr;
      own = false;
      return false;
    }
    return true;
  }
  ~Generator() {
    if (!own) return;
    if (!g->Deinit()) ENGINE_LOG_ERROR("pRespGenLocal->Deinit() failed");
    if (!DeleteCAResponseGenObj(g)) ENGINE_LOG_ERROR("DeleteCAResponseGenObj failed");
  }
};

// Whether a repeated command (same GUID as the last one of its id) runs again.
bool RunsAgain(DWORD id) {
  const BYTE retries = GetRetryCount(id);
  // A repeated minor upgrade is judged by versions first. It runs again when the minor-upgrade
  // value is 0 or the recorded version differs from the current one; only with a non-zero value
  // and equal versions does the retry count below decide.
  if (id == CSP_CMD_ID_SET_CLIENT_MINOR_UPGRADE) {
    DWORD minor = 0;
    GetMinorUpgrade(&minor);
    ENGINE_LOG_INFO("minorupgrade: %u", static_cast<unsigned>(minor));
    BYTE stored[2] = {};
    char current[20] = {};
    GetClientVersion(current, sizeof current, false);
    ENGINE_LOG_INFO("Current CA Version: %s", current);
    bool same = false;
    // The blob holds major and minor as two bytes, so {3, 1} is compared as "3.1". When it cannot
    // be read, same stays false and the upgrade runs again.
    if (GetClientBlobData(53, stored, sizeof stored)) {
      char db[20];
      snprintf(db, sizeof db, "%d.%d", stored[0], stored[1]);
      ENGINE_LOG_INFO("DB CA Version: %s", db);
      same = std::strcmp(db, current) == 0;
      if (same) ENGINE_LOG_INFO("Both CA versions are same.");
    } else {
      ENGINE_LOG_INFO("Failed to find the CA version.");
    }
    if (minor == 0 || !same) {
      ENGINE_LOG_INFO("Go for downloading Upgrade.");
      return true;
    }
  }
  if (retries == 0) {
    ENGINE_LOG_INFO("Duplicate command identified for command id %d.", static_cast<int>(id));
    return false;
  }
  return true;
}

// Step of the registration and repeat checks: false when the command is refused or dropped.
bool MayExecute(DWORD id, const char* guid) {
  int32_t reg = 0;
  // An unreadable registration status counts as 0, which refuses the three upgrade commands below
  // but lets other commands go on.
  if (!GetClientRegStatus(&reg, false)) {
    ENGINE_LOG_ERROR("GetClientRegStatus failed");
    reg = 0;
  }
  if (reg != 3 && (id == CSP_CMD_ID_SET_CLIENT_APPLY_SERVICE_PACK || id == CSP_CMD_ID_SET_CLIENT_UPGRADE ||
                   id == CSP_CMD_ID_SET_CLIENT_MINOR_UPGRADE)) {
    return false;
  }
  // Without a GUID a repeat cannot be recognised: the command runs, and the GUID recorded for its
  // id stays as it was.
  if (guid == nullptr || guid[0] == '\0') return true;
  const DWORD blob = GetCommandGuidBlobId(id);
  // One byte more than is read, so the text keeps its closing zero even when all 100 bytes are
  // filled.
  char stored[101] = {};
  // A failed read is treated as a new command: it is logged, then the GUID is recorded and the
  // command runs.
  if (!GetClientBlobData(blob, stored, 100)) {
    ENGINE_LOG_ERROR("GetClientBlobData failed for %d", static_cast<int>(blob));
  } else {
    // The service pack command is exempt: the same GUID runs it again without asking RunsAgain.
    if (std::strncmp(stored, guid, 100) == 0 && id != CSP_CMD_ID_SET_CLIENT_APPLY_SERVICE_PACK) {
      ENGINE_LOG_INFO("Same command guid found for id %d.", static_cast<int>(id));
      if (!RunsAgain(id)) return false;
    }
    ENGINE_LOG_INFO("Command identified as non-duplicate for id %d.", static_cast<int>(id));
  }
  const size_t length = strnlen(guid, 100);
  // The GUID is recorded before the command executes, so a command that fails later still counts
  // as a repeat when it comes again. A failed store is only logged and does not hold the command
  // back.
  if (!SetClientBlobData(blob, guid, static_cast<DWORD>(length))) {
    ENGINE_LOG_ERROR("SetClientBlobData failed for %d", static_cast<int>(blob));
  }
  return true;
}

}  // namespace

std::vector<BYTE> SerializeCommandAck(const CS_COMMAND_ACK& ack) {
  // The closing zero is counted, which keeps no payload apart from an empty one: null gives length
  // 0, "" gives 1, and "ok" gives 3 with a record of 117 bytes.
  const size_t payload = ack.ackPayload != nullptr ? std::strlen(ack.ackPayload) + 1 : 0;
  std::vector<BYTE> out(kAckHeaderSize + payload, 0);
  PutU32(out, 0, ack.dataId);
  // At most 99 bytes go into the zero-filled 100-byte field, so the stored GUID always ends in a
  // zero.
  std::memcpy(&out[4], ack.cmdGuid, strnlen(ack.cmdGuid, 99));
  PutU32(out, 104, ack.cmdStus);
  out[108] = ack.cmdRetyC;
  out[109] = ack.cmdLogActn;
  PutU32(out, 110, static_cast<uint32_t>(payload));
  if (payload != 0) std::memcpy(&out[kAckHeaderSize], ack.ackPayload, payload);
  return out;
}

bool DeserializeCommandAck(const BYTE* data, DWORD length, CS_COMMAND_ACK* ack, std::string* payload) {
  // The length is checked against the header first, because the unsigned subtraction below would
  // wrap to a huge value for a shorter record.
  if (data == nullptr || ack == nullptr || payload == nullptr || length < kAckHeaderSize) return false;
  const uint32_t textLength = GetU32(data + 110);
  // A stored record is read only as far as it goes: its payload must end inside it, with its zero.
  if (textLength > length - kAckHeaderSize) return false;
  if (textLength != 0 && data[kAckHeaderSize + textLength - 1] != 0) return false;
  std::memset(ack, 0, sizeof *ack);
  ack->dataId = GetU32(data);
  std::memcpy(ack->cmdGuid, data + 4, 99);
  ack->cmdStus = GetU32(data + 104);
  ack->cmdRetyC = data[108];
  ack->cmdLogActn = data[109];
  payload->clear();
  if (textLength != 0) payload->assign(reinterpret_cast<const char*>(data + kAckHeaderSize), textLength - 1);
  // The pointer is valid only while the caller's string lives unchanged. A stored length of 1
  // gives an empty text, a length of 0 gives null.
  ack->ackPayload = textLength != 0 ? payload->c_str() : nullptr;
  return true;
}

std::vector<BYTE> SerializeNotification(DWORD kind, DWORD requestId, const std::string& payload) {
  // Two numbers, the text and one byte for its zero, which the vector's fill supplies: "hi" takes
  // 11 bytes. No text length is stored; the reader relies on the record's length and that last
  // zero.
  std::vector<BYTE> out(8 + payload.size() + 1, 0);
  PutU32(out, 0, kind);
  PutU32(out, 4, requestId);
  std::memcpy(&out[8], payload.data(), payload.size());
  return out;
}

bool DeserializeNotification(const BYTE* data, DWORD length, DWORD* kind, DWORD* requestId, std::string* payload) {
  // Nine bytes is the smallest record: the two numbers and the zero of an empty text. The three
  // output pointers are not tested, so they must not be null.
  if (data == nullptr || length < 9 || data[length - 1] != 0) return false;
  *kind = GetU32(data);
  *requestId = GetU32(data + 4);
  // The text ends at its first zero, so a payload with a zero inside comes back shorter than it
  // was stored.
  payload->assign(reinterpret_cast<const char*>(data + 8),
                  strnlen(reinterpret_cast<const char*>(data + 8), length - 8));
  return true;
}

bool StorePendingTask(DWORD id, const std::vector<BYTE>& data) {
  if (!SetClientPendingCommands(id, reinterpret_cast<const char*>(data.data()), static_cast<DWORD>(data.size()))) {
    ENGINE_LOG_ERROR("SetClientPendingCommands failed");
    return false;
  }
  return true;
}

void FillCommandAck(CS_COMMAND_ACK* ack, DWORD dataId, const std::string& guid, DWORD status, BYTE retry,
                    BYTE logAction) {
  // Clears any earlier payload pointer too, so a payload has to be set after this call.
  std::memset(ack, 0, sizeof *ack);
  ack->dataId = dataId;
  std::memcpy(ack->cmdGuid, guid.c_str(), std::min<size_t>(guid.size(), 99));
  ack->cmdStus = status;
  ack->cmdRetyC = retry;
  ack->cmdLogActn = logAction;
  ack->ackPayload = nullptr;
}

// Takes over the response: the error codes are read before it is freed, and the caller must not
// touch it afterwards. A null response skips the codes but still has the connection state checked.
// The object must not be null.
void HandleResponse(IClientComm* object, CCSRespParser* response) {
  if (response != nullptr && !response->actionStatus) HandleErrorCodes(response);
  CheckConnStateAndNotifyAV();
  object->FreeRespObject(response);
}

bool SendAckOrStore(IClientComm* object, const CS_COMMAND_ACK& ack) {
  // The server link refuses an acknowledgement without a GUID or status; stored, it would come back
  // for ever.
  if (ack.cmdGuid[0] == '\0' || ack.cmdStus == 0) {
    ENGINE_LOG_ERROR("Acknowledgement without GUID or status for %u command: not sent",
                     static_cast<unsigned>(ack.dataId));
    return false;
  }
  CCSRespParser* response = nullptr;
  // A missing object is handled like a failed send, so the acknowledgement is stored either way.
  // The result is still false then: true means sent, even if the server's answer reports an error.
  if (object == nullptr || !object->SendCommandAck(&ack, &response)) {
    ENGINE_LOG_ERROR("SendCommandAck failed for %u command", static_cast<unsigned>(ack.dataId));
    if (object != nullptr) object->FreeRespObject(response);
    StorePendingTask(CS_CLIENT_TASKQ_SEND_PENDING_COMMAND_ACK, SerializeCommandAck(ack));
    return false;
  }
  ENGINE_LOG_INFO("cmdAck sent: id %u, status %u", static_cast<unsigned>(ack.dataId),
                  static_cast<unsigned>(ack.cmdStus));
  HandleResponse(object, response);
  return true;
}

// The result and *status must be read together. Status is 2 from the start and stays so for most
// failures, 1 when the message cannot be opened, and 0 when the command was executed. A refused or
// repeated command returns true with PROCESS_STATUS_REFUSED. *commandId is written only once a
// request has been parsed.
bool RpReceiveAndProcessCommand(const char* json, IClientComm* object, DWORD* commandId, DWORD* status,
                                IResponseGen* generator, const char* guid) {
  ENGINE_LOG_INFO("Entry.");
  if (json == nullptr || json[0] == '\0' || status == nullptr) {
    ENGINE_LOG_ERROR("Invalid input to function.");
    return false;
  }
  *status = 2;
  Parser parser;
  if (parser.p == nullptr) {
    ENGINE_LOG_ERROR("CreateICSPMsgParserObj() failed.");
    return false;
  }
  Generator gen;
  if (!gen.Make(generator)) return false;
  if (!parser.p->OpenMsg(json)) {
    ENGINE_LOG_ERROR("pICSPMsgParser->OpenMsg failed");
    *status = 1;
    return false;
  }
  REQUEST_DETAILS* list = nullptr;
  // Set up before parsing so that a failed parse also frees the list and closes the message. Being
  // declared after parser and gen, it runs before their destructors, while the parser still
  // exists.
  ScopeGuard release([&] {
    if (!parser.p->FreeRequestMsg(&list)) ENGINE_LOG_ERROR("pICSPMsgParser->FreeRequestMsg failed");
    if (!parser.p->CloseMsg()) ENGINE_LOG_ERROR("pICSPMsgParser->CloseMsg failed");
  });
  if (!parser.p->ParseRequestMsg(&list)) {
    ENGINE_LOG_ERROR("ParseRequestMsg failed");
    return false;
  }
  // Only the first request's id is checked and reported, though the whole list goes to
  // CreateResponse. An empty list skips the check.
  if (list != nullptr) {
    const DWORD id = list->dwCommandId;
    if (commandId != nullptr) *commandId = id;
    if (!MayExecute(id, guid)) {
      *status = PROCESS_STATUS_REFUSED;
      return true;
    }
  }
  REQUEST_MSG request{list};
  RESPONSE_MSG responses{0, nullptr};
  if (!gen.g->CreateResponse(&request, &responses)) {
    ENGINE_LOG_ERROR("pRespGenLocal->CreateResponse failed");
    return false;
  }
  // A failed send is only logged: the command has been executed by now, so the status still
  // becomes 0.
  if (!PushDataToCS(object, &responses)) ENGINE_LOG_ERROR("PushDataToCS failed");
  if (!gen.g->FreeResponse(&responses)) ENGINE_LOG_ERROR("pRespGenLocal->FreeResponse failed");
  *status = 0;
  ENGINE_LOG_INFO("Exit.");
  return true;
}

bool PushDataToCS(IClientComm* object, RESPONSE_MSG* responses) {
  if (responses == nullptr || responses->pResponseDetailsList == nullptr) {
    ENGINE_LOG_ERROR("pResponseDetailsList NULL");
    // Having nothing to send counts as success.
    return true;
  }
  bool endpoints = false;
  for (RESPONSE_DETAILS* node = responses->pResponseDetailsList; node != nullptr; node = node->pNext) {
    if (node->dwCommandId == CSP_CMD_ID_GET_NETWORK_ENDPOINTS) endpoints = true;
  }
  // Only the network endpoints travel as client data: nothing else needs the message writer.
  if (!endpoints) return true;
  ICSPMsgGen* writer = nullptr;
  if (!CreateICSPMsgGenObj(&writer) || writer == nullptr) {
    ENGINE_LOG_ERROR("CreateICSPMsgGenObj() failed");
    return false;
  }
  char* text = nullptr;
  // The whole response list goes into the text, not just the endpoint entries that made the writer
  // necessary.
  if (!writer->CreateResponseMsg(responses, &text)) {
    ENGINE_LOG_ERROR("CreateResponseMsg failed");
    DeleteICSPMsgGenObj(writer);
    return false;
  }
  bool result = true;
  // data borrows the writer's text, so the text is released only after SetClientData has returned,
  // and before the writer itself is deleted.
  CS_CLIENT_DATA data{4, 0, text};
  CCSRespParser* response = nullptr;
  if (object != nullptr && object->SetClientData(&data, CSP_CMD_ID_GET_NETWORK_ENDPOINTS, &response, true)) {
    HandleResponse(object, response);
  } else {
    ENGINE_LOG_ERROR("SetClientData failed continue...");
    // On success HandleResponse frees the response; on this path it has to be freed here.
    if (object != nullptr) object->FreeRespObject(response);
    result = false;
  }
  writer->FreeResponseMsg(text);
  DeleteICSPMsgGenObj(writer);
  return result;
}

// True only when one of the two uninstall codes was found and the last uninstall call succeeded.
// False therefore also covers an answer that holds neither code.
bool HandleErrorCodes(CCSRespParser* response) {
  if (response == nullptr) {
    ENGINE_LOG_ERROR("Invalid input parameters");
    return false;
  }
  bool result = false;
  for (int code : response->errorCodes) {
    if (code == 20016 || code == 20039) {
      ENGINE_LOG_INFO("Server not available. Client is being Uninstalled.");
      result = PrepSetupUninstallCall();
      if (!result) ENGINE_LOG_ERROR("PrepSetupUninstall failed");
    }
  }
  return result;
}

// Does none of the requested work itself: each known event becomes a queued task, a notification
// bit or a signalled event. FALSE is returned for an unknown event, a refused policy task or a
// failed force-sync signal.
BOOL NotifyClientCoreForRpTask(DWORD eventId, ULONG_PTR, ULONG_PTR) {
  ENGINE_LOG_INFO("Entry.");
  switch (eventId) {
    case CA_NOTIFY_EVENT_ID_FETCH_AND_APPLY_POLICY_FROM_CS:
      ENGINE_LOG_INFO("**** CALLBACK FOR: CA_NOTIFY_EVENT_ID_FETCH_AND_APPLY_POLICY_FROM_CS ****.");
      if (!AddTaskInQ(0, CS_CLIENT_TASKQ_FETCH_AND_APPLY_POLICY)) return FALSE;
      break;
    case CA_NOTIFY_EVENT_ID_UNREGISTER_CLIENT:
      // The three notification cases pass a single bit with clear set to false. Their result is
      // not examined, so they answer TRUE.
      RpUpdatePassiveNotificationForAllThreads(CA_THREAD_PASSIVE_NOTIFICATION_CLIENT_UNREGISTER, false);
      break;
    case CA_NOTIFY_EVENT_ID_HEARTBEAT_CHANGED:
      RpUpdatePassiveNotificationForAllThreads(CA_THREAD_PASSIVE_NOTIFICATION_HEARTBEAT_CHANGED, false);
      break;
    case CA_NOTIFY_EVENT_ID_REACTIVATE_CLIENT:
      ENGINE_LOG_INFO("CA_NOTIFY_EVENT_ID_REACTIVATE_CLIENT triggered");
      RpUpdatePassiveNotificationForAllThreads(CA_THREAD_PASSIVE_NOTIFICATION_REACTIVATE_CLIENT, false);
      break;
    case CA_NOTIFY_EVENT_ID_SERVER_FORCE_SYNC:
      ENGINE_LOG_INFO("case: CA_NOTIFY_EVENT_ID_SERVER_FORCE_SYNC");
      if (!SignalForceSync()) {
        ENGINE_LOG_ERROR("SetEvent failed. Error:%lu", static_cast<unsigned long>(GetLastError()));
        return FALSE;
      }
      break;
    case CA_NOTIFY_EVENT_ID_SERVER_DISCONNECT_CLIENT:
      ENGINE_LOG_INFO("case: CA_NOTIFY_EVENT_ID_SERVER_DISCONNECT_CLIENT");
      // A refusal is logged by the queue's routine; the caller cannot do more about it.
      AddTaskInQ(CA_NOTIFY_EVENT_ID_SERVER_DISCONNECT_CLIENT, CS_CLIENT_TASKQ_SERVER_DISCONNECT_CLIENT);
      break;
    default:
      ENGINE_LOG_ERROR("Not a valid Notify Event ID.");
      return FALSE;
  }
  ENGINE_LOG_INFO("Exit.");
  return TRUE;
}

// The GUID and JSON are copied into strings of their own, so the list stays usable after the
// response is freed. The server's order is kept, and a missing response or command list gives an
// empty result.
std::vector<PendingCommand> CommandsOf(const CCSRespParser* response) {
  std::vector<PendingCommand> out;
  if (response == nullptr || response->commands == nullptr) return out;
  // The values are matched to PendingCommand's fields by position, so reordering that struct means
  // changing this line too.
  for (const CCACmd& c : *response->commands) out.push_back({c.cmdLogActn, c.cmdGuid, c.cmdData});
  return out;
}
