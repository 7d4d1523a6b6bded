// Stopping old agents' services and clearing the registry entries that would keep the system's own
// programs from running normally (a debugger set for them, a compatibility layer).
#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <string>
#include <utility>

#include "platform/base/scope_guard.h"
#include "platform/base/textconv.h"
#include "platform/base/time.h"
#include "platform/registry/registry.h"
#include "platform/service/winsvc.h"
#include "setup/installer/setuphelp.h"
#include "support/srvinfo/apppaths.h"

namespace setup {
namespace {

constexpr const wchar_t* kDebuggerKey =
    L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Image File Execution Options";
constexpr const wchar_t* kLayersKey = L"Software\\Microsoft\\Windows NT\\CurrentVersion\\AppCompatFlags\\Layers";
// Registry key names have at most 255 characters, so one fits here with its terminator.
constexpr DWORD kNameChars = 260;

constexpr const wchar_t* kProgramNames[] = {
    L"AGENTSVC.EXE", L"BUILDFETCH.EXE", L"AGENTREMOVE.EXE", L"HUBAGENT.EXE", L"HUBCONSOLE.EXE",
    L"HUBSWEEP.EXE", L"OVRALNCH.EXE",   L"VZNTDESK.EXE",    L"CASPATCH.EXE", L"CAPATCH.EXE",
};

// The agent versions whose services an installation may stop (major, minor).
constexpr std::pair<BYTE, BYTE> kOldAgentVersions[] = {
    {3, 50}, {4, 0},  {4, 1},  {4, 2},  {4, 5},  {4, 6},  {5, 0},  {5, 1},  {5, 2},  {5, 3},  {6, 0},
    {6, 1},  {6, 2},  {6, 3},  {6, 4},  {7, 0},  {7, 1},  {7, 2},  {7, 3},  {7, 4},  {7, 5},  {7, 6},
    {7, 60}, {10, 0}, {10, 1}, {10, 2}, {10, 3}, {10, 4}, {10, 5}, {10, 6}, {10, 7}, {10, 8}, {10, 9},
};

// Ordinal comparison ignoring case, so the result does not depend on the user's locale and the
// capitals in the name table match any spelling.
bool SameText(const wchar_t* a, const wchar_t* b) { return CompareStringOrdinal(a, -1, b, -1, TRUE) == CSTR_EQUAL; }

std::wstring ServiceName(WORD version) {
  wchar_t name[64];
  // The low byte is the major number and comes first: 7.60 is packed as 0x3C07 and gives "Vuzori
  // Dirad 7.60".
  std::swprintf(name, 64, L"Vuzori Dirad %d.%d", version & 0xFF, version >> 8);
  return name;
}

bool QueryStatus(SC_HANDLE service, SERVICE_STATUS_PROCESS& status) {
  DWORD needed = 0;
  return QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&status), sizeof(status),
                              &needed) != FALSE;
}

// Waits for a stop under way to end; false when a query fails or the stop never ends.
bool WaitUntilStopped(SC_HANDLE service, SERVICE_STATUS_PROCESS status) {
  const ULONGLONG start = GetTickCount64();
  while (status.dwCurrentState != SERVICE_STOPPED) {
    // Tested before each sleep, so the wait can overrun the five minutes by about one poll, at
    // most 10 s.
    if (GetTickCount64() - start >= kServiceStopLimitMs) return false;
    // The hint is taken from the latest status, so the pace follows what the service reports while
    // it stops.
    Sleep(ServiceStopPollMs(status.dwWaitHint));
    if (!QueryStatus(service, status)) return false;
  }
  return true;
}

}  // namespace

// A hint of 0 gives 100 ms, which keeps the loop from spinning; 3000 stays 3000, and 60000 is cut
// to 10000 so that the end of the stop is noticed soon.
DWORD ServiceStopPollMs(DWORD waitHint) { return std::clamp<DWORD>(waitHint, 100, 10000); }

