// The install-status thread: the build fetcher and the response library report back to the running
// agent through six global events that this thread creates; each signal becomes a task for the
// performers. Each event is reset before its task is queued, so a signal that comes during the
// handling is kept for the next wait, and two quick signals give one task (the append is unique).
#include <cstring>
#include <memory>

#include "agent/core/security.h"
#include "agent/engine/engine.h"
#include "agent/engine/enginelog.h"
#include "platform/kernel/sync.h"
#include "platform/profile/profile.h"
#include "support/agentutil/agentutil.h"

// Turns named events into queued tasks on one thread, which runs until the cleanup event passed as
// its parameter is signalled or a wait fails. The thread creates the events, closes them through
// StatusEvents when it leaves, and keeps one piece of state between signals: whether its
// registration for passive notification worked. Installation and download signals go through a
// handler that reads settings first; the others queue a fixed task directly. The names here, the
// index constants and the failure texts share one order, so a change to one has to be made in all
// three.
const char* const kGlobalStatusEventNames[6] = {
    "Global\\VZAV_Installation_Status", "Global\\VZAV_Download_Status", "Global\\VZ_Sp_Upgrd_Status",
    "Global\\VZ_Up_Upgrd_Status",       "Global\\VZAV_Download_Failed", "Global\\VZAV_Download_Info",
};

namespace {

// Positions in the name table, not in the wait array, where the cleanup handle sits second and
// moves the later events up by one.
constexpr int kInstallStatus = 0, kDownloadStatus = 1, kSpStatus = 2, kUpStatus = 3, kDownloadFailed = 4,
              kDownloadInfo = 5;
// The installation result after which the thread also passes the client GUID and the connection
// status to the product.
constexpr int kProductResultAskingIdentity = 506;
// Enough to set, reset and wait on the events.
constexpr DWORD kEventRights = EVENT_MODIFY_STATE | SYNCHRONIZE;

// Each text is used as a format string and must hold exactly one %lu, for the error code.
const char* const kCreateFailures[6] = {
    "CreateEvent(AV inst status) failed (Err = %lu)",
    "CreateEvent(AV Download status) failed (Err = %lu)",
    "CreateEvent(UPGRD_STATUS_EVENT) failed (Err = %lu)",
    "CreateEvent(UPGRD_MAJOR_MINOR_STATUS_EVENT) failed (Err = %lu)",
    "CreateEvent(AV_DOWN_FAILED_EVENT) failed (Err = %lu)",
    "CreateEvent(CA_EVENT_SEND_AV_DOWNLOAD_INFO) failed (Err = %lu)",
};

// Owns the handles, so an early return frees what was already created: if the fourth event fails,
// the first three are closed here.
struct StatusEvents {
  HANDLE h[6] = {};
  ~StatusEvents() {
    for (HANDLE& e : h) {
      if (e != nullptr) CloseHandle(e);
      e = nullptr;
    }
  }
};

// Handles one installation signal. Without the agent root it gives up before queuing anything. A
// registration that failed earlier is tried again on each signal, and the flag belongs to the
// caller so that it lasts from one signal to the next.
void OnInstallationStatus(bool& passiveRegistered) {
  WCHAR root[MAX_PATH] = {};
  if (!GetClientAgentRootDir(root, MAX_PATH)) return;
  if (!passiveRegistered) {
    passiveRegistered = RpRegisterThreadForPassiveNotification(nullptr);
    if (!passiveRegistered) ENGINE_LOG_ERROR("RpRegisterThreadForPassiveNotification() failed.");
  } else {
    DWORD bits = 0;
    if (!RpGetThreadPassiveNotification(&bits)) ENGINE_LOG_ERROR("RpGetThreadPassiveNotification() failed.");
  }
  const int result = ProductInstallResult(root);
  AddTaskInQ(CSP_CMD_ID_GET_CLIENT_AV_INSTALLATION_STATUS, CS_CLIENT_TASKQ_SEND_INSTALLATION_STATUS);
  if (result != kProductResultAskingIdentity) return;
  if (!NotifyDataChangeToAV(18, nullptr))
    ENGINE_LOG_ERROR("NotifyDataChangeToAV failed for AIAV_ACTION_SET_CLIENT_GUID");
  int status = 0;
  // An unreadable connection status is sent as 0, so the second notification goes out in either
  // case. It does not depend on the first one succeeding.
  if (!GetClientConnectionStatus(&status)) status = 0;
  if (!NotifyDataChangeToAV(37, &status))
    ENGINE_LOG_ERROR("NotifyDataChangeToAV failed AIAV_ACTION_SET_ROAMING_STATUS: %d", status);
}

// With peer-to-peer on, the task depends on the web server notification alone and the address
// source is not looked at. Otherwise the source must be readable: on premises any value will do,
// elsewhere it has to be 2. Source 1, for example, queues a task on premises and none in the
// cloud.
void OnDownloadStatus() {
  BYTE ptp = 0;
  if (GetPTPStatus(&ptp) && ptp == 1) {
    if (NotifyStartWebServerToClient()) {
      AddTaskInQ(CSP_CMD_ID_GET_CLIENT_AV_DOWNLOAD_INFO, CS_CLIENT_TASKQ_SEND_DOWNLOAD_INFO);
    } else {
      ENGINE_LOG_ERROR("NotifyStartWebServerToClient failed");
    }
    return;
  }
  bool onPrem = false;
  if (!IsOnPrem(&onPrem)) {
    ENGINE_LOG_WARN("IsOnPrem failed");
    // A failed query is handled as not on premises, which is the stricter branch below.
    onPrem = false;
  }
  int source = 0;
  const bool sourceRead = GetAVDownloadUrlSrc(&source);
  if (onPrem && sourceRead) {
    ENGINE_LOG_INFO("It Is OnPrem & GetAVDownloadUrlSrc succeded so added event 130 in queue.");
    AddTaskInQ(CSP_CMD_ID_GET_CLIENT_AV_DOWNLOAD_INFO, CS_CLIENT_TASKQ_SEND_DOWNLOAD_INFO);
  } else if (!onPrem && sourceRead && source == 2) {
    ENGINE_LOG_INFO("It Is OnCloud & GetAVDownloadUrlSrc succeded  URL source is UA so added event 130 in queue.");
    AddTaskInQ(CSP_CMD_ID_GET_CLIENT_AV_DOWNLOAD_INFO, CS_CLIENT_TASKQ_SEND_DOWNLOAD_INFO);
  } else {
    ENGINE_LOG_ERROR("GetAVDownloadUrlSrc Faild.");
  }
}

}  // namespace

