// The agent's service.
#include "agent/service/ovrasvc.h"

#include <cstdio>
#include <cwchar>

#include "agent/service/secattrb.h"
#include "agent/service/svclog.h"
#include "platform/base/module.h"
#include "platform/kernel/sync.h"
#include "platform/kernel/threads.h"
#include "platform/registry/registry.h"
#include "support/agentutil/agentutil.h"
#include "support/editioninfo/editioninfo.h"

#ifndef ERROR_BAD_CONFIGURATION
// Supplied only where the platform headers lack it. Run reports it as the exit code when the
// start-up options can't be read.
#define ERROR_BAD_CONFIGURATION 1610L
#endif

namespace {

// Must match the library's export argument for argument. GetProcAddress gives an untyped pointer,
// so the compiler can't notice a difference, and a wrong order or width would hand the core
// garbage.
typedef bool (*PFN_CORE_STARTUP)(const WCHAR*, const WCHAR*, const WCHAR*, const char*, WORD, WORD, WORD, WORD, INT,
                                 INT, INT, INT, INT, BYTE, INT);
typedef bool (*PFN_CORE_CLEANUP)(const WCHAR*, const WCHAR*, const WCHAR*, const char*, WORD, INT, INT, INT, INT, BYTE);

// The pointer is the CAgentSvc that Run passes as this, so it must be cast back to that type and
// not to the base class. Run waits for the thread on each path after starting it, so the object
// outlives it.
unsigned WaiterThread(void* service) { return WaitForServiceClosure(service); }

}  // namespace

CAgentSvc::CAgentSvc(const char* serviceName)
    : CNTService(serviceName),
      m_saEvent{},
      m_pEveryoneSid(nullptr),
      m_pAcl(nullptr),
      m_pSecurityDescriptor(nullptr),
      m_dwSavedStatus(0),
      m_hCloseEvent(nullptr) {}

CAgentSvc::~CAgentSvc() { SVC_LOG(LOG_LEVEL_INFO, "CAgentSvc::~CAgentSvc", "Entry"); }

// Has to succeed before Run or SignalCloseEvent is used, since both create their events with the
// m_saEvent filled here. The SID, the ACL and the descriptor are kept beside it because they are
// needed again to free it.
BOOL CAgentSvc::OnInit() {
  SVC_LOG(LOG_LEVEL_INFO, "CAgentSvc::OnInit", "Entry");
  if (!CreateSecurityAttributeForEveryone(&m_saEvent, &m_pEveryoneSid, &m_pAcl, &m_pSecurityDescriptor,
                                          EVENT_ALL_ACCESS)) {
    SVC_LOG(LOG_LEVEL_ERROR, "CAgentSvc::OnInit", "CreateSecurityAttributeForEveryone Failed");
    return FALSE;
  }
  return TRUE;
}

void CAgentSvc::SignalCloseEvent() {
  char name[500] = {};
  if (!GetEventNameByVersionA(CLOSE_EVENT_BASE_NAME, name, sizeof name)) {
    SVC_LOG(LOG_LEVEL_ERROR, "CAgentSvc::SignalCloseEvent", "GetEventNameByVersion Failed");
    return;
  }
  // CreateEventA opens the event if the name already exists, so it doesn't matter who came first.
  // Manual reset keeps it set: a thread that starts waiting after SetEvent still gets through, and
  // one waiter doesn't use the signal up for others.
  HANDLE event = CreateEventA(&m_saEvent, TRUE, FALSE, name);
  if (event == nullptr) {
    SVC_LOG(LOG_LEVEL_ERROR, "CAgentSvc::SignalCloseEvent", "CreateEvent Failed for Close Event : %u", GetLastError());
    return;
  }
  SVC_LOG(LOG_LEVEL_INFO, "CAgentSvc::SignalCloseEvent", "Before setting close Event");
  SetEvent(event);
  SVC_LOG(LOG_LEVEL_INFO, "CAgentSvc::SignalCloseEvent", "After setting close Event");
  CloseHandle(event);
}

