// The response generator's frame: its state flags, the initialisation of its four contexts, the
// batch loop and the choice of a context by the request's context number. The contexts themselves
// belong to the class that derives from the frame (CCAResponseGen); the frame only refers to them.
#pragma once

#include "agent/reply/respdetails.h"
#include "comm/messages/include/responsegen.h"

class CResponseGenFrame : public IResponseGen {
 public:
  BOOL Init() override;
  BOOL Deinit() override;
  BOOL CreateResponse(REQUEST_MSG* request, RESPONSE_MSG* response) override;
  BOOL FreeResponse(RESPONSE_MSG* response) override;

  // One request into one node, in the context the request names.
  BOOL CreateResponseDetails(const REQUEST_DETAILS* request, RESPONSE_DETAILS* node);
  // Releases one node's text through the context the node names.
  BOOL FreeResponseDetails(RESPONSE_DETAILS* node);

  CResponseGenFrame(const CResponseGenFrame&) = delete;
  CResponseGenFrame& operator=(const CResponseGenFrame&) = delete;

 protected:
  // The contexts are not used before Init; they may be constructed after the frame.
  CResponseGenFrame(CCSPResponseDetails& av, CCSPResponseDetails& client, CCSPResponseDetails& preinst,
                    CCSPResponseDetails& sys);

 private:
  // One context with its usable flag and its log texts.
  struct ContextSlot {
    CCSPResponseDetails& context;
    BYTE& initialized;
    const char* initFailed;
    const char* createFailed;
  };
  // The slot of a context number, or null for a number outside 1 to 4.
  ContextSlot* SlotOf(DWORD contextNumber);

  BYTE m_bAIInitialized = 0;
  BYTE m_bAIAVInitialized = 0;
  BYTE m_bAIClientInitialized = 0;
  BYTE m_bPreinstInitialized = 0;
  BYTE m_bSysProbeInitialized = 0;

  ContextSlot m_av;
  ContextSlot m_client;
  ContextSlot m_preinst;
  ContextSlot m_sys;
};
