// The service base class.
#include "agent/service/ntservc.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <cwchar>

#include "agent/service/helperpipe.h"
#include "agent/service/svclog.h"
#include "platform/base/module.h"
#include "platform/base/textconv.h"
#include "platform/base/process_ids.h"
#include "platform/kernel/threads.h"
#include "platform/registry/registry.h"

// Connects one service object to the service manager and covers its installation, run and removal.
// StartService hands ServiceMain to the dispatcher; ServiceMain registers ControlHandler, has
// Initialize call OnInit and report running, then stays in Run until the service ends and reports
// stopped. ControlHandler turns incoming controls into calls of the On hooks. Both entry points
// are static and receive no object, so they find it through this pointer, and both work on its
// m_Status. Install and Uninstall leave the reason of a failure in the thread's last error.
CNTService* CNTService::m_pThis = nullptr;

namespace {

constexpr DWORD kStopWaitHintMs = 30000;

// The program's own path as the service manager is to start it: quoted when it holds a blank.
bool BinaryPath(wchar_t* out, size_t chars) {
  wchar_t path[MAX_PATH] = {};
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  // A length equal to the buffer's size means the path was cut. The longest accepted path, 259
  // characters, makes 262 with two quotes and the terminator, which fits Install's buffer of
  // MAX_PATH + 3.
  if (length == 0 || length >= MAX_PATH) return false;
  const int written =
      wcschr(path, L' ') != nullptr ? swprintf(out, chars, L"\"%ls\"", path) : swprintf(out, chars, L"%ls", path);
  return written > 0;
}

}  // namespace

// Announces stop and shutdown as the accepted controls, not pause or continue. A name too long for
// the field is cut, and a null one gives an empty name. The newest object takes over m_pThis.
CNTService::CNTService(const char* serviceName)
    : m_iMajorVersion(1),
      m_iMinorVersion(0),
      m_hServiceStatus(nullptr),
      m_Status{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN, 0, 0, 0, 0},
      m_bIsRunning(FALSE),
      m_hEventSource(nullptr) {
  m_szServiceName[0] = '\0';
  if (serviceName != nullptr) {
    strncpy(m_szServiceName, serviceName, sizeof m_szServiceName - 1);
    m_szServiceName[sizeof m_szServiceName - 1] = '\0';
  }
  m_pThis = this;
}

CNTService::~CNTService() {
  SVC_LOG(LOG_LEVEL_INFO, "CNTService::~CNTService", "Entry");
  // No event source is ever registered here: the program writes its own log.
  m_hEventSource = nullptr;
  // An object that has been replaced in m_pThis must not clear its successor's pointer.
  if (m_pThis == this) m_pThis = nullptr;
}

// The default hooks only log. This Run returns at once, so without an override ServiceMain would
// report the service stopped right after its start.
void CNTService::Run() { SVC_LOG(LOG_LEVEL_INFO, "CNTService::Run", "Entry"); }
BOOL CNTService::OnInit() {
  SVC_LOG(LOG_LEVEL_INFO, "CNTService::OnInit", "Entry");
  return TRUE;
}
void CNTService::OnStop() { SVC_LOG(LOG_LEVEL_INFO, "CNTService::OnStop", "Entry"); }
void CNTService::OnInterrogate() { SVC_LOG(LOG_LEVEL_INFO, "CNTService::OnInterrogate", "Entry"); }
void CNTService::OnPause() { SVC_LOG(LOG_LEVEL_INFO, "CNTService::OnPause", "Entry"); }
void CNTService::OnContinue() { SVC_LOG(LOG_LEVEL_INFO, "CNTService::OnContinue", "Entry"); }
void CNTService::OnShutdown() { SVC_LOG(LOG_LEVEL_INFO, "CNTService::OnShutdown", "Entry"); }
BOOL CNTService::OnUserControl(DWORD) {
  SVC_LOG(LOG_LEVEL_INFO, "CNTService::OnUserControl", "Entry");
  return FALSE;
}

