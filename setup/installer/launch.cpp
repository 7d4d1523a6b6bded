/*
 * Starts other programs with the caller's own identity, through the shell, or as the user of a
 * logged-on session. The PsExecFile forms pass through one shared routine; the session forms first
 * fetch a user token and hand it to a second one, which takes ownership of it. Waiting happens
 * only when the wait flag is exactly 1; otherwise true means just that the start succeeded. A
 * child's exit code never decides the return value, so callers have to look at it separately.
 * Process handles are closed before returning, except where a form hands one to its caller.
 */
#include "setup/installer/launch.h"

#include <cwchar>
#include <string>

#include "platform/base/scope_guard.h"
#include "platform/kernel/sync.h"
#include "platform/process/process.h"
#include "platform/process/shellexec.h"
#include "platform/process/usertoken.h"
#include "platform/sysinfo/accounts.h"

// The system's modules these functions would look up by name (shell32, Wtsapi32, Userenv, Advapi32,
// kernel32's WTSGetActiveConsoleSessionId) are the layer's, linked: the branches for a module or an
// entry that cannot be found have no counterpart here.

namespace setup {
namespace {

// The value WTSGetActiveConsoleSessionId returns when no session is attached to the console, so
// one test covers it and the search below.
constexpr DWORD kNoSession = 0xFFFFFFFFu;

// Not inheritable, no descriptor.
SECURITY_ATTRIBUTES PlainAttributes() {
  SECURITY_ATTRIBUTES a{};
  a.nLength = sizeof(a);
  return a;
}

STARTUPINFOW StartupInfo(BYTE show) {
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  // Without this flag the system ignores wShowWindow.
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = show != 0 ? SW_SHOWNORMAL : SW_HIDE;
  return si;
}

// "\"program\" parameters", or nothing without parameters.
std::wstring CommandLine(const WCHAR* program, const WCHAR* parameters) {
  if (parameters == nullptr) return {};
  // The quotes keep a path with spaces together as the child's first argument: C:\Program
  // Files\a.exe with /q becomes "C:\Program Files\a.exe" /q.
  return L"\"" + std::wstring(program) + L"\" " + parameters;
}

// Closing the handles does not end the process; it only gives up this side's hold on it.
void CloseBoth(const PROCESS_INFORMATION& pi) {
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
}

// The shared body of the PsExecFile forms: start, then wait (`waitMs`) when asked to.
bool Launch(const WCHAR* program, const WCHAR* parameters, BYTE wait, DWORD waitMs, BYTE show, const WCHAR* folder,
            DWORD flags, DWORD* exitCode, HANDLE* keepProcess) {
  if (program == nullptr) return false;
  std::wstring line = CommandLine(program, parameters);
  SECURITY_ATTRIBUTES processAttributes = PlainAttributes();
  SECURITY_ATTRIBUTES threadAttributes = PlainAttributes();
  STARTUPINFOW si = StartupInfo(show);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(program, parameters != nullptr ? line.data() : nullptr, &processAttributes, &threadAttributes,
                      FALSE, flags, nullptr, folder, &si, &pi)) {
    // On a failed start the exit code slot carries the system error instead, so it means an exit
    // code only after true is returned.
    if (exitCode != nullptr) *exitCode = GetLastError();
    return false;
  }
  if (wait == 1) {
    // A timeout returns false but leaves the child running, and neither exitCode nor keepProcess
    // is written.
    if (WaitForSingleObject(pi.hProcess, waitMs) != WAIT_OBJECT_0) {
      CloseBoth(pi);
      return false;
    }
    if (exitCode != nullptr) GetExitCodeProcess(pi.hProcess, exitCode);
  }
  CloseHandle(pi.hThread);
  // From here the caller owns the process handle and must close it, whether or not the child has
  // already ended.
  if (keepProcess != nullptr) {
    *keepProcess = pi.hProcess;
  } else {
    CloseHandle(pi.hProcess);
  }
  return true;
}

// The session's user token, or null.
HANDLE SessionToken(DWORD session) {
  HANDLE token = nullptr;
  // The system grants this only to a highly privileged caller such as a service running as
  // LocalSystem. The caller owns the token it gets.
  return WTSQueryUserToken(session, &token) ? token : nullptr;
}

// Starts with a primary copy of `token` (which it closes) and the user's environment.
bool LaunchAsUser(HANDLE token, const WCHAR* program, const WCHAR* parameters, BYTE wait, BYTE show,
                  const WCHAR* folder, DWORD* result, bool setResultOnFailure) {
  HANDLE primary = nullptr;
  const BOOL duplicated =
      DuplicateTokenEx(token, MAXIMUM_ALLOWED, nullptr, SecurityIdentification, TokenPrimary, &primary);
  // Closed whether or not the copy succeeded, so callers must not touch the token once they have
  // passed it in.
  CloseHandle(token);
  if (!duplicated) return false;
  ScopeGuard closeToken([&] { CloseHandle(primary); });

  DWORD flags = NORMAL_PRIORITY_CLASS | CREATE_NEW_CONSOLE;
  void* environment = nullptr;
  if (CreateEnvironmentBlock(&environment, primary, FALSE)) {
    // The block holds wide text, and the start would misread it without this flag. If no block
    // could be made, the null environment lets the child inherit this process's variables instead
    // of the user's.
    flags |= CREATE_UNICODE_ENVIRONMENT;
  } else {
    environment = nullptr;
  }
  // Guards run in reverse order: the environment is destroyed before the token it was made from is
  // closed.
  ScopeGuard destroyEnvironment([&] {
    if (environment != nullptr) DestroyEnvironmentBlock(environment);
  });

  std::wstring line = CommandLine(program, parameters);
  std::wstring desktop = L"winsta0\\default";
  SECURITY_ATTRIBUTES processAttributes = PlainAttributes();
  SECURITY_ATTRIBUTES threadAttributes = PlainAttributes();
  STARTUPINFOW si = StartupInfo(show);
  // The interactive desktop of the user's session, where the child's windows can be seen. The
  // field is a writable pointer, hence a string variable and not a literal.
  si.lpDesktop = desktop.data();
  PROCESS_INFORMATION pi{};
  if (!CreateProcessAsUserW(primary, program, parameters != nullptr ? line.data() : nullptr, &processAttributes,
                            &threadAttributes, FALSE, flags, environment, folder, &si, &pi)) {
    // The two callers differ here: the console form reports the start error through result, the
    // session form leaves its exit code as it was.
    if (setResultOnFailure && result != nullptr) *result = GetLastError();
    return false;
  }
  ScopeGuard closeProcess([&] { CloseBoth(pi); });
  if (wait == 1) {
    if (WaitForSingleObject(pi.hProcess, INFINITE) != WAIT_OBJECT_0) return false;
    if (result != nullptr) GetExitCodeProcess(pi.hProcess, result);
  }
  return true;
}

}  // namespace

