// The core's own reports besides the heartbeat: the protection product's installation status (paced
// by the periodic-event record of request 114), whether the installation status file records a
// finished installation, the update agent's status, the miscellaneous information with the asset tag,
// and the relay configuration.
#include <json/json.h>

#include <cstring>

#include "agent/core/clientblobs.h"
#include "agent/core/requestgen.h"
#include "agent/core/tenantinfo.h"
#include "agent/engine/compactjson.h"
#include "agent/engine/engine.h"
#include "agent/engine/enginelog.h"
#include "platform/base/files.h"
#include "support/agentutil/agentutil.h"
#include "support/agentutil/clientdb/clientdb.h"

namespace {

// Kind number of the installation notice. The direct send and the stored copy must carry the same
// one, so that a notice delivered later by the task queue matches one sent at once.
constexpr DWORD kInstallStatusKind = 25;
constexpr DWORD kSetDefaultUaUrl = 39;
constexpr DWORD kUaStatusRequest = 19;
// Size in bytes of the read buffer in GetInstallationStatus. Only this much of the status file is
// parsed.
constexpr DWORD kInstallStatusFileMax = 1024;
constexpr int kInstallSucceeded = 1;

// Holds one database handle for one scope. The destructor closes it on whichever path the function
// returns, so callers need no close of their own. Open also demands a non-null handle, since
// success alone is not taken as proof of one.
struct Database {
  void* db = nullptr;
  bool Open() { return CLOpenDatabase(&db) && db != nullptr; }
  ~Database() {
    if (db != nullptr && !CLCloseDatabase(db)) ENGINE_LOG_ERROR("CLCloseDatabase failed.");
  }
};

std::string Styled(const Json::Value& value) {
  Json::StreamWriterBuilder writer;
  return Json::writeString(writer, value);
}

// The update address the protection product is told to use: the management server's own.
std::string ServerUpdateAddress() {
  std::string host, port;
  if (!GetServerUrlFromDat(host, port)) {
    ENGINE_LOG_ERROR("GetServerUrlFromDat failed.");
    host.clear();
    port.clear();
  }
  return "https://" + host + ":" + port + "/s1/";
}

}  // namespace

// Copies the server's host and port out of the tenant information. On failure both strings are
// left as they were, so a caller must not read them then. A port number of 8443 comes back as the
// text "8443".
bool GetServerUrlFromDat(std::string& host, std::string& port) {
  CTenantInfo* tenant = CTenantInfo::getInstance(1);
  if (tenant == nullptr) {
    ENGINE_LOG_ERROR("getInstance() failed.");
    return false;
  }
  char* url = nullptr;
  int* number = nullptr;
  // The chain stops at the first key that fails, which is why both pointers start as null. They
  // may still be null when they reach free() below, where null is allowed.
  const bool read = tenant->GetTenantInfoOfGivenKey("csUrl", &url) && url != nullptr &&
                    tenant->GetTenantInfoOfGivenKey("csPrtNo", &number) && number != nullptr;
  // The instance is released once, on the success and failure paths alike. The two values are used
  // after it, because they are separate heap blocks that this function owns and frees.
  CTenantInfo::releaseInstance();
  if (read) {
    host = url;
    port = std::to_string(*number);
  } else {
    ENGINE_LOG_ERROR("GetTenantInfoOfGivenKey() failed.");
  }
  free(url);
  free(number);
  return read;
}

// Tells whether the report `eventId` may be sent again, by comparing the time since the last send
// with the frequency stored in its record. `missing` is optional and is only ever set to 1, when
// the record has no frequency or no last time. The caller must therefore set it to 0 beforehand.
bool EventTimeElapsed(DWORD eventId, DWORD* missing) {
  ENGINE_LOG_INFO("Start");
  Database database;
  if (!database.Open()) {
    // A status is rather sent once too often than lost.
    ENGINE_LOG_ERROR("CLOpenDatabase failed but we are sending the event here.");
    return true;
  }
  int frequency = 0;
  ULONGLONG last = 0;
  const bool read = CLGetDataByEvtID(database.db, static_cast<int>(eventId), &frequency, &last);
  // Both variables start at 0, so a record that does not exist and a read that filled in nothing
  // end up here alike. That is how the very first call is recognised.
  if (frequency == 0 || last == 0) {
    ENGINE_LOG_ERROR("Frequency or Last Sent time is 0.");
    if (missing != nullptr) *missing = 1;
  }
  if (!read || frequency == 0 || last == 0) {
    ENGINE_LOG_ERROR("CLGetDataByEvtID failed for CSP_CMD_ID_GET_CLIENT_EXPIRY_STATUS");
    return false;
  }
  const uint64_t now = GetCurrentTimeOrZero();
  // Both values are unsigned. Without the comparison, a clock set back behind the last send, or a
  // current time of 0, would wrap to a huge number and make the report due at once. Here it counts
  // as no time elapsed.
  const uint64_t elapsed = now > last ? now - last : 0;
  ENGINE_LOG_INFO("Freq : (%d) elapsed (%llu)", frequency, static_cast<unsigned long long>(elapsed));
  // The frequency is in minutes and the times are in seconds. With a frequency of 10 the limit is
  // 600: 599 seconds are not enough, 600 are. The cast comes first, so the product is worked out
  // in 64 bits.
  if (elapsed >= static_cast<uint64_t>(frequency) * 60) {
    ENGINE_LOG_ERROR("Last Sent Time Elapsed");
    return true;
  }
  ENGINE_LOG_ERROR("Last Sent Time Not Elapsed");
  return false;
}

