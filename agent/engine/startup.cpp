// The core's two exports: start-up (identity, proxy settings, the task performers, the install-status
// thread, the server object, the heartbeat thread, the announcements) and clean-up in the reverse
// order. Neither lets an exception out.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "agent/core/clientblobs.h"
#include "agent/core/tenantinfo.h"
#include "agent/core/textconv.h"
#include "agent/engine/agentengine.h"
#include "agent/engine/engine.h"
#include "agent/engine/enginelog.h"
#include "platform/base/module.h"
#include "platform/com/guid.h"
#include "platform/kernel/sync.h"
#include "platform/kernel/threads.h"
#include "support/agentutil/agentutil.h"

namespace {

// Held through the whole of StartUp and CleanUp, so the two never overlap. It is not recursive,
// and CleanUp waits for threads while holding it, so code run by those threads must not take it.
std::mutex g_coreLock;  // the core's objects below, between start-up, clean-up and the heartbeat thread
// The install-status thread gets this handle as its argument, so it has to stay open until that
// thread has ended.
HANDLE g_cleanupEvent = nullptr;
HANDLE g_installStatusThread = nullptr;
IClientComm* g_serverObject = nullptr;

std::mutex g_modulesLock;
std::map<std::wstring, HMODULE>& Modules() {
  static std::map<std::wstring, HMODULE> modules;
  return modules;
}

// Each non-null entry stands for one LoadLibraryExW and is balanced by one FreeLibrary. Function
// pointers from AgentExport must not be used afterwards; clearing the map lets a later call load
// the module again.
void FreeAgentFolderModules() {
  std::lock_guard<std::mutex> lock(g_modulesLock);
  for (auto& [name, module] : Modules()) {
    if (module != nullptr) FreeLibrary(module);
  }
  Modules().clear();
}

// Null means that either the module or the export is missing. The cast is unchecked, so Fn has to
// match the real signature of the export.
template <typename Fn>
Fn AgentExport(const wchar_t* module, const char* name) {
  HMODULE h = AgentFolderModule(module);
  return h != nullptr ? reinterpret_cast<Fn>(GetProcAddress(h, name)) : nullptr;
}

// Writes the tenant's proxy settings once per installation (client record 41 remembers it).
void WriteTenantProxySettingsOnce() {
  BYTE written = 0;
  // A failed read counts as not written, so the settings are then written again rather than
  // skipped.
  if (GetClientBlobData(DB_ID_CLIENT_PROXY_SETT_WRITTEN, &written, 1) && written != 0) return;
  ENGINE_LOG_INFO("Writting proxy settings");
  CTenantInfo* tenant = CTenantInfo::getInstance(1);
  if (tenant == nullptr) {
    ENGINE_LOG_ERROR("getinstance failed");
    return;
  }
  auto settings = std::make_unique<CLIENT_PROXY_SETTINGS>();
  std::memset(settings.get(), 0, sizeof *settings);
  // chars is the capacity of the field in wide characters, not bytes. A missing or unconvertible
  // value is logged and the other settings are still handled.
  auto text = [&](const char* key, WCHAR* out, int chars, const char* missing, const char* unconverted) {
    char* value = nullptr;
    if (!tenant->GetTenantInfoOfGivenKey(key, &value) || value == nullptr) {
      ENGINE_LOG_ERROR("%s", missing);
      return;
    }
    if (!ConvertUTF8ToWideChar(value, out, static_cast<uint32_t>(chars))) ENGINE_LOG_ERROR("%s", unconverted);
    std::memset(value, 0, std::strlen(value));
    free(value);
  };
  int* number = nullptr;
  if (tenant->GetTenantInfoOfGivenKey("isProxySet", &number) && number != nullptr) {
    // Only 1 turns the proxy on: 0, 2 or a missing value all leave the flag at 0.
    settings->bProxyInUse = *number == 1 ? 1 : 0;
    free(number);
  } else {
    ENGINE_LOG_INFO("Did not find proxy setting configured");
  }
  text("proxyServer", settings->szProxyServer, 260, "GetTenantInfoOfGivenKey failed for TENANT_INFO_PROXY_SERVER",
       "Failed to convert proxy server name");
  // The pointer may still hold the address freed above; clearing it makes the null test below
  // speak for this lookup alone.
  number = nullptr;
  if (tenant->GetTenantInfoOfGivenKey("proxyPort", &number) && number != nullptr) {
    settings->nProxyPort = *number;
    free(number);
  } else {
    ENGINE_LOG_ERROR("GetTenantInfoOfGivenKey failed for TENANT_INFO_PROXY_PORT");
  }
  text("proxyUserName", settings->szProxyUser, 256, "GetTenantInfoOfGivenKey failed for TENANT_INFO_PROXY_USER",
       "Failed to convert proxy user name");
  text("proxyPassword", settings->szProxyPassword, 256, "GetTenantInfoOfGivenKey failed for TENANT_INFO_PROXY_PASS",
       "Failed to convert proxy pwd");
  if (!WriteProxySettings(settings.get())) {
    ENGINE_LOG_ERROR("WriteProxySettings failed");
  } else {
    // Recorded only after a successful write, so a failed one is tried again at the next start-up.
    written = 1;
    if (!SetClientBlobData(DB_ID_CLIENT_PROXY_SETT_WRITTEN, &written, 1)) {
      ENGINE_LOG_ERROR("SetClientBlobData failed for DB_ID_CLIENT_PROXY_SETT_WRITTEN");
    }
  }
  // The password never stays in memory longer than needed.
  std::memset(settings.get(), 0, sizeof *settings);
  // Pairs with getInstance above; a return added between the two would have to release the
  // instance as well.
  CTenantInfo::releaseInstance();
}

// An identifier is made only when the stored one cannot be read or is empty, so an existing client
// keeps its identity over restarts. Failures are logged and start-up goes on.
void EnsureIdentity() {
  char guid[100] = {};
  if (!GetClientGUID(guid, sizeof guid) || guid[0] == '\0') {
    if (GenerateClientGUID(guid)) {
      ENGINE_LOG_INFO("Client GUID generated");
      SetClientGUID(guid);
    } else {
      ENGINE_LOG_ERROR("Client GUID generation FAILED");
    }
  }
  char udi[100] = {};
  if (!GetClientUDI(udi, sizeof udi) || udi[0] == '\0') {
    if (ASGenerateClientUDI(udi, sizeof udi)) {
      ENGINE_LOG_INFO("Client UDI generated");
      SetClientUDI(udi);
    } else {
      ENGINE_LOG_ERROR("Client UDI generation FAILED");
    }
  }
}

// Ends the install-status thread and closes the clean-up event.
void StopInstallStatusThread() {
  // The thread must be told to end before it is waited for, because the wait has no time limit.
  // The event is only set here; CloseCleanupEvent closes it once the thread can no longer use it.
  if (g_cleanupEvent != nullptr) SetEvent(g_cleanupEvent);
  if (g_installStatusThread != nullptr) {
    ENGINE_LOG_INFO("Waiting for AV install status thread to return...");
    WaitForSingleObject(g_installStatusThread, INFINITE);
    CloseHandle(g_installStatusThread);
    g_installStatusThread = nullptr;
  }
}

void CloseCleanupEvent() {
  if (g_cleanupEvent == nullptr) return;
  ENGINE_LOG_INFO("Before closing cleanup event.");
  CloseHandle(g_cleanupEvent);
  g_cleanupEvent = nullptr;
  ENGINE_LOG_INFO("After closing cleanup event.");
}

// The file and server arguments are only tested for null here. Modes 1 and 2 need the certificate
// and key, mode 0 does not, and 3 or more is refused. The event, thread and server object are
// assigned anew, so a clean-up has to come between two start-ups.
bool StartUp(const WCHAR* certFile, const WCHAR* keyFile, const WCHAR* server, const char* serverIp, DWORD mode) {
  ENGINE_LOG_INFO("Entry");
  if (mode == 1 || mode == 2) {
    if (certFile == nullptr || keyFile == nullptr) {
      ENGINE_LOG_ERROR("NULL Parameter received (Certificate file, Key File)");
      ENGINE_LOG_ERROR("Exit failed");
      return false;
    }
  }
  if (mode > 2) {
    ENGINE_LOG_ERROR("Invalid Connection type");
    ENGINE_LOG_ERROR("Exit failed");
    return false;
  }
  if (serverIp == nullptr || server == nullptr) {
    ENGINE_LOG_ERROR("NULL Parameter received");
    ENGINE_LOG_ERROR("Exit failed");
    return false;
  }
  std::lock_guard<std::mutex> lock(g_coreLock);
  // Manual reset and initially unset: once set it stays set for every waiter, and setting it
  // twice, as CleanUp does, changes nothing.
  g_cleanupEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (g_cleanupEvent == nullptr) {
    ENGINE_LOG_ERROR("CreateEvent Failed for (ErrorNo = %u)", static_cast<unsigned>(GetLastError()));
    return false;
  }
  // A pending upgrade is completed before the identity is read: it may carry the GUID over.
  if (!HandleUpgradationScenario()) {
    ENGINE_LOG_ERROR("HandleUpgradationScenario failed");
    CloseCleanupEvent();
    ENGINE_LOG_ERROR("Exit failed");
    return false;
  }
  EnsureIdentity();
  WriteTenantProxySettingsOnce();
  if (!StartRpTaskPerformerThreadPool()) ENGINE_LOG_WARN("StartRpTaskPerformerThreadPool failed. Continue");
  const uintptr_t thread = _beginthreadex(nullptr, 0, &CaAvInstallStatusThread, g_cleanupEvent, 0, nullptr);
  // _beginthreadex reports failure as 0. There is no thread to wait for on this path, so only the
  // pool and the event are undone.
  if (thread == 0) {
    ENGINE_LOG_ERROR("AV Install Status Thread creation failed.");
    StopRpTaskPerformerThreadPool();
    CloseCleanupEvent();
    return false;
  }
  g_installStatusThread = reinterpret_cast<HANDLE>(thread);
  // The last step whose failure ends the start-up: from the heartbeat thread on, errors are logged
  // and the result is still true.
  if (!CreateRPObject(&g_serverObject)) {
    ENGINE_LOG_ERROR("CreateRPObject() failed.");
    // Nothing this start-up began may outlive it: the library may be unloaded next.
    StopInstallStatusThread();
    StopRpTaskPerformerThreadPool();
    CloseCleanupEvent();
    ENGINE_LOG_ERROR("Exit failed");
    return false;
  }
  ENGINE_LOG_INFO("RP client object created");
  if (!StartClientHeartBeatThread(g_serverObject))
    ENGINE_LOG_ERROR("StartClientHeartBeatThread() failed. Continuing...");
  if (!NotifyDataChangeToAV(18, nullptr))
    ENGINE_LOG_ERROR("NotifyDataChangeToAV failed for AIAV_ACTION_SET_CLIENT_GUID");
  if (!NotifyDataChangeToAV(36, nullptr))
    ENGINE_LOG_ERROR("NotifyDataChangeToAV failed for AIAV_ACTION_SET_EDR_TENANT_ID");
  if (!HandleClientAgentCoreStartup(&NotifyClientCoreForRpTask))
    ENGINE_LOG_ERROR("HandleClientAgentCoreStartup failed");
  if (!RegisterUnregisterCACallBackForAVEmergency(true)) ENGINE_LOG_ERROR("RegisterCACallBackForAVEmergency failed");
  ENGINE_LOG_INFO("Exit");
  return true;
}

// The event, the thread and the server object are each tested for null, so this can also run after
// a start-up that failed half way.
void CleanUp(bool notifyOffline) {
  std::lock_guard<std::mutex> lock(g_coreLock);
  if (g_cleanupEvent != nullptr) {
    ENGINE_LOG_INFO("Before setting cleanup event.");
    SetEvent(g_cleanupEvent);
    ENGINE_LOG_INFO("After setting cleanup event.");
  }
  if (!CheckAndSendUninstallNotification(nullptr)) ENGINE_LOG_ERROR("CheckAndSendUninstallNotification: %d", 0);
  ENGINE_LOG_INFO(notifyOffline ? "bNotifyOffline is TRUE hence sending offline notification to server"
                                : "bNotifyOffline is FALSE hence no need to send offline notification to server");
  StopAssetEnumeration();
  StopInstallStatusThread();
  if (!RegisterUnregisterCACallBackForAVEmergency(false)) {
    ENGINE_LOG_ERROR("RegisterUnregisterCACallBackForAVEmergency failed.");
  }
  if (!HandleClientAgentCoreCleanup()) {
    ENGINE_LOG_ERROR("StopAvMessageHandlerThread() Failed.");
  } else {
    ENGINE_LOG_INFO("StopAvMessageHandlerThread() executed successfuly.");
  }
  // The threads are stopped also on a machine with the console server: the library is unloaded next,
  // and a thread left running in it would run in freed code.
  if (PrepSetupIsAcInstalledCall()) ENGINE_LOG_INFO("Console server installed: the core's threads are stopped still");
  // The heartbeat thread first: it may start the pool again while it initialises.
  StopClientHeartBeatThread();
  StopRpTaskPerformerThreadPool();
  // Freed only now, because the heartbeat thread was given this pointer and has to end first.
  if (g_serverObject != nullptr) {
    FreeServerlinkObject(g_serverObject, nullptr);
    g_serverObject = nullptr;
  }
  CloseCleanupEvent();
  // Comes last because StopAssetEnumeration and PrepSetupIsAcInstalledCall above run code from
  // these modules and may load them.
  FreeAgentFolderModules();
}

}  // namespace

