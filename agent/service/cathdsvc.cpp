// The service's waiter: ends when the close event or the exit event is set.
#include "agent/service/ovrasvc.h"
#include "agent/service/svclog.h"
#include "platform/kernel/sync.h"
#include "support/editioninfo/editioninfo.h"

// Blocks its thread on two named events until either is set, then closes its handles. The return
// is 0 for a null argument, a failed set-up and a signal alike, so the caller cannot tell them
// apart; the log holds the difference.
unsigned WaitForServiceClosure(void* service) {
  static const char kFunction[] = "WaitForServiceClosure";
  if (service == nullptr) {
    SVC_LOG(LOG_LEVEL_ERROR, kFunction, "NULL Parameter Received");
    return 0;
  }
  auto* agent = static_cast<CAgentSvc*>(service);
  char closeName[500] = {};
  char exitName[500] = {};
  if (!GetEventNameByVersionA(CLOSE_EVENT_BASE_NAME, closeName, sizeof closeName) ||
      !GetEventNameByVersionA(EXIT_EVENT_BASE_NAME, exitName, sizeof exitName)) {
    SVC_LOG(LOG_LEVEL_ERROR, kFunction, "GetEventNameByVersion Failed");
    return 0;
  }
  HANDLE events[2] = {};
  // Manual reset and not set at first. If an event of that name exists already, the call opens it
  // with its present state, so a signal given before this wait still ends it.
  events[0] = CreateEventA(agent->EventAttributes(), TRUE, FALSE, closeName);
  if (events[0] == nullptr) {
    SVC_LOG(LOG_LEVEL_INFO, kFunction, "CreateEvent Failed for %s (%u):", closeName, GetLastError());
    return 0;
  }
  events[1] = CreateEventA(agent->EventAttributes(), TRUE, FALSE, exitName);
  if (events[1] == nullptr) {
    SVC_LOG(LOG_LEVEL_INFO, kFunction, "CreateEvent Failed for %s (%u):", exitName, GetLastError());
    CloseHandle(events[0]);
    return 0;
  }
  // When both are set the lower index wins, and the close event is the one logged.
  const DWORD result = WaitForMultipleObjects(2, events, FALSE, INFINITE);
  if (result == WAIT_OBJECT_0) {
    SVC_LOG(LOG_LEVEL_INFO, kFunction, "Close Event Signalled");
  } else if (result == WAIT_OBJECT_0 + 1) {
    SVC_LOG(LOG_LEVEL_INFO, kFunction, "Exit Event Signalled");
  } else if (result == WAIT_FAILED) {
    SVC_LOG(LOG_LEVEL_ERROR, kFunction, "WaitForMultipleObjects Failed");
  }
  CloseHandle(events[0]);
  CloseHandle(events[1]);
  SVC_LOG(LOG_LEVEL_INFO, kFunction, "Exit");
  return 0;
}