// Writes the current time, together with the frequency, into the record that EventTimeElapsed
// reads. Only the two request ids below have a frequency. An id added later needs its own branch,
// or it is refused before the database is opened.
bool AddLastSyncTimeInDB(DWORD eventId) {
  ENGINE_LOG_INFO("Start");
  int frequency = 0;
  if (eventId == CSP_CMD_ID_GET_CLIENT_AV_INSTALLATION_STATUS) {
    // In minutes: 1439 * 60 = 86340 seconds, one minute short of a day, so a report made at the
    // same time each day is already due.
    frequency = 1439;
  } else if (eventId == CSP_CMD_ID_GET_CLIENT_EXPIRY_STATUS) {
    frequency = 10;
  } else {
    ENGINE_LOG_ERROR("Event ID not supported so returning false");
    return false;
  }
  void* db = nullptr;
  if (!CLOpenDatabase(&db) || db == nullptr) {
    ENGINE_LOG_ERROR("CLOpenDatabase failed");
    return false;
  }
  const uint64_t now = GetCurrentTimeOrZero();
  if (now == 0 || !CLAddEventLastSync(db, static_cast<int>(eventId), frequency, now))
    ENGINE_LOG_ERROR("CLAddEventLastSync failed for CSP_CMD_ID_GET_CLIENT_AV_INSTALLATION_STATUS");
  const bool closed = CLCloseDatabase(db);
  if (!closed) ENGINE_LOG_ERROR("CLCloseDatabase failed");
  ENGINE_LOG_INFO("Exit");
  return closed;
}

// An unknown root folder gives 0, which differs from kInstallSucceeded and so counts as not
// installed.
int ProductInstallResultCode() {
  WCHAR root[MAX_PATH] = {};
  if (!GetClientAgentRootDir(root, MAX_PATH)) return 0;
  return ProductInstallResult(root);
}