// Looking up the address of this very function finds the library that contains it, so the result
// is that library's folder and not the host program's. The last separator is kept, so names can be
// appended directly: C:\Agent\core.dll gives C:\Agent\. A failed lookup gives an empty string.
std::wstring EngineFolder() {
  HMODULE self = nullptr;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<const WCHAR*>(&EngineFolder), &self)) {
    return std::wstring();
  }
  WCHAR path[MAX_PATH] = {};
  const DWORD n = GetModuleFileNameW(self, path, MAX_PATH);
  std::wstring folder(path, n);
  const size_t slash = folder.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring() : folder.substr(0, slash + 1);
}

// Failures are cached as well: a null entry is returned without a new attempt until
// FreeAgentFolderModules clears the map. The cache owns the modules, so callers must not free
// them.
HMODULE AgentFolderModule(const wchar_t* name) {
  std::lock_guard<std::mutex> lock(g_modulesLock);
  auto it = Modules().find(name);
  if (it != Modules().end()) return it->second;
  // With a full path, this flag makes the loader search the module's own folder for its
  // dependencies instead of the host program's.
  HMODULE module = LoadLibraryExW((EngineFolder() + name).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (module == nullptr) {
    ENGINE_LOG_INFO("LoadLibraryEx() failed (Error = %lu)", static_cast<unsigned long>(GetLastError()));
  }
  Modules()[name] = module;
  return module;
}

// Stores the pointer and frees nothing: the old object is left to the caller, and CleanUp frees
// the new one.
void ReplaceCoreServerObject(IClientComm* object) {
  // The heartbeat thread runs while start-up or clean-up may hold the core's lock waiting for it; the
  // pointer is only read by clean-up after the thread has ended.
  g_serverObject = object;
}

// Null before start-up and after clean-up. The handle is only lent, so callers must not close it.
HANDLE CoreCleanupEvent() { return g_cleanupEvent; }

// The buffer must hold 37 characters: 32 hex digits, 4 hyphens and the terminator. The first two
// bytes of Data4 form the fourth group and the other six the last, giving 8-4-4-4-12.
bool GenerateClientGUID(char* buffer) {
  if (buffer == nullptr) return false;
  GUID guid{};
  if (CoCreateGuid(&guid) != S_OK) return false;
  snprintf(buffer, 37, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", static_cast<unsigned>(guid.Data1),
           guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4],
           guid.Data4[5], guid.Data4[6], guid.Data4[7]);
  return true;
}