// Starts the waiter thread first, then loads and starts the core, and blocks until the waiter
// ends. Only then is the core cleaned up and unloaded, all on this thread. OnStop merely signals,
// so the time a stop takes is spent here.
void CAgentSvc::Run() {
  static const char kFunction[] = "CAgentSvc::Run";
  SVC_LOG(LOG_LEVEL_INFO, kFunction, "Entry");
  char closeName[500] = {};
  if (GetEventNameByVersionA(CLOSE_EVENT_BASE_NAME, closeName, sizeof closeName)) {
    m_hCloseEvent = CreateEventA(&m_saEvent, TRUE, FALSE, closeName);
  }
  // Holds a reference to the member, so each return from Run closes the handle and also sets
  // m_hCloseEvent back to null. A null handle, left when the name or the event could not be made,
  // is skipped.
  struct CloseEventHolder {
    HANDLE& event;
    ~CloseEventHolder() {
      if (event != nullptr) CloseHandle(event);
      event = nullptr;
    }
  } holder{m_hCloseEvent};
  HANDLE waiter = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, WaiterThread, this, 0, nullptr));
  if (waiter == nullptr) {
    SetFailure(GetLastError());
    SVC_LOG(LOG_LEVEL_ERROR, kFunction, "_beginthreadex Failed %u", GetLastError());
    return;
  }
  // Every failure from here on ends the waiter too, and is reported as the service's exit code so
  // that the service manager's recovery restarts the service.
  auto fail = [this, waiter](DWORD code, HMODULE core) {
    SetFailure(code);
    // Must come before the wait below: the waiter ends on an event, and with nothing signalled the
    // INFINITE wait would hang the service.
    SignalCloseEvent();
    if (core != nullptr) FreeLibrary(core);
    // The event attributes are freed only after the waiter has ended, because it can reach them
    // through EventAttributes().
    WaitForSingleObject(waiter, INFINITE);
    CloseHandle(waiter);
    FreeSecurityAttributeForEveryone(&m_saEvent, m_pEveryoneSid, m_pAcl, m_pSecurityDescriptor);
    // The free call takes the three pointers by value and can clear only m_saEvent, so the members
    // are reset here to keep them from pointing at freed memory.
    m_pEveryoneSid = nullptr;
    m_pAcl = nullptr;
    m_pSecurityDescriptor = nullptr;
  };

  CLIENT_AGENT_STARTUP_OPTIONS options{};
  SVC_LOG(LOG_LEVEL_INFO, kFunction, "Before calling GetClientAgentStartUpOptions");
  if (!GetClientAgentStartUpOptions(&options)) {
    SVC_LOG(LOG_LEVEL_ERROR, kFunction, "GetClientAgentStartUpOptions Failed");
    fail(ERROR_BAD_CONFIGURATION, nullptr);
    return;
  }
  SVC_LOG(LOG_LEVEL_INFO, kFunction, "After calling GetClientAgentStartUpOptions");

  HMODULE core = LoadDllFromClientDir(L"agentengine.dll");
  if (core == nullptr) {
    SVC_LOG(LOG_LEVEL_ERROR, kFunction, "LoadDllFromClientDir() failed.");
    // Used for whatever made the load fail, a missing folder setting as well as a missing file;
    // the log has the detail.
    fail(ERROR_MOD_NOT_FOUND, nullptr);
    return;
  }
  auto startUp = reinterpret_cast<PFN_CORE_STARTUP>(GetProcAddress(core, "ClientAgentCoreStartUp"));
  if (startUp == nullptr) {
    SVC_LOG(LOG_LEVEL_ERROR, kFunction, "GetProcAddress() failed for ClientAgentCoreStartUp.");
    // From here on the library is loaded, so it is passed along to be freed. That is possible
    // because the core has not been started.
    fail(ERROR_PROC_NOT_FOUND, core);
    return;
  }
  SVC_LOG(LOG_LEVEL_INFO, kFunction, "Before calling ClientAgentCoreStartUp");
  // The argument order is that of PFN_CORE_STARTUP. Four ports in a row share the type WORD, and
  // several INT values follow, so swapping two of them would still compile.
  if (!startUp(options.szCertFile, options.szKeyFile, options.szServerName, options.szServerIP, options.wServerPort,
               options.wWebServerPort, options.wClientPort, options.wLastClientPort, options.nCommTimeout,
               options.nCommTimeout2, options.nInitMsgSize, static_cast<INT>(options.dwQueueSize),
               static_cast<INT>(options.dwThreadCount), options.bSSLEnabled, options.nConnectionMode)) {
    SVC_LOG(LOG_LEVEL_ERROR, kFunction, "ClientAgentCoreStartUp Failed");
    fail(ERROR_SERVICE_SPECIFIC_ERROR, core);
    return;
  }
  SVC_LOG(LOG_LEVEL_INFO, kFunction, "After calling ClientAgentCoreStartUp");
  SVC_LOG(LOG_LEVEL_INFO, kFunction, "Before Calling WaitForSingleObject");
  // Normal running time is spent here. The wait is on the thread and not on an event, so either of
  // the events that end the waiter lets Run go on.
  WaitForSingleObject(waiter, INFINITE);
  SVC_LOG(LOG_LEVEL_INFO, kFunction, "After Calling WaitForSingleObject");
  CloseHandle(waiter);

  SVC_LOG(LOG_LEVEL_INFO, kFunction, "Before calling ClientAgentCoreCleanUp");
  auto cleanUp = reinterpret_cast<PFN_CORE_CLEANUP>(GetProcAddress(core, "ClientAgentCoreCleanUp"));
  if (cleanUp == nullptr) {
    // The core's threads still run inside the library: it stays loaded, and the service ends with
    // a failure, so the process (and the threads with it) goes and the manager may start it afresh.
    SVC_LOG(LOG_LEVEL_ERROR, kFunction, "GetProcAddress() failed for ClientAgentCoreCleanUp.");
    SetFailure(ERROR_PROC_NOT_FOUND);
    SignalCloseEvent();
    return;
  }
  // The values must be the ones the core was started with, which is why options lives until here.
  // The web server and client ports, the queue size, the thread count and the SSL flag are not
  // part of this call.
  if (!cleanUp(options.szCertFile, options.szKeyFile, options.szServerName, options.szServerIP, options.wServerPort,
               options.nCommTimeout, options.nCommTimeout2, options.nInitMsgSize, options.nConnectionMode, TRUE)) {
    SVC_LOG(LOG_LEVEL_ERROR, kFunction, "ClientAgentCoreCleanUp Failed");
  }
  SVC_LOG(LOG_LEVEL_INFO, kFunction, "After calling ClientAgentCoreCleanUp");
  SVC_LOG(LOG_LEVEL_INFO, kFunction, "Before calling FreeSecurityAttributeForEveryone");
  // Comes after the clean-up call, since cleanUp points into this library and would be invalid
  // once it is unloaded.
  FreeLibrary(core);
  FreeSecurityAttributeForEveryone(&m_saEvent, m_pEveryoneSid, m_pAcl, m_pSecurityDescriptor);
  m_pEveryoneSid = nullptr;
  m_pAcl = nullptr;
  m_pSecurityDescriptor = nullptr;
  SVC_LOG(LOG_LEVEL_INFO, kFunction, "After calling FreeSecurityAttributeForEveryone");
  SVC_LOG(LOG_LEVEL_INFO, kFunction, "Exit");
}