// `show` goes to the system unchanged as an SW_ value, not as the yes/no flag the other forms
// take. Program and parameters may each have at most 259 characters.
bool ExecFile(const WCHAR* program, WORD show, DWORD wait, DWORD waitMs, const WCHAR* parameters) {
  if (program == nullptr || std::wcslen(program) >= MAX_PATH) return false;
  if (parameters != nullptr && std::wcslen(parameters) >= MAX_PATH) return false;
  // Without parameters the program text is the command line; with them it is only the application
  // name, and the parameters alone are the command line.
  std::wstring line = parameters != nullptr ? parameters : program;
  SECURITY_ATTRIBUTES processAttributes = PlainAttributes();
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = show;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(parameters != nullptr ? program : nullptr, line.data(), &processAttributes, nullptr, FALSE, 0,
                      nullptr, nullptr, &si, &pi)) {
    return false;
  }
  // The wait's outcome is ignored: after a timeout this still returns true, where
  // PsExecFileWithTimeout returns false.
  if (wait == 1) WaitForSingleObject(pi.hProcess, waitMs);
  CloseBoth(pi);
  return true;
}

bool PsExecFile(const WCHAR* program, const WCHAR* parameters, BYTE wait, BYTE show, const WCHAR* folder,
                DWORD* exitCode) {
  return Launch(program, parameters, wait, INFINITE, show, folder, 0, exitCode, nullptr);
}

// *process is set only when true is returned, and the caller then has to close it.
bool PsExecFile(const WCHAR* program, const WCHAR* parameters, BYTE wait, BYTE show, const WCHAR* folder,
                DWORD* exitCode, HANDLE* process) {
  return Launch(program, parameters, wait, INFINITE, show, folder, 0, exitCode, process);
}

bool PsExecFileEx(const WCHAR* program, const WCHAR* parameters, BYTE wait, BYTE show, const WCHAR* folder,
                  DWORD creationFlags, DWORD* exitCode) {
  return Launch(program, parameters, wait, INFINITE, show, folder, creationFlags, exitCode, nullptr);
}

// waitMs has no effect unless wait is 1.
bool PsExecFileWithTimeout(const WCHAR* program, const WCHAR* parameters, BYTE wait, DWORD waitMs, BYTE show,
                           const WCHAR* folder, DWORD* exitCode) {
  return Launch(program, parameters, wait, waitMs, show, folder, 0, exitCode, nullptr);
}

