// The core's share of agent upgrades: completing an upgrade when the upgraded agent first starts (the
// carried-over identity, the build addresses, the upgrade type), the acknowledgements of service-pack
// and upgrade commands with the build fetcher's result, and the tenant facts the core asks about.
#include <json/json.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "agent/core/clientblobs.h"
#include "agent/core/security.h"
#include "agent/core/tenantinfo.h"
#include "agent/core/textconv.h"
#include "agent/engine/engine.h"
#include "agent/engine/enginelog.h"
#include "platform/base/time.h"
#include "platform/kernel/sync.h"
#include "platform/profile/profile.h"
#include "support/agentutil/agentutil.h"
#include "support/agentutil/clientdb/persistinfo.h"

namespace {

// The two sizes fix the stored record at 8 * 1024 = 8192 bytes, with slot n starting at byte n *
// 1024, so slot 5 starts at 5120. The client context commands write the same records by those byte
// offsets; a change here must be made there too, and records already stored would be misread.
constexpr size_t kSlotBytes = 1024;
constexpr size_t kSlots = 8;
// ApplyUpgrade writes this section before the new build is fetched, and HandleUpgradationScenario
// reads it back, so both must spell it alike.
constexpr wchar_t kUpgradeSection[] = L"DATA_FOR_UPGRADE";
// HandleUpgrdCmdAck writes this section and key in UPResult.ini, and SendUpgradeCmdAck reads the
// same pair from UPResult.ini or SPResult.ini.
constexpr wchar_t kResultSection[] = L"UPGRD_RESULT_INFO";
constexpr wchar_t kResultKey[] = L"InstallResult";

// Set when the upgrade result was recorded before the install-status thread made its events.
std::atomic<bool> g_upgradeResultWaiting{false};

// The build-address block: eight NUL-terminated narrow addresses of 1024 bytes each.
struct BuildUrlBlock {
  // Zero-filled, so a slot that is not set reads as an empty string.
  char bytes[kSlots * kSlotBytes] = {};
  // Clears the slot first, then copies at most 1023 bytes, so the last byte stays NUL. An address
  // of 1,500 bytes keeps its first 1023; one that cannot be converted leaves the slot empty.
  void Set(size_t slot, const WCHAR* address) {
    char* out = bytes + slot * kSlotBytes;
    std::memset(out, 0, kSlotBytes);
    const std::string text = WideToUtf8(address);
    std::memcpy(out, text.c_str(), std::min(text.size(), kSlotBytes - 1));
  }
  const char* Slot(size_t slot) const { return bytes + slot * kSlotBytes; }
  // Failure gives empty text. SendUpgradeCmdAck relies on this as well: a result that cannot be
  // converted is not "0" and so counts as failed.
  static std::string WideToUtf8(const WCHAR* text) {
    std::string out;
    return ConvertWideCharToUTF8(text, out) ? out : std::string();
  }
};

// The numeric components of a dotted version; false when one is not a number.
bool Components(const std::string& text, std::vector<unsigned long>* out) {
  size_t start = 0;
  // The test is <= so that an empty last part is seen: for "1.2." the third pass starts at 4, the
  // text's size, finds an empty part and refuses the text. Empty text is refused in the same way
  // on the first pass.
  while (start <= text.size()) {
    const size_t end = std::min(text.find('.', start), text.size());
    const std::string part = text.substr(start, end - start);
    // Nine digits at most keeps each part at or below 999,999,999, which fits a 32-bit unsigned
    // long, so strtoul cannot overflow. Signs and spaces are refused too, which strtoul alone
    // would accept.
    if (part.empty() || part.size() > 9 || part.find_first_not_of("0123456789") != std::string::npos) return false;
    out->push_back(std::strtoul(part.c_str(), nullptr, 10));
    // After the last part end equals the size, so start moves one past it and the loop ends.
    start = end + 1;
  }
  return !out->empty();
}

// A result file in the agent folder (beside this library, where the service program runs).
bool ResultFile(const wchar_t* name, std::wstring* path) {
  // The name is appended with no separator, so the folder text has to end with one.
  const std::wstring folder = EngineFolder();
  if (folder.empty()) return false;
  *path = folder + name;
  return true;
}

// Moves the upgrade's build addresses into the client blobs. False only when a minor upgrade's
// addresses cannot be stored.
bool StoreBuildUrls(const CLIENT_AGENT_GLOBAL_INFO& info) {
  // The CDN address decides for the whole record: without it nothing is stored, not even update
  // agent addresses, and the upgrade goes on.
  if (info.szAVFromCDN[0] == L'\0') return true;
  auto block = std::make_unique<BuildUrlBlock>();
  // Slots 0, 1 and 2 hold the update agent, CDN and server addresses. Slots 3 and 4, used
  // elsewhere for peers, stay empty because the upgrade data carries none.
  block->Set(0, info.szAVFromUA);
  block->Set(1, info.szAVFromCDN);
  block->Set(2, info.szAVFromSer);
  ENGINE_LOG_INFO("AV build URLs. FromUA:(%s), FromServer:(%s), FromCDN:(%s)", block->Slot(0), block->Slot(2),
                  block->Slot(1));
  // One address is enough to fill all three slots; those without a value become empty strings.
  if (info.szUAFromUA[0] != L'\0' || info.szUAFromCDN[0] != L'\0' || info.szUAFromSer[0] != L'\0') {
    block->Set(5, info.szUAFromUA);
    block->Set(6, info.szUAFromCDN);
    block->Set(7, info.szUAFromSer);
    ENGINE_LOG_INFO(
        "UA was present on this client so storing UA download URLs. FromUA:(%s), FromServer:(%s), "
        "FromCDN:(%s)",
        block->Slot(5), block->Slot(7), block->Slot(6));
  } else {
    ENGINE_LOG_INFO("UA was not present on this client");
  }
  DWORD lastId = 0;
  bool lastWritten = false;
  // Type 1 merges into the stored update agent record and puts the new block in the minor record.
  // Other types write the same block to both the client and the update agent records.
  if (info.nType == 1) {
    // A minor upgrade keeps the update agent's own addresses (slots 0 to 4) and replaces its builds'.
    auto alternate = std::make_unique<BuildUrlBlock>();
    if (!GetClientBlobData(DB_ID_CLIENT_UA_BUILD_URLS, alternate->bytes, sizeof alternate->bytes))
      ENGINE_LOG_ERROR("GetClientBlobData failed for DB_ID_CLIENT_UA_BUILD_URLS");
    // Copies bytes 5120 to 8191, that is slots 5 to 7. When the upgrade brought no such addresses
    // these are zero, and the stored ones are cleared.
    std::memcpy(alternate->bytes + 5 * kSlotBytes, block->bytes + 5 * kSlotBytes, 3 * kSlotBytes);
    if (!SetClientBlobData(DB_ID_CLIENT_UA_BUILD_URLS, alternate->bytes, sizeof alternate->bytes))
      ENGINE_LOG_ERROR("SetClientBlobData failed for updating UA URLs.");
    // lastId and lastWritten describe the one write that is judged after the branches; failures of
    // the earlier calls are only logged.
    lastId = DB_ID_CLIENT_MINOR_BUILD_URLS;
    lastWritten = SetClientBlobData(lastId, block->bytes, sizeof block->bytes);
  } else {
    if (!SetClientBlobData(DB_ID_CLIENT_BUILD_URLS, block->bytes, sizeof block->bytes))
      ENGINE_LOG_ERROR("SetClientBlobData failed for AV Urls.");
    bool found = false;
    wchar_t path[MAX_PATH] = {};
    // An update manager on the machine makes this client an update agent after the upgrade.
    if (GetUpdateManagerPath(&found, path, MAX_PATH) && found) SetUAUpgradeStatus(true);
    lastId = DB_ID_CLIENT_UA_BUILD_URLS;
    lastWritten = SetClientBlobData(lastId, block->bytes, sizeof block->bytes);
  }
  if (!lastWritten) {
    ENGINE_LOG_ERROR("SetClientBlobData failed for(%lu)", static_cast<unsigned long>(lastId));
    // Returning false makes HandleUpgradationScenario stop before it clears the upgrade section,
    // so the carried-over data stays in the INI. For other types the failure is logged and the
    // upgrade completes.
    if (info.nType == 1) {
      ENGINE_LOG_ERROR("Aborting minor upgrade as SetClientBlobData failed");
      return false;
    }
  }
  return true;
}

}  // namespace