bool StopClientAgentServiceByVersion(WORD version, DWORD* error) {
  if (error == nullptr) return false;
  *error = 0;
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (manager == nullptr) return false;
  ScopeGuard closeManager([&] { CloseServiceHandle(manager); });
  SC_HANDLE service = OpenServiceW(manager, ServiceName(version).c_str(),
                                   SERVICE_STOP | SERVICE_ENUMERATE_DEPENDENTS | SERVICE_QUERY_STATUS);
  // A version whose service is not installed ends here with false, as any failed step does; *error
  // stays 0, so only the return value tells.
  if (service == nullptr) return false;
  ScopeGuard closeService([&] { CloseServiceHandle(service); });

  SERVICE_STATUS_PROCESS status{};
  if (!QueryStatus(service, status)) return false;
  if (status.dwCurrentState == SERVICE_STOPPED) return true;
  // A service already stopping does not accept another stop request, so that case goes straight to
  // the wait.
  if (status.dwCurrentState != SERVICE_STOP_PENDING) {
    SERVICE_STATUS plain{};
    if (!ControlService(service, SERVICE_CONTROL_STOP, &plain)) return false;
    // ControlService fills only the plain status structure; the wait needs the current state and
    // hint in the extended one.
    if (!QueryStatus(service, status)) return false;
  }
  return WaitUntilStopped(service, status);
}

bool SetClientAgentServiceStartType(WORD version, int kind, DWORD* error) {
  if (error == nullptr) return false;
  *error = 0;
  DWORD startType = 0;
  // The kind is settled before the service manager is opened, so an unknown one has no effect on
  // the system.
  if (kind == kStartAutomatic) {
    startType = SERVICE_AUTO_START;
  } else if (kind == kStartDisabled) {
    startType = SERVICE_DISABLED;
  } else {
    return false;
  }
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (manager == nullptr) return false;
  ScopeGuard closeManager([&] { CloseServiceHandle(manager); });
  SC_HANDLE service = OpenServiceW(manager, ServiceName(version).c_str(), SERVICE_CHANGE_CONFIG);
  if (service == nullptr) return false;
  ScopeGuard closeService([&] { CloseServiceHandle(service); });
  // SERVICE_NO_CHANGE and the null arguments keep the other settings. A new start type does not
  // stop a running service, which is why StopOldClientAgents stops it first.
  return ChangeServiceConfigW(service, SERVICE_NO_CHANGE, startType, SERVICE_NO_CHANGE, nullptr, nullptr, nullptr,
                              nullptr, nullptr, nullptr, nullptr) != FALSE;
}

bool IsOldAgentVersion(BYTE major, BYTE minor) {
  // Only exact pairs count: 7.6 and 7.60 are separate entries, and 4.3, which is not in the table,
  // is not an old version.
  for (const auto& [tableMajor, tableMinor] : kOldAgentVersions) {
    if (tableMajor == major && tableMinor == minor) return true;
  }
  return false;
}

bool StopOldClientAgents(const BYTE* current, DWORD* error) {
  if (error == nullptr) return false;
  *error = 0;
  if (current == nullptr) {
    *error = kStopOldNoVersion;
    return false;
  }
  AGENT_VERSION_LIST list{};
  int listError = 0;
  if (!srvinfo::GetClientAgentVersionsFromAppPaths(&list, &listError)) {
    *error = kStopOldNoVersionList;
    return false;
  }
  const srvinfo::Version mine{current[0], current[1]};
  for (BYTE i = 0; i < list.count; ++i) {
    const srvinfo::Version installed = srvinfo::VersionAt(list.versions[i]);
    // Both tests must pass: with 10.2 as the current version, 10.1 is handled, while 10.2 itself
    // and an unlisted 4.3 are left alone.
    if (srvinfo::Compare(installed, mine) >= 0 || !IsOldAgentVersion(installed.major, installed.minor)) continue;
    // One old agent that cannot be stopped or disabled does not keep the others from being handled.
    DWORD stepError = 0;
    const WORD version = AgentVersion(installed.major, installed.minor);
    // The service is disabled only once it has really stopped; after a failed stop its start type
    // stays as it was.
    if (StopClientAgentServiceByVersion(version, &stepError)) {
      SetClientAgentServiceStartType(version, kStartDisabled, &stepError);
    }
  }
  return true;
}