// Opening the service is the test, so FALSE can also mean that the manager or the service could
// not be opened for want of rights; the log holds the error.
BOOL CNTService::IsInstalled() {
  SVC_LOG(LOG_LEVEL_INFO, "CNTService::IsInstalled", "Entry");
  SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (scm == nullptr) {
    SVC_LOG(LOG_LEVEL_INFO, "CNTService::IsInstalled", "Unable to open service Manager: %u", GetLastError());
    return FALSE;
  }
  BOOL installed = FALSE;
  SC_HANDLE service = OpenServiceA(scm, m_szServiceName, SERVICE_QUERY_CONFIG);
  if (service != nullptr) {
    installed = TRUE;
    CloseServiceHandle(service);
  } else {
    SVC_LOG(LOG_LEVEL_INFO, "CNTService::IsInstalled", "Unable to open service : %u", GetLastError());
  }
  CloseServiceHandle(scm);
  SVC_LOG(LOG_LEVEL_INFO, "CNTService::IsInstalled", "Exit");
  return installed;
}

BOOL CNTService::Install() {
  SVC_LOG(LOG_LEVEL_INFO, "CNTService::Install", "Entry");
  SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (scm == nullptr) {
    SVC_LOG(LOG_LEVEL_INFO, "CNTService::Install", "Unable to open service Manager: %u", GetLastError());
    return FALSE;
  }
  wchar_t binaryPath[MAX_PATH + 3] = {};
  wchar_t name[64] = {};
  if (!BinaryPath(binaryPath, MAX_PATH + 3) || MultiByteToWideChar(CP_ACP, 0, m_szServiceName, -1, name, 64) == 0) {
    // swprintf need not set a last error, hence the fallback. The value is kept across
    // CloseServiceHandle, which may change it, because ParseStandardArgs reads it after the
    // return.
    const DWORD error = GetLastError() != ERROR_SUCCESS ? GetLastError() : ERROR_INVALID_PARAMETER;
    CloseServiceHandle(scm);
    SetLastError(error);
    return FALSE;
  }
  SC_HANDLE service =
      CreateServiceW(scm, name, name, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS | SERVICE_INTERACTIVE_PROCESS,
                     SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, binaryPath, nullptr, nullptr, nullptr, nullptr, nullptr);
  if (service == nullptr) {
    const DWORD error = GetLastError();
    SVC_LOG(LOG_LEVEL_ERROR, "CNTService::Install", "CreateService Failed %u", error);
    CloseServiceHandle(scm);
    SetLastError(error);
    return FALSE;
  }
  // A failure here is only logged: the service exists by now and the installation goes on without
  // the recovery options.
  if (!ConfigureServiceRecoveryOptions(service, SC_ACTION_RESTART, SC_ACTION_RESTART, SC_ACTION_NONE)) {
    SVC_LOG(LOG_LEVEL_ERROR, "CNTService::Install", "ConfigureServiceRecoveryOptions Failed %u", GetLastError());
  }
  CloseServiceHandle(service);
  CloseServiceHandle(scm);

  char key[300];
  snprintf(key, sizeof key, "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\%s", m_szServiceName);
  HKEY eventKey = nullptr;
  const LSTATUS rc = RegCreateKeyA(HKEY_LOCAL_MACHINE, key, &eventKey);
  if (rc != ERROR_SUCCESS) {
    SVC_LOG(LOG_LEVEL_ERROR, "CNTService::Install", "RegCreateKey Failed %u", static_cast<DWORD>(rc));
    SetLastError(static_cast<DWORD>(rc));
    return FALSE;
  }
  RegSetValueExW(eventKey, L"EventMessageFile", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(binaryPath),
                 static_cast<DWORD>((wcslen(binaryPath) + 1) * sizeof(wchar_t)));
  const DWORD types = 7;
  RegSetValueExW(eventKey, L"TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types), sizeof types);
  RegCloseKey(eventKey);
  SVC_LOG(LOG_LEVEL_INFO, "CNTService::Install", "Exit");
  return TRUE;
}

BOOL CNTService::Uninstall() {
  SVC_LOG(LOG_LEVEL_INFO, "CNTService::Uninstall", "Entry");
  SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (scm == nullptr) {
    SVC_LOG(LOG_LEVEL_INFO, "CNTService::Uninstall", "Unable to open service Manager: %u", GetLastError());
    return FALSE;
  }
  wchar_t name[MAX_PATH] = {};
  MultiByteToWideChar(CP_ACP, 0, m_szServiceName, -1, name, MAX_PATH);
  // Sent before the service is opened, with the reply ignored, so an absent helper does not
  // prevent the removal.
  NotifyUpdateHelper(name, UPDATE_HELPER_ACTION_BEFORE_DELETE, 0);
  BOOL deleted = FALSE;
  DWORD error = ERROR_SUCCESS;
  SC_HANDLE service = OpenServiceA(scm, m_szServiceName, DELETE);
  if (service != nullptr) {
    // The trust spans just the deletion and is given back whether or not that worked. The 0
    // matters: if nothing was granted it stays 0, and UntrustServiceProcess does nothing.
    ULONGLONG trust = 0;
    const bool trusted = TrustServiceProcess(&trust);
    deleted = DeleteService(service);
    // Kept now, as the calls that follow may change the last error; it is restored before the
    // return.
    error = deleted ? ERROR_SUCCESS : GetLastError();
    if (trusted) UntrustServiceProcess(trust);
    CloseServiceHandle(service);
  } else {
    error = GetLastError();
  }
  CloseServiceHandle(scm);
  SVC_LOG(LOG_LEVEL_INFO, "CNTService::Uninstall", "Exit");
  SetLastError(error);
  return deleted;
}

BOOL CNTService::StartService() {
  SVC_LOG(LOG_LEVEL_INFO, "CNTService::StartService", "Before calling StartServiceCtrlDispatcher");
  // The null entry ends the table. The dispatcher call below does not return until the service has
  // stopped, unless it fails.
  SERVICE_TABLE_ENTRYA table[] = {{m_szServiceName, ServiceMain}, {nullptr, nullptr}};
  const BOOL result = StartServiceCtrlDispatcherA(table);
  const DWORD error = GetLastError();
  SVC_LOG(LOG_LEVEL_INFO, "CNTService::StartService", "After calling StartServiceCtrlDispatcher");
  // Run by hand, outside the service manager: say so through the exit code.
  if (!result) SetFailure(error);
  return result;
}

void CNTService::ServiceMain(DWORD, char**) {
  CNTService* service = m_pThis;
  if (service == nullptr) return;
  service->m_Status.dwCurrentState = SERVICE_START_PENDING;
  // The handler is registered before Initialize, since SetStatus reports through the handle
  // obtained here. The pending state set above reaches the manager with Initialize's first
  // SetStatus.
  service->m_hServiceStatus = RegisterServiceCtrlHandlerA(service->m_szServiceName, ControlHandler);
  if (service->m_hServiceStatus == nullptr) {
    SVC_LOG(LOG_LEVEL_ERROR, "CNTService::ServiceMain", "pService->m_hServiceStatus == NULL");
    service->SetFailure(GetLastError());
    return;
  }
  if (service->Initialize()) {
    service->m_bIsRunning = TRUE;
    service->m_Status.dwWin32ExitCode = NO_ERROR;
    service->m_Status.dwCheckPoint = 0;
    service->m_Status.dwWaitHint = 0;
    service->Run();
  }
  // The process may be ended once stopped is reported, so clean-up has to be finished before this,
  // by the time Run returns.
  service->SetStatus(SERVICE_STOPPED);
}

BOOL CNTService::Initialize() {
  SVC_LOG(LOG_LEVEL_INFO, "CNTService::Initialize", "Entry");
  SetStatus(SERVICE_START_PENDING);
  const BOOL ok = OnInit();
  // Read straight after OnInit, before another call can replace it. On failure it goes into the
  // status and to SetFailure; on success it may be a leftover and is reset to NO_ERROR below.
  m_Status.dwWin32ExitCode = GetLastError();
  m_Status.dwCheckPoint = 0;
  m_Status.dwWaitHint = 0;
  if (!ok) {
    SetFailure(m_Status.dwWin32ExitCode);
    SetStatus(SERVICE_STOPPED);
    return FALSE;
  }
  m_Status.dwWin32ExitCode = NO_ERROR;
  SetStatus(SERVICE_RUNNING);
  SVC_LOG(LOG_LEVEL_INFO, "CNTService::Initialize", "Exit");
  return TRUE;
}

// Runs while ServiceMain's thread is in Run. A stop reports stop-pending before OnStop starts;
// reporting stopped is left to ServiceMain, after Run has returned.
void CNTService::ControlHandler(DWORD code) {
  CNTService* service = m_pThis;
  if (service == nullptr) return;
  SVC_LOG(LOG_LEVEL_INFO, "CNTService::Run", "Entry %u", code);
  switch (code) {
    case SERVICE_CONTROL_STOP:
      // The stop takes as long as the core's clean-up: say how long to wait, or a caller polling
      // the status gives up at once and reports a stop that is merely under way as failed.
      service->m_Status.dwWaitHint = kStopWaitHintMs;
      service->SetStatus(SERVICE_STOP_PENDING);
      service->OnStop();
      service->m_bIsRunning = FALSE;
      break;
    case SERVICE_CONTROL_PAUSE:
      service->OnPause();
      break;
    case SERVICE_CONTROL_CONTINUE:
      service->OnContinue();
      break;
    case SERVICE_CONTROL_INTERROGATE:
      service->OnInterrogate();
      break;
    case SERVICE_CONTROL_SHUTDOWN:
      service->OnShutdown();
      break;
    default:
      // Codes from 128 up are those a program may define for itself; the hook's result is not
      // used.
      if (code >= 128) service->OnUserControl(code);
      break;
  }
  // The status goes out after every control, handled or not; for an interrogate this is the answer
  // to the manager.
  SetServiceStatus(service->m_hServiceStatus, &service->m_Status);
  SVC_LOG(LOG_LEVEL_INFO, "CNTService::Run", "Exit");
}

// The whole of m_Status is sent, so the wait hint and exit code have to be set before the call, as
// the stop case does.
void CNTService::SetStatus(DWORD state) {
  DebugMsg("CNTService::SetStatus(%lu, %lu)", reinterpret_cast<unsigned long>(m_hServiceStatus),
           static_cast<unsigned long>(state));
  m_Status.dwCurrentState = state;
  SetServiceStatus(m_hServiceStatus, &m_Status);
}

void CNTService::DebugMsg(const char* format, ...) {
  // The debugger's output channel is the trace log's debug level here.
  char buffer[1024];
  int used =
      snprintf(buffer, sizeof buffer, "[%s](%lu): ", m_szServiceName, static_cast<unsigned long>(GetCurrentThreadId()));
  // snprintf returns the length it wanted, so 1024 or more means the prefix alone did not fit, and
  // nothing is logged. Otherwise the message gets the rest of the buffer and is cut there.
  if (used < 0 || used >= static_cast<int>(sizeof buffer)) return;
  va_list args;
  va_start(args, format);
  vsnprintf(buffer + used, sizeof buffer - used, format, args);
  va_end(args);
  // The text is passed as an argument, not as the format, so a percent sign in it is not read as a
  // conversion.
  SVC_LOG(LOG_LEVEL_DEBUG, "CNTService::DebugMsg", "%s", buffer);
}
