// One small program that stands in for the outside programs an installation starts; its file name
// gives its role:
//   agentsvc*.exe   an old agent's service: runs the service dispatcher and stops on a stop request
//   shutdown.exe    asks for a restart or shutdown of the machine ("/r", "/s", "/t <seconds>", "/f")
//   any other name  (agentremove.exe, the product's uninstaller, vzclean.exe, regsvr32.exe, ...)
//                   does nothing but what it is told
// Every start is appended to $AGENT_SYSROOT/standins/starts.txt as one line: the file name, the
// logon it was started for ("<user>:<elevated>", ":" when started plainly) and each argument,
// separated by tabs. What it is told comes from $AGENT_SYSROOT/standins/<file name>.txt, lines
// "key=value":
//   exit=<n>        the exit code, all 32 bits of it (default 0)
//   sleepms=<n>     how long it runs before it ends (default 0)
//   hint=<n>        a service's wait hint while it stops (default 0)
//   pending=<n>     how many wait hints a service stays stop-pending (default 0)
//   selfstop=1      a service begins to stop by itself once it runs
//   probe=<name>    looks for the named event when it starts: "<file name>\t<name>\t<1|0>" goes to
//                   $AGENT_SYSROOT/standins/events.txt (1: it exists and is signalled)
// A service appends each control it receives to $AGENT_SYSROOT/standins/controls.txt ("<file
// name>\t<control>").
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <condition_variable>
#include <string>

#include "platform/base/time.h"
#include "platform/kernel/sync.h"
#include "platform/process/process.h"
#include "platform/process/shutdown.h"
#include "platform/process/toolhelp.h"
#include "platform/service/winsvc.h"
#include "standins/programs/standin_common.h"

namespace {

using standin::Append;
using standin::name;
using standin::Told;
using standin::told;

void ProbeEvent(const std::string& eventName) {
  const std::wstring wide(eventName.begin(), eventName.end());
  HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, wide.c_str());
  const bool set = event != nullptr && WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
  if (event != nullptr) CloseHandle(event);
  Append("events.txt", name + "\t" + eventName + "\t" + (set ? "1" : "0") + "\n");
}

// ---- the service role ----

SERVICE_STATUS_HANDLE statusHandle = nullptr;
SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS, SERVICE_START_PENDING, 0, 0, 0, 0, 0};
std::mutex mutex;
std::condition_variable stopAsked;
bool stopRequested = false;

void Report(DWORD state) {
  status.dwCurrentState = state;
  status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  status.dwWaitHint = state == SERVICE_STOP_PENDING ? Told("hint", 0) : 0;
  if (state == SERVICE_STOP_PENDING) ++status.dwCheckPoint;
  SetServiceStatus(statusHandle, &status);
}

void BeginStop() {
  std::lock_guard<std::mutex> lock(mutex);
  if (stopRequested) return;
  Report(SERVICE_STOP_PENDING);
  stopRequested = true;
  stopAsked.notify_all();
}

DWORD Handler(DWORD control, DWORD, LPVOID, LPVOID) {
  Append("controls.txt", name + "\t" + std::to_string(control) + "\n");
  if (control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN) {
    BeginStop();
    return NO_ERROR;
  }
  return control == SERVICE_CONTROL_INTERROGATE ? NO_ERROR : ERROR_CALL_NOT_IMPLEMENTED;
}

void ServiceMain(DWORD, LPSTR* argv) {
  statusHandle = RegisterServiceCtrlHandlerExA(argv[0], Handler, nullptr);
  if (statusHandle == nullptr) return;
  Report(SERVICE_RUNNING);
  if (Told("selfstop", 0) == 1) BeginStop();
  {
    std::unique_lock<std::mutex> lock(mutex);
    stopAsked.wait(lock, [] { return stopRequested; });
  }
  // Stays stop-pending for the hints it was told, reporting progress at each.
  for (DWORD i = 0; i < Told("pending", 0); ++i) {
    Sleep(Told("hint", 0));
    std::lock_guard<std::mutex> lock(mutex);
    Report(SERVICE_STOP_PENDING);
  }
  Report(SERVICE_STOPPED);
}

int RunService() {
  char empty[] = "";
  SERVICE_TABLE_ENTRYA table[] = {{empty, ServiceMain}, {nullptr, nullptr}};
  return StartServiceCtrlDispatcherA(table) ? 0 : 1;
}

// ---- the shutdown role ----

int RequestShutdown(int argc, char** argv) {
  bool restart = false, force = false;
  DWORD seconds = 30;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    for (char& c : arg) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (arg == "/r" || arg == "-r") restart = true;
    if (arg == "/f" || arg == "-f") force = true;
    if ((arg == "/t" || arg == "-t") && i + 1 < argc)
      seconds = static_cast<DWORD>(std::strtoul(argv[++i], nullptr, 10));
  }
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) return 1;
  TOKEN_PRIVILEGES privileges{};
  privileges.PrivilegeCount = 1;
  privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  LookupPrivilegeValueW(nullptr, SE_SHUTDOWN_NAME, &privileges.Privileges[0].Luid);
  AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr);
  CloseHandle(token);
  if (!InitiateSystemShutdownW(nullptr, nullptr, seconds, force, restart))
    return static_cast<int>(GetLastError() & 0xFF);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  standin::Begin(argc, argv);
  if (auto probe = told.find("probe"); probe != told.end()) ProbeEvent(probe->second);
  standin::RecordStart(argc, argv);
  if (name.rfind("agentsvc", 0) == 0) return RunService();
  int code = 0;
  if (name == "shutdown.exe") code = RequestShutdown(argc, argv);
  if (DWORD ms = Told("sleepms", 0)) Sleep(ms);
  // ExitProcess: a code beyond the host's 8 bits (5001) still reaches the starter whole.
  ExitProcess(told.count("exit") != 0 ? Told("exit", 0) : static_cast<DWORD>(code));
}
