// Starting and stopping the service by name for the command line, and its recovery options.
#include <algorithm>

#include "agent/service/ntservc.h"
#include "agent/service/svclog.h"
#include "platform/base/time.h"

namespace {

// Both handles of one command, closed together whatever way the command ends.
struct Handles {
  SC_HANDLE scm = nullptr;
  SC_HANDLE service = nullptr;
  // The service handle goes before the manager handle it was opened from. Both start null, so a
  // command that returns after a failed open closes only what it had opened.
  ~Handles() {
    if (service != nullptr) CloseServiceHandle(service);
    if (scm != nullptr) CloseServiceHandle(scm);
  }
};

}  // namespace

// Sets what the service manager does on the first, second and third failure, each after a delay of
// 60000 ms. The failure count goes back to zero after 3600 seconds without a failure. The handle
// needs the right to change the configuration, and the right to start the service when one of the
// actions is a restart.
bool ConfigureServiceRecoveryOptions(SC_HANDLE service, SC_ACTION_TYPE first, SC_ACTION_TYPE second,
                                     SC_ACTION_TYPE third) {
  if (service == nullptr) return false;
  SC_ACTION actions[3] = {{first, 60000}, {second, 60000}, {third, 60000}};
  // The two null strings leave the reboot message and the failure command as they are. The 3 must
  // match the length of the actions array.
  SERVICE_FAILURE_ACTIONSW failureActions{3600, nullptr, nullptr, 3, actions};
  return ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, &failureActions) != FALSE;
}

// Returns TRUE only once the service has been seen running, so the call can block while the start
// is pending. A service that is already running makes StartServiceA fail, and the result is then
// FALSE.
BOOL StartServiceByName(const char* name) {
  static const char kFunction[] = "StartServiceByName";
  SVC_LOG(LOG_LEVEL_INFO, kFunction, "Entry");
  if (name == nullptr) {
    SVC_LOG(LOG_LEVEL_ERROR, kFunction, "NULL Parameter received");
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  Handles h;
  if ((h.scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS)) == nullptr) {
    SVC_LOG(LOG_LEVEL_ERROR, kFunction, "OpenSCManager Failed (%u)", GetLastError());
    return FALSE;
  }
  if ((h.service = OpenServiceA(h.scm, name, SERVICE_ALL_ACCESS)) == nullptr) {
    SVC_LOG(LOG_LEVEL_ERROR, kFunction, "OpenService Failed (%u)", GetLastError());
    return FALSE;
  }
  if (!StartServiceA(h.service, 0, nullptr)) {
    SVC_LOG(LOG_LEVEL_ERROR, kFunction, "StartService Failed (%u)", GetLastError());
    return FALSE;
  }
  SERVICE_STATUS status{};
  if (!QueryServiceStatus(h.service, &status)) {
    SVC_LOG(LOG_LEVEL_ERROR, kFunction, "QueryServiceStatus Failed (%u)", GetLastError());
    return FALSE;
  }
  ULONGLONG start = GetTickCount64();
  DWORD checkPoint = status.dwCheckPoint;
  while (status.dwCurrentState == SERVICE_START_PENDING) {
    // Polls at a tenth of the service's own wait hint, held between one and ten seconds: a hint of
    // 3000 gives 300 and is raised to 1000, 30000 gives 3000, and 200000 gives 20000 and is cut to
    // 10000.
    Sleep(std::clamp<DWORD>(status.dwWaitHint / 10, 1000, 10000));
    if (!QueryServiceStatus(h.service, &status)) break;
    // A higher check point is progress and restarts the clock, so a slow start may take any total
    // time as long as it keeps reporting. Without progress the wait ends once the hint has passed:
    // with a hint of 0, that is at the first poll that still finds the start pending.
    if (status.dwCheckPoint > checkPoint) {
      start = GetTickCount64();
      checkPoint = status.dwCheckPoint;
    } else if (GetTickCount64() - start > status.dwWaitHint) {
      break;
    }
  }
  if (status.dwCurrentState == SERVICE_RUNNING) {
    SVC_LOG(LOG_LEVEL_INFO, kFunction, "Service Started Successfully");
    return TRUE;
  }
  // Ended or still starting: the service's own exit code says why, when it has one.
  SetLastError(status.dwWin32ExitCode != ERROR_SUCCESS ? status.dwWin32ExitCode : ERROR_SERVICE_REQUEST_TIMEOUT);
  return FALSE;
}

