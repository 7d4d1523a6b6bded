// The calling process's token and privileges: a small store of which privileges are enabled, so
// that code that enables one leaves a trace a test can see.
#include <unistd.h>

#include <cwctype>
#include <mutex>
#include <set>
#include <string>

#include "platform/base/handles.h"
#include "platform/process/process.h"
#include "platform/process/token_object.h"
#include "platform/process/toolhelp.h"

namespace {

// Pairs a privilege's name with the low half of its LUID; the high half is zero throughout this
// table.
struct Privilege {
  const wchar_t* name;
  DWORD id;
};
constexpr Privilege kPrivileges[] = {
    {L"SeCreateTokenPrivilege", 2},
    {L"SeAssignPrimaryTokenPrivilege", 3},
    {L"SeLockMemoryPrivilege", 4},
    {L"SeIncreaseQuotaPrivilege", 5},
    {L"SeTcbPrivilege", 7},
    {L"SeSecurityPrivilege", 8},
    {L"SeTakeOwnershipPrivilege", 9},
    {L"SeLoadDriverPrivilege", 10},
    {L"SeSystemProfilePrivilege", 11},
    {L"SeSystemtimePrivilege", 12},
    {L"SeBackupPrivilege", 17},
    {L"SeRestorePrivilege", 18},
    {L"SeShutdownPrivilege", 19},
    {L"SeDebugPrivilege", 20},
    {L"SeChangeNotifyPrivilege", 23},
    {L"SeRemoteShutdownPrivilege", 24},
    {L"SeImpersonatePrivilege", 29},
    {L"SeCreateGlobalPrivilege", 30},
};

// Accepts only ids in the table. The high part is tested first because the table and the enabled
// set hold just the low 32 bits, so an id differing only above them would otherwise match.
bool Known(const LUID& luid) {
  if (luid.HighPart != 0) return false;
  for (const Privilege& p : kPrivileges)
    if (p.id == luid.LowPart) return true;
  return false;
}

// Compares without regard to case. The loop stops at the shorter name's end, so the last test is
// what rejects a prefix: "SeDebug" against "SeDebugPrivilege" ends up comparing the terminator
// with 'P'.
bool SameName(const wchar_t* a, const wchar_t* b) {
  for (; *a != L'\0' && *b != L'\0'; ++a, ++b)
    if (std::towupper(static_cast<wint_t>(*a)) != std::towupper(static_cast<wint_t>(*b))) return false;
  return *a == *b;
}

// The privileges enabled in the process's token (one token per process, as the system has).
struct TokenState {
  // Guards the enabled set, which every token handle shares; a handle itself contributes only its
  // access rights.
  std::mutex mutex;
  std::set<DWORD> enabled;
};
TokenState& State() {
  static auto* state = new TokenState();  // never destroyed: handles may outlive static destruction
  return *state;
}

using Token = plat::ProcessToken;

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

}  // namespace