bool VersionMatchesRunning(const std::string& version, const std::string& running) {
  std::vector<unsigned long> mine, theirs;
  if (!Components(running, &mine) || !Components(version, &theirs) || theirs.size() < mine.size()) return false;
  return std::equal(mine.begin(), mine.end(), theirs.begin());
}

// True covers both a completed upgrade and a start with nothing to complete. False means the
// identity, a minor upgrade's addresses or the upgrade type could not be stored; the section is
// then left uncleared.
bool HandleUpgradationScenario() {
  char running[21] = {};
  if (!GetClientVersion(running, sizeof running, false)) {
    ENGINE_LOG_ERROR("GetClientVersion failed.Not going for upgrade");
    return true;
  }
  auto info = std::make_unique<CLIENT_AGENT_GLOBAL_INFO>();
  std::memset(info.get(), 0, sizeof *info);
  // An ordinary start is recognised by this read failing, so it is logged as information and not
  // as an error.
  if (!GetClientAgentGlobalInfoFromINI(nullptr, kUpgradeSection, 0xFFFFFFFF, info.get())) {
    ENGINE_LOG_INFO("GetClientAgentGlobalInfoFromINI failed.");
    ENGINE_LOG_INFO("So this is not upgradation case so returning.");
    return true;
  }
  info->szNewVersion[sizeof info->szNewVersion - 1] = '\0';
  // On a mismatch nothing is acknowledged, stored or cleared.
  if (!VersionMatchesRunning(info->szNewVersion, running)) {
    ENGINE_LOG_INFO("Upgrade cmd is not for this client version");
    return true;
  }
  // A failed acknowledgement does not hold up the carry-over of identity and addresses.
  if (!HandleUpgrdCmdAck()) ENGINE_LOG_ERROR("HandleUpgrdCmdAck Failed.");
  info->szClientGUID[sizeof info->szClientGUID - 1] = '\0';
  // An empty GUID means none was carried over; skipping it keeps the identity already stored from
  // being overwritten with nothing.
  if (info->szClientGUID[0] != '\0' && !SetClientGUID(info->szClientGUID)) {
    ENGINE_LOG_ERROR("SetClientGUID failed.");
    return false;
  }
  if (!StoreBuildUrls(*info)) return false;
  // Other values leave the stored type as it is. SendUpgradeCmdAck reads this type later to choose
  // the command id it acknowledges.
  if (info->nType == 1 || info->nType == 2) {
    ENGINE_LOG_INFO("This is minor(1)/major(2) upgrade:%d", info->nType);
    if (!SetClientUpgradeType(static_cast<BYTE>(info->nType))) {
      ENGINE_LOG_ERROR("SetClientUpgradeType failed");
      return false;
    }
  }
  // A zeroed record is written over the section last, once the steps above have succeeded. Its
  // version is empty, which Components refuses, so the same data would not match at a later start.
  auto empty = std::make_unique<CLIENT_AGENT_GLOBAL_INFO>();
  std::memset(empty.get(), 0, sizeof *empty);
  if (!SetClientAgentGlobalInfoToINI(nullptr, kUpgradeSection, 0xFFFFFFFF, empty.get()))
    ENGINE_LOG_ERROR("SetClientAgentGlobalInfoToINI failed");
  return true;
}

