/*
 * Records a shutdown or restart request as values under one registry key. The call checks the
 * machine name, then the caller's privilege, then creates the key, whose existence is itself the
 * mark of a pending request. The values are written one after another, and the first failure stops
 * the rest and has the key deleted.
 */
#include "platform/process/shutdown.h"

#include <cwchar>

#include "platform/process/process.h"
#include "platform/process/toolhelp.h"
#include "platform/registry/registry.h"

namespace {

constexpr const wchar_t* kShutdownKey = L"SYSTEM\\SimulatedMachine\\Shutdown";

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

bool ShutdownPrivilegeEnabled() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  PRIVILEGE_SET set{};
  set.PrivilegeCount = 1;
  set.Control = PRIVILEGE_SET_ALL_NECESSARY;
  BOOL enabled = FALSE;
  const bool asked =
      LookupPrivilegeValueW(nullptr, SE_SHUTDOWN_NAME, &set.Privilege[0].Luid) && PrivilegeCheck(token, &set, &enabled);
  CloseHandle(token);
  // PrivilegeCheck tells separately whether the check could be made and whether the privilege is
  // enabled; both must hold.
  return asked && enabled;
}

LSTATUS SetDword(HKEY key, const wchar_t* name, DWORD value) {
  return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
}

}  // namespace

extern "C" BOOL InitiateSystemShutdownW(LPWSTR machineName, LPWSTR message, DWORD timeout, BOOL forceAppsClosed,
                                        BOOL rebootAfterShutdown) {
  if (machineName != nullptr && machineName[0] != L'\0') return Fail(ERROR_BAD_NETPATH);
  if (!ShutdownPrivilegeEnabled()) return Fail(ERROR_PRIVILEGE_NOT_HELD);
  HKEY key = nullptr;
  DWORD disposition = 0;
  // One call both creates the key and tells through disposition whether it was there before, so no
  // separate existence test is needed.
  LSTATUS status =
      RegCreateKeyExW(HKEY_LOCAL_MACHINE, kShutdownKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, &disposition);
  if (status != ERROR_SUCCESS) return Fail(static_cast<DWORD>(status));
  // One request at a time, as the system has: the key stays until the restart is carried out.
  if (disposition == REG_OPENED_EXISTING_KEY) {
    RegCloseKey(key);
    return Fail(ERROR_SHUTDOWN_IN_PROGRESS);
  }
  const wchar_t* text = message != nullptr ? message : L"";
  status = SetDword(key, L"Restart", rebootAfterShutdown ? 1 : 0);
  if (status == ERROR_SUCCESS) status = SetDword(key, L"Timeout", timeout);
  if (status == ERROR_SUCCESS) status = SetDword(key, L"Force", forceAppsClosed ? 1 : 0);
  if (status == ERROR_SUCCESS) {
    // The size is in bytes and includes the terminator: "Hi" takes (2 + 1) * sizeof(wchar_t).
    status = RegSetValueExW(key, L"Message", 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                            static_cast<DWORD>((std::wcslen(text) + 1) * sizeof(wchar_t)));
  }
  RegCloseKey(key);
  if (status != ERROR_SUCCESS) {
    // Left in place, a half-written key would make the next request fail with
    // ERROR_SHUTDOWN_IN_PROGRESS.
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, kShutdownKey);
    return Fail(static_cast<DWORD>(status));
  }
  return TRUE;
}
