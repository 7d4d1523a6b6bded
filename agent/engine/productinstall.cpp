// The heartbeat loop's branches for the protection product: starting its installation when it is
// missing (with the reduced heartbeat while the server knows no build address), asking the server for
// build addresses, and handing an old update agent its build.
#include <cstdlib>
#include <cstring>
#include <random>

#include "agent/core/clientblobs.h"
#include "agent/core/requestgen.h"
#include "agent/core/security.h"
#include "agent/engine/engine.h"
#include "agent/engine/enginelog.h"
#include "support/agentutil/agentutil.h"

namespace {

constexpr size_t kAddressBytes = 2084;
constexpr int kAddressWaitBase = 10;
constexpr int kAddressWaitSpread = 5;

DWORD ReadCounter() {
  DWORD counter = 0;
  if (!GetClientBlobData(DB_ID_CLIENT_URL_HB_COUNTER, &counter, sizeof counter)) {
    ENGINE_LOG_INFO("GetClientBlobData failed for %d", static_cast<int>(DB_ID_CLIENT_URL_HB_COUNTER));
    counter = 0;
  }
  return counter;
}

void WriteDword(DWORD id, DWORD value, const char* failure) {
  if (!SetClientBlobData(id, &value, sizeof value)) ENGINE_LOG_ERROR(failure, static_cast<int>(id));
}

void WriteFlag(bool on) {
  const BYTE flag = on ? 1 : 0;
  if (!SetClientBlobData(DB_ID_CLIENT_URL_HB_FLAG, &flag, sizeof flag))
    ENGINE_LOG_ERROR("SetClientBlobData() failed for id : %d.", static_cast<int>(DB_ID_CLIENT_URL_HB_FLAG));
}

// The normal interval saved while the reduced one was in use goes back into force.
void RestoreNormalInterval(Countdowns& c) {
  DWORD saved = 0;
  if (!GetClientBlobData(DB_ID_CLIENT_URL_HB_VALUE, &saved, sizeof saved) || saved == 0) {
    ENGINE_LOG_INFO("GetClientBlobData failed for %d", static_cast<int>(DB_ID_CLIENT_URL_HB_VALUE));
    return;
  }
  c.interval[Countdowns::kHeartbeat] = saved;
  WriteDword(DB_ID_CLIENT_HEARTBEAT_INTERVAL, saved, "SetClientBlobData() failed for %d");
}

int AddressWait() {
  static thread_local std::minstd_rand random{std::random_device{}()};
  return kAddressWaitBase + static_cast<int>(random() % (kAddressWaitSpread + 1));
}

}  // namespace

void AskForBuildAddresses(ReducedHeartbeat& r) {
  char url1[kAddressBytes] = {}, url2[kAddressBytes] = {};
  if (GetUrlsforAVDownload(url1, sizeof url1, url2, sizeof url2) && *url1 != '\0' && *url2 != '\0') {
    ENGINE_LOG_INFO("AV Url's are (%s) (%s)", url1, url2);
    return;
  }
  ENGINE_LOG_INFO("Asking for AV build");
  if (!AddTaskInQ(kGetUrlsForAvDownloadAction, CS_CLIENT_TASKQ_GET_URLS_FOR_AV_DOWNLOAD))
    ENGINE_LOG_ERROR("Failed to append task(%lu) to CS task queue", 134ul);
  // Spread over 10 to 15 minutes so that many machines do not ask at the same moment.
  r.addressWait = AddressWait();
  ENGINE_LOG_INFO("iGetAvDwnldURLWait set to %d", r.addressWait);
  int max = 0;
  if (!GetgetURLReducedClientHBMaxCount(&max)) ENGINE_LOG_ERROR("GetgetURLReducedClientHBMaxCount() failed.");
  DWORD counter = ReadCounter();
  counter = static_cast<int>(counter) >= max ? 1 : counter + 1;
  ENGINE_LOG_DEBUG("Setting counteriGetURLReducedClientHBCounter: (%d)", static_cast<int>(counter));
  WriteDword(DB_ID_CLIENT_URL_HB_COUNTER, counter, "SetClientBlobData() failed for id : %d.");
}

