/*
 * Builds a batch of requests as a linked list and turns it into a response, optionally as JSON
 * text. Callers append records to a CRequestGen, directly or through CreateReqGetClientReport, and
 * then pass it to GetResponseJson, which hands the batch to the response generator and the result
 * to a message generator. The batch survives that run and can be used again until ClearRequest or
 * the destructor frees its records.
 */
#include "agent/core/requestgen.h"

#include <cstdlib>

#include "comm/messages/include/cspmsggen.h"
#include "support/tracelog/tracelog.h"

// The core's log lines of this file name their function and source the way the core's logs have
// always shown them.
#define REQGEN_LOG(level, function, source, ...) \
  WriteToLogExA((level), "agentengine.dll", (function), (source), __LINE__, __VA_ARGS__)

namespace {

// Source tags for the log lines: the class methods use the first, GetResponseJson the second.
constexpr const char* kReqGen = "reqgen";
constexpr const char* kGenReq = "genreq";

}  // namespace

// The list head belongs to the base structure, so it is set in the body and not in the initialiser
// list.
CRequestGen::CRequestGen() : m_pTail(nullptr) { pRequestDetailsList = nullptr; }

CRequestGen::~CRequestGen() { ClearRequest(); }

bool CRequestGen::AddRequestDetails(DWORD commandId, DWORD context, DWORD type, char* data) {
  constexpr const char* kFn = "CRequestGen::AddRequestDetails";
  REQGEN_LOG(LOG_LEVEL_INFO, kFn, kReqGen, "Called...");
  // Zeroed memory leaves pNext null, which ends the list for the new last record. ClearRequest
  // releases records with free, so the allocation must stay in the calloc family.
  auto* record = static_cast<REQUEST_DETAILS*>(std::calloc(1, sizeof(REQUEST_DETAILS)));
  if (record == nullptr) {
    REQGEN_LOG(LOG_LEVEL_ERROR, kFn, kReqGen, "Request allocation failed.");
    return false;
  }
  record->dwCommandId = commandId;
  record->dwContext = context;
  record->dwCommandType = type;
  record->pszData = data;
  // The tail pointer makes appending constant-time and keeps requests in the order they were
  // added. A null tail means an empty list, so head and tail must always be reset together.
  if (m_pTail == nullptr) {
    pRequestDetailsList = record;
  } else {
    m_pTail->pNext = record;
  }
  m_pTail = record;
  REQGEN_LOG(LOG_LEVEL_INFO, kFn, kReqGen, "Request added: id %u, context %u, type %u", commandId, context, type);
  return true;
}

bool CRequestGen::GetRequest(REQUEST_MSG** out) {
  constexpr const char* kFn = "CRequestGen::GetRequest";
  REQGEN_LOG(LOG_LEVEL_INFO, kFn, kReqGen, "Called...");
  if (out == nullptr) {
    REQGEN_LOG(LOG_LEVEL_ERROR, kFn, kReqGen, "Invalid Params");
    return false;
  }
  if (pRequestDetailsList == nullptr) {
    REQGEN_LOG(LOG_LEVEL_ERROR, kFn, kReqGen, "Request not created");
    return false;
  }
  *out = this;
  REQGEN_LOG(LOG_LEVEL_INFO, kFn, kReqGen, "Request returned");
  return true;
}

bool CRequestGen::FreeRequestDetails() {
  REQGEN_LOG(LOG_LEVEL_INFO, "CRequestGen::FreeRequestDetails", kReqGen, "Called...");
  return true;
}

