// The service base class: the status record, installation and removal, the dispatcher and the
// control handler that turns control requests into virtual calls.
#pragma once

#include "platform/service/winsvc.h"
#include "platform/wintypes.h"

class CNTService {
 public:
  explicit CNTService(const char* serviceName);
  virtual ~CNTService();
  CNTService(const CNTService&) = delete;
  CNTService& operator=(const CNTService&) = delete;

  virtual void Run();
  virtual BOOL OnInit();
  virtual void OnStop();
  virtual void OnInterrogate();
  virtual void OnPause();
  virtual void OnContinue();
  virtual void OnShutdown();
  virtual BOOL OnUserControl(DWORD code);

  BOOL IsInstalled();
  BOOL Install();
  BOOL Uninstall();
  BOOL ParseStandardArgs(int argc, char** argv);
  BOOL StartService();
  static void ServiceMain(DWORD argc, char** argv);
  static void ControlHandler(DWORD code);
  void SetStatus(DWORD state);
  BOOL Initialize();
  void DebugMsg(const char* format, ...);

  const char* ServiceName() const { return m_szServiceName; }
  // The process's exit code: the status record's exit code.
  DWORD ExitCode() const { return m_Status.dwWin32ExitCode; }

 protected:
  // A failure of the service's own work, reported with SERVICE_STOPPED so that the service manager
  // counts it (and restarts the service as its recovery options say).
  void SetFailure(DWORD code) {
    m_Status.dwWin32ExitCode = code != ERROR_SUCCESS ? code : ERROR_SERVICE_SPECIFIC_ERROR;
  }

  char m_szServiceName[64];
  int m_iMajorVersion;
  int m_iMinorVersion;
  SERVICE_STATUS_HANDLE m_hServiceStatus;
  SERVICE_STATUS m_Status;
  volatile BOOL m_bIsRunning;
  HANDLE m_hEventSource;

  static CNTService* m_pThis;
};

BOOL StartServiceByName(const char* name);
BOOL StopServiceByName(const char* name);
bool ConfigureServiceRecoveryOptions(SC_HANDLE service, SC_ACTION_TYPE first, SC_ACTION_TYPE second,
                                     SC_ACTION_TYPE third);
