// The heartbeat loop: keeps the machine registered, sends the heartbeat at the server's interval,
// executes and acknowledges the commands that come back, and hands stored work to the performers. All
// timing is in whole minutes; the thread sleeps in one wait per pass.
#include <atomic>
#include <cstring>
#include <mutex>

#include "agent/core/clientblobs.h"
#include "agent/engine/engine.h"
#include "agent/engine/enginelog.h"
#include "platform/base/time.h"
#include "platform/kernel/sync.h"
#include "platform/kernel/threads.h"
#include "support/agentutil/agentutil.h"

namespace {

constexpr DWORD kServerObjectRetryMs = 300000;
constexpr DWORD kRegistrationRetryMinutes = 3;
constexpr DWORD kRegistrationSlowRetryMinutes = 360;
constexpr DWORD kSlowRetryAttempts = 5;
constexpr uint64_t kObsoleteClientSeconds = 1296000;

// The heartbeat thread's state, guarded by its lock (start, stop and the running flag).
std::mutex g_heartbeatLock;
HANDLE g_thread = nullptr;
std::atomic<bool> g_running{false};
HANDLE g_stopEvent = nullptr;
HANDLE g_settingsEvent = nullptr;
HANDLE g_forceSyncEvent = nullptr;
// Read by the notification callback on any thread.
std::mutex g_forceSyncLock;
std::vector<std::pair<DWORD, DWORD>> g_pairTable;

void CloseAndClear(HANDLE& h) {
  if (h != nullptr) CloseHandle(h);
  h = nullptr;
}

void CloseEvents() {
  std::lock_guard<std::mutex> lock(g_forceSyncLock);
  CloseAndClear(g_stopEvent);
  CloseAndClear(g_settingsEvent);
  CloseAndClear(g_forceSyncEvent);
}

// The thread's state from pass to pass.
struct LoopState {
  HANDLE stop = nullptr;
  IClientComm* object = nullptr;
  Countdowns countdowns;
  DWORD attempts = 0;
  bool passiveRegistered = false;
  // The relay registration status last read after an unanswered registration (0 before any).
  int32_t relayStatus = 0;
  // The interval last read by UpdateHeartbeatInterval (saved while a reduced one is in use).
  DWORD readInterval = 0;
  ReducedHeartbeat reduced;
  // The result of IsBuildAvailable in the last pass that went for a full installation.
  int lastFullMode = 0;
};

constexpr DWORD kRelayHeartbeatDefault = 15, kRelayConfigDefault = 1440, kRelayRegistrationDefault = 15;

void SetRelayIntervals(Countdowns& c, const SERVERLINK_CONFIG_DATA& config) {
  c.interval[Countdowns::kRelayHeartbeat] = config.rphb;
  c.interval[Countdowns::kRelayConfig] = config.fcfg;
  c.interval[Countdowns::kRelayRegistration] = config.rpreg;
  ENGINE_LOG_INFO("RpHb: %d, RpFcfg: %d, RpReg: %d", static_cast<int>(config.rphb), static_cast<int>(config.fcfg),
                  static_cast<int>(config.rpreg));
}

void StoreAttempts(DWORD attempts) {
  if (!SetClientBlobData(DB_ID_CLIENT_REG_ATTEMPT, &attempts, sizeof attempts)) {
    ENGINE_LOG_ERROR("SetClientBlobData failed for DB_ID_CLIENT_REG_ATTEMPT");
  }
}

// The passive notices of this thread. False when the thread must end; `skipWait` after a reactivation.
bool HandlePassiveNotices(LoopState& s, bool& skipWait) {
  skipWait = false;
  if (!s.passiveRegistered) {
    s.passiveRegistered = RpRegisterThreadForPassiveNotification(s.object);
    if (!s.passiveRegistered) ENGINE_LOG_ERROR("RpRegisterThreadForPassiveNotification() failed.");
    return true;
  }
  DWORD bits = 0;
  if (!RpGetThreadPassiveNotification(&bits)) {
    ENGINE_LOG_ERROR("RpGetThreadPassiveNotification failed");
    return true;
  }
  if (bits & CA_THREAD_PASSIVE_NOTIFICATION_CLIENT_UNREGISTER) {
    ApplyUnregisterNotice(s.countdowns, s.attempts);
    RpUpdateThreadPassiveNotification(CA_THREAD_PASSIVE_NOTIFICATION_CLIENT_UNREGISTER, true);
  }
  if (bits & CA_THREAD_PASSIVE_NOTIFICATION_REACTIVATE_CLIENT) {
    ENGINE_LOG_INFO("Passive notification: client reactivate");
    if (ReInitialiseCommunicationObjects(&s.object)) {
      ReplaceCoreServerObject(s.object);
      RpUpdateThreadPassiveNotification(CA_THREAD_PASSIVE_NOTIFICATION_REACTIVATE_CLIENT, true);
    } else {
      ENGINE_LOG_ERROR("ReInitialiseCommunicationObjects() failed.");
    }
    skipWait = true;
    return true;
  }
  if (bits & CA_THREAD_PASSIVE_NOTIFICATION_HEARTBEAT_CHANGED) {
    ENGINE_LOG_ERROR("Client heart beat interval changed...");
    if (!TakeNewHeartbeatInterval(s.reduced, s.readInterval, s.countdowns)) return false;
    RpUpdateThreadPassiveNotification(CA_THREAD_PASSIVE_NOTIFICATION_HEARTBEAT_CHANGED, true);
  }
  return true;
}

enum class PassEnd { kNext, kLeave };

// The registration step. False ends the pass (still unregistered).
bool Register(LoopState& s, IResponseGen* generator, const bool due[Countdowns::kCount], bool& forced, PassEnd& end) {
  int32_t status = 0;
  if (!GetClientRegStatus(&status, false)) {
    ENGINE_LOG_ERROR("GetClientRegStatus failed");
    status = 0;
  }
  if (status == 3) return true;
  const bool relayDue = s.countdowns.relay && due[Countdowns::kRelayRegistration];
  if (!due[Countdowns::kRegistration] && !relayDue) return false;
  ++s.attempts;
  ENGINE_LOG_DEBUG("Going for registration: %lu", static_cast<unsigned long>(s.attempts));
  bool valid = true;
  if (CheckClientRegistrationValidity(&valid) && !valid) {
    ENGINE_LOG_ERROR("Client registration period expired");
    if (QueueSilentUninstallTask()) {
      end = PassEnd::kLeave;
    } else {
      ENGINE_LOG_ERROR("UninstallClient failed continue");
    }
    return false;
  }
  if (s.countdowns.relay) s.object->SetUseRP(relayDue);
  CCSRespParser* response = nullptr;
  // A registration forwarded through the relay succeeds without handing an answer back: like a
  // request nobody answered, it does not count, and the relay registration status decides.
  if (!SendRegistrationRequest(s.object, generator, &response) || response == nullptr) {
    // Not answered: the attempt does not count.
    --s.attempts;
    s.object->FreeRespObject(response);
    if (!GetClientRegStatus(&s.relayStatus, true)) s.relayStatus = 0;
    if (s.relayStatus == 3) {
      // Registered with the relay: the pass goes on over it.
      if (relayDue) forced = true;
      return true;
    }
    ENGINE_LOG_ERROR("SendRegistrationRequest failed");
    return false;
  }
  bool success = response != nullptr && response->actionStatus;
  ENGINE_LOG_INFO(success ? "actual registration succeded." : "actual registration failed.");
  bool onPrem = false;
  if (!IsOnPrem(&onPrem)) ENGINE_LOG_INFO("IsOnPrem failed.");
  BYTE upgradeType = 0;
  if (GetClientUpgradeType(&upgradeType) && (upgradeType == 1 || upgradeType == 2) && !onPrem) {
    // The server knows an upgraded agent already: its answer is not waited for.
    ENGINE_LOG_INFO("This registration request for %d type so we are not waiting for registration status here.",
                    static_cast<int>(upgradeType));
    success = true;
  } else {
    ENGINE_LOG_INFO("This is not minor upgrade so will wait till registration success.");
  }
  StoreAttempts(s.attempts);
  if (s.attempts >= kSlowRetryAttempts)
    s.countdowns.interval[Countdowns::kRegistration] = kRegistrationSlowRetryMinutes;
  if (success) {
    const int32_t registered = 3;
    if (!SetClientRegStatus(&registered, false)) ENGINE_LOG_ERROR("SetClientRegStatus failed");
    RpUpdatePassiveNotificationForAllThreads(CA_THREAD_PASSIVE_NOTIFICATION_CLIENT_UNREGISTER, true);
    ResetNewOldMd5ById(21);
    ResetNewOldMd5ById(23);
    forced = true;
    ENGINE_LOG_INFO("Client registered with the server");
  } else if (response != nullptr && !response->errorCodes.empty()) {
    HandleErrorCodes(response);
    ENGINE_LOG_DEBUG("Error code:%lu", static_cast<unsigned long>(response->errorCodes.front()));
    const int32_t stored = response->errorCodes.front() == 101 ? 1 : 0;
    if (!SetClientRegStatus(&stored, false)) ENGINE_LOG_ERROR("SetClientRegStatus failed");
  }
  s.object->FreeRespObject(response);
  if (s.countdowns.relay) {
    s.countdowns.value[Countdowns::kRelayRegistration] = s.countdowns.interval[Countdowns::kRelayRegistration];
  }
  return success || s.relayStatus == 3;
}

// The obsolete-client notice of a registered client whose last answered heartbeat is 15 days old.
// False when it could not be sent (the connection time is then not stored).
bool ObsoleteClientCheck(LoopState& s, uint64_t now) {
  uint64_t last = 0;
  if (!GetClientBlobData(DB_ID_CLIENT_LAST_CONNECTED_TIME, &last, sizeof last) || last == 0 ||
      now < last + kObsoleteClientSeconds) {
    return true;
  }
  std::string empty;
  CCSRespParser* response = nullptr;
  if (!s.object->SendNotification(24, 112, empty, &response)) {
    ENGINE_LOG_ERROR("SendNotification failed for OBSOLETE_CLIENT");
    s.object->FreeRespObject(response);
    if (!StorePendingTask(CS_CLIENT_TASKQ_SEND_PENDING_CLIENT_NOTIFICATION, SerializeNotification(24, 112, empty))) {
      ENGINE_LOG_ERROR("SetClientPendingCommands failed for CS_CLIENT_TASKQ_SEND_PENDING_CLIENT_NOTIFICATION");
    }
    return false;
  }
  HandleResponse(s.object, response);
  return true;
}

// The heartbeat with the commands of its answer. True when the server answered.
bool Heartbeat(LoopState& s, IResponseGen* generator, bool registered, bool installed, CommandOutcome& outcome) {
  ENGINE_LOG_INFO("Sending heartbeat...");
  bool storeConnectionTime = false;
  uint64_t now = 0;
  if (registered) {
    now = GetCurrentTimeOrZero();
    storeConnectionTime = ObsoleteClientCheck(s, now);
    if (!StartPTPWebServer()) ENGINE_LOG_ERROR("StartPTPWebServer failed");
    ENGINE_LOG_DEBUG("bIsThrottling(%d) bIsAvInstalled(%d) iGetAvDwnldURLWait(%d)", s.reduced.active ? 1 : 0,
                     installed ? 1 : 0, s.reduced.addressWait);
    if (s.reduced.active && !installed && s.reduced.addressWait <= 0) AskForBuildAddresses(s.reduced);
  }
  CCSRespParser* response = nullptr;
  if (!SendClientHeartbeat(s.object, generator, &response, s.stop)) {
    ENGINE_LOG_ERROR("SendClientHeartbeat failed. Continuing...");
    s.object->FreeRespObject(response);
    return false;
  }
  if (storeConnectionTime && !SetClientBlobData(DB_ID_CLIENT_LAST_CONNECTED_TIME, &now, sizeof now)) {
    ENGINE_LOG_ERROR("SetClientBlobData failed");
  }
  const std::vector<PendingCommand> commands = CommandsOf(response);
  if (!commands.empty()) {
    ENGINE_LOG_INFO("Heartbeat answer carries %u commands", static_cast<unsigned>(commands.size()));
    std::vector<bool> skip;
    RPMarkCommandsToSkip(commands, s.object, skip);
    for (size_t i = 0; i < commands.size(); ++i) {
      if (!skip[i]) ProcessHeartbeatCommand(s.object, generator, commands[i], &outcome);
    }
    if (outcome.nodeActivated) {
      ENGINE_LOG_ERROR("Node activation succeeded");
      if (!GenerateAndSendStatusForReq(9, CSP_CONTEXT_AV, CSP_CMD_TYPE_GET, s.object, generator, nullptr))
        ENGINE_LOG_ERROR("Failed to send AV status ");
    }
  }
  s.object->FreeRespObject(response);
  return true;
}

// Stored acknowledgements and notifications go back to the performers; what the queue refuses stays
// stored.
void RequeuePendingTasks() {
  PENDING_TASK_LIST* list = nullptr;
  if (!GetClientPendingTasks(&list)) {
    ENGINE_LOG_ERROR("GetClientPendingTasks Failed");
    return;
  }
  if (list == nullptr) return;
  ENGINE_LOG_ERROR("pliCAPendingTasks size = %d", static_cast<int>(list->size()));
  for (PENDING_TASK* item : *list) {
    const auto id = static_cast<uint8_t>(item->ID);
    if (item->DataLength >= 0 && AddPendingTaskInQ(id, item->Data, static_cast<DWORD>(item->DataLength))) {
      ENGINE_LOG_ERROR("appended task %u", static_cast<unsigned>(id));
    } else {
      ENGINE_LOG_ERROR("Failed to append task(%u) to CS task queue", static_cast<unsigned>(id));
      SetClientPendingCommands(static_cast<DWORD>(item->ID), reinterpret_cast<const char*>(item->Data),
                               static_cast<DWORD>(item->DataLength));
    }
  }
  FreeClientPendingTasks(&list);
}

// The product's policy: features changed on the machine are reset; when the product cannot say, the
// whole policy is fetched from the server.
void CheckPolicy(IResponseGen* generator) {
  bool changed = false;
  std::string list;
  if (!CheckIfPolicyModifedAtClient(generator, &changed, &list)) {
    ENGINE_LOG_ERROR("Failed to get policy feature guids from AV. Calling server to get policy");
    NotifyClientCoreForRpTask(CA_NOTIFY_EVENT_ID_FETCH_AND_APPLY_POLICY_FROM_CS, 0, 0);
  } else if (changed && !ResetPolicyLocally(generator, list)) {
    ENGINE_LOG_ERROR("ResetPolicyLocally failed");
  }
}

// One pass after the wait.
PassEnd Pass(LoopState& s, bool due[Countdowns::kCount], bool forced) {
  OwnGenerator generator;  // the pass's own, ended with the pass
  if (!generator.Make()) return PassEnd::kLeave;
  PassEnd end = PassEnd::kNext;
  if (!Register(s, generator.g, due, forced, end)) return end;
  if (s.countdowns.relay) {
    // The relay's configuration is fetched over the relay when due.
    s.object->SetUseRP(due[Countdowns::kRelayConfig]);
    SERVERLINK_CONFIG_DATA config{};
    if (due[Countdowns::kRelayConfig]) {
      if (FetchRPConfig(s.object, generator.g, &config)) {
        SetRelayIntervals(s.countdowns, config);
      } else {
        ENGINE_LOG_ERROR("FetchRPConfig failed");
      }
    }
  }
  if (!due[Countdowns::kHeartbeat] && !forced) return PassEnd::kNext;
  // Asked again after the wait: the product may have come or gone during a wait of hours, and the
  // policy check, the status and the address request must follow the machine as it is now.
  const bool installed = PrepSetupIsAvInstalledCall();
  if (s.countdowns.relay) s.object->SetUseRP(forced);
  int32_t status = 0;
  if (!GetClientRegStatus(&status, false)) status = 0;
  CommandOutcome outcome;
  Heartbeat(s, generator.g, status == 3, installed, outcome);
  if (installed) CheckPolicy(generator.g);
  if (!GetClientRegStatus(&status, false) || status != 3) return PassEnd::kNext;
  CCSRespParser* misc = nullptr;
  if (!SendCAMiscInfo(s.object, generator.g, &misc)) ENGINE_LOG_ERROR("Failed to send CA Misc Info ");
  if (installed) {
    GenerateUAStatusAndSendToCS(s.object, generator.g);
    if (!AddTaskInQ(0, CS_CLIENT_TASKQ_SEND_CLIENT_REPORTS))
      ENGINE_LOG_ERROR("Failed to append task(%lu) to CS task queue", 7ul);
  }
  ENGINE_LOG_INFO("bIsRemoteUninstallReceived:%d", outcome.remoteUninstall ? 1 : 0);
  const int upgradeStatus = GetAVUpgradeStatus();
  ENGINE_LOG_INFO("iUpgradeStatus:%d", upgradeStatus);
  const bool installedNow = PrepSetupIsAvInstalledCall();
  ENGINE_LOG_INFO("PrepSetupIsAvInstalled:%d", installedNow ? 1 : 0);
  if ((installedNow && upgradeStatus == 0) || outcome.remoteUninstall) {
    UpdateAgentCheck(s.object, generator.g, s.countdowns.relay);
  } else {
    InstallProduct(s.reduced, s.lastFullMode, s.countdowns);
  }
  RequeuePendingTasks();
  return PassEnd::kNext;
}

unsigned LeaveThread(LoopState& s, unsigned code) {
  ClearHeartbeatRunningFlag();
  if (s.object != nullptr) s.object->DeInitializeServerlink();
  ENGINE_LOG_INFO("Exit.");
  return code;
}

}  // namespace

