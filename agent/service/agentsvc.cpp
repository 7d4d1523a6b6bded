// The program's entry and its command line.
#include "agent/service/agentsvc.h"

#include <strings.h>

#include <cstdio>

#include "agent/service/helperpipe.h"
#include "agent/service/ovrasvc.h"
#include "agent/service/svclog.h"
#include "platform/base/textconv.h"
#include "platform/base/time.h"
#include "support/agentutil/agentutil.h"
#include "support/editioninfo/editioninfo.h"

namespace {

// Each notice names the service in UTF-16 (at most 260 characters).
void Notify(const char* serviceName, int32_t action) {
  wchar_t name[MAX_PATH + 1] = {};
  // A name that cannot be converted skips the notice, and the command goes on without it. MAX_PATH
  // is passed as the room, so the last element of the array stays zero.
  if (MultiByteToWideChar(CP_ACP, 0, serviceName, -1, name, MAX_PATH) == 0) return;
  NotifyUpdateHelper(name, action, 0);
}

}  // namespace

// The command's failure becomes the program's exit code: the installer and the build fetcher that
// run these commands learn of it.
BOOL CNTService::ParseStandardArgs(int argc, char** argv) {
  static const char kFunction[] = "CNTService::ParseStandardArgs";
  // The result says who handles the call, not whether it went well: TRUE means a command was
  // recognised, even if it failed, and FALSE makes AgentSvcMain run the service. Failures travel
  // through SetFailure instead.
  if (argc < 2 || argv == nullptr || argv[1] == nullptr) {
    SVC_LOG(LOG_LEVEL_INFO, kFunction, "No Arguments hence returning");
    return FALSE;
  }
  const char* command = argv[1];
  if (strcasecmp(command, "-install") == 0) {
    SVC_LOG(LOG_LEVEL_INFO, kFunction, "-install");
    // Installing twice counts as success: nothing is changed and no failure is set.
    if (IsInstalled()) {
      SVC_LOG(LOG_LEVEL_INFO, kFunction, "Service is Already installed");
      printf("%s is already installed\n", m_szServiceName);
      return TRUE;
    }
    SVC_LOG(LOG_LEVEL_INFO, kFunction, "Service not installed hence Insatalling client agent");
    if (Install()) {
      SVC_LOG(LOG_LEVEL_INFO, kFunction, "Service installed successfully");
      printf("%s is installed successfully\n", m_szServiceName);
    } else {
      // Read before snprintf, fputs and the log call, which may replace the thread's last error.
      const DWORD error = GetLastError();
      char text[512];
      snprintf(text, sizeof text, "Unable to install %s. (Error %d)\n", m_szServiceName, static_cast<int>(error));
      fputs(text, stdout);
      SVC_LOG(LOG_LEVEL_INFO, kFunction, "%s", text);
      SetFailure(error);
    }
    // TRUE after a failed install as well; FALSE would send AgentSvcMain on to StartService.
    return TRUE;
  }
  if (strcasecmp(command, "-start") == 0) {
    SVC_LOG(LOG_LEVEL_INFO, kFunction, "-start");
    SVC_LOG(LOG_LEVEL_INFO, kFunction, "Before calling StartServiceByName");
    Notify(m_szServiceName, UPDATE_HELPER_ACTION_BEFORE_START);
    const BOOL started = StartServiceByName(m_szServiceName);
    // The start's error is kept before the second notice, whose pipe exchange can change the last
    // error. That notice goes out after a failed start too, so every before-start is followed by
    // an after-start.
    const DWORD error = GetLastError();
    Notify(m_szServiceName, UPDATE_HELPER_ACTION_AFTER_START);
    SVC_LOG(LOG_LEVEL_INFO, kFunction, "After calling StartServiceByName");
    if (!started) SetFailure(error);
    return TRUE;
  }
  if (strcasecmp(command, "-stop") == 0) {
    SVC_LOG(LOG_LEVEL_INFO, kFunction, "-stop");
    // When IsInstalled finds no service, there is no notice and no stop, and the command ends
    // without a failure.
    if (IsInstalled()) {
      SVC_LOG(LOG_LEVEL_INFO, kFunction, "Before calling StopServiceByName");
      Notify(m_szServiceName, UPDATE_HELPER_ACTION_BEFORE_STOP);
      if (!StopServiceByName(m_szServiceName)) {
        // Taken ahead of the log call and the after-stop notice, as either may overwrite the
        // error.
        SetFailure(GetLastError());
        SVC_LOG(LOG_LEVEL_ERROR, kFunction, "Stop service Failed");
      }
      Notify(m_szServiceName, UPDATE_HELPER_ACTION_AFTER_STOP);
    }
    SVC_LOG(LOG_LEVEL_INFO, kFunction, "After calling StopServiceByName returning");
    return TRUE;
  }
  if (strcasecmp(command, "-restart") == 0) {
    SVC_LOG(LOG_LEVEL_INFO, kFunction, "-restart");
    if (IsInstalled()) {
      Notify(m_szServiceName, UPDATE_HELPER_ACTION_BEFORE_STOP);
      SVC_LOG(LOG_LEVEL_INFO, kFunction, "Before calling StopServiceByName");
      // A service that is not running has nothing to stop: the restart goes on to the start.
      if (!StopServiceByName(m_szServiceName)) SVC_LOG(LOG_LEVEL_ERROR, kFunction, "Stop service Failed");
      SVC_LOG(LOG_LEVEL_INFO, kFunction, "After calling StopServiceByName");
      Notify(m_szServiceName, UPDATE_HELPER_ACTION_AFTER_STOP);
    }
    Sleep(100);
    SVC_LOG(LOG_LEVEL_INFO, kFunction, "Before calling StartServiceByName");
    Notify(m_szServiceName, UPDATE_HELPER_ACTION_BEFORE_START);
    // Only this start decides the exit code of a restart; a failed stop above is logged and sets
    // no failure.
    if (!StartServiceByName(m_szServiceName)) {
      SetFailure(GetLastError());
      SVC_LOG(LOG_LEVEL_ERROR, kFunction, "StartServiceByName Failed");
    }
    Notify(m_szServiceName, UPDATE_HELPER_ACTION_AFTER_START);
    SVC_LOG(LOG_LEVEL_INFO, kFunction, "After calling StartServiceByName");
    return TRUE;
  }
  if (strcasecmp(command, "-uninstall") == 0) {
    SVC_LOG(LOG_LEVEL_INFO, kFunction, "-uninstall");
    if (IsInstalled()) {
      if (Uninstall()) {
        SVC_LOG(LOG_LEVEL_INFO, kFunction, "Uninstall Success");
      } else {
        // Uninstall restores its error as its last step, so it can be read here, ahead of the log
        // call and printf.
        const DWORD error = GetLastError();
        SVC_LOG(LOG_LEVEL_INFO, kFunction, "Uninstall Failed");
        printf("Could not remove %s. Error %d\n", m_szServiceName, static_cast<int>(error));
        SetFailure(error);
      }
    } else {
      printf("%s is not installed\n", m_szServiceName);
      SVC_LOG(LOG_LEVEL_INFO, kFunction, "Service Not Found :: Unable to uninstall the service bcoz");
    }
    return TRUE;
  }
  // An unknown word ends here too, so it leads to running the service just as an empty command
  // line does.
  SVC_LOG(LOG_LEVEL_INFO, kFunction, "Exit");
  return FALSE;
}

