/*
 * Finds older client agents through the registry's App Paths entries, stops and disables their
 * services, and silently runs an old agent's own uninstaller. Both paths begin with the same
 * version list: stopping walks it and handles each entry that is older and known, while removal
 * takes the first older entry. Removal then goes from the version to the App Paths key, to the
 * folder, to the secrets, and last to the command line. Service handles and secrets sit in small
 * types whose destructors close or wipe them on every return.
 */
#include "deploy/buildfetch/oldagent.h"

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>

#include "agent/core/osversion.h"
#include "agent/core/textconv.h"
#include "deploy/buildfetch/bflog.h"
#include "deploy/buildfetch/prodfolder.h"
#include "platform/base/files.h"
#include "platform/base/scope_guard.h"
#include "platform/base/time.h"
#include "platform/registry/registry.h"
#include "platform/service/winsvc.h"
#include "setup/installer/launch.h"
#include "setup/installer/setuphelp.h"
#include "support/agentutil/agentutil.h"
#include "support/agentutil/clientdb/clientdb.h"
#include "support/agentutil/clientdb/persistinfo.h"
#include "support/srvinfo/apppaths.h"

namespace buildfetch {
namespace {

// Each sub-key is named after a program. The listing reads versions out of those names, and the
// removal appends one such name to reach a single agent's key.
constexpr const WCHAR* kAppPathsKey = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths";
constexpr DWORD kNameChars = 260;
constexpr DWORD kTextBytes = 260;
constexpr DWORD kGuidBytes = 100;
// The old agent's identity record in its client database: its uninstall password at 50..149.
constexpr DWORD kCloudIdRecord = 2;
constexpr int kCloudIdType = 3;
constexpr int kCloudIdBytes = 150;
// The password field runs to the end of the record: 150 - 50 leaves 100 bytes, the most that is
// copied out of it.
constexpr int kPasswordOffset = 50;

// Clears memory that held a secret; the writes are not optimised away.
void Wipe(void* memory, size_t bytes) {
  volatile unsigned char* p = static_cast<volatile unsigned char*>(memory);
  while (bytes-- > 0) *p++ = 0;
}

// The low byte is the major and the high byte the minor, so 0x050A gives "Vuzori Dirad 10.5". The
// minor is not padded here, unlike in the service program's name.
std::wstring ServiceName(WORD version) {
  WCHAR name[64] = {};
  std::swprintf(name, 64, L"Vuzori Dirad %d.%d", version & 0xFF, version >> 8);
  return name;
}

// Strict order, major first: against 10.5 both 9.8 and 10.4 are older, while 10.5 itself is not,
// so the current version does not count as an old one.
bool Older(BYTE major, BYTE minor, const BYTE* than) {
  return major < than[0] || (major == than[0] && minor < than[1]);
}

// The service handles of one stop or change, closed on every way out.
struct ServiceHandles {
  SC_HANDLE manager = nullptr;
  SC_HANDLE service = nullptr;
  // The service handle is closed before the manager it was opened from. When Open fails halfway
  // the service is still null, and the manager alone is closed.
  ~ServiceHandles() {
    if (service != nullptr) CloseServiceHandle(service);
    if (manager != nullptr) CloseServiceHandle(manager);
  }
  // Leaves whatever it opened in the struct even on failure, so a caller can simply return. The
  // manager is asked for full access, which Windows normally grants to administrators; the service
  // gets just the rights named in `access`.
  bool Open(WORD version, DWORD access) {
    const std::wstring name = ServiceName(version);
    BF_LOG(kLogInfo, L"Vuzori Dirad Service Name is %s", name.c_str());
    manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (manager == nullptr) {
      BF_LOG(kLogError, L"OpenSCManager Failed %lu", static_cast<unsigned long>(GetLastError()));
      return false;
    }
    service = OpenServiceW(manager, name.c_str(), access);
    if (service == nullptr) {
      BF_LOG(kLogError, L"OpenService Failed %lu", static_cast<unsigned long>(GetLastError()));
      return false;
    }
    return true;
  }
};

// The structure has a fixed size, so `needed` is there because the call demands it and is not
// looked at.
bool QueryStatus(SC_HANDLE service, SERVICE_STATUS_PROCESS* status) {
  DWORD needed = 0;
  if (QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(status), sizeof(*status),
                           &needed)) {
    return true;
  }
  BF_LOG(kLogError, L"QueryServiceStatusEx failed (%d)", static_cast<int>(GetLastError()));
  return false;
}

// Polls until the service has stopped, at its wait hint kept within bounds; a stop that never
// ends is given up after the overall limit.
bool WaitForStop(SC_HANDLE service, SERVICE_STATUS_PROCESS* status) {
  // GetTickCount64 counts from system start, so a change of the clock does not shorten or stretch
  // the limit. `status` must already be filled in, since the loop tests it before making its first
  // query.
  const ULONGLONG start = GetTickCount64();
  while (status->dwCurrentState != SERVICE_STOPPED) {
    if (GetTickCount64() - start >= setup::kServiceStopLimitMs) {
      BF_LOG(kLogError, L"Service did not stop in time.");
      return false;
    }
    // The hint is taken anew on each round: QueryStatus overwrites the structure, and a service
    // may report another hint while it is stopping.
    Sleep(setup::ServiceStopPollMs(status->dwWaitHint));
    if (!QueryStatus(service, status)) return false;
  }
  BF_LOG(kLogInfo, L"Service stopped successfully.");
  return true;
}

// The machine text of an agent of major 10 or above: the product data, else the MAC address.
bool ProductDataOrMac(char* text) {
  // Both sources write to the same buffer and are told it holds kTextBytes, so `text` must be at
  // least that large.
  if (GetAvData(text, kTextBytes)) return true;
  BF_LOG(kLogError, L"Unable to read av data.. going for backup method");
  if (getMAC(text, kTextBytes)) return true;
  BF_LOG(kLogError, L"Unable to get backup method ... hence returning");
  return false;
}

// The secrets of one removal, wiped when it ends however it ends.
struct Credential {
  char machine[kTextBytes] = {};
  char guid[kGuidBytes] = {};
  BYTE key[kTextBytes] = {};
  char cipher[kTextBytes] = {};
  WCHAR wide[kTextBytes] = {};
  std::wstring commandLine;
  // One object covers the many early returns of the removal. The destructor body runs before the
  // members are destroyed, so the string's characters are wiped while its memory is still its own.
  ~Credential() {
    Wipe(machine, sizeof(machine));
    Wipe(guid, sizeof(guid));
    Wipe(key, sizeof(key));
    Wipe(cipher, sizeof(cipher));
    Wipe(wide, sizeof(wide));
    if (!commandLine.empty()) Wipe(commandLine.data(), commandLine.size() * sizeof(WCHAR));
  }
};

}  // namespace

