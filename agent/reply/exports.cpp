// The exports of agentreply.dll. Nothing thrown inside crosses them.
#include <cstdint>
#include <new>

#include "agent/reply/emergency.h"
#include "agent/reply/replylog.h"
#include "agent/reply/respgen.h"
#include "agent/reply/sysprobeuse.h"

namespace {

BOOL CreateGenerator(IResponseGen** out, PFN_NOTIFY_CLIENT_CORE notify) {
  if (out == nullptr) {
    REPLY_LOG_ERROR("NULL Parameter received");
    return FALSE;
  }
  *out = nullptr;
  try {
    *out = new CCAResponseGen(notify);
  } catch (...) {
    REPLY_LOG_ERROR("Unable to create Object");
    return FALSE;
  }
  return TRUE;
}

}  // namespace

AGENTREPLY_API BOOL CreateCAResponseGenObjNew(IResponseGen** out, PFN_NOTIFY_CLIENT_CORE notify) {
  REPLY_LOG_INFO("Entry");
  const BOOL created = CreateGenerator(out, notify);
  REPLY_LOG_INFO("Exit");
  return created;
}

AGENTREPLY_API BOOL CreateCAResponseGenObj(DWORD, DWORD, DWORD, const WCHAR*, const char*,
                                           PFN_NOTIFY_CLIENT_CORE notify, ULONG_PTR, IResponseGen** out) {
  REPLY_LOG_INFO("Notify callback addr => (%x)", static_cast<unsigned>(reinterpret_cast<uintptr_t>(notify)));
  return CreateGenerator(out, notify);
}

AGENTREPLY_API BOOL DeleteCAResponseGenObj(IResponseGen* generator) {
  if (generator == nullptr) {
    REPLY_LOG_ERROR("NULL Parameter received");
    return FALSE;
  }
  delete generator;
  return TRUE;
}

// The relay of the protection product's emergencies: started once by the core, stopped at its
// clean-up. A clean-up releases everything the start made, so a later start relays again.
AGENTREPLY_API BOOL HandleClientAgentCoreStartup(PFN_NOTIFY_CLIENT_CORE notify) {
  agentreply::ResetAddressLookupPauses();
  if (notify == nullptr) {
    REPLY_LOG_ERROR("Null input pointers");
    return FALSE;
  }
  if (!CCAEmergencyCallbackHandler::StartCAEmergencyProcessorThread(notify)) {
    REPLY_LOG_ERROR("StartCAEmergencyProcessorThread failed");
    return FALSE;
  }
  return TRUE;
}

AGENTREPLY_API BOOL HandleClientAgentCoreCleanup() {
  // A request still pausing between address lookups answers at once: the core waits for its threads next.
  agentreply::AbortAddressLookupPauses();
  if (!CCAEmergencyCallbackHandler::IsRunning()) {
    REPLY_LOG_INFO("Thread already stopped. Returning TRUE...");
    return TRUE;
  }
  return CCAEmergencyCallbackHandler::StopCAEmergencyProcessorThread();
}
