// A service for the manager's tests. Its first argument says how it behaves:
//   run    reports running (stop and shutdown accepted) and stops on a stop request
//   fail   reports running, then stops at once reporting exit code 5
//   quit   reports running, then ends its process without reporting a stop (exit code 7)
// Every control it receives is appended to "$AGENT_SYSROOT/controls.txt" as its number and a line feed.
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/service/winsvc.h"

namespace {

std::string mode;
SERVICE_STATUS_HANDLE handle = nullptr;
SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS, SERVICE_START_PENDING, 0, 0, 0, 0, 0};
std::mutex mutex;
std::condition_variable stopped;
bool stopRequested = false;

void Record(DWORD control) {
  const char* root = getenv("AGENT_SYSROOT");
  if (root == nullptr) return;
  FILE* file = fopen((std::string(root) + "/controls.txt").c_str(), "a");
  if (file == nullptr) return;
  fprintf(file, "%lu\n", static_cast<unsigned long>(control));
  fclose(file);
}

void Report(DWORD state, DWORD exitCode = 0) {
  status.dwCurrentState = state;
  status.dwWin32ExitCode = exitCode;
  status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  SetServiceStatus(handle, &status);
}

DWORD Handler(DWORD control, DWORD, LPVOID, LPVOID context) {
  Record(control);
  if (context != &status) return ERROR_INVALID_PARAMETER;  // the context must come back as given
  if (control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN) {
    Report(SERVICE_STOP_PENDING);
    std::lock_guard<std::mutex> lock(mutex);
    stopRequested = true;
    stopped.notify_all();
    return NO_ERROR;
  }
  if (control == SERVICE_CONTROL_INTERROGATE || control >= 128) return NO_ERROR;
  return ERROR_CALL_NOT_IMPLEMENTED;
}

void ServiceMain(DWORD, LPSTR* argv) {
  handle = RegisterServiceCtrlHandlerExA(argv[0], Handler, &status);
  if (handle == nullptr) return;
  Report(SERVICE_RUNNING);
  if (mode == "fail") {
    Report(SERVICE_STOPPED, 5);
    return;
  }
  if (mode == "quit") _exit(7);
  std::unique_lock<std::mutex> lock(mutex);
  stopped.wait(lock, [] { return stopRequested; });
  Report(SERVICE_STOPPED);
}

}  // namespace

int main(int argc, char** argv) {
  mode = argc > 1 ? argv[1] : "run";
  char name[] = "";
  SERVICE_TABLE_ENTRYA table[] = {{name, ServiceMain}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherA(table)) return static_cast<int>(GetLastError() & 0xFF) | 0x80;
  return status.dwWin32ExitCode == 0 ? 0 : 1;
}