bool IsKnownOldAgentVersion(BYTE major, BYTE minor) { return setup::IsOldAgentVersion(major, minor); }

// Version 10.5 gives "agentsvc1005.exe" and 9.12 gives "agentsvc912.exe". swprintf returns a
// negative number when the buffer is too small, which the last test turns into false.
bool AgentServiceProgramName(BYTE major, BYTE minor, WCHAR* name, DWORD chars) {
  if (name == nullptr || chars == 0) return false;
  const int n = (major == 3 && minor == 0) ? std::swprintf(name, chars, L"agentsvc.exe")
                                           : std::swprintf(name, chars, L"agentsvc%d%02d.exe", major, minor);
  return n > 0 && static_cast<DWORD>(n) < chars;
}

// Keeps each sub-key name that VersionFromSubKey recognises as an agent program. Entries stay in
// the order they were met and are not compared with each other, so a version met in both views
// takes two places. After a false return the list may hold what was found up to then.
bool GetClientAgentVersionsFromAppPaths(AgentVersionList* list, DWORD* error) {
  if (list == nullptr || error == nullptr) {
    BF_LOG(kLogError, L"Invalid Arguments.");
    return false;
  }
  *error = 0;
  list->count = 0;
  // A 64-bit Windows has a 32-bit and a 64-bit registry view, and an agent may be registered
  // through either, so both are walked there; a 32-bit system needs one pass.
  const REGSAM views[2] = {KEY_ENUMERATE_SUB_KEYS | KEY_WOW64_32KEY, KEY_ENUMERATE_SUB_KEYS | KEY_WOW64_64KEY};
  const WCHAR* viewNames[2] = {L"32-bit", L"64-bit"};
  const int passes = Is64BitOS() ? 2 : 1;
  for (int pass = 0; pass < passes; ++pass) {
    REGSAM access = views[pass];
    srvinfo::AdjustWow64AccessMask(&access);
    HKEY key = nullptr;
    LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kAppPathsKey, 0, access, &key);
    if (status != ERROR_SUCCESS) {
      BF_LOG(kLogError, L"RegOpenKeyEx() Failed with error(%u).", static_cast<DWORD>(status));
      return false;
    }
    // The guard belongs to the loop body, so the key of one view is closed before the next view is
    // opened, and also on the error returns.
    ScopeGuard close([&] { RegCloseKey(key); });
    // Ends at five entries so that the writes below stay inside the array. If the first view fills
    // the list, the second pass opens its key but reads nothing.
    for (DWORD index = 0; list->count < kMaxAgentVersions; ++index) {
      WCHAR name[kNameChars] = {};
      DWORD chars = kNameChars;
      status = RegEnumKeyExW(key, index, name, &chars, nullptr, nullptr, nullptr, nullptr);
      if (status == ERROR_NO_MORE_ITEMS) break;
      if (status != ERROR_SUCCESS) {
        BF_LOG(kLogError, L"RegEnumKeyEx() Failed with error(%u)", static_cast<DWORD>(status));
        return false;
      }
      srvinfo::Version version{};
      const srvinfo::NameMatch match = srvinfo::VersionFromSubKey(name, srvinfo::kAgentProgram, version);
      // A name that belongs to another program is passed over, whereas one reported as invalid
      // ends the whole listing with a failure.
      if (match == srvinfo::NameMatch::None) continue;
      if (match == srvinfo::NameMatch::Invalid) {
        BF_LOG(kLogError, L"StringCchCopy() Failed for szVersion with error(%u)", 0x8007007Au);
        return false;
      }
      list->versions[list->count][0] = version.major;
      list->versions[list->count][1] = version.minor;
      ++list->count;
      BF_LOG(kLogInfo, L"Key name found (%s) in (%s) registry branch", name, viewNames[pass]);
    }
  }
  BF_LOG(kLogInfo, L"Finished.");
  return true;
}

