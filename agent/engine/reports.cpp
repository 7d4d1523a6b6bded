// The report road: the protection product's report database is copied to carpt.db in the agent's
// temp folder, the product starts a new one, and the response library hands the copy out batch by
// batch while the core posts each batch to the server. Rows leave the copy only when the next batch
// is asked for, so a batch that did not reach the server (or that the server refused) stays for the
// next run.
#include <json/json.h>

#include <cstring>
#include <mutex>

#include "agent/core/clientblobs.h"
#include "agent/core/requestgen.h"
#include "agent/core/textconv.h"
#include "agent/engine/compactjson.h"
#include "agent/engine/engine.h"
#include "agent/engine/enginelog.h"
#include "platform/base/files.h"
#include "support/agentutil/agentutil.h"

namespace {

constexpr DWORD kDefaultReportChunk = 100;
constexpr uint64_t kCopyLifetimeSeconds = 86400;
constexpr DWORD kPathChars = 260;
// Requests of the protection product: the path of its report database, and starting a new one.
constexpr DWORD kAvReportDbPath = 10;
constexpr DWORD kAvReportDbReset = 11;

// One report transfer in the process at a time; a second request fails at once.
std::mutex g_reportLock;

}  // namespace

bool MakeReportDbRequest(const std::string& dbPath, std::string* json) {
  if (json == nullptr) return false;
  json->clear();
  uint32_t chunk = 0;
  if (!GetClientBlobData(DB_ID_CLIENT_CHUNK_SIZE, &chunk, sizeof chunk) || chunk == 0) chunk = kDefaultReportChunk;
  wchar_t wide[kPathChars] = {};
  if (dbPath.empty() || !ConvertUTF8ToWideChar(dbPath, wide, kPathChars)) {
    ENGINE_LOG_ERROR("ConvertUTF8ToWideChar failed");
    return false;
  }
  std::string utf8;
  if (!ConvertWideCharToUTF8(wide, utf8)) return false;
  Json::Value request(Json::objectValue);
  request["RecordCount"] = static_cast<Json::UInt>(chunk);
  request["DBPath"] = utf8;
  *json = CompactJsonText(request);
  if (json->empty()) {
    ENGINE_LOG_ERROR("ToJson failed");
    return false;
  }
  return true;
}

bool GenerateClientReportJson(IResponseGen* generator, const std::string& request, std::string& json) {
  json.clear();
  if (request.empty()) {
    ENGINE_LOG_ERROR("strABDBPath found empty");
    return false;
  }
  std::string data = request;
  CRequestGen batch;
  if (!batch.AddRequestDetails(CSP_CMD_ID_SET_CLIENT_REPORT_DB_INFO, CSP_CONTEXT_CLIENT, CSP_CMD_TYPE_SET,
                               data.data()) ||
      !batch.AddRequestDetails(CSP_CMD_ID_GET_CLIENT_REPORTS, CSP_CONTEXT_CLIENT, CSP_CMD_TYPE_GET, nullptr)) {
    ENGINE_LOG_ERROR("CreateReqGetClientReport failed");
    return false;
  }
  DWORD error = 0;
  if (!GetResponseJson(generator, &batch, json, error, true)) {
    ENGINE_LOG_ERROR("GetResponseJson failed. Error(%lu)", static_cast<unsigned long>(error));
    return false;
  }
  return !json.empty();
}

bool CopyReportsToCATemp(const Json::Value& payload, std::string& copyPath) {
  copyPath.clear();
  try {
    if (!payload.isObject() || payload.empty()) {
      ENGINE_LOG_ERROR("Empty json object");
      return false;
    }
    const Json::Value& member = payload["Path"];
    const std::string source = member.isString() ? member.asString() : std::string();
    if (source.empty()) {
      ENGINE_LOG_ERROR("strTempDBPath found empty");
      return false;
    }
    wchar_t from[kPathChars] = {};
    if (!ConvertUTF8ToWideChar(source, from, kPathChars)) {
      ENGINE_LOG_ERROR("ConvertUTF8ToWideChar failed");
      return false;
    }
    wchar_t to[kPathChars] = {};
    if (!GetClientAgentTempDir(to, kPathChars)) {
      ENGINE_LOG_ERROR("GetClientAgentTempDir failed");
      return false;
    }
    // The temp folder is not made by the lookup: a machine without it would never send a report.
    CreateDirectoryW(to, nullptr);
    const size_t used = wcslen(to);
    wcsncpy(to + used, L"carpt.db", kPathChars - 1 - used);
    if (!CopyFileW(from, to, FALSE)) {
      ENGINE_LOG_ERROR("CopyFileW failed.Error(%lu)", static_cast<unsigned long>(GetLastError()));
      return false;
    }
    return ConvertWideCharToUTF8(to, copyPath);
  } catch (...) {
    ENGINE_LOG_ERROR("Unknown exception occured");
    return false;
  }
}

