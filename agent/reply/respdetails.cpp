/*
 * Runs one request against a context: CreateResponseDetails copies the request's ids into the node
 * and calls the derived class's set, callback or get method by command type, and
 * FreeResponseDetails later releases the text a get left there.
 */
#include "agent/reply/respdetails.h"

#include <cstdlib>

#include "agent/reply/replylog.h"

// The default refuses; a context with callbacks overrides it.
BOOL CCSPResponseDetails::SetCallback(DWORD) { return FALSE; }

BOOL CCSPResponseDetails::CreateResponseDetails(const REQUEST_DETAILS* request, RESPONSE_DETAILS* node) {
  if (request == nullptr || node == nullptr) {
    REPLY_LOG_ERROR("Invalid parameters");
    return FALSE;
  }
  // Everything but the link: the node may already sit in a list.
  node->dwCommandId = request->dwCommandId;
  node->dwContext = request->dwContext;
  node->dwCommandType = request->dwCommandType;
  // Cleared before any command runs, so the node can go to FreeResponseDetails whatever the
  // outcome.
  node->pszResponse = nullptr;

  switch (request->dwCommandType) {
    case CSP_CMD_TYPE_SET:
      if (!SetCommand(request->dwCommandId, request->pszData)) {
        REPLY_LOG_ERROR("SetCommand failed");
        return FALSE;
      }
      break;
    case CSP_CMD_TYPE_CALLBACK:
      if (!SetCallback(request->dwCommandId)) {
        REPLY_LOG_ERROR("SetCallback failed");
        return FALSE;
      }
      break;
    case CSP_CMD_TYPE_GET: {
      // Through a local: the node's pointer field is not aligned for a char** out parameter.
      char* response = nullptr;
      const BOOL answered = GetResponse(request->dwCommandId, &response);
      // Stored before the result is checked, so a text that comes with a failure is still released
      // through the node.
      node->pszResponse = response;
      if (!answered) {
        REPLY_LOG_ERROR("GetResponse failed");
        return FALSE;
      }
      break;
    }
    default:
      REPLY_LOG_ERROR("Invalid cmd type");
      return FALSE;
  }
  REPLY_LOG_INFO("Success");
  return TRUE;
}

BOOL CCSPResponseDetails::FreeResponseDetails(RESPONSE_DETAILS* node) {
  if (node == nullptr) return FALSE;
  std::free(node->pszResponse);
  // Makes a second call harmless, as free accepts null.
  node->pszResponse = nullptr;
  return TRUE;
}