// ---- Countdowns ----

void Countdowns::Reload() {
  for (int i = 0; i < Active(); ++i) {
    if (value[i] == 0) value[i] = interval[i] == 0 ? 1 : interval[i];
  }
}

DWORD Countdowns::WaitMinutes() const {
  DWORD wait = value[0];
  for (int i = 1; i < Active(); ++i) wait = value[i] < wait ? value[i] : wait;
  return wait;
}

void Countdowns::Elapse(DWORD minutes, bool due[kCount]) {
  for (int i = 0; i < kCount; ++i) due[i] = false;
  for (int i = 0; i < Active(); ++i) {
    due[i] = value[i] == minutes;
    value[i] = due[i] ? 0 : value[i] - minutes;
  }
}

void Countdowns::GiveBack(DWORD minutes) {
  for (int i = 0; i < Active(); ++i) value[i] += minutes;
}

DWORD UnspentMinutes(uint64_t startMs, uint64_t waitMs, uint64_t nowMs) {
  const uint64_t end = startMs + waitMs;
  return nowMs >= end ? 0 : static_cast<DWORD>((end - nowMs) / 60000);
}

void ApplyUnregisterNotice(Countdowns& countdowns, DWORD& attempts) {
  ENGINE_LOG_INFO("Passive notification: client unregister");
  attempts = 0;
  StoreAttempts(0);
  const uint64_t zero = 0;
  if (!SetClientBlobData(DB_ID_CLIENT_REG_START_DATE, &zero, sizeof zero)) {
    ENGINE_LOG_ERROR("SetClientBlobData failed for DB_ID_CLIENT_REG_START_DATE");
  }
  countdowns.value[Countdowns::kRegistration] = 0;
  countdowns.interval[Countdowns::kRegistration] = kRegistrationRetryMinutes;
}