// Does two jobs in order. It tells the protection product which update address to use, then
// reports the installation status to the server if a report is due. A notice that cannot be
// delivered goes to the pending store. The result is that of the delivery when a send was tried,
// and that of the address command when none was needed.
bool SendAVInstallationStatusWith(DWORD actionId, IClientComm* comm, IResponseGen* generator) {
  if (comm == nullptr || generator == nullptr) return false;
  std::string json;
  DWORD error = 0;
  // The answer is generated first, so a failure here ends the call before the protection product
  // has been given any command.
  if (!GenerateJsonForReq(actionId, CSP_CONTEXT_CLIENT, CSP_CMD_TYPE_GET, generator, json, error)) {
    ENGINE_LOG_ERROR("GenerateJsonForReq failed for(%lu).Error(%lu)", static_cast<unsigned long>(actionId),
                     static_cast<unsigned long>(error));
    return false;
  }
  // The protection product is told to take its updates from the management server.
  bool result = true;
  // The command is built in the same form as one from the server, so the ordinary command
  // processing can carry it out. It has no guid, hence the null last argument below.
  Json::Value command(Json::objectValue);
  const std::string address = ServerUpdateAddress();
  command["cmd"]["id"] = kSetDefaultUaUrl;
  command["cmd"]["type"] = CSP_CMD_TYPE_SET;
  command["cmd"]["context"] = CSP_CONTEXT_AV;
  // Both address fields get the same value, as the management server is the one source offered.
  command["cmd"]["data"]["url1"] = address;
  command["cmd"]["data"]["url2"] = address;
  const std::string text = Styled(command);
  if (text.empty()) {
    ENGINE_LOG_ERROR("getDefaultUaUrlForAv failed for :(%lu)", static_cast<unsigned long>(kSetDefaultUaUrl));
    result = false;
  } else {
    DWORD commandId = 0, status = 0;
    if (!RpReceiveAndProcessCommand(text.c_str(), comm, &commandId, &status, generator, nullptr)) {
      ENGINE_LOG_ERROR("RpReceiveAndProcessCommand() failed.");
      result = false;
    }
  }
  // Only the payload inside the generated answer is sent. A payload that is not an object, or is
  // an empty one, ends the call, since there would be nothing to report.
  const Json::Value payload = ResponsePayloadValue(json);
  if (!payload.isObject() || payload.empty()) {
    ENGINE_LOG_ERROR("Empty reponse found");
    return false;
  }
  const std::string notice = CompactJsonText(payload);
  const int installResult = ProductInstallResultCode();
  ENGINE_LOG_INFO("AV Installation Status:- %d", installResult);
  DWORD missing = 0;
  const bool due = EventTimeElapsed(CSP_CMD_ID_GET_CLIENT_AV_INSTALLATION_STATUS, &missing);
  // The notice is skipped only if three things hold together: a record exists, the product is not
  // installed successfully, and the interval has not passed. With result 0 and a last send 100
  // minutes ago nothing is sent. With result 1, or with no record yet, it is sent whatever the
  // time.
  if (missing == 0 && installResult != kInstallSucceeded && !due) return result;
  ENGINE_LOG_INFO("Time elapsed for AV installation or very first time call So Sending 114 Notification.");
  CCSRespParser* response = nullptr;
  // The call gets a copy of its own, so `notice` is certain to be unchanged if it has to be stored
  // below.
  std::string sent = notice;
  const bool delivered =
      comm->SendNotification(kInstallStatusKind, CSP_CMD_ID_GET_CLIENT_AV_INSTALLATION_STATUS, sent, &response);
  if (delivered) {
    ENGINE_LOG_INFO("114 sent to server so updating the last sent time in DB");
    // The time moves on only after a delivery. A failed send leaves the record as it was, so the
    // next call finds the report as due as before.
    AddLastSyncTimeInDB(CSP_CMD_ID_GET_CLIENT_AV_INSTALLATION_STATUS);
    if (response != nullptr && !response->actionStatus) HandleErrorCodes(response);
    CheckConnStateAndNotifyAV();
  } else {
    ENGINE_LOG_ERROR("SendNotification failed for :(%lu)",
                     static_cast<unsigned long>(CSP_CMD_ID_GET_CLIENT_AV_INSTALLATION_STATUS));
    // Kind and request number are stored along with the text, because SendPendingNotification
    // later rebuilds the whole call from these bytes alone.
    StorePendingTask(CS_CLIENT_TASKQ_SEND_PENDING_CLIENT_NOTIFICATION,
                     SerializeNotification(kInstallStatusKind, CSP_CMD_ID_GET_CLIENT_AV_INSTALLATION_STATUS, notice));
  }
  comm->FreeRespObject(response);
  return delivered;
}

// For callers without a generator: one is made for this call and lent to the function above.
bool SendAVInstallationStatus(DWORD actionId, IClientComm* comm) {
  OwnGenerator generator;
  if (!generator.Make()) return false;
  return SendAVInstallationStatusWith(actionId, comm, generator.g);
}

// True only if the status file can be read, parses as an object and has both `app` and `ecd` equal
// to 1. Everything else, a missing file included, counts as not finished.
bool GetInstallationStatus() {
  WCHAR root[MAX_PATH] = {};
  if (!GetClientAgentRootDir(root, MAX_PATH)) return false;
  // No separator is added, so the root folder has to end with one.
  std::wstring path = std::wstring(root) + L"INSTSTS.JSON";
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  char buffer[kInstallStatusFileMax] = {};
  DWORD read = 0;
  const BOOL ok = ReadFile(file, buffer, kInstallStatusFileMax, &read, nullptr);
  CloseHandle(file);
  if (!ok || read == 0) {
    ENGINE_LOG_ERROR("_read failed");
    return false;
  }
  // A file that fills the buffer leaves no terminating zero, so the search is bounded by the bytes
  // read. In a shorter file padded with zeros, the text ends at the first of them.
  const std::string text(buffer, strnlen(buffer, read));
  if (text.empty()) {
    ENGINE_LOG_ERROR("File data is empty.");
    return false;
  }
  Json::Value document;
  // A failed parse may leave part of a document behind. Resetting it to null makes the object
  // check below refuse it.
  if (!Json::Reader().parse(text, document)) document = Json::Value();
  ENGINE_LOG_INFO("Installation Data from inststs.json: %s", text.c_str());
  if (!document.isObject()) return false;
  const Json::Value& app = document["app"];
  const Json::Value& ecd = document["ecd"];
  // A key that is absent or not a whole number gets a default other than 1, so it can never pass
  // the test. For example, {"app":1} alone gives 1 and -1, which is not finished.
  const int appValue = app.isIntegral() ? app.asInt() : 0;
  const int ecdValue = ecd.isIntegral() ? ecd.asInt() : -1;
  if (appValue == 1 && ecdValue == 1) {
    ENGINE_LOG_INFO("Key Values for ecd and app are: %d, %d", ecdValue, appValue);
    return true;
  }
  return false;
}

