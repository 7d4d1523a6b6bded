#include "agent/reply/resclnt.h"

#include <cstdint>

#include "agent/reply/replylog.h"
#include "agent/reply/setrefusal.h"

CCSPResponseDetailsForClient::CCSPResponseDetailsForClient(PFN_NOTIFY_CLIENT_CORE notify)
    : m_pfnNotifyClientCore(notify) {}

CCSPResponseDetailsForClient::~CCSPResponseDetailsForClient() {
  REPLY_LOG_INFO("Entry");
  REPLY_LOG_INFO("Exit");
}

BOOL CCSPResponseDetailsForClient::Init() {
  // The address as a 32-bit number, the form the log has always shown it in.
  REPLY_LOG_INFO("Notify Callback ptr => (%x)",
                 static_cast<unsigned>(reinterpret_cast<uintptr_t>(m_pfnNotifyClientCore)));
  return TRUE;
}

BOOL CCSPResponseDetailsForClient::Deinit() {
  REPLY_LOG_INFO("Entry");
  REPLY_LOG_INFO("Exit");
  return TRUE;
}

// No command of this context has a handler yet: every set command is refused as an unknown one.
BOOL CCSPResponseDetailsForClient::SetCommand(DWORD, const char* payload) {
  REPLY_LOG_INFO("Start");
  return RefuseSetCommand(payload);
}

// A get command without a handler fails without a message.
BOOL CCSPResponseDetailsForClient::GetResponse(DWORD, char**) { return FALSE; }
