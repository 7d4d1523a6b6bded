/*
 * Routes requests to one of four contexts by context number and gathers the answers in a linked
 * list. Init has to run before CreateResponse and FreeResponse, which refuse to work while
 * m_bAIInitialized is 0. CreateResponse walks the request list, lets the matching slot's context
 * fill a zeroed node and appends that node. The caller later hands the message to FreeResponse,
 * and must do so before Deinit clears the flag. The frame keeps flags and slots but no answers: a
 * node belongs to the message that holds it.
 */
#include "agent/reply/respgenframe.h"

#include <cstdlib>
#include <initializer_list>

#include "agent/reply/replylog.h"

// A slot refers to a flag of this same object, so a copied slot would still change the flag of the
// frame it came from. Binding the context references does not use the contexts yet.
CResponseGenFrame::CResponseGenFrame(CCSPResponseDetails& av, CCSPResponseDetails& client, CCSPResponseDetails& preinst,
                                     CCSPResponseDetails& sys)
    : m_av{av, m_bAIAVInitialized, "m_cspResponseDetailsForAV.Init Failed",
           "CreateResponseDetails failed(m_cspResponseDetailsForAv)"},
      m_client{client, m_bAIClientInitialized, "m_cspResponseDetailsForClient.Init Failed",
               "CreateResponseDetails failed(m_cspResponseDetailsForClient)"},
      m_preinst{preinst, m_bPreinstInitialized, "m_cspResponseDetailsForPreinst.Init Failed",
                "CreateResponseDetails failed(m_cspResponseDetailsForPreinst)"},
      m_sys{sys, m_bSysProbeInitialized, "m_cspResponseDetailsForSystem.Init Failed",
            "CreateResponseDetails failed(m_cspResponseDetailsForSystem)"} {}

CResponseGenFrame::ContextSlot* CResponseGenFrame::SlotOf(DWORD contextNumber) {
  switch (contextNumber) {
    case CSP_CONTEXT_SYSTEM:
      return &m_sys;
    case CSP_CONTEXT_CLIENT:
      return &m_client;
    case CSP_CONTEXT_AV:
      return &m_av;
    case CSP_CONTEXT_PREINSTALL:
      return &m_preinst;
    default:
      return nullptr;
  }
}

BOOL CResponseGenFrame::Init() {
  REPLY_LOG_INFO("Entry");
  if (m_bAIInitialized) {
    REPLY_LOG_ERROR("TRUE == m_bAIInitialized");
    return FALSE;
  }
  // A context that cannot start only becomes unusable; the generator serves the others.
  for (ContextSlot* slot : {&m_av, &m_client, &m_preinst, &m_sys}) {
    // The flag is already 1 while the context's own Init runs and goes back to 0 only on failure.
    slot->initialized = 1;
    if (!slot->context.Init()) {
      REPLY_LOG_ERROR("%s", slot->initFailed);
      slot->initialized = 0;
    }
  }
  // Set even if all four contexts failed, so TRUE means that Init ran, not that a context is
  // usable.
  m_bAIInitialized = 1;
  REPLY_LOG_INFO("Exit");
  return TRUE;
}

BOOL CResponseGenFrame::Deinit() {
  REPLY_LOG_INFO("Entry");
  if (!m_bAIInitialized) {
    REPLY_LOG_ERROR("m_bAIInitialized is FALSE");
    return FALSE;
  }
  // Stops in the reverse of the starting order. A context whose Init failed gets no Deinit call.
  for (ContextSlot* slot : {&m_sys, &m_preinst, &m_client, &m_av}) {
    if (slot->initialized) slot->context.Deinit();
    slot->initialized = 0;
  }
  m_bAIInitialized = 0;
  REPLY_LOG_INFO("Exit");
  return TRUE;
}

BOOL CResponseGenFrame::CreateResponseDetails(const REQUEST_DETAILS* request, RESPONSE_DETAILS* node) {
  if (request == nullptr || node == nullptr) {
    REPLY_LOG_ERROR("NULL Parameter Received");
    return FALSE;
  }
  if (!m_bAIInitialized) {
    REPLY_LOG_ERROR("m_bAIInitialized is FALSE");
    return FALSE;
  }
  ContextSlot* slot = SlotOf(request->dwContext);
  if (slot == nullptr) {
    REPLY_LOG_ERROR("Invalid context");
    return FALSE;
  }
  // Only the protection product's context is refused when it could not start: the other three
  // answer without anything to bind.
  if (slot == &m_av && !m_bAIAVInitialized) {
    REPLY_LOG_ERROR("AV intlib is not initialized");
    return FALSE;
  }
  if (!slot->context.CreateResponseDetails(request, node)) {
    REPLY_LOG_ERROR("%s", slot->createFailed);
    return FALSE;
  }
  return TRUE;
}