// Stores the command record, then the result, and raises the event last, because SendUpgradeCmdAck
// needs both the blob and the file. False means one of the two is missing and no event was raised.
bool HandleUpgrdCmdAck() {
  UPGRD_CMD_INFO record{};
  if (!GetUpgrdCmdInfoFromINI(nullptr, &record)) return false;
  if (!SetClientBlobData(DB_ID_CLIENT_UP_CMD_INFO, &record, sizeof record)) {
    ENGINE_LOG_ERROR("SetClientBlobData failed for setting up cmd guid.");
    return false;
  }
  std::wstring path;
  if (!ResultFile(L"UPResult.ini", &path)) {
    ENGINE_LOG_ERROR("GetModulePath failed.");
    return false;
  }
  // The upgraded version is already running here, so the result is success: "0" is the text
  // SendUpgradeCmdAck turns into the executed status.
  if (!WritePrivateProfileStringW(kResultSection, kResultKey, L"0", path.c_str())) {
    ENGINE_LOG_ERROR("WritePrivateProfileStringW failed, Error:(%lu)", static_cast<unsigned long>(GetLastError()));
    return false;
  }
  HANDLE event = OpenEventA(EVENT_MODIFY_STATE, FALSE, kGlobalStatusEventNames[3]);
  if (event == nullptr) {
    // At start-up the install-status thread has not made its events yet: it raises this one itself
    // once it has, so that the acknowledgement is not lost.
    ENGINE_LOG_INFO("Open Event failed ( %s ) error (%lu)", kGlobalStatusEventNames[3],
                    static_cast<unsigned long>(GetLastError()));
    g_upgradeResultWaiting = true;
    return true;
  }
  SetEvent(event);
  CloseHandle(event);
  return true;
}