// Returns the first listed agent that is older than `current`, which need not be the oldest one.
// False covers a failed listing, an empty list and a list without an older agent; apart from
// invalid arguments, `found` is then 0.0.
bool IsOldClientAgentInstalled(const BYTE* current, BYTE* found, DWORD* error) {
  if (current == nullptr || found == nullptr || error == nullptr) {
    BF_LOG(kLogError, L"Invalid Arguments.");
    return false;
  }
  *error = 0;
  found[0] = found[1] = 0;
  AgentVersionList list{};
  if (!GetClientAgentVersionsFromAppPaths(&list, error)) {
    BF_LOG(kLogError, L"IsClientAgentInstalled() Failed with error(%u).", *error);
    return false;
  }
  if (list.count == 0) {
    BF_LOG(kLogError, L"IsClientAgentInstalled() returns no version found.");
    return false;
  }
  BF_LOG(kLogInfo, L"Current Version: Major (%d) Minor (%d).", current[0], current[1]);
  for (int i = 0; i < list.count; ++i) {
    const BYTE major = list.versions[i][0], minor = list.versions[i][1];
    BF_LOG(kLogInfo, L"Comparing current version with found one: Major (%d) Minor (%d).", major, minor);
    if (Older(major, minor, current)) {
      found[0] = major;
      found[1] = minor;
      return true;
    }
  }
  BF_LOG(kLogInfo, L"Finished.");
  return false;
}