// Goes by the node's own dwContext, not by the request. A number without a slot gives FALSE, which
// FreeResponse takes as the sign to free the text itself.
BOOL CResponseGenFrame::FreeResponseDetails(RESPONSE_DETAILS* node) {
  if (node == nullptr) return FALSE;
  ContextSlot* slot = SlotOf(node->dwContext);
  if (slot == nullptr) {
    REPLY_LOG_INFO("No Match Found");
    return FALSE;
  }
  return slot->context.FreeResponseDetails(node);
}

BOOL CResponseGenFrame::CreateResponse(REQUEST_MSG* request, RESPONSE_MSG* response) {
  REPLY_LOG_INFO("Entry");
  if (response == nullptr || request == nullptr || request->pRequestDetailsList == nullptr) {
    REPLY_LOG_ERROR("NULL Parameter received");
    return FALSE;
  }
  if (!m_bAIInitialized) {
    REPLY_LOG_ERROR("m_bAIInitialized is FALSE");
    return FALSE;
  }
  // Cleared before the first step that can fail, because the failure paths below pass the message
  // to FreeResponse, which walks this list. The early returns above leave the message as it was.
  response->dwReserved = 0;
  response->pResponseDetailsList = nullptr;

  RESPONSE_DETAILS* tail = nullptr;
  for (const REQUEST_DETAILS* req = request->pRequestDetailsList; req != nullptr; req = req->pNext) {
    // The zeroed node has null pNext and pszResponse, so the last node ends the list and the text
    // can be freed even if none was set.
    auto* node = static_cast<RESPONSE_DETAILS*>(std::calloc(1, sizeof(RESPONSE_DETAILS)));
    if (node == nullptr) {
      REPLY_LOG_ERROR("Memory allocation Failed");
      FreeResponse(response);
      return FALSE;
    }
    if (!CreateResponseDetails(req, node)) {
      // One failing command fails the batch: no answer of it is handed out.
      REPLY_LOG_ERROR("CreateResponseDetails Failed");
      // This node is not in the list yet, so FreeResponse would miss it.
      std::free(node->pszResponse);
      std::free(node);
      FreeResponse(response);
      return FALSE;
    }
    // The type is read from the node, so the context must have filled it in. Requests get, set,
    // get give a list of two answers in request order; a batch of set commands alone gives TRUE
    // and a null list.
    if (node->dwCommandType == CSP_CMD_TYPE_SET) {
      // Set commands leave no answer.
      if (!FreeResponseDetails(node)) REPLY_LOG_ERROR("FreeResponseDetails failed");
      std::free(node);
      continue;
    }
    if (tail == nullptr) {
      response->pResponseDetailsList = node;
    } else {
      tail->pNext = node;
    }
    tail = node;
  }
  REPLY_LOG_INFO("Exit");
  return TRUE;
}

BOOL CResponseGenFrame::FreeResponse(RESPONSE_MSG* response) {
  REPLY_LOG_INFO("Entry");
  if (response == nullptr) {
    REPLY_LOG_ERROR("NULL Parameter received");
    return FALSE;
  }
  if (!m_bAIInitialized) {
    REPLY_LOG_ERROR("m_bAIInitialized is FALSE");
    return FALSE;
  }
  RESPONSE_DETAILS* node = response->pResponseDetailsList;
  while (node != nullptr) {
    // Read before the node is freed, since pNext is gone afterwards.
    RESPONSE_DETAILS* next = node->pNext;
    // A node whose context number was changed after the fact still gives its text back.
    if (!FreeResponseDetails(node)) std::free(node->pszResponse);
    std::free(node);
    node = next;
  }
  // A second call on the same message then finds an empty list. The message itself stays with the
  // caller.
  response->pResponseDetailsList = nullptr;
  REPLY_LOG_INFO("Exit");
  return TRUE;
}
