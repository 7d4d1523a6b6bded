/*
 * Starts programs either as the user of an active session or through the shell, and answers
 * questions about sessions, tokens and processes. A session start goes from the session list to
 * the session's user token, swaps that for the linked full token where the variant allows it, and
 * ends in one shared routine that creates the process. The two variants differ in which active
 * session they take and in whether the linked token must prove to be an administrator's. Token
 * handles belong to the function that obtained them, and scope guards close them on each way out.
 */
#include "deploy/buildfetch/userproc.h"

#include <cwchar>
#include <string>
#include <vector>

#include "agent/core/osversion.h"
#include "deploy/buildfetch/bflog.h"
#include "platform/base/textconv.h"
#include "platform/base/scope_guard.h"
#include "platform/kernel/sync.h"
#include "platform/process/process.h"
#include "platform/process/psapi.h"
#include "platform/process/shellexec.h"
#include "platform/process/usertoken.h"
#include "platform/security/security.h"
#include "platform/sysinfo/accounts.h"

#ifndef SEE_MASK_NOASYNC
// For headers without the name: the flag makes the shell finish the start before the call returns,
// so the calling thread need not live on for it.
#define SEE_MASK_NOASYNC 0x00000100u
#endif

namespace buildfetch {
namespace {

// In bytes, as EnumProcesses takes it: 8192 bytes hold 2048 ids of four bytes.
constexpr DWORD kProcessListBytes = 8192;

// The active sessions of the local server in list order; false when the list cannot be had.
bool ActiveSessions(std::vector<DWORD>* active, bool older) {
  // The list is allocated by the call and must go back through WTSFreeMemory; only the ids are
  // copied out. `older` changes nothing but the log texts.
  WTS_SESSION_INFOW* sessions = nullptr;
  DWORD count = 0;
  if (!WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &sessions, &count)) {
    BF_LOG(kLogInfo, L"WTSEnumerateSessions() failed error(%u)", GetLastError());
    return false;
  }
  if (older) BF_LOG(kLogInfo, L"WTSEnumerateSessions success. Count= %u", count);
  for (DWORD i = 0; i < count; ++i) {
    const WTS_SESSION_INFOW& s = sessions[i];
    const WCHAR* station = s.pWinStationName != nullptr ? s.pWinStationName : L"";
    if (older) {
      BF_LOG(kLogInfo, L"Cnt = %u, Session Id = %u, Session State = %u, WInstation = %s", i, s.SessionId,
             static_cast<DWORD>(s.State), station);
    } else {
      BF_LOG(kLogInfo, L"Loop (%u), Session Name (%s), SessionID (%u), Session State (%d)", i, station, s.SessionId,
             static_cast<int>(s.State));
    }
    // Connected, idle or disconnected sessions don't count. List order is kept because one variant
    // takes the front and the other the back.
    if (s.State == WTSActive) {
      if (!older) BF_LOG(kLogInfo, L"Session (%s) is Active session.", station);
      active->push_back(s.SessionId);
    }
  }
  WTSFreeMemory(sessions);
  return true;
}

// The linked (full) token of a user token, or null when it has none.
HANDLE LinkedToken(HANDLE token, bool older) {
  TOKEN_LINKED_TOKEN linked{};
  DWORD length = 0;
  // A user without a split token has no linked one, so null is an ordinary answer and callers
  // carry on with the token they have. A handle that is returned must be closed by the caller.
  if (!GetTokenInformation(token, TokenLinkedToken, &linked, sizeof(linked), &length)) {
    if (older) BF_LOG(kLogError, L"\nGetTokenInformation failed error(%u)", GetLastError());
    return nullptr;
  }
  if (older) BF_LOG(kLogInfo, L"\nGetTokenInformation Retuen length(%u)", length);
  return linked.LinkedToken;
}

// Starts the command line with the user token in the user's environment on the interactive
// desktop; the start, wait and clean-up both variants share. `prefix` goes before failure texts.
bool StartAsUser(HANDLE userToken, const WCHAR* commandLine, DWORD wait, DWORD* exitCode, const WCHAR* prefix) {
  HANDLE primary = nullptr;
  // CreateProcessAsUserW needs a primary token. The copy is owned here, and the caller's token
  // stays open and remains the caller's to close.
  if (!DuplicateTokenEx(userToken, MAXIMUM_ALLOWED, nullptr, SecurityIdentification, TokenPrimary, &primary)) {
    BF_LOG(kLogError, L"%sDuplicateTokenEx() failed error(%u)", prefix, GetLastError());
    return false;
  }
  ScopeGuard closePrimary([&] { CloseHandle(primary); });
  void* environment = nullptr;
  // A missing environment block doesn't stop the start: null is passed instead and the program
  // inherits this process's environment. The Unicode flag goes with the block, which holds wide
  // text, so the two must be switched together.
  const bool haveEnvironment = CreateEnvironmentBlock(&environment, primary, FALSE) != FALSE;
  ScopeGuard destroyEnvironment([&] {
    if (haveEnvironment) DestroyEnvironmentBlock(environment);
  });
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  // An array and not a literal, because lpDesktop points to non-const text. Naming the desktop
  // lets a program started from a service appear before the user.
  WCHAR desktop[] = L"winsta0\\default";
  startup.lpDesktop = desktop;
  // CreateProcessAsUserW may write into the command line, so it gets a copy of its own. With no
  // application name given, the program is taken from the start of this text, and a path with
  // spaces should be quoted.
  std::wstring line(commandLine);
  PROCESS_INFORMATION info{};
  const DWORD flags = NORMAL_PRIORITY_CLASS | CREATE_NEW_CONSOLE | (haveEnvironment ? CREATE_UNICODE_ENVIRONMENT : 0);
  if (!CreateProcessAsUserW(primary, nullptr, line.data(), nullptr, nullptr, FALSE, flags,
                            haveEnvironment ? environment : nullptr, nullptr, &startup, &info)) {
    BF_LOG(kLogError, L"%sCreateProcessAsUser() failed for commandline(%s) error(%u)", prefix, commandLine,
           GetLastError());
    return false;
  }
  // Only the value 1 waits; any other value, 2 as well as 0, goes straight on to the exit code.
  if (wait == 1) {
    BF_LOG(kLogInfo, L"before calling WaitForSingleObject");
    WaitForSingleObject(info.hProcess, INFINITE);
    BF_LOG(kLogInfo, L"after calling WaitForSingleObject");
  }
  // A program that hasn't ended yields STILL_ACTIVE (259). If the code can't be read it is set to
  // 0, and the result stays true because the program did start.
  if (!GetExitCodeProcess(info.hProcess, exitCode)) {
    BF_LOG(kLogError, L"%sGetExitCodeProcess() failed for error(%u)", prefix, GetLastError());
    *exitCode = 0;
  }
  // Closing the handles doesn't end the program; an unwaited one runs on.
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  BF_LOG(kLogInfo, L"end.");
  return true;
}

}  // namespace