// Tries the view this process sees by default and, if that open fails and `otherView` is set, a
// view named explicitly. A key that opens but has no "Path" value is not looked up a second time.
bool GetRegAppPath(const WCHAR* appPathKey, WCHAR* folder, DWORD bytes, DWORD* error, bool otherView) {
  if (appPathKey == nullptr || folder == nullptr || error == nullptr || bytes == 0) {
    BF_LOG(kLogError, L"Invalid Arguments.");
    return false;
  }
  BF_LOG(kLogInfo, L"Calling RegOpenKeyEx() with Reg AppPathKey(%s).", appPathKey);
  HKEY key = nullptr;
  LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, appPathKey, 0, KEY_QUERY_VALUE, &key);
  if (status != ERROR_SUCCESS && otherView) {
    REGSAM access = KEY_QUERY_VALUE | (Is64BitOS() ? KEY_WOW64_32KEY : KEY_WOW64_64KEY);
    srvinfo::AdjustWow64AccessMask(&access);
    status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, appPathKey, 0, access, &key);
  }
  if (status != ERROR_SUCCESS) {
    BF_LOG(kLogError, L"RegOpenKeyEx() Failed with error(%u).", static_cast<DWORD>(status));
    return false;
  }
  DWORD size = bytes;
  status = RegQueryValueExW(key, L"Path", nullptr, nullptr, reinterpret_cast<BYTE*>(folder), &size);
  RegCloseKey(key);
  if (status != ERROR_SUCCESS) {
    BF_LOG(kLogError, L"RegQueryValueEx() Failed with error(%u).", static_cast<DWORD>(status));
    return false;
  }
  // Registry strings may be stored without a terminator, so the last character is forced to null.
  // For a shorter value without one the caller must have zeroed the buffer, as the removal does.
  folder[bytes / sizeof(WCHAR) - 1] = L'\0';
  // Cuts from the last backslash on: "C:\Agent\" becomes "C:\Agent". The value therefore has to
  // end in a backslash, or its last folder name would be lost.
  WCHAR* slash = std::wcsrchr(folder, L'\\');
  if (slash == nullptr) {
    BF_LOG(kLogError, L"_tcsrchr() Failed.");
    return false;
  }
  *slash = L'\0';
  BF_LOG(kLogInfo, L"RegQueryValueEx() success with path(%s).", folder);
  return true;
}

bool StopClientAgentService(WORD version, DWORD* error) {
  if (error != nullptr) *error = 0;
  ServiceHandles handles;
  if (!handles.Open(version, SERVICE_STOP | SERVICE_ENUMERATE_DEPENDENTS | SERVICE_QUERY_STATUS)) return false;
  SERVICE_STATUS_PROCESS status{};
  if (!QueryStatus(handles.service, &status)) return false;
  if (status.dwCurrentState == SERVICE_STOPPED) {
    BF_LOG(kLogError, L"Service is already stopped.");
    return true;
  }
  BF_LOG(kLogInfo, L"serviceStatusProcess.dwWaitHint (%d)", static_cast<int>(status.dwWaitHint));
  // A service that is already stopping does not accept another stop control, so this joins the
  // wait instead of sending one.
  if (status.dwCurrentState == SERVICE_STOP_PENDING) return WaitForStop(handles.service, &status);

  SERVICE_STATUS answer{};
  if (!ControlService(handles.service, SERVICE_CONTROL_STOP, &answer)) {
    BF_LOG(kLogError, L"ControlService Failed %lu", static_cast<unsigned long>(GetLastError()));
    return false;
  }
  // ControlService answers with the plain SERVICE_STATUS. The state and the hint are copied over
  // because WaitForStop uses both in its first round, before it has queried for itself.
  status.dwCurrentState = answer.dwCurrentState;
  status.dwWaitHint = answer.dwWaitHint;
  if (!WaitForStop(handles.service, &status)) return false;
  BF_LOG(kLogInfo, L"Exit.");
  return true;
}

