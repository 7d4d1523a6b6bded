/*
 * Serves two contexts that hold no state: a set command goes to RefuseSetCommand and so returns
 * FALSE, while a get command returns TRUE.
 */
#include "agent/reply/ressys.h"

#include "agent/reply/replylog.h"
#include "agent/reply/setrefusal.h"

BOOL CCSPResponseDetailsForSys::Init() { return TRUE; }
BOOL CCSPResponseDetailsForSys::Deinit() { return TRUE; }
BOOL CCSPResponseDetailsForSys::SetCommand(DWORD, const char* payload) { return RefuseSetCommand(payload); }
// The out pointer is not written, so the caller has to set it to null beforehand.
BOOL CCSPResponseDetailsForSys::GetResponse(DWORD, char**) { return TRUE; }

BOOL CCSPResponseDetailsForPreInst::Init() {
  REPLY_LOG_INFO("Entry");
  REPLY_LOG_INFO("Exit");
  return TRUE;
}

BOOL CCSPResponseDetailsForPreInst::Deinit() {
  REPLY_LOG_INFO("Entry");
  REPLY_LOG_INFO("Exit");
  return TRUE;
}

BOOL CCSPResponseDetailsForPreInst::SetCommand(DWORD, const char* payload) { return RefuseSetCommand(payload); }
BOOL CCSPResponseDetailsForPreInst::GetResponse(DWORD, char**) { return TRUE; }