bool GenerateUAStatus(IResponseGen* generator, std::string& json) {
  DWORD error = 0;
  if (!GenerateJsonForReq(kUaStatusRequest, CSP_CONTEXT_AV, CSP_CMD_TYPE_GET, generator, json, error)) {
    ENGINE_LOG_ERROR("GetResponseJson failed. Error(%lu)", static_cast<unsigned long>(error));
    return false;
  }
  ENGINE_LOG_DEBUG("Resp:(%s)", json.c_str());
  return true;
}

// Returns false only when there is no server object or no status could be generated. A failed send
// still returns true, because the reset of item 23 already arranges the repeat.
bool GenerateUAStatusAndSendToCS(IClientComm* comm, IResponseGen* generator) {
  if (comm == nullptr) return false;
  std::string json;
  if (!GenerateUAStatus(generator, json)) {
    ENGINE_LOG_ERROR("GenerateUAStatus() failed. Continuing...");
    return false;
  }
  if (!json.empty()) {
    // The structure only points into `json`, so that string must stay unchanged until
    // SetClientData has returned. The 23 here and in the reset below must be the same number.
    CS_CLIENT_DATA data{23, 0, json.c_str()};
    CCSRespParser* response = nullptr;
    if (comm->SetClientData(&data, kUaStatusRequest, &response, true)) {
      if (response != nullptr && !response->actionStatus) HandleErrorCodes(response);
      comm->FreeRespObject(response);
      CheckConnStateAndNotifyAV();
    } else {
      comm->FreeRespObject(response);
      ENGINE_LOG_ERROR("SetClientData() failed. Continuing...");
      // The same status counts as changed again, so the next heartbeat sends it.
      if (!ResetNewOldMd5ById(23)) ENGINE_LOG_ERROR("ResetNewOldMd5ById failed");
    }
  }
  ENGINE_LOG_INFO("Exit.");
  return true;
}

// Returns false for missing parameters only; later failures are logged and the result stays true.
// `*response` must come in as null or as a response that `comm` can free, because it is tested and
// freed at the end even when nothing was sent. It is null on return, so the caller has nothing to
// release.
bool SendCAMiscInfo(IClientComm* comm, IResponseGen* generator, CCSRespParser** response) {
  if (response == nullptr || comm == nullptr) {
    ENGINE_LOG_ERROR("Invalid Parameter.");
    return false;
  }
  std::string json;
  DWORD error = 0;
  if (!GenerateJsonForReq(CSP_CMD_ID_GET_CLIENT_ASSET_TAG, CSP_CONTEXT_CLIENT, CSP_CMD_TYPE_GET, generator, json,
                          error)) {
    ENGINE_LOG_ERROR("GenerateJsonForReq failed for(%lu).Error(%lu)", 126ul, static_cast<unsigned long>(error));
  } else {
    CS_CLIENT_DATA data{2, 0, json.c_str()};
    if (!comm->SetClientData(&data, CSP_CMD_ID_GET_CLIENT_ASSET_TAG, response, true)) {
      ENGINE_LOG_ERROR("SetClientData failed. Continuing...");
    } else {
      // The flag is cleared only once the server has the information.
      wchar_t name[17] = {};
      int status = 0;
      if (!GetOrSetAssetTagName(name, 17, &status, ASSET_TAG_WRITE_STATUS))
        ENGINE_LOG_ERROR("Failed to reset Asset tag flag");
      if (*response == nullptr || !(*response)->actionStatus) {
        if (*response != nullptr) HandleErrorCodes(*response);
        ENGINE_LOG_ERROR("Failed status received from CS");
      }
      CheckConnStateAndNotifyAV();
    }
  }
  if (*response != nullptr) comm->FreeRespObject(*response);
  *response = nullptr;
  ENGINE_LOG_INFO("End");
  return true;
}