bool PsExecCommandLine(const WCHAR* commandLine, BYTE wait, BYTE show, const WCHAR* folder, DWORD* exitCode) {
  if (commandLine == nullptr) return false;
  std::wstring line = commandLine;  // the start may change its command line
  SECURITY_ATTRIBUTES processAttributes = PlainAttributes();
  SECURITY_ATTRIBUTES threadAttributes = PlainAttributes();
  STARTUPINFOW si = StartupInfo(show);
  PROCESS_INFORMATION pi{};
  // With no application name the system takes the program from the start of the line, so a path
  // with spaces should be quoted there. A failed start leaves exitCode unchanged, unlike the
  // PsExecFile forms.
  if (!CreateProcessW(nullptr, line.data(), &processAttributes, &threadAttributes, FALSE, 0, nullptr, folder, &si,
                      &pi)) {
    return false;
  }
  ScopeGuard close([&] { CloseBoth(pi); });
  if (wait == 1) {
    if (WaitForSingleObject(pi.hProcess, INFINITE) != WAIT_OBJECT_0) return false;
    if (exitCode != nullptr) GetExitCodeProcess(pi.hProcess, exitCode);
  }
  return true;
}

bool PsShellExecFile(const WCHAR* file, const WCHAR* verb, const WCHAR* parameters, BYTE wait, BYTE show,
                     const WCHAR* folder, DWORD* exitCode) {
  if (file == nullptr) return false;
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof(info);
  // The shell hands out a process handle only on request, and whoever asks must close it, so it is
  // asked for only when waiting. The other flag suppresses the shell's own error boxes.
  info.fMask = SEE_MASK_FLAG_NO_UI | (wait == 1 ? SEE_MASK_NOCLOSEPROCESS : 0);
  info.lpVerb = verb;
  info.lpFile = file;
  info.lpParameters = parameters;
  info.lpDirectory = folder;
  info.nShow = show != 0 ? SW_SHOWNORMAL : SW_HIDE;
  if (!ShellExecuteExW(&info)) return false;
  if (wait != 1) return true;
  // The shell can succeed without creating a process, for example when a running program opens the
  // file. There is nothing to wait for then, and the call reports false.
  if (info.hProcess == nullptr) return false;
  ScopeGuard close([&] { CloseHandle(info.hProcess); });
  if (WaitForSingleObject(info.hProcess, INFINITE) != WAIT_OBJECT_0) return false;
  if (exitCode != nullptr) GetExitCodeProcess(info.hProcess, exitCode);
  return true;
}

// Takes the first session in the active state, which may be a remote one. A failed enumeration and
// a list without an active session both give kNoSession.
DWORD GetActiveUserSessionId() {
  WTS_SESSION_INFOW* sessions = nullptr;
  DWORD count = 0;
  if (!WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &sessions, &count)) return kNoSession;
  DWORD active = kNoSession;
  for (DWORD i = 0; i < count; ++i) {
    if (sessions[i].State == WTSActive) {
      active = sessions[i].SessionId;
      break;
    }
  }
  // The list belongs to the system library and needs its own release call; the id has been copied
  // out by now.
  WTSFreeMemory(sessions);
  return active;
}

bool PsExecFileAsConsoleUser(const WCHAR* program, const WCHAR* parameters, BYTE wait, BYTE show, const WCHAR* folder,
                             BYTE useLinkedToken, DWORD* result) {
  if (program == nullptr) return false;
  if (result != nullptr) *result = 0;
  DWORD session = WTSGetActiveConsoleSessionId();
  // Nobody may be at the console while a user works remotely, so any active session is tried next.
  if (session == kNoSession) session = GetActiveUserSessionId();
  if (session == kNoSession) return false;
  HANDLE token = SessionToken(session);
  if (token == nullptr) {
    // Stored at once, because the session search that follows can replace the last-error value.
    if (result != nullptr) *result = GetLastError();
    // A console session at the logon screen has no user token, so a second attempt is made with
    // the session found by state.
    session = GetActiveUserSessionId();
    if (session == kNoSession) return false;
    token = SessionToken(session);
    if (token == nullptr) {
      if (result != nullptr) *result = GetLastError();
      return false;
    }
  }
  // Under User Account Control an administrator's session has two tokens, and this asks for the
  // counterpart of the one in hand. Where there is none the query fails and the start goes on with
  // the original.
  if (useLinkedToken == 1) {
    TOKEN_LINKED_TOKEN linked{};
    DWORD bytes = 0;
    if (GetTokenInformation(token, TokenLinkedToken, &linked, sizeof(linked), &bytes)) {
      // The original is closed before the variable is reused; LaunchAsUser then closes the linked
      // one, so each token is closed once.
      CloseHandle(token);
      token = linked.LinkedToken;
    }
  }
  return LaunchAsUser(token, program, parameters, wait, show, folder, result, true);
}

// Uses exactly the given session: when it has no user token the call fails without trying another,
// and exitCode is not written.
bool PsExecFileAsSessionUser(const WCHAR* program, const WCHAR* parameters, BYTE wait, BYTE show, const WCHAR* folder,
                             DWORD session, DWORD* exitCode) {
  if (program == nullptr) return false;
  HANDLE token = SessionToken(session);
  if (token == nullptr) return false;
  return LaunchAsUser(token, program, parameters, wait, show, folder, exitCode, false);
}

}  // namespace setup