// Reads and clears the flag in one atomic step, so one waiting result is taken once even if two
// threads ask.
bool TakeWaitingUpgradeResult() { return g_upgradeResultWaiting.exchange(false); }

// False means there was nothing to send: no server link, command record, folder or result. True
// means the acknowledgement was attempted, even if it failed and was put among the pending tasks.
bool SendUpgradeCmdAck(DWORD taskId, IClientComm* comm) {
  if (comm == nullptr) return false;
  // Any other task id is handled as an agent upgrade.
  const bool servicePack = taskId == CS_CLIENT_TASKQ_SEND_SP_UPGRADE_STATUS;
  DWORD dataId = CSP_CMD_ID_SET_CLIENT_APPLY_SERVICE_PACK;
  const wchar_t* file = L"SPResult.ini";
  DWORD blob = DB_ID_CLIENT_SP_CMD_INFO;
  if (!servicePack) {
    BYTE type = 0;
    // The && binds before the ?:, so 120 needs both a successful read and type 1, a minor upgrade.
    // An unreadable type gives 117, like a major one.
    dataId = GetClientUpgradeType(&type) && type == 1 ? 120 : 117;
    file = L"UPResult.ini";
    blob = DB_ID_CLIENT_UP_CMD_INFO;
  }
  UPGRD_CMD_INFO record{};
  if (!GetClientBlobData(blob, &record, sizeof record)) {
    ENGINE_LOG_ERROR("GetClientBlobData failed for reading id(%d).", static_cast<int>(blob));
    // One retry, which blocks the calling thread for a second.
    Sleep(1000);
    if (!GetClientBlobData(blob, &record, sizeof record)) return false;
  }
  record.UPCMDGUID[sizeof record.UPCMDGUID - 1] = '\0';
  std::wstring path;
  if (!ResultFile(file, &path)) {
    ENGINE_LOG_ERROR("GetModulePathW failed for getting ini path");
    return false;
  }
  WCHAR result[260] = {};
  // The empty default makes a missing file, section or key come back as empty text, which is
  // refused below, so no acknowledgement is built without a result.
  GetPrivateProfileStringW(kResultSection, kResultKey, L"", result, 260, path.c_str());
  if (GetLastError() == ERROR_FILE_NOT_FOUND || result[0] == L'\0') {
    ENGINE_LOG_ERROR("GetPrivateProfileStringW failed errorcode(%d).", static_cast<int>(GetLastError()));
    return false;
  }
  const std::string code = BuildUrlBlock::WideToUtf8(result);
  CS_COMMAND_ACK ack;
  // Only the single character 0 is success ("00" or "0 " are not).
  FillCommandAck(&ack, dataId, record.UPCMDGUID, code == "0" ? CMD_STATUS_EXECUTED : CMD_STATUS_FAILED, 0,
                 static_cast<BYTE>(record.UPActLog & 0xFF));
  Json::Value payload(Json::objectValue);
  payload["app"] = 1;
  payload["dt"] = static_cast<Json::UInt64>(GetCurrentTimeOrZero());
  payload["dt1"] = "spisdt1";
  payload["hr"] = "spishr1";
  // The status says only executed or failed; the result text travels here unchanged, so a result
  // of "1603" still reaches the server.
  payload["ecd"] = code;
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  const std::string text = Json::writeString(writer, payload);
  // The pointer stays valid for the send and for SerializeCommandAck because text lives,
  // unchanged, to the end of the function.
  ack.ackPayload = text.c_str();
  CCSRespParser* response = nullptr;
  // An empty GUID skips the send altogether and takes the failure path with response still null.
  if (ack.cmdGuid[0] == '\0' || !comm->SendCommandAck(&ack, &response)) {
    ENGINE_LOG_ERROR("SendCommandAck failed");
    comm->FreeRespObject(response);
    // Without a GUID the server link never takes it: storing it would bring it back for ever.
    if (ack.cmdGuid[0] != '\0' &&
        !StorePendingTask(CS_CLIENT_TASKQ_SEND_PENDING_COMMAND_ACK, SerializeCommandAck(ack))) {
      ENGINE_LOG_ERROR("SetClientPendingCommands failed");
    }
    return true;
  }
  // A successful send without a response object counts as accepted. Deleting the blob keeps the
  // command from being acknowledged again, while a refusal leaves it stored.
  if (response != nullptr && !response->actionStatus) {
    HandleErrorCodes(response);
  } else if (!DeleteClientBlobData(blob)) {
    ENGINE_LOG_ERROR("DeleteClientBlobData failed for deleting id (%d) from db.", static_cast<int>(blob));
  }
  CheckConnStateAndNotifyAV();
  comm->FreeRespObject(response);
  return true;
}

