// The agent's service: loads the agent core from the agent folder, starts it, waits for the close
// or the exit event, and cleans the core up.
#pragma once

#include "agent/service/ntservc.h"
#include "platform/security/security.h"

#define CLOSE_EVENT_BASE_NAME "AcClientAgentSrvcCloseFromServicef"
#define EXIT_EVENT_BASE_NAME "AcClientAgentSrvcExitFromOuterModuleEvent"

class CAgentSvc : public CNTService {
 public:
  explicit CAgentSvc(const char* serviceName);
  ~CAgentSvc() override;

  BOOL OnInit() override;
  void Run() override;
  void OnStop() override;
  void OnShutdown() override;
  BOOL OnUserControl(DWORD code) override;
  void SaveStatus();

  // Creates (or opens) the close event and sets it, so that the waiter ends.
  void SignalCloseEvent();
  SECURITY_ATTRIBUTES* EventAttributes() { return &m_saEvent; }

 private:
  SECURITY_ATTRIBUTES m_saEvent;
  PSID m_pEveryoneSid;
  PACL m_pAcl;
  PSECURITY_DESCRIPTOR m_pSecurityDescriptor;
  DWORD m_dwSavedStatus;
  // Held from the start of Run to its end: a named event lives only while a handle is open, so a
  // close signalled before the waiter has opened the event would otherwise be lost.
  HANDLE m_hCloseEvent;
};

unsigned WaitForServiceClosure(void* service);
HMODULE LoadDllFromClientDir(const wchar_t* fileName);