// An unreadable list and a list with no active session give the same answer. With sessions 1 and 2
// active it is 2.
DWORD LP_GetActiveSessionID() {
  std::vector<DWORD> active;
  if (!ActiveSessions(&active, false) || active.empty()) return kNoSession;
  return active.back();
}

// With sessions 1 and 2 active it gives 1. *session is written only on success.
bool GetCurrentActiveSessionId(DWORD* session) {
  if (session == nullptr) {
    BF_LOG(kLogError, L"Invalid parameter.");
    return false;
  }
  std::vector<DWORD> active;
  if (!ActiveSessions(&active, true) || active.empty()) {
    BF_LOG(kLogInfo, L"GetCurrentActiveSessionId exit.");
    return false;
  }
  *session = active.front();
  BF_LOG(kLogInfo, L"Got active session.");
  return true;
}

bool LP_CreateProcessInContextOfLogedUser(const WCHAR* commandLine, DWORD wait, DWORD* exitCode) {
  if (commandLine == nullptr || exitCode == nullptr) {
    BF_LOG(kLogError, L"Invalid Parameters.");
    return false;
  }
  const DWORD session = LP_GetActiveSessionID();
  if (session == kNoSession) {
    BF_LOG(kLogError, L"pfnWTSGetActiveConsoleSessionId() failed error(%u)", GetLastError());
    return false;
  }
  HANDLE token = nullptr;
  // Windows grants this only to a caller running as LocalSystem with the TCB privilege; elsewhere
  // the start ends here.
  if (!WTSQueryUserToken(session, &token)) {
    BF_LOG(kLogError, L"WTSQueryUserToken() failed for sessionid(%u) error(%u)", session, GetLastError());
    return false;
  }
  // An administrator under account control runs it with the full token.
  if (HANDLE linked = LinkedToken(token, false)) {
    // The limited token is closed before its variable is overwritten, so the guard set up below
    // has exactly one token to close, whichever it is.
    CloseHandle(token);
    token = linked;
  }
  ScopeGuard closeToken([&] { CloseHandle(token); });
  return StartAsUser(token, commandLine, wait, exitCode, L"");
}