// Asks the service to stop and waits until it is seen stopped. A service that isn't running
// refuses the control, so stopping it twice gives FALSE the second time.
BOOL StopServiceByName(const char* name) {
  static const char kFunction[] = "StopServiceByName";
  SVC_LOG(LOG_LEVEL_INFO, kFunction, "Entry");
  if (name == nullptr) {
    SVC_LOG(LOG_LEVEL_ERROR, kFunction, "NULL Parameter Received");
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  Handles h;
  SVC_LOG(LOG_LEVEL_INFO, kFunction, "before calling OpenSCManager");
  if ((h.scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS)) == nullptr) {
    SVC_LOG(LOG_LEVEL_ERROR, kFunction, "OpenSCManager Failed (%u)", GetLastError());
    return FALSE;
  }
  SVC_LOG(LOG_LEVEL_INFO, kFunction, "After calling OpenSCManager");
  SVC_LOG(LOG_LEVEL_INFO, kFunction, "before calling OpenService");
  if ((h.service = OpenServiceA(h.scm, name, SERVICE_ALL_ACCESS)) == nullptr) {
    SVC_LOG(LOG_LEVEL_ERROR, kFunction, "OpenService Failed (%u)", GetLastError());
    return FALSE;
  }
  SVC_LOG(LOG_LEVEL_INFO, kFunction, "After calling OpenService");
  SERVICE_STATUS status{};
  SVC_LOG(LOG_LEVEL_INFO, kFunction, "Before calling ControlService To stop");
  if (!ControlService(h.service, SERVICE_CONTROL_STOP, &status)) {
    SVC_LOG(LOG_LEVEL_ERROR, kFunction, "ControlService Failed (%u)", GetLastError());
    return FALSE;
  }
  SVC_LOG(LOG_LEVEL_INFO, kFunction, "After calling ControlService To stop");
  SVC_LOG(LOG_LEVEL_INFO, kFunction, "Before calling QueryServiceStatus");
  if (!QueryServiceStatus(h.service, &status)) {
    SVC_LOG(LOG_LEVEL_ERROR, kFunction, "QueryServiceStatus Failed (%u)", GetLastError());
    return FALSE;
  }
  SVC_LOG(LOG_LEVEL_INFO, kFunction, "After calling QueryServiceStatus");
  ULONGLONG start = GetTickCount64();
  DWORD checkPoint = status.dwCheckPoint;
  while (status.dwCurrentState == SERVICE_STOP_PENDING) {
    // A fixed short poll, not the scaled one of the start, so a quick stop is noticed almost at
    // once.
    Sleep(50);
    if (!QueryServiceStatus(h.service, &status)) {
      SVC_LOG(LOG_LEVEL_ERROR, kFunction, "QueryServiceStatus 1 Failed (%u)", GetLastError());
      break;
    }
    // The same progress rule as in the start: the time limit is the latest wait hint, counted from
    // the last rise of the check point.
    if (status.dwCheckPoint > checkPoint) {
      start = GetTickCount64();
      checkPoint = status.dwCheckPoint;
    } else if (GetTickCount64() - start > status.dwWaitHint) {
      break;
    }
  }
  SVC_LOG(LOG_LEVEL_INFO, kFunction, "Value is : %u ", status.dwCurrentState);
  if (status.dwCurrentState == SERVICE_STOPPED) {
    SVC_LOG(LOG_LEVEL_INFO, kFunction, "Service stoped successfully");
    return TRUE;
  }
  SVC_LOG(LOG_LEVEL_INFO, kFunction, "Unable to stop service");
  // Whatever kept the loop from seeing the service stopped, the caller gets this one code; the
  // error of a failed query in the loop is found only in the log.
  SetLastError(ERROR_SERVICE_REQUEST_TIMEOUT);
  return FALSE;
}