bool CRequestGen::ClearRequest() {
  constexpr const char* kFn = "CRequestGen::ClearRequest";
  REQGEN_LOG(LOG_LEVEL_INFO, kFn, kReqGen, "Called...");
  if (pRequestDetailsList == nullptr) {
    REQGEN_LOG(LOG_LEVEL_INFO, kFn, kReqGen, "pRequestDetailsList = NULL");
    m_pTail = nullptr;
    return false;
  }
  REQUEST_DETAILS* record = pRequestDetailsList;
  while (record != nullptr) {
    // The link has to be read before the record holding it is freed.
    REQUEST_DETAILS* next = record->pNext;
    FreeRequestDetails();
    std::free(record);
    record = next;
  }
  pRequestDetailsList = nullptr;
  m_pTail = nullptr;
  REQGEN_LOG(LOG_LEVEL_INFO, kFn, kReqGen, "Request cleared");
  return true;
}

// The order matters to the batch: the set request precedes the get that relies on it. If the
// second append fails, the first record stays in the batch until the caller clears it.
bool CreateReqGetClientReport(CRequestGen* request, char* reportDbInfo) {
  if (request == nullptr) return false;
  if (!request->AddRequestDetails(CSP_CMD_ID_SET_CLIENT_REPORT_DB_INFO, CSP_CONTEXT_CLIENT, CSP_CMD_TYPE_SET,
                                  reportDbInfo)) {
    return false;
  }
  return request->AddRequestDetails(CSP_CMD_ID_GET_CLIENT_REPORTS, CSP_CONTEXT_CLIENT, CSP_CMD_TYPE_GET, nullptr);
}

bool GetResponseJson(IResponseGen* generator, CRequestGen* request, std::string& json, DWORD& error, bool makeJson) {
  constexpr const char* kFn = "GetResponseJson";
  REQGEN_LOG(LOG_LEVEL_INFO, kFn, kGenReq, "Start");
  // Cleared first, so a failure, or a run without `makeJson`, leaves an empty string and not an
  // earlier response.
  json.clear();

  REQUEST_MSG* batch = nullptr;
  if (request == nullptr || !request->GetRequest(&batch)) {
    REQGEN_LOG(LOG_LEVEL_ERROR, kFn, kGenReq, "GetRequest failed");
    error = GETRESPONSEJSON_ERROR_NO_REQUEST;
    return false;
  }
  RESPONSE_MSG response{0, nullptr};
  // A null generator is reported with the same error code as a failed CreateResponse.
  if (generator == nullptr || !generator->CreateResponse(batch, &response)) {
    REQGEN_LOG(LOG_LEVEL_ERROR, kFn, kGenReq, "CreateResponse failed");
    error = GETRESPONSEJSON_ERROR_CREATE_RESPONSE;
    return false;
  }

  if (makeJson) {
    REQGEN_LOG(LOG_LEVEL_DEBUG, kFn, kGenReq, "After CreateResponse");
    ICSPMsgGen* msgGen = nullptr;
    if (!CreateICSPMsgGenObj(&msgGen) || msgGen == nullptr) {
      REQGEN_LOG(LOG_LEVEL_ERROR, kFn, kGenReq, "CreateICSPMsgGenObj failed");
      generator->FreeResponse(&response);
      error = GETRESPONSEJSON_ERROR_NO_MSG_GEN;
      return false;
    }
    char* text = nullptr;
    // An empty text counts as a failure, so success with `makeJson` means `json` is not empty.
    if (!msgGen->CreateResponseMsg(&response, &text) || text == nullptr || *text == '\0') {
      REQGEN_LOG(LOG_LEVEL_ERROR, kFn, kGenReq, "CreateResponseMsg failed");
      msgGen->FreeResponseMsg(text);
      DeleteICSPMsgGenObj(msgGen);
      generator->FreeResponse(&response);
      error = GETRESPONSEJSON_ERROR_NO_RESPONSE_TEXT;
      return false;
    }
    // The string takes its own copy, which has to happen before the message generator gets its
    // text back and is deleted.
    json = text;
    msgGen->FreeResponseMsg(text);
    DeleteICSPMsgGenObj(msgGen);
  }

  generator->FreeResponse(&response);
  // `error` is not written on success, so callers should look at it only after a false result.
  REQGEN_LOG(LOG_LEVEL_INFO, kFn, kGenReq, "End");
  return true;
}