DWORD RegistrationRetryInterval(DWORD attempts) {
  return attempts >= kSlowRetryAttempts ? kRegistrationSlowRetryMinutes : kRegistrationRetryMinutes;
}

unsigned ServerlinkHeartbeatThread(void* param) {
  ENGINE_LOG_INFO("Entry.");
  auto* p = static_cast<HEARTBEAT_THREAD_PARAM*>(param);
  if (p == nullptr) {
    ENGINE_LOG_ERROR("Invalid input to function.");
    StopClientHeartBeatThreadFromWithinTheThread();
    return 1;
  }
  LoopState s;
  s.stop = p->stopEvent;
  s.object = p->object;
  delete p;
  if (s.stop == nullptr || s.object == nullptr) {
    ENGINE_LOG_ERROR("Invalid input to function.");
    StopClientHeartBeatThreadFromWithinTheThread();
    return 1;
  }
  HANDLE settings = nullptr, force = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_forceSyncLock);
    settings = g_settingsEvent;
    force = g_forceSyncEvent;
  }
  ENGINE_LOG_INFO("Entering the initialization loop...");
  if (!GetClientBlobData(DB_ID_CLIENT_REG_ATTEMPT, &s.attempts, sizeof s.attempts)) {
    ENGINE_LOG_ERROR("GetClientBlobData failed for DB_ID_CLIENT_REG_ATTEMPT");
    s.attempts = 0;
  }
  // Without a tenant file (or one without the server's address) there is no usable object: retried
  // until it can be made, never running on without one.
  while (!CreateAndInitializeRpObject(&s.object, true)) {
    ENGINE_LOG_ERROR("CreateAndInitializeRpObject() failed");
    if (WaitForSingleObject(s.stop, kServerObjectRetryMs) != WAIT_TIMEOUT) {
      ENGINE_LOG_INFO("Stop event fired. Breaking off from the loop...");
      return LeaveThread(s, 0);
    }
  }
  ENGINE_LOG_INFO("Rp initialization done.");
  ENGINE_LOG_ERROR("Calling CheckAndSendAfterMinorRebootNotification");
  if (!CheckAndSendAfterMinorRebootNotification(s.object))
    ENGINE_LOG_ERROR("CheckAndSendAfterMinorRebootNotification failed");
  if (!StartRpTaskPerformerThreadPool()) ENGINE_LOG_ERROR("StartRpTaskPerformerThreadPool() failed.");
  DWORD interval = 0;
  if (!UpdateHeartbeatInterval(&interval)) {
    ENGINE_LOG_ERROR("UpdateHeartbeatInterval failed.");
    return LeaveThread(s, 0);
  }
  s.readInterval = interval;
  s.countdowns.interval[Countdowns::kHeartbeat] = interval;
  s.countdowns.interval[Countdowns::kRegistration] = RegistrationRetryInterval(s.attempts);
  ENGINE_LOG_INFO("Heartbeat interval: %lu minutes", static_cast<unsigned long>(interval));
  if (!CheckIfRoamingIsSupported(&s.countdowns.relay)) {
    ENGINE_LOG_WARN("CheckIfRoamingIsSupported failed");
    s.countdowns.relay = false;
  }
  if (s.countdowns.relay) {
    SERVERLINK_CONFIG_DATA config{kRelayHeartbeatDefault, kRelayConfigDefault, kRelayRegistrationDefault};
    if (!GetClientBlobData(DB_ID_CA_RP_CONFIG_DATA, &config, sizeof config)) {
      ENGINE_LOG_ERROR("GetClientBlobData failed for DB_ID_CA_RP_CONFIG_DATA");
      config = {kRelayHeartbeatDefault, kRelayConfigDefault, kRelayRegistrationDefault};
    }
    SetRelayIntervals(s.countdowns, config);
    // The relay's countdowns start at their intervals; the server's are due at once.
    for (int i = Countdowns::kRelayHeartbeat; i < Countdowns::kCount; ++i) {
      s.countdowns.value[i] = s.countdowns.interval[i] == 0 ? 1 : s.countdowns.interval[i];
    }
  }
  const HANDLE waits[3] = {s.stop, settings, force};
  for (bool first = true;; first = false) {
    bool skipWait = false;
    if (!HandlePassiveNotices(s, skipWait)) return LeaveThread(s, 0);
    if (skipWait) continue;
    if (first) {
      s.reduced.addressWait = 0;
      BYTE flag = 0;
      if (!GetClientBlobData(DB_ID_CLIENT_URL_HB_FLAG, &flag, sizeof flag) || flag == 0)
        ENGINE_LOG_INFO("GetClientBlobData failed for %d", static_cast<int>(DB_ID_CLIENT_URL_HB_FLAG));
      s.reduced.active = flag != 0;
    } else {
      s.countdowns.Reload();
    }
    const DWORD wait = s.countdowns.WaitMinutes();
    bool due[Countdowns::kCount] = {};
    s.countdowns.Elapse(wait, due);
    const bool installed = PrepSetupIsAvInstalledCall();
    if (!installed) {
      s.reduced.addressWait -= static_cast<int>(wait);
      ENGINE_LOG_WARN("dwWaitCSHeartbeat (%d)", static_cast<int>(s.countdowns.value[Countdowns::kHeartbeat]));
      ENGINE_LOG_WARN("iGetAvDwnldURLWait (%d)", s.reduced.addressWait);
    }
    const uint64_t start = GetTickCount64();
    const uint64_t waitMs = static_cast<uint64_t>(wait) * 60000;
    ENGINE_LOG_DEBUG("Entering wait:(%lu ms)", static_cast<unsigned long>(waitMs));
    const DWORD r = WaitForMultipleObjects(3, waits, FALSE, static_cast<DWORD>(waitMs));
    bool forced = false;
    if (r == WAIT_OBJECT_0) {
      ENGINE_LOG_INFO("Stop event fired! Breaking off from the loop...");
      break;
    } else if (r == WAIT_OBJECT_0 + 1) {
      ENGINE_LOG_INFO("Settings change event fired!");
      continue;
    } else if (r == WAIT_TIMEOUT || r == WAIT_OBJECT_0 + 2) {
      ENGINE_LOG_INFO("Timeout. Performing heartbeat operations. dwRet=%lu", static_cast<unsigned long>(r));
      if (r == WAIT_OBJECT_0 + 2) {
        ENGINE_LOG_INFO("Force server sync occured");
        s.countdowns.GiveBack(UnspentMinutes(start, waitMs, GetTickCount64()));
        forced = true;
      } else if (due[Countdowns::kRelayHeartbeat]) {
        forced = true;
      }
    } else {
      ENGINE_LOG_ERROR("Invalid wait retval (%lu)! Breaking off from the loop...", static_cast<unsigned long>(r));
      break;
    }
    if (Pass(s, due, forced) == PassEnd::kLeave) break;
  }
  return LeaveThread(s, 0);
}