// A missing file or key gives 0, and so does text without leading digits. The root is joined
// without a separator and must end with a backslash.
int ProductInstallResult(const std::wstring& root) {
  std::wstring path = root + L"buildfetch.ini";
  if (path.size() >= MAX_PATH) path.resize(MAX_PATH - 1);
  WCHAR text[260] = {};
  GetPrivateProfileStringW(L"INSTALL", L"RESULT", L"0", text, 260, path.c_str());
  return static_cast<int>(wcstol(text, nullptr, 10));
}

// Returns 1 when the parameter is null or an event cannot be created, and 0 once the wait loop
// ends, even if a failed wait ended it. The cleanup handle belongs to the caller and is not closed
// here.
unsigned CaAvInstallStatusThread(void* param) {
  ENGINE_LOG_INFO("Entry");
  HANDLE cleanup = static_cast<HANDLE>(param);
  if (cleanup == nullptr) {
    ENGINE_LOG_ERROR("Invalid input to function.");
    return 1;
  }
  // "Everyone" here is what the platform layer grants for it: the agent's own account and the
  // administrators (the build fetcher runs as one of them), not every account on the machine.
  EVERYONE_SECURITY holder{};
  SECURITY_ATTRIBUTES attributes{};
  if (!CreateSecurityAttributeForEveryone(&holder, &attributes, kEventRights)) {
    ENGINE_LOG_ERROR("CreateSecurityAttributeForEveryone failed (Err = %lu)",
                     static_cast<unsigned long>(GetLastError()));
  } else {
    ENGINE_LOG_INFO("CreateSecurityAttributeForEveryone SUCCESS.");
  }
  StatusEvents events;
  for (int i = 0; i < 6; ++i) {
    // Manual-reset and initially unsignalled: a signal set before the loop starts is still there
    // at the first wait, and each case must reset its event or the next wait would return at once.
    // Without a descriptor the default security applies.
    events.h[i] = CreateEventA(attributes.lpSecurityDescriptor != nullptr ? &attributes : nullptr, TRUE, FALSE,
                               kGlobalStatusEventNames[i]);
    if (events.h[i] == nullptr) {
      ENGINE_LOG_ERROR(kCreateFailures[i], static_cast<unsigned long>(GetLastError()));
      ReleaseSecurityAttributeForEveryone(&holder);
      return 1;
    }
  }
  // The descriptor is needed just while the events are being created, so it is released on both
  // the failure path and this one.
  ReleaseSecurityAttributeForEveryone(&holder);
  // An upgrade completed at start-up, before these events existed, is acknowledged now.
  if (TakeWaitingUpgradeResult()) SetEvent(events.h[kUpStatus]);
  // The thread has no server object of its own: it registers under none.
  bool passiveRegistered = RpRegisterThreadForPassiveNotification(nullptr);
  if (!passiveRegistered) ENGINE_LOG_ERROR("RpRegisterThreadForPassiveNotification() failed.");
  // The order fixes the case numbers below. When several handles are signalled, the lowest
  // position is returned, so a pending installation status is handled before cleanup and cleanup
  // before the rest.
  const HANDLE waits[7] = {events.h[kInstallStatus],  cleanup,
                           events.h[kDownloadStatus], events.h[kSpStatus],
                           events.h[kUpStatus],       events.h[kDownloadFailed],
                           events.h[kDownloadInfo]};
  // In the cases below, continue goes back to waiting, while break leaves just the switch and
  // reaches the break behind it, which ends the loop.
  for (;;) {
    ENGINE_LOG_INFO("Waiting for either event...");
    const DWORD r = WaitForMultipleObjects(7, waits, FALSE, INFINITE);
    switch (r) {
      case WAIT_OBJECT_0:
        ENGINE_LOG_INFO("AV Installation Status Event Fired!!");
        ResetEvent(waits[0]);
        OnInstallationStatus(passiveRegistered);
        continue;
      case WAIT_OBJECT_0 + 1:
        ENGINE_LOG_INFO("Cleanup Event signalled");
        break;
      case WAIT_OBJECT_0 + 2:
        ENGINE_LOG_INFO("AV Download Status Event signalled");
        ResetEvent(waits[2]);
        OnDownloadStatus();
        continue;
      case WAIT_OBJECT_0 + 3:
        ENGINE_LOG_INFO("Upgrade SP status Event Fired!");
        ResetEvent(waits[3]);
        AddTaskInQ(0, CS_CLIENT_TASKQ_SEND_SP_UPGRADE_STATUS);
        continue;
      case WAIT_OBJECT_0 + 4:
        ENGINE_LOG_INFO("Upgrade UP status Event Fired!");
        ResetEvent(waits[4]);
        AddTaskInQ(0, CS_CLIENT_TASKQ_SEND_UP_UPGRADE_STATUS);
        continue;
      case WAIT_OBJECT_0 + 5:
        ENGINE_LOG_INFO("Av Download failed Event Fired!");
        ResetEvent(waits[5]);
        AddTaskInQ(CSP_CMD_ID_GET_CLIENT_AV_DOWNLOAD_URLS, CS_CLIENT_TASKQ_GET_URLS_FOR_AV_DOWNLOAD);
        continue;
      case WAIT_OBJECT_0 + 6:
        ENGINE_LOG_INFO("Send AV Download Info To Server After P2P Enable from Server Event signalled");
        ResetEvent(waits[6]);
        AddTaskInQ(CSP_CMD_ID_GET_CLIENT_AV_DOWNLOAD_INFO, CS_CLIENT_TASKQ_SEND_DOWNLOAD_INFO);
        continue;
      // A failed wait ends the thread; waiting again could fail at once and spin.
      default:
        ENGINE_LOG_ERROR("WaitForMultipleObjects Failed or some other problem");
        break;
    }
    break;
  }
  ENGINE_LOG_INFO("Exit");
  return 0;
}