// A value is copied whole or not at all: 10 characters need an outSize of 11, and with less the
// buffer is left untouched and the result is false.
bool GetValueFromTenantInfo(const char* key, char* out, size_t outSize) {
  if (key == nullptr || out == nullptr || outSize == 0) return false;
  CTenantInfo* tenant = CTenantInfo::getInstance(1);
  if (tenant == nullptr) {
    ENGINE_LOG_ERROR("getInstance() failed.");
    return false;
  }
  char* value = nullptr;
  const bool read = tenant->GetTenantInfoOfGivenKey(key, &value) && value != nullptr;
  // The instance is released on both outcomes, before value is used; value is a separate
  // allocation that this function frees.
  CTenantInfo::releaseInstance();
  if (!read) {
    ENGINE_LOG_ERROR("GetTenantInfoOfGivenKey() failed for %s", key);
    return false;
  }
  const size_t length = std::strlen(value);
  const bool fits = length < outSize;
  if (fits) {
    std::memcpy(out, value, length + 1);
  } else {
    ENGINE_LOG_ERROR("StringCchCopyA() failed for %s", key);
  }
  std::memset(value, 0, length);
  free(value);
  return fits;
}

// False only for a null pointer. If the tenant facts cannot be read, the answer is true with
// *onPrem false, so a caller cannot tell "not on premises" from "unknown".
bool IsOnPrem(bool* onPrem) {
  if (onPrem == nullptr) return false;
  *onPrem = false;
  CTenantInfo* tenant = CTenantInfo::getInstance(1);
  if (tenant == nullptr) return true;
  bool* flag = nullptr;
  if (tenant->GetTenantInfoOfGivenKey("onPrem", &flag) && flag != nullptr) {
    *onPrem = *flag;
    free(flag);
  } else {
    ENGINE_LOG_ERROR("GetTenantInfoOfGivenKey failed for %s", "onPrem");
  }
  CTenantInfo::releaseInstance();
  return true;
}