bool SendReportsInChunks(std::string& dbPath, IResponseGen* generator, IClientComm* comm) {
  const std::string path = std::move(dbPath);
  dbPath.clear();
  std::string request;
  if (!MakeReportDbRequest(path, &request)) return false;
  bool failed = false;
  for (;;) {
    // Asking for the next batch is what removes the rows of the one sent before; the unregister
    // notice is looked at after that, so a batch the server took is never sent again.
    std::string batch;
    if (!GenerateClientReportJson(generator, request, batch)) break;
    DWORD bits = 0;
    if (!RpGetThreadPassiveNotification(&bits)) {
      ENGINE_LOG_ERROR("RpGetThreadPassiveNotification failed");
    } else if (bits & CA_THREAD_PASSIVE_NOTIFICATION_CLIENT_UNREGISTER) {
      ENGINE_LOG_INFO("Stop sending report as client is unregistered");
      return false;
    }
    ENGINE_LOG_INFO("Sending client report...");
    CS_CLIENT_DATA data{3, 0, batch.c_str()};
    CCSRespParser* response = nullptr;
    if (!comm->SetClientData(&data, CSP_CMD_ID_GET_CLIENT_REPORTS, &response, true)) {
      ENGINE_LOG_ERROR("SetClientData() failed.aborting report sending");
      comm->FreeRespObject(response);
      failed = true;
      break;
    }
    // A batch the server refused ends the run as well: asking for the next one would drop its rows
    // from the copy, so they stay there for the next attempt.
    const bool refused = response == nullptr || !response->actionStatus;
    if (refused && response != nullptr) HandleErrorCodes(response);
    CheckConnStateAndNotifyAV();
    comm->FreeRespObject(response);
    if (refused) {
      ENGINE_LOG_ERROR("The server refused a report batch.aborting report sending");
      failed = true;
      break;
    }
  }
  ENGINE_LOG_INFO("End");
  return !failed;
}

bool SendReportFromCADB(IResponseGen* generator, IClientComm* comm, bool* expired, bool checkExpiry) {
  char path[kPathChars + 1] = {};
  GetClientBlobData(DB_ID_CLIENT_CA_REPORT_DB_PATH, path, kPathChars);
  wchar_t wide[kPathChars] = {};
  if (path[0] == '\0' || !ConvertUTF8ToWideChar(path, wide, kPathChars) ||
      GetFileAttributesW(wide) == INVALID_FILE_ATTRIBUTES) {
    ENGINE_LOG_INFO("No local CA DB present");
    return true;
  }
  uint64_t madeAt = 0;
  if (checkExpiry && GetClientBlobData(DB_ID_CLIENT_CA_REPORT_DB_TIME, &madeAt, sizeof madeAt)) {
    const uint64_t now = GetCurrentTimeOrZero();
    if (now > madeAt && now - madeAt >= kCopyLifetimeSeconds) {
      ENGINE_LOG_INFO("CA DB has expired reports");
      if (expired != nullptr) *expired = true;
      return false;
    }
  }
  std::string copy = path;
  if (!SendReportsInChunks(copy, generator, comm)) {
    ENGINE_LOG_ERROR("SendReportsInChunks Failed for CA report DB");
    return false;
  }
  return true;
}

bool CopyAndSendUpdatedAVDB(IResponseGen* generator, IClientComm* comm, bool* sendFailed) {
  std::string json;
  DWORD error = 0;
  if (!GenerateJsonForReq(kAvReportDbPath, CSP_CONTEXT_AV, CSP_CMD_TYPE_GET, generator, json, error) || json.empty()) {
    ENGINE_LOG_ERROR("GenerateJsonForReq failed for : %lu", static_cast<unsigned long>(error));
    return false;
  }
  const Json::Value payload = ResponsePayloadValue(json);
  if (!payload.isObject() || payload.empty()) {
    ENGINE_LOG_ERROR("GetResponsePayload failed");
    return false;
  }
  std::string copyPath;
  if (!CopyReportsToCATemp(payload, copyPath)) {
    ENGINE_LOG_ERROR("CopyReportsToCATemp failed");
    return false;
  }
  if (!SetClientBlobData(DB_ID_CLIENT_CA_REPORT_DB_PATH, copyPath.data(), static_cast<DWORD>(copyPath.size())))
    ENGINE_LOG_ERROR("SetClientBlobData failed for set CA report path");
  const uint64_t now = GetCurrentTimeOrZero();
  if (!SetClientBlobData(DB_ID_CLIENT_CA_REPORT_DB_TIME, &now, sizeof now))
    ENGINE_LOG_ERROR("SetClientBlobData failed for last DB copied time");
  std::string reset;
  if (!GenerateJsonForReq(kAvReportDbReset, CSP_CONTEXT_AV, CSP_CMD_TYPE_SET, generator, reset, error)) {
    ENGINE_LOG_ERROR("GenerateJsonForReq failed for AIAV_ACTION_SET_REPORT_DB_RESET.Error(%lu)",
                     static_cast<unsigned long>(error));
  }
  if (!SendReportsInChunks(copyPath, generator, comm)) {
    ENGINE_LOG_ERROR("SendReportsInChunks Failed for CA report DB");
    if (sendFailed != nullptr) *sendFailed = true;
    return false;
  }
  ENGINE_LOG_INFO("End");
  return true;
}

bool RunReportTransfer(IResponseGen* generator, IClientComm* comm) {
  std::unique_lock<std::mutex> lock(g_reportLock, std::try_to_lock);
  if (!lock.owns_lock()) {
    ENGINE_LOG_ERROR("Report sending is in progress, terminate current request");
    return false;
  }
  bool expired = false;
  if (SendReportFromCADB(generator, comm, &expired, true) || expired) {
    bool sendFailed = false;
    if (!CopyAndSendUpdatedAVDB(generator, comm, &sendFailed) && expired && !sendFailed) {
      ENGINE_LOG_ERROR("SendReportFromAVDB failed so send report from CA DB if available");
      if (!SendReportFromCADB(generator, comm, &expired, false)) ENGINE_LOG_ERROR("SendReportFromCADB failed");
    }
  }
  ENGINE_LOG_INFO("End");
  return true;
}

bool SendClientReports(IClientComm* comm) {
  if (comm == nullptr) return false;
  OwnGenerator generator;
  if (!generator.Make()) return false;
  return RunReportTransfer(generator.g, comm);
}