// Changes the start type alone: the other settings are passed as no change or null, which leaves
// them as they were. The kind is checked before a handle is opened.
bool UpdateClientAgentServiceStatus(WORD version, int kind, DWORD* error) {
  if (error != nullptr) *error = 0;
  if (kind != setup::kStartAutomatic && kind != setup::kStartDisabled) return false;
  ServiceHandles handles;
  if (!handles.Open(version, SERVICE_CHANGE_CONFIG)) return false;
  const DWORD startType = kind == setup::kStartAutomatic ? SERVICE_AUTO_START : SERVICE_DISABLED;
  if (!ChangeServiceConfigW(handles.service, SERVICE_NO_CHANGE, startType, SERVICE_NO_CHANGE, nullptr, nullptr, nullptr,
                            nullptr, nullptr, nullptr, nullptr)) {
    BF_LOG(kLogError, L"ChangeServiceConfig Failed ");
    return false;
  }
  BF_LOG(kLogInfo, L"Exit.");
  return true;
}

// `error` becomes 1 for a missing version and 2 for a failed listing. True means that the list was
// walked, not that each service stopped: the failure of a single agent is logged and the loop goes
// on.
bool StopOldClientAgents(const BYTE* current, DWORD* error) {
  if (error == nullptr) return false;
  if (current == nullptr) {
    *error = 1;
    BF_LOG(kLogError, L"Invalid Arguments.");
    return false;
  }
  *error = 0;
  AgentVersionList list{};
  DWORD listError = 0;
  if (!GetClientAgentVersionsFromAppPaths(&list, &listError)) {
    *error = 2;
    BF_LOG(kLogError, L"IsClientAgentInstalled() Failed with error(%u).", listError);
    return false;
  }
  BF_LOG(kLogInfo, L"No of CA installed : %d.", list.count);
  for (int i = 0; i < list.count; ++i) {
    const BYTE major = list.versions[i][0], minor = list.versions[i][1];
    BF_LOG(kLogInfo, L"Client agent [%d] Verion : %d.%d", i + 1, major, minor);
    // Both tests must pass, so an older agent that is not among the known versions is left
    // running, as is the current one.
    if (!Older(major, minor, current) || !IsKnownOldAgentVersion(major, minor)) continue;
    BF_LOG(kLogInfo, L"Version (%d.%d) is compatible to stop", major, minor);
    const WORD version = setup::AgentVersion(major, minor);
    DWORD stepError = 0;
    if (!StopClientAgentService(version, &stepError)) BF_LOG(kLogError, L"Unable to stop service.");
    // Tried even when the stop failed, so that a service still running now can at least be kept
    // from starting at the next boot.
    if (!UpdateClientAgentServiceStatus(version, setup::kStartDisabled, &stepError)) {
      BF_LOG(kLogError, L"Unable to disable service.");
    }
  }
  BF_LOG(kLogInfo, L"Success.");
  return true;
}