int AgentSvcMain(int argc, char** argv) {
  static const char kFunction[] = "main";
  SVC_LOG(LOG_LEVEL_INFO, kFunction, "Entry");
  SVC_LOG(LOG_LEVEL_INFO, kFunction, "Before Calling SetClientAgentLogOptions");
  if (!SetClientAgentLogOptions()) SVC_LOG(LOG_LEVEL_ERROR, kFunction, "SetClientAgentLogOptions Failed");
  SVC_LOG(LOG_LEVEL_INFO, kFunction, "After Calling SetClientAgentLogOptions");

  char serviceName[100] = {};
  if (!GetRegKeyNameByVersionA(SERVICE_BASE_NAME, serviceName, sizeof serviceName)) return 0;

  SVC_LOG(LOG_LEVEL_INFO, kFunction, "Before Creating CAgentSvc Object");
  // The constructor stores the object in m_pThis, through which ServiceMain and ControlHandler
  // reach it, so it has to live until StartService returns.
  CAgentSvc asServiceObj(serviceName);
  SVC_LOG(LOG_LEVEL_INFO, kFunction, "After Creating CAgentSvc Object");
  SVC_LOG(LOG_LEVEL_INFO, kFunction, "Before Calling asServiceObj.ParseStandardArgs");
  if (!asServiceObj.ParseStandardArgs(argc, argv)) {
    SVC_LOG(LOG_LEVEL_ERROR, kFunction, "asServiceObj.ParseStandardArgs Failed");
    SVC_LOG(LOG_LEVEL_INFO, kFunction, "Before Calling asServiceObj.StartService");
    asServiceObj.StartService();
    SVC_LOG(LOG_LEVEL_INFO, kFunction, "After Calling asServiceObj.StartService");
  }
  SVC_LOG(LOG_LEVEL_INFO, kFunction, "After Calling asServiceObj.ParseStandardArgs");
  SVC_LOG(LOG_LEVEL_INFO, kFunction, "Exit");
  // The code is cut to its low byte: 5 stays 5 and 1060 (0x424) becomes 36 (0x24). A non-zero code
  // whose low byte is zero, such as 1024 (0x400), becomes 1.
  const DWORD code = asServiceObj.ExitCode();
  fflush(stdout);
  // The host keeps 8 bits of an exit code: a failure must not come out as 0.
  return code != 0 && (code & 0xFF) == 0 ? 1 : static_cast<int>(code & 0xFF);
}
