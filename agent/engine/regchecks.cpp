// What is due: the registration period, the heartbeat interval, retry counts, the connection state
// told to the protection product, and the advanced settings the command road reads.
#include <atomic>
#include <cstdlib>

#include "agent/core/clientblobs.h"
#include "agent/core/tenantinfo.h"
#include "agent/engine/engine.h"
#include "agent/engine/enginelog.h"
#include "platform/base/time.h"
#include "platform/kernel/sync.h"
#include "platform/profile/profile.h"
#include "support/agentutil/agentutil.h"

namespace {

// Turns small pieces of stored client state into decisions: whether the registration has run out,
// how long the heartbeat interval is, how many retries a command has had and whether the product
// must hear of a connection change. The methods are largely independent and meet in what they
// store. SetUAUpgradeStatus writes the key that GetUAUpgradeStatus reads, and a default interval
// saved by UpdateHeartbeatInterval is what its later calls find. The cached connection state lives
// only in memory, so it begins at 0 with each process.
constexpr uint64_t kRegistrationPeriodSeconds = 1296000;  // 15 days
// Starting at 0 means that a first reading of 0, or a first failed reading, counts as no change.
std::atomic<int> g_cachedConnectionState{0};

// The advanced settings file of the configuration folder.
bool AdvSettingsFile(std::wstring& path) {
  wchar_t folder[MAX_PATH] = {};
  if (!GetClientAgentConfigDir(folder, MAX_PATH)) {
    ENGINE_LOG_ERROR("GetClientAgentConfigDir failed");
    return false;
  }
  // No separator is added between the two parts, so the folder text has to end with one.
  path = std::wstring(folder) + L"ovraadv.ini";
  return true;
}

}  // namespace

uint64_t GetCurrentTimeOrZero() {
  FILETIME ft{};
  GetSystemTimeAsFileTime(&ft);
  const uint64_t ticks = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  constexpr uint64_t kEpochDiff = 116444736000000000ull;
  // FILETIME counts 100-nanosecond ticks from 1601, so the distance to 1970 is removed and the
  // rest divided down to Unix seconds: 25000000 ticks past 1970 give 2. A clock set before 1970
  // gives 0, as the unsigned subtraction would otherwise wrap to a huge number.
  return ticks < kEpochDiff ? 0 : (ticks - kEpochDiff) / 10000000ull;
}

// The verdict is in valid; the result is false only for a null pointer.
bool CheckClientRegistrationValidity(bool* valid) {
  ENGINE_LOG_INFO("Start");
  if (valid == nullptr) return false;
  *valid = true;
  const uint64_t now = GetCurrentTimeOrZero();
  uint64_t start = 0;
  // A missing or zero start date does not expire the registration: the period begins now, and
  // valid stays true.
  if (GetClientBlobData(DB_ID_CLIENT_REG_START_DATE, &start, sizeof start) && start != 0) {
    ENGINE_LOG_DEBUG("RegStart:(%llu), Curr:(%llu)", static_cast<unsigned long long>(start),
                     static_cast<unsigned long long>(now));
    // The last second still counts: with a start of 1000, a time of 1297000 is valid and 1297001
    // is expired. Adding to start, rather than subtracting it from now, keeps a clock that was set
    // back from wrapping into an expiry.
    if (now > start + kRegistrationPeriodSeconds) {
      ENGINE_LOG_ERROR("Registration period expired. RegStart:(%llu), Curr:(%llu)",
                       static_cast<unsigned long long>(start), static_cast<unsigned long long>(now));
      *valid = false;
    }
  } else {
    ENGINE_LOG_ERROR("CLGetDataByType failed for DB_ID_CLIENT_REG_START_DATE");
    if (!SetClientBlobData(DB_ID_CLIENT_REG_START_DATE, &now, sizeof now)) {
      ENGINE_LOG_ERROR("CLSetDataByType failed for DB_ID_CLIENT_REG_START_DATE");
    }
  }
  ENGINE_LOG_INFO("End");
  return true;
}

// A stored interval wins, even one of 0. The tenant default is used only when the blob cannot be
// read, and is then saved so that later calls find it.
bool UpdateHeartbeatInterval(DWORD* interval) {
  ENGINE_LOG_INFO("Start");
  if (interval == nullptr) return false;
  uint32_t stored = 0;
  if (GetClientBlobData(DB_ID_CLIENT_HEARTBEAT_INTERVAL, &stored, sizeof stored)) {
    *interval = stored;
    return true;
  }
  CTenantInfo* tenant = CTenantInfo::getInstance(1);
  if (tenant == nullptr) {
    ENGINE_LOG_ERROR("getInstance() failed for TenantInfo, Exit.");
    return false;
  }
  int* value = nullptr;
  if (!tenant->GetTenantInfoOfGivenKey("clientDefaultHeartBeatInterval", &value) || value == nullptr) {
    ENGINE_LOG_ERROR("GetTenantInfoOfGivenKey failed for HeartBeat Interval.");
    // Each return after a successful getInstance has to release the instance, the failure path
    // included.
    CTenantInfo::releaseInstance();
    return false;
  }
  *interval = static_cast<DWORD>(*value);
  // The tenant lookup hands over an allocated int that this method must free, which is possible
  // once the number has been copied out.
  free(value);
  stored = *interval;
  if (!SetClientBlobData(DB_ID_CLIENT_HEARTBEAT_INTERVAL, &stored, sizeof stored)) {
    // A failed save does not fail the call: the interval is already set, and the next call can go
    // back to the tenant default.
    ENGINE_LOG_ERROR("SetClientBlobData() failed.");
  }
  CTenantInfo::releaseInstance();
  ENGINE_LOG_INFO("End");
  return true;
}

