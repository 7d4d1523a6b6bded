#include "agent/reply/resav.h"

#include "agent/reply/replylog.h"

CCSPResponseDetailsForAv::CCSPResponseDetailsForAv(PFN_NOTIFY_CLIENT_CORE notify) : m_pfnNotifyClientCore(notify) {}

// The product's command module is not bound yet, so this context never becomes usable and the
// generator refuses every context-2 request ("AV intlib is not initialized").
BOOL CCSPResponseDetailsForAv::Init() {
  REPLY_LOG_ERROR("Protection product command module is not bound");
  return FALSE;
}

BOOL CCSPResponseDetailsForAv::Deinit() { return TRUE; }
BOOL CCSPResponseDetailsForAv::SetCommand(DWORD, const char*) { return FALSE; }
BOOL CCSPResponseDetailsForAv::SetCallback(DWORD) { return FALSE; }
BOOL CCSPResponseDetailsForAv::GetResponse(DWORD, char**) { return FALSE; }
