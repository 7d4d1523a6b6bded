// One command of a heartbeat answer: executed through the response library, followed up by what its
// id asks of the core (the payload of its acknowledgement, the records the upgrade tasks acknowledge
// from later, tasks for the performers), and acknowledged.
#include <json/json.h>

#include <cstring>

#include "agent/core/clientblobs.h"
#include "agent/engine/compactjson.h"
#include "agent/engine/engine.h"
#include "agent/engine/enginelog.h"
#include "support/agentutil/agentutil.h"

namespace {

// Carries one command from execution to acknowledgement. The response library runs it and reports
// its id and result, the switch then does the extra work for that id, and the tail queues a task,
// settles the retry value and sends or stores the acknowledgement. What the caller needs
// afterwards is noted in the outcome object, while work that finishes later is handed on through
// stored records and queued tasks. A failed command skips the switch but still reaches the tail; a
// refused one returns before it.
constexpr DWORD kNodeActivation = 1;
constexpr DWORD kAckPayloadCommand = 12;
constexpr DWORD kAckPayloadRequest = 13;
constexpr DWORD kUaBuildCommand = 20;
constexpr DWORD kOsQueryCommand = 49;
constexpr DWORD kUnregisterCommand = 111;
constexpr DWORD kUnregisterRequest = 28;

// The record the upgrade and service-pack tasks acknowledge from once the build fetcher is done.
UPGRD_CMD_INFO UpgradeRecord(BYTE logAction, const std::string& guid) {
  // Zeroed first and copied with one byte to spare, so the stored GUID is terminated even when it
  // is cut.
  UPGRD_CMD_INFO record{};
  record.UPActLog = logAction;
  std::strncpy(record.UPCMDGUID, guid.c_str(), sizeof record.UPCMDGUID - 1);
  return record;
}

}  // namespace