// Returns without waiting for the core to finish; the signal ends the waiter, and Run does the
// rest.
void CAgentSvc::OnStop() {
  SVC_LOG(LOG_LEVEL_INFO, "CAgentSvc::OnStop", "Entry");
  SignalCloseEvent();
}

void CAgentSvc::OnShutdown() {
  SVC_LOG(LOG_LEVEL_INFO, "CAgentSvc::OnShutdown", "Entry");
  OnStop();
}

// 128 is the lowest code Windows leaves to services for their own controls. TRUE means handled;
// another code, such as 129, changes nothing and gives FALSE.
BOOL CAgentSvc::OnUserControl(DWORD code) {
  if (code == 128) {
    SVC_LOG(LOG_LEVEL_INFO, "CAgentSvc::OnUserControl", "Before calling SaveStatus");
    SaveStatus();
    SVC_LOG(LOG_LEVEL_INFO, "CAgentSvc::OnUserControl", "After calling SaveStatus");
    return TRUE;
  }
  SVC_LOG(LOG_LEVEL_INFO, "CAgentSvc::OnUserControl", "Case default");
  SVC_LOG(LOG_LEVEL_INFO, "CAgentSvc::OnUserControl", "Exit");
  return FALSE;
}

// Stores m_dwSavedStatus, not the live state in m_Status. Failures are only logged, so the caller
// can't tell whether the value was written.
void CAgentSvc::SaveStatus() {
  char keyName[1024];
  // Always fits: the name field holds at most 63 characters, so the path has at most 34 + 63 + 7 =
  // 104.
  snprintf(keyName, sizeof keyName, "SYSTEM\\CurrentControlSet\\Services\\%s\\Status", m_szServiceName);
  SVC_LOG(LOG_LEVEL_INFO, "CAgentSvc::SaveStatus", "Before calling RegCreateKeyEx");
  HKEY key = nullptr;
  char emptyClass[] = "";
  // Opens the key if it is already there, so a repeated save overwrites the value. The error is
  // the return value, not GetLastError.
  const LSTATUS rc = RegCreateKeyExA(HKEY_LOCAL_MACHINE, keyName, 0, emptyClass, 0, KEY_WRITE, nullptr, &key, nullptr);
  if (rc != ERROR_SUCCESS) {
    SVC_LOG(LOG_LEVEL_ERROR, "CAgentSvc::SaveStatus", "RegCreateKeyEx Failed %u", static_cast<DWORD>(rc));
    return;
  }
  SVC_LOG(LOG_LEVEL_INFO, "CAgentSvc::SaveStatus", "Before aclling RegSetValueEx");
  if (RegSetValueExA(key, "Current", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&m_dwSavedStatus),
                     sizeof m_dwSavedStatus) != ERROR_SUCCESS) {
    SVC_LOG(LOG_LEVEL_INFO, "CAgentSvc::SaveStatus", "RegSetValueEx Failed");
  }
  RegCloseKey(key);
  SVC_LOG(LOG_LEVEL_INFO, "CAgentSvc::SaveStatus", "Exit");
}

