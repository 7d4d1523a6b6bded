// The core's own requests to the response library: a batch built in memory (CRequestGen), run
// through a response generator and, when a text is wanted, written as the response JSON
// (GetResponseJson); and the command texts the core hands to the protection product.
#pragma once

#include <json/json.h>

#include <string>

#include "comm/messages/include/responsegen.h"

// A batch of requests. The object itself is the batch handed to the response generator: its first
// member is the head of the list. The data texts stay the caller's; the records are this object's.
class CRequestGen : public REQUEST_MSG {
 public:
  CRequestGen();
  ~CRequestGen();
  CRequestGen(const CRequestGen&) = delete;
  CRequestGen& operator=(const CRequestGen&) = delete;

  // Appends one request; `data` is not copied and must outlive the batch's use.
  bool AddRequestDetails(DWORD commandId, DWORD context, DWORD type, char* data);
  // *out = this batch; false for a null out or an empty batch.
  bool GetRequest(REQUEST_MSG** out);
  // A record owns nothing beyond itself: nothing to release.
  bool FreeRequestDetails();
  // Frees every record; false when the batch was empty.
  bool ClearRequest();

 private:
  REQUEST_DETAILS* m_pTail;
};

// Adds the two requests that page the report database: 106 (set, `reportDbInfo`) and 103 (get).
bool CreateReqGetClientReport(CRequestGen* request, char* reportDbInfo);

// What failed in GetResponseJson.
#define GETRESPONSEJSON_ERROR_NO_REQUEST 1u
#define GETRESPONSEJSON_ERROR_CREATE_RESPONSE 2u
#define GETRESPONSEJSON_ERROR_NO_MSG_GEN 3u
#define GETRESPONSEJSON_ERROR_NO_RESPONSE_TEXT 4u

// Runs `request` through `generator` (initialised by the caller) and, with `makeJson`, puts the
// response JSON into `json`. On failure `error` tells the step; everything obtained is released.
bool GetResponseJson(IResponseGen* generator, CRequestGen* request, std::string& json, DWORD& error, bool makeJson);

// {"cmd": {"context": 2, "data": {"uabld": text}, "id": id, "type": 2}}, styled.
bool GenerateUaBuildCmdPayload(std::string& out, DWORD commandId, std::string text);
// {"cmd": {"context": 2, "data": {"url1": text, "url2": text}, "id": id, "type": 2}}, styled.
bool GenerateDefaultUaUrlCmdPayload(std::string& out, DWORD commandId, std::string text);

// Member setters for the core's JSON documents; each does nothing for a null name (or text value).
void SetJsonStringMember(Json::Value& object, const char* name, const char* value);
void SetJsonUIntMember(Json::Value& object, const char* name, DWORD value);
void SetJsonByteMember(Json::Value& object, const char* name, BYTE value);
void SetJsonWordMember(Json::Value& object, const char* name, WORD value);