bool ASGenerateClientUDI(char* buffer, DWORD size) {
  ENGINE_LOG_INFO("Entry");
  if (buffer == nullptr) {
    ENGINE_LOG_ERROR("NULL Parameter Received");
    return false;
  }
  using GeneratUDIFn = WORD (*)(char*, DWORD*);
  auto generate = AgentExport<GeneratUDIFn>(L"devmark.dll", "GeneratUDI");
  if (generate == nullptr) {
    ENGINE_LOG_INFO("GetProcAddress failed. Error: (%d).", static_cast<int>(GetLastError()));
    return false;
  }
  // A separate variable because the export may change it; size is still needed for the terminator,
  // which goes to index 99 of the 100-byte buffer in EnsureIdentity.
  DWORD inOut = size;
  const WORD result = generate(buffer, &inOut);
  if (result != 0 && inOut > 0) {
    ENGINE_LOG_ERROR("pfnProcGetUdi failed. Error: (%d).", static_cast<int>(result));
    return false;
  }
  buffer[size - 1] = '\0';
  ENGINE_LOG_INFO("exit");
  return true;
}

// ---- Neighbours ----

bool PrepSetupIsAcInstalledCall() {
  // False also covers a missing library or export, so a caller cannot tell "not installed" from
  // "could not ask".
  auto fn = AgentExport<bool (*)()>(L"prepsetup.dll", "PrepSetupIsAcInstalled");
  return fn != nullptr && fn();
}