// The outcome is written just by the cases concerned and is not cleared here, so its starting
// values must come from the caller.
void ProcessHeartbeatCommand(IClientComm* object, IResponseGen* generator, const PendingCommand& c,
                             CommandOutcome* outcome) {
  DWORD id = 0, result = 0;
  DWORD ackStatus = CMD_STATUS_EXECUTED;
  std::string payload;
  ENGINE_LOG_ERROR("dwRetCmdID :- %d.", 0);
  if (!RpReceiveAndProcessCommand(c.json.c_str(), object, &id, &result, generator, c.guid.c_str())) {
    ENGINE_LOG_ERROR("RpReceiveAndProcessCommand() failed.");
    ENGINE_LOG_ERROR("dwRetCmdID :- %d.", static_cast<int>(id));
    if (id == kOsQueryCommand) ENGINE_LOG_ERROR("Received Commnad OS_QUERY.");
    ackStatus = CMD_STATUS_FAILED;
  } else if (result == PROCESS_STATUS_REFUSED) {
    // A refused command gets no follow-up, retry count or acknowledgement from here.
    return;
  } else {
    switch (id) {
      case kNodeActivation:
        outcome->nodeActivated = true;
        break;
      case kAckPayloadCommand: {
        std::string json;
        DWORD error = 0;
        if (GenerateJsonForReq(kAckPayloadRequest, CSP_CONTEXT_AV, CSP_CMD_TYPE_GET, generator, json, error)) {
          // The whole message is the fallback; when it holds an object as its payload value, that
          // object alone is sent, in compact form.
          payload = json;
          const Json::Value value = ResponsePayloadValue(json);
          if (value.isObject()) payload = CompactJsonText(value);
        }
        break;
      }
      case kUaBuildCommand: {
        // Clears blob 23 before the installation-status task for this command is queued further
        // down.
        const BYTE zeros[16] = {};
        if (!SetClientBlobData(23, zeros, sizeof zeros)) ENGINE_LOG_ERROR("SetClientBlobData failed");
        break;
      }
      case CSP_CMD_ID_SET_CLIENT_UNINSTALL:
        outcome->remoteUninstall = true;
        // The uninstall task acknowledges it once the removal was started.
        if (!AddPendingTaskInQ(CS_CLIENT_TASKQ_UNINSTALL_CLIENT, reinterpret_cast<const BYTE*>(c.guid.c_str()),
                               static_cast<DWORD>(c.guid.size() + 1))) {
          ENGINE_LOG_ERROR("Failed to append task(%lu) to CS task queue", 6ul);
        }
        break;
      case CSP_CMD_ID_GET_CLIENT_REGISTRATION_STATUS: {
        int32_t status = 0;
        if (!GetClientRegStatus(&status, false)) {
          ENGINE_LOG_ERROR("GetClientRegStatus failed");
          // A failed read is passed on as status 0, still marked as reread.
          status = 0;
        }
        outcome->registrationStatus = status;
        outcome->registrationReread = true;
        break;
      }
      case kUnregisterCommand: {
        std::string json;
        DWORD error = 0;
        if (!GenerateJsonForReq(kUnregisterRequest, CSP_CONTEXT_AV, CSP_CMD_TYPE_SET, generator, json, error))
          ENGINE_LOG_ERROR("GenerateJsonForSetReq() failed for : %d", static_cast<int>(kUnregisterRequest));
        break;
      }
      case CSP_CMD_ID_SET_CLIENT_APPLY_SERVICE_PACK: {
        const UPGRD_CMD_INFO record = UpgradeRecord(c.logAction, c.guid);
        if (!SetClientBlobData(DB_ID_CLIENT_SP_CMD_INFO, &record, sizeof record))
          ENGINE_LOG_ERROR("SetClientBlobData failed for setting sp cmd guid.");
        break;
      }
      case CSP_CMD_ID_SET_CLIENT_UPGRADE:
      case CSP_CMD_ID_SET_CLIENT_MINOR_UPGRADE: {
        // Kept in both the blob and the INI file; failure of one does not stop the other. Unlike a
        // service pack, these commands are also acknowledged below.
        const UPGRD_CMD_INFO record = UpgradeRecord(c.logAction, c.guid);
        if (!SetClientBlobData(DB_ID_CLIENT_UP_CMD_INFO, &record, sizeof record))
          ENGINE_LOG_ERROR("SetClientBlobData failed for setting up cmd guid.");
        if (!SetUpgrdCmdInfoToINI(nullptr, &record)) ENGINE_LOG_ERROR("SetUpgrdCmdInfoToINI failed.");
        break;
      }
      default:
        break;
    }
  }
  ENGINE_LOG_INFO("Command %u executed: status %u", static_cast<unsigned>(id), static_cast<unsigned>(ackStatus));
  // Outside the switch, so the status task is queued even when the command failed.
  if (id == kUaBuildCommand &&
      !AddTaskInQ(CSP_CMD_ID_GET_CLIENT_UA_INSTALLATION_STATUS, CS_CLIENT_TASKQ_SEND_INSTALLATION_STATUS)) {
    ENGINE_LOG_ERROR("Failed to append task(%lu) to CS task queue", 8ul);
  }
  // Uninstall and service pack are left to their later tasks, and without a GUID there is nothing
  // to acknowledge against.
  if (id == CSP_CMD_ID_SET_CLIENT_UNINSTALL || id == CSP_CMD_ID_SET_CLIENT_APPLY_SERVICE_PACK || c.guid.empty()) return;
  BYTE retry = 0;
  // Passes 1 for an executed command and 2 for a failed one. If the count cannot be handled, the
  // acknowledgement goes out with retry 0.
  if (!HandleRetry(id, &retry, ackStatus == CMD_STATUS_EXECUTED ? 1 : 2)) {
    ENGINE_LOG_ERROR("HandleRetry failed");
    retry = 0;
  }
  // Comes after HandleRetry, so the retry handling still sees the failure even if the status is
  // replaced here.
  if (id == kOsQueryCommand && ackStatus == CMD_STATUS_FAILED) GetOSQueryStatus(&ackStatus);
  CS_COMMAND_ACK ack;
  FillCommandAck(&ack, id, c.guid, ackStatus, retry, c.logAction);
  // Points into the local string, which therefore has to stay alive and unchanged until
  // SendAckOrStore returns.
  ack.ackPayload = payload.empty() ? nullptr : payload.c_str();
  SendAckOrStore(object, ack);
}