// Returns a module the caller must release with FreeLibrary, or null on failure.
HMODULE LoadDllFromClientDir(const wchar_t* fileName) {
  static const char kFunction[] = "LoadDllFromClientDir";
  if (fileName == nullptr) {
    SVC_LOG(LOG_LEVEL_ERROR, kFunction, "Invalid Input");
    return nullptr;
  }
  wchar_t path[MAX_PATH] = {};
  if (!GetClientAgentRootDir(path, sizeof path)) {
    SVC_LOG(LOG_LEVEL_ERROR, kFunction, "GetClientAgentRootDir Fail...");
    return nullptr;
  }
  // Joined and cut at 259 characters: a cut path names no module and the load fails.
  const size_t used = wcslen(path);
  // No separator is added, so the folder must already end in one. The count leaves out the
  // terminator: with 40 characters used, at most 219 are appended, giving 259 and the final null
  // in 260.
  wcsncat(path, fileName, MAX_PATH - 1 - used);
  SVC_LOGW(LOG_LEVEL_DEBUG, kFunction, L"wszFilePath: %s", path);
  // With this flag the library's own dependencies are looked up first in its folder, not in that
  // of the running program. It relies on the full path built above.
  HMODULE module = LoadLibraryExW(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (module == nullptr) {
    SVC_LOG(LOG_LEVEL_ERROR, kFunction, "Load Library Fail... with error (%lu)",
            static_cast<unsigned long>(GetLastError()));
    return nullptr;
  }
  SVC_LOG(LOG_LEVEL_INFO, kFunction, "Exit.");
  return module;
}
