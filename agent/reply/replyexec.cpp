// Starting a program and loading libraries for agentreply.
#include <string>

#include "agent/core/utilimports.h"
#include "agent/reply/replyhelpers.h"
#include "agent/reply/replylog.h"
#include "platform/kernel/sync.h"
#include "platform/process/process.h"
#include "support/agentutil/agentutil.h"

namespace agentreply {
namespace {

// The agent's installation folder, with its trailing backslash, from the agentutil in the process.
bool AgentFolder(std::wstring& folder) {
  coreimports::AgentModule agentutil(coreimports::AgentModule::kAgentUtil);
  auto getRoot = AGENT_IMPORT(agentutil, GetClientAgentRootDir);
  wchar_t root[MAX_PATH] = {};
  if (getRoot == nullptr || !getRoot(root, MAX_PATH)) return false;
  folder = root;
  return true;
}

// The command line with its program taken from `folder`. The path is put in quotes: the folder
// holds blanks ("C:\Program Files\..."), and unquoted the system would look for a program at
// each blank first.
std::wstring InFolder(const std::wstring& folder, std::wstring_view line) {
  std::wstring program;
  size_t end;
  if (!line.empty() && line[0] == L'"') {
    end = line.find(L'"', 1);
    program = line.substr(1, end == std::wstring_view::npos ? std::wstring_view::npos : end - 1);
    end = end == std::wstring_view::npos ? line.size() : end + 1;
  } else {
    end = line.find_first_of(L" \t");
    if (end == std::wstring_view::npos) end = line.size();
    program = line.substr(0, end);
  }
  return L"\"" + folder + program + L"\"" + std::wstring(line.substr(end));
}

}  // namespace

BOOL ExecFile(const wchar_t* commandLine, BOOL fromAgentFolder, WORD showWindow, BOOL wait) {
  if (commandLine == nullptr) {
    REPLY_LOG_ERROR("NULL Parameter received");
    return FALSE;
  }
  std::wstring line = commandLine;
  if (fromAgentFolder) {
    std::wstring folder;
    if (!AgentFolder(folder)) {
      REPLY_LOG_ERROR("GetClientAgentRootDir Failed");
      return FALSE;
    }
    line = InFolder(folder, line);
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = showWindow;
  PROCESS_INFORMATION process{};
  // The command line itself is not logged: callers may pass credentials on it.
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
    REPLY_LOG_ERROR("CreateProcess failed - Error Code (%d).", static_cast<int>(GetLastError()));
    return FALSE;
  }
  if (wait) {
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    REPLY_LOG_INFO("Process Exit code (%u)", static_cast<unsigned>(code));
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return TRUE;
}

HMODULE LoadModule(const wchar_t* name) { return LoadLibraryW(name); }

FARPROC ModuleProc(HMODULE module, const char* name) { return GetProcAddress(module, name); }

BOOL FreeModule(HMODULE module) { return FreeLibrary(module); }

}  // namespace agentreply