// Reads the database in the old agent's own "config" folder. A password in the identity record
// wins; a failed read or an empty password falls back to the MAC address, while a database that
// cannot be opened ends the call.
bool PrepSetupGetUninstPwdDetails(char* text, DWORD size, const WCHAR* folder) {
  if (text == nullptr || folder == nullptr || size == 0) {
    BF_LOG(kLogError, L"Invalid input to function.");
    return false;
  }
  std::memset(text, 0, size);
  WCHAR path[kNameChars] = {};
  // Expands short 8.3 names. When the buffer is too small the call returns the size it needs, so a
  // result of 260 or more counts as a failure just as 0 does.
  const DWORD chars = GetLongPathNameW(folder, path, kNameChars);
  if (chars == 0 || chars >= kNameChars) {
    BF_LOG(kLogError, L"GetLongPathNameW failed(%lu).", static_cast<unsigned long>(GetLastError()));
    return false;
  }
  std::wstring config(path);
  if (config.empty() || config.back() != L'\\') config += L'\\';
  config += L"config\\";
  WCHAR dbPath[kNameChars] = {};
  // Refuses paths of 248 characters or more (248 + 12 = 260), which leaves at least 12 characters
  // free in the buffer handed to the database call.
  if (config.size() + 12 >= kNameChars) return false;
  std::wcscpy(dbPath, config.c_str());
  void* db = nullptr;
  if (!CLOpenDatabaseWithPath(&db, dbPath)) {
    BF_LOG(kLogError, L"CLOpenDatabaseWithPath() failed.");
    return false;
  }
  unsigned char record[kCloudIdBytes] = {};
  ScopeGuard wipeRecord([&] { Wipe(record, sizeof(record)); });
  bool usePassword = false;
  if (!CLGetDataByType(db, kCloudIdRecord, kCloudIdType, kCloudIdBytes, record)) {
    BF_LOG(kLogError, L"CLGetDataByType() failed.");
  } else {
    usePassword = record[kPasswordOffset] != 0;
  }
  if (!CLCloseDatabase(db)) BF_LOG(kLogError, L"CLCloseDatabase() failed.");

  char buffer[kTextBytes] = {};
  ScopeGuard wipeBuffer([&] { Wipe(buffer, sizeof(buffer)); });
  if (usePassword) {
    const char* password = reinterpret_cast<const char*>(record + kPasswordOffset);
    // A password may fill its 100 bytes without a terminator, hence strnlen. The target is 260
    // zeroed bytes, so the copied text is terminated even then.
    std::memcpy(buffer, password, strnlen(password, kCloudIdBytes - kPasswordOffset));
  } else if (!getMAC(buffer, kTextBytes)) {
    BF_LOG(kLogError, L"getMAC failed.");
    return false;
  }
  const size_t length = std::strlen(buffer);
  // The terminator needs room too: 259 characters fit a buffer of 260, but 260 do not.
  if (length >= size) return false;
  std::memcpy(text, buffer, length + 1);
  BF_LOG(kLogInfo, L"Exit.");
  return true;
}