void ApplyReducedHeartbeat(ReducedHeartbeat& r, bool addressKnown, Countdowns& c) {
  const DWORD counter = ReadCounter();
  if (addressKnown) {
    // The reduced interval may be in force from counter 1 on: the normal one comes back.
    if (counter >= 1) RestoreNormalInterval(c);
    WriteDword(DB_ID_CLIENT_AV_DOWNLOAD_SRC, 0, "SetClientBlobData() failed for id : %d.");
    r.active = false;
    r.keepInterval = false;
    WriteFlag(false);
    return;
  }
  int max = 0;
  if (!GetgetURLReducedClientHBMaxCount(&max)) ENGINE_LOG_ERROR("GetgetURLReducedClientHBMaxCount() failed.");
  if (counter == 1) {
    int reduced = 0;
    if (!GetgetURLReducedClientHBValue(&reduced)) {
      ENGINE_LOG_ERROR("GetgetURLReducedClientHBValue() failed.");
    } else if (reduced > 0) {
      // Only the normal interval is saved: the counter stays at 1 for several passes, and saving
      // the reduced one would lose the normal interval for good.
      const DWORD current = c.interval[Countdowns::kHeartbeat];
      if (current != static_cast<DWORD>(reduced))
        WriteDword(DB_ID_CLIENT_URL_HB_VALUE, current, "SetClientBlobData() failed for %d");
      c.interval[Countdowns::kHeartbeat] = static_cast<DWORD>(reduced);
      WriteDword(DB_ID_CLIENT_HEARTBEAT_INTERVAL, static_cast<DWORD>(reduced), "SetClientBlobData() failedfor %d");
      c.value[Countdowns::kHeartbeat] = 0;
    }
  }
  ENGINE_LOG_DEBUG("iGetURLReducedClientHBCounter: (%d) iGetURLReducedClientHBMaxCount: (%d)",
                   static_cast<int>(counter), max);
  const bool atMax = static_cast<int>(counter) == max;
  WriteDword(DB_ID_CLIENT_AV_DOWNLOAD_SRC, atMax ? 1 : 0, "SetClientBlobData() failed for id : %d.");
  r.active = true;
  r.keepInterval = true;
  WriteFlag(true);
  if (atMax) RestoreNormalInterval(c);
  if (static_cast<int>(counter) >= max) r.keepInterval = false;
}

bool TakeNewHeartbeatInterval(const ReducedHeartbeat& r, DWORD& readInterval, Countdowns& c) {
  if (!r.keepInterval) {
    if (!UpdateHeartbeatInterval(&readInterval)) {
      ENGINE_LOG_ERROR("UpdateHeartbeatInterval failed.");
      return false;
    }
    c.interval[Countdowns::kHeartbeat] = readInterval;
    return true;
  }
  // The reduced interval stays in force; the server's new one is read now and saved for when it ends
  // (the one read at start would bring the old interval back and lose the server's change).
  if (!UpdateHeartbeatInterval(&readInterval)) ENGINE_LOG_ERROR("UpdateHeartbeatInterval failed.");
  WriteDword(DB_ID_CLIENT_URL_HB_VALUE, readInterval, "SetClientBlobData() failed for %d");
  return true;
}

void InstallProduct(ReducedHeartbeat& r, int& lastFullMode, Countdowns& c) {
  ENGINE_LOG_INFO("AV is not installed");
  BYTE type = 0;
  GetClientUpgradeType(&type);
  char url1[kAddressBytes] = {}, url2[kAddressBytes] = {};
  int mode = 0;
  if (type == 1) {
    ENGINE_LOG_INFO("Minor upgrade is pending");
    GetBuildDownloadURLs(true, url1, sizeof url1, url2, sizeof url2);
    if (*url1 == '\0') std::memcpy(url1, url2, sizeof url1);
    mode = lastFullMode;
  } else {
    ENGINE_LOG_INFO("Going for full AV installation");
    mode = IsBuildAvailable();
    lastFullMode = mode;
    if (mode != 1) {
      GetUrlsforAVDownload(url1, sizeof url1, url2, sizeof url2);
      ApplyReducedHeartbeat(r, *url1 != '\0' || *url2 != '\0', c);
    }
  }
  ENGINE_LOG_INFO("AV Download Urls: %s, %s", url1, url2);
  if ((*url1 != '\0' || *url2 != '\0' || mode == 1) && !PrepSetupInstallCall(url1, url2, static_cast<DWORD>(mode)))
    ENGINE_LOG_ERROR("PrepSetupInstall() failed");
}

void UpdateAgentCheck(IClientComm* object, IResponseGen* generator, bool relay) {
  CheckAvInstStatusPending();
  ENGINE_LOG_INFO("Checking for UA upgradation.");
  BYTE role = 0;
  GetUAUpgradeStatus(&role);
  bool manager = false;
  wchar_t path[MAX_PATH] = {};
  if (!GetUpdateManagerPath(&manager, path, MAX_PATH)) manager = false;
  if (role != 1 && !manager) {
    ENGINE_LOG_INFO("Old UA is not present.");
    return;
  }
  ENGINE_LOG_INFO("Old UA is present.");
  char url1[kAddressBytes] = {}, url2[kAddressBytes] = {};
  GetAlternateBuildDownloadURLs(false, url1, sizeof url1, url2, sizeof url2);
  ENGINE_LOG_INFO("szAvBuildUrl1 : (%s).", url1);
  ENGINE_LOG_INFO("szAvBuildUrl2 : (%s).", url2);
  std::string command;
  if (!GenerateUaBuildCmdPayload(command, kUaBuildCommandId, relay ? url1 : url2)) return;
  ENGINE_LOG_INFO("strCmdPayload : (%s).", command.c_str());
  DWORD id = 0, status = 0;
  // The pass's own generator runs it (the same library a new one would load); no acknowledgement.
  if (!RpReceiveAndProcessCommand(command.c_str(), object, &id, &status, generator, "")) {
    ENGINE_LOG_ERROR("RpReceiveAndProcessCommand() failed.");
  } else if (status != PROCESS_STATUS_REFUSED) {
    SetUAUpgradeStatus(false);
    GenerateUAStatusAndSendToCS(object, generator);
  }
}
