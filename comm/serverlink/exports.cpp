// The library's exports: making and releasing server objects.
#include <new>
#include <string>

#include "comm/serverlink/csclient.h"
#include "comm/serverlink/serverlink.h"
#include "comm/serverlink/sllog.h"
#include "support/agentutil/agentutil.h"

SERVERLINK_API BOOL CreateCSClientObject(IClientComm** out) {
  try {
    // Until the event-log folder is known the log has no path, and lines are dropped.
    serverlink::ClearLogPaths();
    wchar_t folder[MAX_PATH] = {};
    if (!GetClientAgentEventLogDir(folder, MAX_PATH)) return FALSE;
    const std::wstring base(folder);
    serverlink::SetLogPaths(base + L"serverlink.log", base + L"serverlink.bak");
    SL_INFO("Entry.");
    if (out == nullptr) {
      SL_ERROR("Invalid input parameters.");
      return FALSE;
    }
    *out = new (std::nothrow) CCSClient();
    if (*out == nullptr) {
      SL_ERROR("Client object NOT created.");
      return FALSE;
    }
    SL_INFO("Client object created.");
    SL_INFO("Exit.");
    return TRUE;
  } catch (...) {
    SL_ERROR("Client object NOT created.");
    return FALSE;
  }
}

SERVERLINK_API BOOL FreeServerlinkObject(IClientComm* object, void*) {
  SL_INFO("Entry.");
  delete object;  // a wrapper destroys the client it wraps with itself
  SL_INFO("Exit.");
  return TRUE;
}
