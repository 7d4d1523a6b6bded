// The response generator the core holds: the frame with its four contexts held by value. The
// protection-product and client contexts receive the core's notification callback.
#pragma once

#include "agent/reply/resav.h"
#include "agent/reply/resclnt.h"
#include "agent/reply/respgenframe.h"
#include "agent/reply/ressys.h"

class CCAResponseGen final : public CResponseGenFrame {
 public:
  explicit CCAResponseGen(PFN_NOTIFY_CLIENT_CORE notify)
      : CResponseGenFrame(m_cspResponseDetailsForAv, m_cspResponseDetailsForClient, m_cspResponseDetailsForPreinst,
                          m_cspResponseDetailsForSystem),
        m_cspResponseDetailsForAv(notify),
        m_cspResponseDetailsForClient(notify) {}

 private:
  CCSPResponseDetailsForAv m_cspResponseDetailsForAv;
  CCSPResponseDetailsForClient m_cspResponseDetailsForClient;
  CCSPResponseDetailsForPreInst m_cspResponseDetailsForPreinst;
  CCSPResponseDetailsForSys m_cspResponseDetailsForSystem;
};