// Each listed command keeps its count in a blob of its own; command 21, for example, reads blob
// 33. An unlisted command and an unreadable blob both give 0, so the caller cannot tell them from
// a count that is really 0.
BYTE GetRetryCount(DWORD commandId) {
  DWORD blob = 0;
  switch (commandId) {
    case 12:
      blob = 30;
      break;
    case 20:
      blob = 32;
      break;
    case 21:
      blob = 33;
      break;
    case 23:
      blob = 34;
      break;
    case 24:
      blob = 35;
      break;
    case 25:
      blob = 38;
      break;
    default:
      return 0;
  }
  BYTE count = 0;
  if (!GetClientBlobData(blob, &count, sizeof count)) count = 0;
  return count;
}

void CheckConnStateAndNotifyAV() {
  int state = 0;
  if (!GetClientConnectionStatus(&state)) {
    ENGINE_LOG_INFO("GetClientConnectionStatus failed");
    state = 0;
  }
  // The exchange stores the new state and fetches the old one in a single step, so of two threads
  // that see the same change only one goes on to notify. States other than 1 and 2 are cached too,
  // which is why going from 1 to 0 and back to 1 notifies again.
  if (g_cachedConnectionState.exchange(state) == state) return;
  // Only the direct and the relayed states name a roaming status.
  if (state != 1 && state != 2) return;
  // State 2 is sent as roaming 1 and state 1 as roaming 0.
  const int roaming = state == 2 ? 1 : 0;
  ENGINE_LOG_INFO("Change in connection status: %d", state);
  if (!NotifyDataChangeToAV(37, &roaming)) {
    ENGINE_LOG_ERROR("NotifyDataChangeToAV failed for AIAV_ACTION_SET_ROAMING_STATUS: %d", roaming);
  }
}

// A missing file or key reads as 0 and still returns true; false means a null pointer or no
// configuration folder.
bool GetOSQueryStatus(DWORD* status) {
  std::wstring path;
  if (status == nullptr || !AdvSettingsFile(path)) return false;
  *status = GetPrivateProfileIntW(L"AV_CONFIG_FLAGS", L"iosquerysts", 0, path.c_str());
  ENGINE_LOG_INFO("dwOSQueryStatus :- %d", static_cast<int>(*status));
  return true;
}

bool SetUAUpgradeStatus(bool flag) {
  ENGINE_LOG_INFO("Start");
  std::wstring path;
  if (!AdvSettingsFile(path)) return false;
  if (!WritePrivateProfileStringW(L"AV_CONFIG_FLAGS", L"isuaroleassign", flag ? L"1" : L"0", path.c_str())) {
    ENGINE_LOG_ERROR("WritePrivateProfileStringW failed");
    return false;
  }
  ENGINE_LOG_INFO("End");
  return true;
}

// When this returns false, flag has not been written, so a caller should give it a value
// beforehand.
bool GetUAUpgradeStatus(BYTE* flag) {
  std::wstring path;
  if (flag == nullptr || !AdvSettingsFile(path)) return false;
  *flag = static_cast<BYTE>(GetPrivateProfileIntW(L"AV_CONFIG_FLAGS", L"isuaroleassign", 0, path.c_str()));
  return true;
}

void CheckAvInstStatusPending() {
  ENGINE_LOG_INFO("Start");
  BYTE pending = 0;
  if (GetClientBlobData(DB_ID_CLIENT_PENDING_AV_INST_STATUS, &pending, sizeof pending) && pending == 1) {
    ENGINE_LOG_INFO("AV installation status sending is pending");
    HANDLE event = OpenEventA(EVENT_MODIFY_STATE, FALSE, kGlobalStatusEventNames[0]);
    if (event != nullptr) {
      SetEvent(event);
      CloseHandle(event);
      // The mark is cleared only after the event was signalled. If this write fails, the mark
      // stays 1 and a later call signals again.
      const BYTE done = 0;
      if (!SetClientBlobData(DB_ID_CLIENT_PENDING_AV_INST_STATUS, &done, sizeof done))
        ENGINE_LOG_ERROR("SetClientBlobData failed for DB_ID_CLIENT_PENDING_AV_INST_STATUS");
    } else {
      // The install-status thread is not there yet: the status stays pending for a later pass.
      ENGINE_LOG_INFO("OpenEvent failed Error (%lu): hEvtAvInstallStatus found null",
                      static_cast<unsigned long>(GetLastError()));
    }
  }
  ENGINE_LOG_INFO("Exit.");
}

bool GetMinorUpgrade(DWORD* value) {
  if (value == nullptr) {
    ENGINE_LOG_ERROR("NULL parameter received");
    return false;
  }
  *value = 0;
  std::wstring path;
  if (!AdvSettingsFile(path)) return false;
  wchar_t text[MAX_PATH] = {};
  // A missing key yields the default text "0", which has length 1 and passes; a length of 0 comes
  // from a key that is present but empty.
  if (GetPrivateProfileStringW(L"ADMIN_CONSOLE_CLIENT_AGENT_ADV_SECTION", L"minorupgrade", L"0", text, MAX_PATH,
                               path.c_str()) == 0) {
    ENGINE_LOG_ERROR("GetPrivateProfileStringW failed for AGENTUTIL_CLIENT_AGENT_ADV_INI_UPGRADE_TYPE_W.");
    return false;
  }
  *value = static_cast<DWORD>(wcstoul(text, nullptr, 10));
  return true;
}

// The result says whether the task was queued, not whether the uninstall has run.
bool QueueSilentUninstallTask() { return AddTaskInQ(0, CS_CLIENT_TASKQ_UNINSTALL_CLIENT_SILENTLY); }