// ---- Start and stop ----

bool StartClientHeartBeatThread(IClientComm* object) {
  ENGINE_LOG_INFO("Entry.");
  std::lock_guard<std::mutex> lock(g_heartbeatLock);
  // The response library must be usable before the thread depends on it.
  IResponseGen* probe = nullptr;
  if (!CreateCAResponseGenObjNew(&probe, &NotifyClientCoreForRpTask) || probe == nullptr) {
    ENGINE_LOG_ERROR("CreateCAResponseGenObjNew failed");
    return false;
  }
  if (!probe->Init()) {
    ENGINE_LOG_ERROR("RespGen init failed");
    DeleteCAResponseGenObj(probe);
    return false;
  }
  probe->Deinit();
  DeleteCAResponseGenObj(probe);
  if (g_thread != nullptr) {
    if (g_running) {
      ENGINE_LOG_INFO("Thread already running. Returning TRUE...");
      return true;
    }
    if (WaitForSingleObject(g_thread, 0) == WAIT_TIMEOUT) {
      ENGINE_LOG_INFO("Thread is REALLY running. Returning TRUE...");
      return true;
    }
    CloseAndClear(g_thread);
  }
  g_running = false;
  CloseEvents();
  {
    std::lock_guard<std::mutex> events(g_forceSyncLock);
    g_stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    g_settingsEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    g_forceSyncEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  }
  if (g_stopEvent == nullptr || g_settingsEvent == nullptr || g_forceSyncEvent == nullptr) {
    ENGINE_LOG_ERROR("CreateEvent(heartbeat) Failed");
    CloseEvents();
    return false;
  }
  auto* param = new HEARTBEAT_THREAD_PARAM{g_stopEvent, object};
  // Running before the thread starts: a thread that ends at once clears it again.
  g_running = true;
  const uintptr_t h = _beginthreadex(nullptr, 0, &ServerlinkHeartbeatThread, param, 0, nullptr);
  if (h == 0) {
    ENGINE_LOG_ERROR("_beginthreadex(heartbeat) Failed");
    g_running = false;
    delete param;
    CloseEvents();
    return false;
  }
  g_thread = reinterpret_cast<HANDLE>(h);
  g_pairTable = CommandPairTable();
  ENGINE_LOG_INFO("Exit.");
  return true;
}