bool PrepSetupIsAvInstalledCall() {
  auto fn = AgentExport<bool (*)()>(L"prepsetup.dll", "PrepSetupIsAvInstalled");
  return fn != nullptr && fn();
}

bool PrepSetupUninstallCall() {
  auto fn = AgentExport<bool (*)()>(L"prepsetup.dll", "PrepSetupUninstall");
  if (fn == nullptr) {
    ENGINE_LOG_ERROR("PrepSetupUninstall is not available");
    return false;
  }
  return fn();
}

bool PrepSetupInstallCall(const char* first, const char* second, DWORD mode) {
  auto fn = AgentExport<bool (*)(const char*, const char*, DWORD)>(L"prepsetup.dll", "PrepSetupInstall");
  if (fn == nullptr) {
    ENGINE_LOG_ERROR("PrepSetupInstall is not available");
    return false;
  }
  return fn(first, second, mode);
}

// No length is passed, so the caller must supply a buffer as large as the export may fill.
bool PrepSetupGetAvInstallationPathCall(WCHAR* folder) {
  auto fn = AgentExport<bool (*)(WCHAR*)>(L"prepsetup.dll", "PrepSetupGetAvInstallationPath");
  return fn != nullptr && fn(folder);
}

void StopAssetEnumeration() {
  auto fn = AgentExport<int (*)(int*)>(L"sysprobe.dll", "SysPrbAMStopAssetEnumeration");
  int state = 0;
  // The value written to state is not looked at, and without the library or export the call is
  // simply skipped.
  if (fn != nullptr) fn(&state);
}