extern "C" BOOL LookupPrivilegeValueW(LPCWSTR systemName, LPCWSTR name, PLUID luid) {
  if (name == nullptr || luid == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  // A null or empty system name means this machine; any other name is refused, even if it names
  // this one.
  if (systemName != nullptr && *systemName != L'\0') return Fail(ERROR_ACCESS_DENIED);
  for (const Privilege& p : kPrivileges) {
    if (SameName(p.name, name)) {
      *luid = LUID{p.id, 0};
      return TRUE;
    }
  }
  return Fail(ERROR_NO_SUCH_PRIVILEGE);
}

// The access asked for is granted as it stands and kept in the token object, where
// AdjustTokenPrivileges and PrivilegeCheck test it on each call.
extern "C" BOOL OpenProcessToken(HANDLE process, DWORD desiredAccess, HANDLE* token) {
  if (token == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  *token = nullptr;
  // Only the calling process's own token is reachable.
  if (process != GetCurrentProcess() && GetProcessId(process) != static_cast<DWORD>(getpid()))
    return Fail(ERROR_ACCESS_DENIED);
  *token = plat::InsertHandle(std::make_shared<Token>(desiredAccess));
  return TRUE;
}

extern "C" BOOL AdjustTokenPrivileges(HANDLE token, BOOL disableAll, PTOKEN_PRIVILEGES newState, DWORD bufferLength,
                                      PTOKEN_PRIVILEGES previous, DWORD* returnLength) {
  auto object = plat::LookupHandleAs<Token>(token);
  if (!object) return FALSE;
  if ((object->access & TOKEN_ADJUST_PRIVILEGES) == 0) return Fail(ERROR_ACCESS_DENIED);
  if (!disableAll && newState == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  TokenState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  // This copy serves both to work out what changed and to undo the change. The lock is held
  // throughout, so other threads never see a state that is then rolled back.
  std::set<DWORD> before = state.enabled;
  bool allKnown = true;
  if (disableAll) {
    state.enabled.clear();
  } else {
    for (DWORD i = 0; i < newState->PrivilegeCount; ++i) {
      const LUID_AND_ATTRIBUTES& p = newState->Privileges[i];
      if (!Known(p.Luid)) {
        allKnown = false;
        // An unknown id doesn't stop the call: the remaining entries still apply, and the last
        // error reports it at the end.
        continue;
      }
      if (p.Attributes & SE_PRIVILEGE_ENABLED) {
        state.enabled.insert(p.Luid.LowPart);
      } else {
        state.enabled.erase(p.Luid.LowPart);
      }
    }
  }
  if (previous != nullptr) {
    // The former state of what changed: one entry fits the record as declared.
    DWORD changed = 0;
    const DWORD room = bufferLength < sizeof(TOKEN_PRIVILEGES) ? 0 : 1;
    // Privileges that were on and are now off, recorded as enabled so that passing the record back
    // as the new state turns them on again.
    for (DWORD id : before) {
      if (state.enabled.count(id) != 0) continue;
      if (changed < room) previous->Privileges[changed] = LUID_AND_ATTRIBUTES{LUID{id, 0}, SE_PRIVILEGE_ENABLED};
      ++changed;
    }
    // The opposite case, recorded with attributes 0. With 20 already enabled, a request for 18 and
    // 20 records only 18, and passing that back disables 18 alone.
    for (DWORD id : state.enabled) {
      if (before.count(id) != 0) continue;
      if (changed < room) previous->Privileges[changed] = LUID_AND_ATTRIBUTES{LUID{id, 0}, 0};
      ++changed;
    }
    if (returnLength != nullptr) *returnLength = sizeof(TOKEN_PRIVILEGES);
    if (changed > room) {
      // The caller would have no full record to restore from, so a failed call leaves the
      // privileges as they were.
      state.enabled = before;
      return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    previous->PrivilegeCount = changed;
  }
  // The result is TRUE even when some ids were unknown, so a caller has to read the last error to
  // tell full from partial success.
  SetLastError(allKnown ? ERROR_SUCCESS : ERROR_NOT_ALL_ASSIGNED);
  return TRUE;
}

extern "C" BOOL PrivilegeCheck(HANDLE token, PPRIVILEGE_SET privileges, BOOL* result) {
  auto object = plat::LookupHandleAs<Token>(token);
  if (!object) return FALSE;
  if ((object->access & TOKEN_QUERY) == 0) return Fail(ERROR_ACCESS_DENIED);
  if (privileges == nullptr || result == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  TokenState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  const bool all = (privileges->Control & PRIVILEGE_SET_ALL_NECESSARY) != 0;
  DWORD held = 0;
  for (DWORD i = 0; i < privileges->PrivilegeCount; ++i) {
    const bool on =
        privileges->Privilege[i].Luid.HighPart == 0 && state.enabled.count(privileges->Privilege[i].Luid.LowPart) != 0;
    if (on) privileges->Privilege[i].Attributes |= 0x80000000u;  // SE_PRIVILEGE_USED_FOR_ACCESS
    // With all required, two of three held gives FALSE; otherwise one is enough. An empty set
    // therefore passes the first test and fails the second.
    held += on ? 1 : 0;
  }
  *result = (all ? held == privileges->PrivilegeCount : held > 0) ? TRUE : FALSE;
  return TRUE;
}
