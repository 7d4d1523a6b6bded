// The base of the four contexts of the response generator: what a context must answer, and the
// dispatch of one request to it by command type.
#pragma once

#include "comm/messages/include/cspmsgrecords.h"

class CCSPResponseDetails {
 public:
  virtual ~CCSPResponseDetails() = default;

  virtual BOOL Init() = 0;
  virtual BOOL Deinit() = 0;
  // Carries out a set command; `payload` is the request's UTF-8 JSON and may be null.
  virtual BOOL SetCommand(DWORD commandId, const char* payload) = 0;
  // Registers or unregisters a callback. Only the protection-product context has callbacks.
  virtual BOOL SetCallback(DWORD commandId);
  // Answers a get command. A text handed out in *response must come from malloc or calloc: the
  // base releases it with free. Leaving it null means "no text".
  virtual BOOL GetResponse(DWORD commandId, char** response) = 0;

  // Fills `node` from `request` and runs the request by its type (get, set, callback).
  BOOL CreateResponseDetails(const REQUEST_DETAILS* request, RESPONSE_DETAILS* node);
  // Releases the node's text (not the node).
  BOOL FreeResponseDetails(RESPONSE_DETAILS* node);
};