// Removes one agent per call. The checks and secrets come first, so a failure among them ends the
// call before anything is launched; a GUID that cannot be read is the exception and goes on as
// empty text.
bool UninstallOldClientAgent(const BYTE* current, int upgradeType) {
  if (current == nullptr) {
    BF_LOG(kLogError, L"Invalid Arguments.");
    return false;
  }
  BF_LOG(kLogInfo, L"Check For IsOldClientAgentInstalled().");
  BYTE found[2] = {};
  DWORD error = 0;
  if (!IsOldClientAgentInstalled(current, found, &error)) {
    BF_LOG(kLogError, L"IsOldClientAgentInstalled() Failed with error(%u).", error);
    return false;
  }
  const BYTE major = found[0], minor = found[1];
  WCHAR program[kNameChars] = {};
  if (!AgentServiceProgramName(major, minor, program, kNameChars)) return false;
  // The service program's name is also the name of its App Paths key, so for 10.5 the key ends in
  // "agentsvc1005.exe".
  const std::wstring keyPath = std::wstring(kAppPathsKey) + L"\\" + program;
  BF_LOG(kLogInfo, L"Calling GetRegAppPath() with Reg AppPath key(%s).", keyPath.c_str());
  WCHAR folder[kNameChars] = {};
  if (!GetRegAppPath(keyPath.c_str(), folder, sizeof(folder), &error, true)) {
    BF_LOG(kLogError, L"GetRegAppPath() Failed with error(%u).", error);
    return false;
  }
  BF_LOG(kLogInfo, L"GetRegAppPath() success with Reg AppPath(%s).", folder);

  Credential secret;
  // Below major 10 the secret is looked for in the old agent's folder first. Whatever the source,
  // the text lands in `machine`, so the key and cipher steps need not know where it came from.
  if (major < 10) {
    if (!PrepSetupGetUninstPwdDetails(secret.machine, kTextBytes, folder)) return false;
  } else if (!ProductDataOrMac(secret.machine)) {
    return false;
  }
  if (major < 10) BF_LOG(kLogInfo, L"Called for KVX");
  WCHAR folderCopy[kNameChars] = {};
  // The GUID readers work on a copy, so `folder` still holds the path as read when the
  // uninstaller's path is built from it.
  std::wcscpy(folderCopy, folder);
  const bool decrypted = major >= 10 && minor >= 5;
  const bool guidRead = decrypted ? GetClientGUIDFromPathDecrypted(folderCopy, kNameChars, secret.guid, kGuidBytes)
                                  : GetClientGUIDFromPath(folderCopy, kNameChars, secret.guid, kGuidBytes);
  if (!guidRead || secret.guid[0] == '\0') {
    BF_LOG(kLogError, L"Client Data not found.");
    secret.guid[0] = '\0';
  }
  // Goes in as the size of the key buffer; the value it holds after the call is passed to
  // GenerateCipher as the key's length.
  DWORD keySize = kTextBytes;
  if (!DeriveMasterKey(secret.machine, secret.guid, secret.key, &keySize)) {
    BF_LOG(kLogError, L"Unable to perform required task.");
    return false;
  }
  // Versions 10.0 to 10.4 take no credential; below 10 it carries a time stamp.
  const bool makeCipher = major < 10 || minor > 4;
  if (makeCipher && !GenerateCipher(secret.machine, secret.guid, secret.key, static_cast<int>(keySize), secret.cipher,
                                    kTextBytes, major < 10 ? TRUE : FALSE)) {
    BF_LOG(kLogError, L"Unable to genratecipher.");
    return false;
  }
  const bool withCredential = minor > 4;
  if (withCredential) {
    // Without this test an empty cipher would start the uninstaller with its credential missing.
    if (secret.cipher[0] == '\0') {
      BF_LOG(kLogError, L"Empty buffer");
      return false;
    }
    if (!ConvertUTF8ToWideChar(secret.cipher, secret.wide, kTextBytes)) return false;
  }
  std::wstring options;
  // Types 0 and 2 share one set of options and other values get the second. Both end in a space
  // because the credential is appended directly.
  if (upgradeType == 0 || upgradeType == 2) {
    BF_LOG(kLogInfo, L"GetClientUpgradeType failed");
    options = L"/silent norvale ";
  } else {
    options = L"/silent withoutvzav ";
  }
  if (!IsKnownOldAgentVersion(major, minor)) {
    BF_LOG(kLogInfo, L"No old version found.");
    return false;
  }
  const std::wstring uninstaller = std::wstring(folder) + L"\\agentremove.exe";
  // The credential never reaches the log: only the options before it are shown.
  BF_LOG(kLogInfo, L"Calling ExecFile() with path(%s) param(%s)", uninstaller.c_str(), options.c_str());
  // The program path is quoted because a folder such as "Program Files" contains a space, where
  // the command line would otherwise split. The string is a member of `secret`, so it is wiped on
  // return.
  secret.commandLine = L"\"" + uninstaller + L"\" " + options + (withCredential ? secret.wide : L"");
  const bool started = ExecFile(secret.commandLine.c_str(), 0, 0, 0, nullptr);
  if (!started) {
    BF_LOG(kLogError, L"ExecFile() Failed.");
    // The shell call takes the program and its parameters apart, so this string leaves the path
    // out. It is not part of `secret` and has its own guard, which wipes it at the end of this
    // block.
    std::wstring parameters = options + (withCredential ? secret.wide : L"");
    ScopeGuard wipe([&] { Wipe(parameters.data(), parameters.size() * sizeof(WCHAR)); });
    DWORD shellError = 0;
    if (!setup::PsShellExecFile(uninstaller.c_str(), nullptr, parameters.c_str(), 0, 0, nullptr, &shellError)) {
      BF_LOG(kLogError, L"PsShellExecFile(%d) Failed. %s : %s", static_cast<int>(shellError), uninstaller.c_str(),
             options.c_str());
    }
  }
  // An uninstaller still running when the wait ends has not removed the old agent.
  const bool ended = WaitForRunningProcessToExit(L"agentremove.exe") >= 0;
  BF_LOG(kLogInfo, L"ExecFile() returns(%u)", started ? 1u : 0u);
  // The result rests on the wait rather than on `started`, because the shell may have launched the
  // uninstaller after the first attempt failed.
  if (!ended) {
    BF_LOG(kLogError, L"The old agent's uninstaller did not end.");
    return false;
  }
  BF_LOG(kLogInfo, L"Finished.");
  return true;
}

}  // namespace buildfetch