bool CreateProcessInContextOfLogedUser(const WCHAR* commandLine, DWORD wait, DWORD* exitCode) {
  if (commandLine == nullptr || exitCode == nullptr) {
    BF_LOG(kLogError, L"\n\tInvalid Parameters.");
    return false;
  }
  DWORD session = kNoSession;
  if (!GetCurrentActiveSessionId(&session)) {
    BF_LOG(kLogError, L"GetCurrentActiveSessionId failed");
    return false;
  }
  HANDLE token = nullptr;
  if (!WTSQueryUserToken(session, &token)) {
    BF_LOG(kLogError, L"\n\tWTSQueryUserToken() failed for sessionid(%u) error(%u)", session, GetLastError());
    return false;
  }
  BF_LOG(kLogInfo, L"Before calling gettoken for link");
  if (HANDLE linked = LinkedToken(token, true)) {
    BF_LOG(kLogInfo, L"GetTokenInformation link success");
    bool admin = false;
    // Both parts are needed: when the membership test fails, `admin` says nothing, and the start
    // goes on with the session's own token. In the other branch the linked token has to be closed
    // here, as nobody else holds it.
    if (IsUserAdmin(linked, &admin) && admin) {
      CloseHandle(token);
      token = linked;
    } else {
      CloseHandle(linked);
    }
  }
  ScopeGuard closeToken([&] { CloseHandle(token); });
  return StartAsUser(token, commandLine, wait, exitCode, L"\n\t");
}

bool LP_GetProcesssID(const WCHAR* exeName, DWORD* processId, DWORD* error) {
  // Checked apart from the other arguments, because their error code is written through this
  // pointer.
  if (error == nullptr) {
    BF_LOG(kLogError, L"pdwError is NULL.");
    return false;
  }
  if (exeName == nullptr || processId == nullptr) {
    *error = 1001;
    BF_LOG(kLogError, L"Invalid Parameters.");
    return false;
  }
  // EnumProcesses fills the array from the front and reports the bytes used: 480 bytes mean 120
  // ids to look at.
  DWORD ids[kProcessListBytes / sizeof(DWORD)] = {};
  DWORD bytes = 0;
  if (!EnumProcesses(ids, sizeof(ids), &bytes)) {
    *error = 1003;
    BF_LOG(kLogError, L"pfnEnumProcesses() failed for error(%u)", GetLastError());
    return false;
  }
  for (DWORD i = 0; i < bytes / sizeof(DWORD); ++i) {
    HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, ids[i]);
    // Protected or just ended processes can't be opened; they are passed over and don't fail the
    // search.
    if (process == nullptr) continue;
    // The guard belongs to the loop body, so it closes the handle on `continue` and on the return
    // as well.
    ScopeGuard close([&] { CloseHandle(process); });
    HMODULE module = nullptr;
    DWORD needed = 0;
    WCHAR path[MAX_PATH] = {};
    // There is room for one module only, which is enough: the first one listed is the program's
    // own image.
    if (!EnumProcessModules(process, &module, sizeof(module), &needed) ||
        GetModuleFileNameExW(process, module, path, MAX_PATH) == 0) {
      continue;
    }
    // Only the part after the last backslash is compared: "C:\Tools\a.exe" matches "A.EXE" but not
    // "a". *error isn't touched on a match.
    const WCHAR* slash = std::wcsrchr(path, L'\\');
    if (CompareStringOrdinal(slash != nullptr ? slash + 1 : path, -1, exeName, -1, TRUE) == CSTR_EQUAL) {
      *processId = ids[i];
      BF_LOG(kLogInfo, L"end(successful).");
      return true;
    }
  }
  *error = 1005;
  BF_LOG(kLogError, L"end(failed).");
  return false;
}