// ---- Exports ----

AGENTENGINE_API bool ClientAgentCoreStartUp(const WCHAR* certFile, const WCHAR* keyFile, const WCHAR* server,
                                            const char* serverIp, WORD, WORD, WORD, WORD, DWORD, DWORD, DWORD, DWORD,
                                            DWORD, BYTE, DWORD connectionMode) {
  // An exception must not cross the library boundary into the host, so it becomes a false result.
  // The unnamed parameters are ignored.
  try {
    return StartUp(certFile, keyFile, server, serverIp, connectionMode);
  } catch (...) {
    ENGINE_LOG_ERROR("Exit failed");
    return false;
  }
}

AGENTENGINE_API bool ClientAgentCoreCleanUp(const WCHAR* certFile, const WCHAR* keyFile, const WCHAR* server,
                                            const char* serverIp, WORD, DWORD, DWORD, DWORD, DWORD,
                                            BYTE notifyOffline) {
  ENGINE_LOG_INFO("Entry");
  // All four pointers must be non-null in any mode, although they are only tested: with one of
  // them null nothing is stopped.
  if (certFile == nullptr || keyFile == nullptr || server == nullptr || serverIp == nullptr) {
    ENGINE_LOG_INFO("NULL  parameter received.");
    return false;
  }
  try {
    // Only the value 1 counts as true. An exception from the clean-up is logged and the export
    // still returns true.
    CleanUp(notifyOffline == 1);
  } catch (...) {
    ENGINE_LOG_ERROR("Clean-up failed");
  }
  ENGINE_LOG_INFO("Exit");
  return true;
}