bool StopClientHeartBeatThread() {
  ENGINE_LOG_INFO("Entry.");
  std::lock_guard<std::mutex> lock(g_heartbeatLock);
  if (g_thread != nullptr && g_stopEvent != nullptr) {
    SetEvent(g_stopEvent);
    ENGINE_LOG_INFO("Waiting for heartbeat thread to stop...");
    WaitForSingleObject(g_thread, INFINITE);
    CloseAndClear(g_thread);
    CloseEvents();
    ENGINE_LOG_INFO("Heartbeat thread stopped!!");
  } else if (g_thread == nullptr && !g_running) {
    ENGINE_LOG_INFO("Thread already stopped. Returning TRUE...");
    return true;
  }
  g_running = false;
  g_pairTable.clear();
  ENGINE_LOG_INFO("Exit.");
  return true;
}

bool StopClientHeartBeatThreadFromWithinTheThread() {
  // The caller is the heartbeat thread: only the flag; the handle and events are closed by the next
  // start or by the stop, which never waits on a thread that has ended.
  ClearHeartbeatRunningFlag();
  return true;
}

void ClearHeartbeatRunningFlag() {
  // Written under no lock by the thread itself: the stop holds the lock while it waits for it.
  g_running = false;
}

bool SignalForceSync() {
  std::lock_guard<std::mutex> lock(g_forceSyncLock);
  return g_forceSyncEvent != nullptr && SetEvent(g_forceSyncEvent);
}
