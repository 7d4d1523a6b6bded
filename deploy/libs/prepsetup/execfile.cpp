// The process starter of the launchers and the removal request, and the busy test.
#include <cstring>
#include <cwchar>

#include "deploy/libs/prepsetup/prepsetup_internal.h"
#include "platform/kernel/sync.h"
#include "platform/process/process.h"
#include "support/agentutil/agentutil.h"
#include "support/editioninfo/editioninfo.h"

namespace prepsetup {

bool AgentFolder(std::wstring* folder) {
  WCHAR buffer[kPathChars] = {};
  if (!GetClientAgentRootDir(buffer, kPathChars)) return false;
  folder->assign(buffer);
  return true;
}

bool ExecFile(const WCHAR* program, DWORD relative, DWORD show, DWORD wait, const WCHAR* parameters) {
  if (program == nullptr) {
    PREPSETUP_LOG(LOG_LEVEL_ERROR, L"NULL Parameters received");
    return false;
  }
  std::wstring path;
  if (relative == 1 && !AgentFolder(&path)) {
    PREPSETUP_LOG(LOG_LEVEL_ERROR, L"GetClientAgentRootDir Failed");
    return false;
  }
  path += program;
  // A cut path would start some other file: a path that does not fit is refused.
  if (path.size() >= kPathChars) {
    PREPSETUP_LOG(LOG_LEVEL_ERROR, L"Program path too long");
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return false;
  }
  // Taken whole: the launchers' texts are longer than a path, and a cut one loses its mode word.
  std::wstring commandLine = L"\"" + path + L"\"";
  if (parameters != nullptr) commandLine += L" " + std::wstring(parameters);
  PREPSETUP_LOG(LOG_LEVEL_DEBUG, L"ExecFile exepath(%s)", path.c_str());

  SECURITY_ATTRIBUTES security = {};
  security.nLength = sizeof(security);
  security.bInheritHandle = FALSE;
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = static_cast<WORD>(show);
  PROCESS_INFORMATION process = {};
  if (!CreateProcessW(path.c_str(), commandLine.data(), &security, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &process)) {
    PREPSETUP_LOG(LOG_LEVEL_INFO, L"CreateProcessW failed with error code (%lu)",
                  static_cast<unsigned long>(GetLastError()));
    return false;
  }
  if (wait == 1) {
    PREPSETUP_LOG(LOG_LEVEL_DEBUG, L"Before calling WaitForSingleObject");
    WaitForSingleObject(process.hProcess, INFINITE);
    PREPSETUP_LOG(LOG_LEVEL_DEBUG, L"After calling WaitForSingleObject");
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return true;
}

namespace {

bool EventExists(const char* name) {
  HANDLE event = OpenEventA(EVENT_ALL_ACCESS, FALSE, name);
  if (event == nullptr) return false;
  CloseHandle(event);
  return true;
}

}  // namespace

// buildfetch creates its event under the plain name while editioninfo versions the name the agent
// tests; a running buildfetch shows under either, so both are asked.
bool BuildfetchRunning() {
  const std::string plain = std::string("Global\\") + kBusyEventBase;
  char versioned[512] = {};
  const bool haveVersioned = GetEventNameByVersionA(plain.c_str(), versioned, sizeof(versioned)) != FALSE;
  if (haveVersioned && EventExists(versioned)) return true;
  return EventExists(plain.c_str());
}

}  // namespace prepsetup