// The configuration does not come straight from the answer. The commands in the answer are carried
// out, one of them writes the configuration to the store, and `out` is then filled from there. If
// the answer brings no such command, `out` receives what an earlier call stored.
bool FetchRPConfig(IClientComm* comm, IResponseGen* generator, SERVERLINK_CONFIG_DATA* out) {
  if (generator == nullptr || comm == nullptr || out == nullptr) {
    ENGINE_LOG_ERROR("Invalid input parameters.");
    return false;
  }
  CCSRespParser* response = nullptr;
  if (!comm->GetRPConfig(&response)) {
    ENGINE_LOG_ERROR("GetRPConfig failed");
    comm->FreeRespObject(response);
    return false;
  }
  if (response != nullptr) {
    // The action status is looked at only when there are no commands; commands that did arrive are
    // carried out whatever it says.
    if (response->commands != nullptr && !response->commands->empty()) {
      // Command 132 among them stores the relay configuration.
      for (const CCACmd& command : *response->commands) {
        DWORD commandId = 0, status = 0;
        // Each command stands alone: one that fails is logged and the rest still run.
        if (!RpReceiveAndProcessCommand(command.cmdData.c_str(), comm, &commandId, &status, generator,
                                        command.cmdGuid.c_str()))
          ENGINE_LOG_ERROR("RpReceiveAndProcessCommand() failed.");
      }
    } else if (!response->actionStatus) {
      HandleErrorCodes(response);
    }
    comm->FreeRespObject(response);
  }
  if (!GetClientBlobData(DB_ID_CA_RP_CONFIG_DATA, out, sizeof *out)) {
    ENGINE_LOG_ERROR("GetClientBlobData failed for DB_ID_CA_RP_CONFIG_DATA");
    return false;
  }
  ENGINE_LOG_INFO("rpHb: %d, rpfcfg: %d, rpreg: %d", static_cast<int>(out->rphb), static_cast<int>(out->fcfg),
                  static_cast<int>(out->rpreg));
  return true;
}

// Sends the installation status and then, once per installation, the notice that it has finished.
// `lastNotice` must not be null; it is the caller's memory of whether that notice went out, and
// the stored value replaces it whenever it can be read.
bool SendInstallationStatusTask(DWORD actionId, IClientComm* comm, DWORD* lastNotice, IResponseGen* generator) {
  ENGINE_LOG_INFO("CS TASK: Send installation status, Action ID : %d", static_cast<int>(actionId));
  // Declared outside the branch, so that a generator made here lives until the function returns
  // and not just to the end of the `if`.
  OwnGenerator own;
  if (generator == nullptr) {
    if (!own.Make()) return false;
    generator = own.g;
  }
  if (!SendAVInstallationStatusWith(actionId, comm, generator)) {
    ENGINE_LOG_INFO("SendInstallationStatus failed or skipped for AV");
    return false;
  }
  uint32_t sentBefore = 0;
  if (GetClientBlobData(DB_ID_CLIENT_INSTALL_NOTIFICATION, &sentBefore, sizeof sentBefore)) {
    *lastNotice = sentBefore;
  } else {
    ENGINE_LOG_ERROR("GetClientBlobData failed for DB_ID_CLIENT_INSTALL_NOTIFICATION");
  }
  // Any value but 0 means the notice has been dealt with, so the file is not read again.
  if (*lastNotice != 0) return true;
  // An installation that is not finished yet is no failure of the task. Nothing is recorded, so
  // the next task of this kind looks at the file again.
  if (!GetInstallationStatus()) {
    ENGINE_LOG_ERROR("GetInstallationStatus failed");
    return true;
  }
  if (!SendNotificationToServerWith(CSP_CMD_ID_INSTALL_NOTIFICATION, CSP_CONTEXT_CLIENT, CSP_CMD_TYPE_GET, 28, comm,
                                    generator))
    ENGINE_LOG_ERROR("SendNotificationToServer failed for CSP_CMD_ID_INSTALL_NOTIFICATION: ");
  const uint32_t sent = 1;
  *lastNotice = sent;
  if (!SetClientBlobData(DB_ID_CLIENT_INSTALL_NOTIFICATION, &sent, sizeof sent))
    ENGINE_LOG_ERROR("SetClientBlobData failed for DB_ID_CLIENT_INSTALL_NOTIFICATION");
  return true;
}