bool IsWindows2000() {
  const DWORD id = GetOSID();
  return id == 50017 || id == 50018 || id == 50019 || id == 50028;
}

bool IsUserAdmin(HANDLE token, bool* isAdmin) {
  if (token == nullptr || isAdmin == nullptr) {
    BF_LOG(kLogError, L"Invalid parameters.");
    return false;
  }
  HANDLE copy = nullptr;
  // CheckTokenMembership takes only an impersonation token, so the test runs on a copy and the
  // caller's token is left as it was.
  if (!DuplicateTokenEx(token, MAXIMUM_ALLOWED, nullptr, SecurityDelegation, TokenImpersonation, &copy)) {
    BF_LOG(kLogError, L"pfnDuplicateToken failed.");
    return false;
  }
  ScopeGuard closeCopy([&] { CloseHandle(copy); });
  SID_IDENTIFIER_AUTHORITY nt = {{0, 0, 0, 0, 0, 5}};
  PSID admins = nullptr;
  // The SID S-1-5-32-544, the built-in administrators. Going by SID and not by name works whatever
  // language the group is named in.
  if (!AllocateAndInitializeSid(&nt, 2, 32, 544, 0, 0, 0, 0, 0, 0, &admins)) {
    BF_LOG(kLogError, L"AllocateAndInitializeSid failed.");
    return false;
  }
  ScopeGuard freeSid([&] { FreeSid(admins); });
  BOOL member = FALSE;
  // Only an enabled group counts. In an administrator's limited token the group is there for
  // denials only and the answer is no, which is why the session start tests the linked token.
  if (!CheckTokenMembership(copy, admins, &member)) {
    BF_LOG(kLogError, L"CheckTokenMembership failed.");
    return false;
  }
  *isAdmin = member != FALSE;
  BF_LOG(kLogInfo, *isAdmin ? L"Is of administrator group." : L"Not administrator group.");
  return true;
}

bool MyShellExec(const WCHAR* file, const WCHAR* verb, const WCHAR* parameters, int show, DWORD wait, DWORD* exitCode) {
  if (file == nullptr || verb == nullptr || parameters == nullptr || exitCode == nullptr) {
    BF_LOG(kLogError, L"Invalid arguments.");
    return false;
  }
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof(info);
  // The first flag makes the shell hand back the process handle, which must then be closed here;
  // the last keeps error boxes away, so failures show only in the result and the log.
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = verb;
  info.lpFile = file;
  info.lpParameters = parameters;
  info.nShow = show;
  if (!ShellExecuteExW(&info)) {
    BF_LOG(kLogError, L"\n\tShellExecuteEx() failed Error(%u)", GetLastError());
    return false;
  }
  // The shell can succeed without a new process, for example when a running program takes the
  // document. Then there is nothing to wait for and *exitCode keeps the caller's value.
  if (info.hProcess != nullptr) {
    if (wait == 1) WaitForSingleObject(info.hProcess, INFINITE);
    if (!GetExitCodeProcess(info.hProcess, exitCode)) {
      BF_LOG(kLogError, L"\n\tGetExitCodeProcess() failed Error(%u)", GetLastError());
    }
    BF_LOG(kLogInfo, L"GetExitCodeProcess returns (%u)", *exitCode);
    CloseHandle(info.hProcess);
  }
  BF_LOG(kLogInfo, L"end.");
  return true;
}

}  // namespace buildfetch