const wchar_t* ProgramNameSlot(int index) {
  // The table fills only the first 10 of the 100 slots; the rest give null, which the cleaning
  // loops skip, so names can be added without touching the loops.
  if (index < 0 || index >= static_cast<int>(std::size(kProgramNames))) return nullptr;
  return kProgramNames[index];
}

// True means only that every slot was visited; what happened to a single program's entry is not
// passed on.
bool CleanDebuggerRegKeys(DWORD* error) {
  if (error == nullptr) return false;
  for (int i = 0; i < kProgramNameSlots; ++i) {
    if (const wchar_t* name = ProgramNameSlot(i)) DeleteDebuggerRegKeyOfProgram(name, error);
  }
  return true;
}

bool CleanAppCompatFlagsRegValues(DWORD* error) {
  if (error == nullptr) return false;
  for (int i = 0; i < kProgramNameSlots; ++i) {
    if (const wchar_t* name = ProgramNameSlot(i)) DeleteAppCompatLayerValuesOfProgram(name, error);
  }
  return true;
}

bool DeleteDebuggerRegKeyOfProgram(const wchar_t* program, DWORD* error) {
  if (program == nullptr || error == nullptr) return false;
  HKEY options = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kDebuggerKey, 0, KEY_ALL_ACCESS, &options) != ERROR_SUCCESS) return false;
  ScopeGuard closeOptions([&] { RegCloseKey(options); });
  for (DWORD index = 0;; ++index) {
    WCHAR name[kNameChars] = {};
    // Reset on every turn, because the call overwrites it with the length of the name it returned.
    DWORD chars = kNameChars;
    if (RegEnumKeyExW(options, index, name, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    if (!SameText(name, program)) continue;
    HKEY subKey = nullptr;
    // An entry that cannot be opened is left in place, and the function still returns true.
    if (RegOpenKeyExW(options, name, 0, KEY_ALL_ACCESS, &subKey) == ERROR_SUCCESS) {
      bool hasDebugger = false;
      for (DWORD v = 0; !hasDebugger; ++v) {
        WCHAR value[kNameChars] = {};
        DWORD valueChars = kNameChars;
        if (RegEnumValueW(subKey, v, value, &valueChars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        hasDebugger = SameText(value, L"debugger");
      }
      // Our own handle is closed before the key is deleted through its parent.
      RegCloseKey(subKey);
      // The whole entry goes: a debugger entry may carry other values that belong to it.
      if (hasDebugger) SHDeleteKeyW(options, name);
    }
    break;  // only the first entry of that name
  }
  return true;
}

bool DeleteAppCompatLayerValuesOfProgram(const wchar_t* program, DWORD* error) {
  if (program == nullptr || error == nullptr) return false;
  for (HKEY hive : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
    HKEY layers = nullptr;
    // A hive without the key, or one that refuses access, is skipped so that the other is still
    // cleaned.
    if (RegOpenKeyExW(hive, kLayersKey, 0, KEY_ALL_ACCESS, &layers) != ERROR_SUCCESS) continue;
    for (DWORD index = 0;;) {
      WCHAR name[kNameChars] = {};
      DWORD chars = kNameChars;
      if (RegEnumValueW(layers, index, name, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
      // The value names are program paths, so only the part after the last backslash is compared:
      // "C:\Tools\agentsvc.exe" matches AGENTSVC.EXE. A name without a backslash is compared
      // whole.
      const wchar_t* slash = std::wcsrchr(name, L'\\');
      // A deleted value moves the later ones down by one: the same index is read again.
      if (SameText(slash != nullptr ? slash + 1 : name, program) && RegDeleteValueW(layers, name) == ERROR_SUCCESS) {
        continue;
      }
      // Also reached when a matching value could not be deleted; staying on its index would loop
      // forever.
      ++index;
    }
    RegCloseKey(layers);
  }
  return true;
}

}  // namespace setup
