// The product's build addresses and the checks around its installation: whether a build came with the
// agent, the two download addresses of a full installation, the installation status after the restart
// that ends a minor upgrade, and the table that turns a status-change type into client tasks.
#include <json/json.h>

#include <cstring>
#include <string>

#include "agent/core/clientblobs.h"
#include "agent/core/tenantinfo.h"
#include "agent/engine/engine.h"
#include "agent/engine/enginelog.h"
#include "platform/base/files.h"
#include "platform/profile/profile.h"
#include "support/agentutil/agentutil.h"

namespace {

// Works from stored settings and small files in the agent's folders. The address functions merge
// the caller's own text, the slots of one stored block and the tenant's CDN address into two
// download addresses. The restart check writes a status file, has it reported through the given
// comm object and then removes the marker that triggered it. The connector at the end uses a
// stored bit mask to decide which change types put a task in the caller's queue. Failures are
// mostly logged and returned as false or 0, and some leave part of the work done.
constexpr size_t kSlotBytes = 1024;
constexpr size_t kBlockBytes = 8 * kSlotBytes;
// Used when no mask is stored. It has the low 19 bits set, which covers each bit tested in
// ClientAgentServerConnector, so by default no report is held back.
constexpr DWORD kDefaultReportMask = 0x7FFFF;

// The block of blob 40, read whole (empty when it cannot be read).
struct AddressBlock {
  // Eight slots of 1024 bytes: slot 3, for example, covers bytes 3072 to 4095, and byte 4095 is
  // forced to NUL.
  char bytes[kBlockBytes] = {};
  void Read(DWORD id) {
    if (!GetClientBlobData(id, bytes, sizeof bytes)) std::memset(bytes, 0, sizeof bytes);
    // Every slot ends with a NUL whatever was stored.
    for (size_t i = 0; i < 8; ++i) bytes[i * kSlotBytes + kSlotBytes - 1] = '\0';
  }
  // The index is not checked and must be below 8. An unused slot reads as an empty string.
  const char* Slot(size_t n) const { return bytes + n * kSlotBytes; }
};

// Bounded copy that always terminates; an address too long for its buffer is cut.
void CopyBounded(char* out, int size, const std::string& text) {
  // One byte is kept for the terminator: with size 5, "abcdef" is stored as "abcd".
  if (out == nullptr || size <= 0) return;
  const size_t n = std::min(text.size(), static_cast<size_t>(size) - 1);
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

bool FileExists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

bool AppendTask(CsTaskQueue* queue, uint8_t id, uint64_t value, const char* failure) {
  if (queue->Append(CS_TASK{id, value}, true)) return true;
  ENGINE_LOG_ERROR("%s", failure);
  return false;
}

}  // namespace

// Leaves url untouched on failure. The value is copied before its buffer is freed, and the
// instance is released on both outcomes once it was obtained.
bool GetCDNUrlFromDat(std::string& url) {
  CTenantInfo* tenant = CTenantInfo::getInstance(1);
  if (tenant == nullptr) {
    ENGINE_LOG_ERROR("getInstance() failed.");
    return false;
  }
  char* value = nullptr;
  const bool read = tenant->GetTenantInfoOfGivenKey("cdnURL", &value) && value != nullptr;
  if (read) url = value;
  free(value);
  CTenantInfo::releaseInstance();
  if (!read) ENGINE_LOG_ERROR("GetTenantInfoOfGivenKey() failed.");
  return read;
}

// Returns 1 when buildinf.ini exists and its download key reads 0. A missing key falls back to "1"
// and therefore counts as no build.
int IsBuildAvailable() {
  wchar_t folder[MAX_PATH] = {};
  if (!GetClientAgentConfigDir(folder, MAX_PATH)) {
    ENGINE_LOG_ERROR("GetConfigFolderPath failed.");
    return 0;
  }
  const std::wstring path = std::wstring(folder) + L"buildinf.ini";
  ENGINE_LOG_INFO("Ini Path (%ls)", path.c_str());
  if (!FileExists(path)) {
    ENGINE_LOG_INFO("BUILDINF_INI not found.");
    return 0;
  }
  wchar_t value[MAX_PATH] = {};
  GetPrivateProfileStringW(L"buildfetch_info", L"download", L"1", value, MAX_PATH, path.c_str());
  if (wcscasecmp(value, L"0") != 0) {
    ENGINE_LOG_INFO("download value other than default value.");
    return 0;
  }
  // These two values are read for the log and do not change the result.
  for (const wchar_t* key : {L"clean.exe", L"build.exe"}) {
    GetPrivateProfileStringW(L"buildfetch_info", key, L"1", value, MAX_PATH, path.c_str());
    ENGINE_LOG_INFO("GetPrivateProfileString (%ls=%ls)", key, value);
  }
  return 1;
}

// Both buffers are input as well as output: they must hold terminated strings on entry, and an
// address that no source replaces is written back. Later steps override earlier ones: peer-to-peer
// slots, update agent or slot 2, CDN, then the fallbacks. Both buffers are filled even when the
// result is false.
bool GetUrlsforAVDownload(char* url1, int url1Size, char* url2, int url2Size) {
  if (url1 == nullptr || url2 == nullptr || url1Size <= 0 || url2Size <= 0) return false;
  AddressBlock block;
  block.Read(DB_ID_CLIENT_BUILD_URLS);
  std::string first = url1, second = url2;
  BYTE ptp = 0;
  if (GetPTPStatus(&ptp) && ptp == 1) {
    // The retry is counted when slot 3 is really used; a failure to count it is logged and the
    // address still stands.
    if (*block.Slot(3) != '\0') {
      first = block.Slot(3);
      if (!UpdateRetryCountForAVDownload(DB_ID_CLIENT_AV_DOWNLOAD_RETRY))
        ENGINE_LOG_ERROR("UpdateRetryCountForAVDownload failed for %d",
                         static_cast<int>(DB_ID_CLIENT_AV_DOWNLOAD_RETRY));
    }
    if (*block.Slot(4) != '\0') second = block.Slot(4);
  }
  // This test does not look at the peer-to-peer status: a filled slot 3 or 4 keeps slots 0 and 2
  // out even while peer-to-peer is off.
  if (*block.Slot(3) == '\0' && *block.Slot(4) == '\0') {
    // The update agent serves builds under its own path; the address is used as stored.
    if (*block.Slot(0) != '\0') {
      // A stored address "A" becomes "A/update/build/".
      first = std::string(block.Slot(0)) + "/update/build/";
    } else if (*block.Slot(2) != '\0') {
      first = block.Slot(2);
    }
  }
  bool onPrem = false;
  IsOnPrem(&onPrem);
  bool result = true;
  if (onPrem) {
    int32_t relay = 0;
    if (!GetClientRegStatus(&relay, true)) {
      result = false;
    } else if (relay == 3) {
      ENGINE_LOG_INFO("Registered to RP.");
      std::string cdn;
      if (GetCDNUrlFromDat(cdn)) {
        second = cdn;
      } else {
        ENGINE_LOG_ERROR("GetCDNUrlFromDat Failed.");
        result = false;
      }
    }
  }
  // Slot 1 fills the gaps. Off premises, with nothing else set, both addresses become slot 1. On
  // premises, an empty first address with a CDN address in second takes the CDN address too.
  if (first.empty() && !onPrem) first = block.Slot(1);
  if (second.empty() && *block.Slot(1) != '\0') {
    second = block.Slot(1);
  } else if (first.empty() && !second.empty()) {
    first = second;
  }
  CopyBounded(url1, url1Size, first);
  CopyBounded(url2, url2Size, second);
  ENGINE_LOG_INFO("AV Download Urls from DB: %s, %s, %s", url1, url2, block.Slot(1));
  return result;
}

// CREATE_ALWAYS replaces an earlier file, and share mode 0 keeps others from opening it until the
// handle is closed. A short write counts as failure.
bool WriteInstallationInfoForMinorInInststs(const std::wstring& path) {
  ENGINE_LOG_ERROR("Entry");
  Json::Value document(Json::objectValue);
  document["dt"] = static_cast<Json::Int64>(GetCurrentTimeOrZero() * 1000);
  document["ecd"] = 1;
  document["app"] = 1;
  Json::FastWriter writer;
  const std::string text = writer.write(document);  // one line and its line break
  ENGINE_LOG_ERROR("Json data : %s", text.c_str());
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    ENGINE_LOG_ERROR("_topen failed");
    return false;
  }
  DWORD written = 0;
  const bool ok =
      WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) && written == text.size();
  CloseHandle(file);
  if (!ok) {
    ENGINE_LOG_ERROR("_write failed");
    return false;
  }
  ENGINE_LOG_ERROR("Exit");
  return true;
}

// True also means that there was nothing to do: the upgrade type is not 1, or reboot.ini is
// absent. On the failure paths reboot.ini stays, so a later call can try again.
bool CheckAndSendAfterMinorRebootNotification(IClientComm* comm) {
  BYTE type = 0;
  if (!GetClientUpgradeType(&type) || type != 1) return true;
  WCHAR folder[MAX_PATH] = {};
  if (!PrepSetupGetAvInstallationPathCall(folder)) {
    ENGINE_LOG_ERROR("PrepSetupGetAvInstallationPath failed");
    return false;
  }
  std::wstring reboot(folder);
  // The installation folder may come without its final backslash. The agent root further down is
  // joined as it is and so has to end with one.
  if (!reboot.empty() && reboot.back() != L'\\') reboot += L'\\';
  reboot += L"reboot.ini";
  // MAX_PATH includes the terminator, so 259 characters is the longest path accepted.
  if (reboot.size() >= MAX_PATH) {
    ENGINE_LOG_ERROR("StringCchCatW failed");
    return false;
  }
  if (!FileExists(reboot)) return true;
  WCHAR root[MAX_PATH] = {};
  if (!GetClientAgentRootDir(root, MAX_PATH)) {
    ENGINE_LOG_ERROR("GetClientAgentRootDir failed");
    return false;
  }
  const std::wstring status = std::wstring(root) + L"INSTSTS.JSON";
  if (status.size() >= MAX_PATH) {
    ENGINE_LOG_ERROR("StringCchCat failed");
    return false;
  }
  if (!WriteInstallationInfoForMinorInInststs(status)) return false;
  if (!SendAVInstallationStatus(CSP_CMD_ID_GET_CLIENT_AV_INSTALLATION_STATUS, comm)) {
    ENGINE_LOG_ERROR("SendInstallationStatus : CSP_CMD_ID_GET_CLIENT_AV_INSTALLATION_STATUS failed");
    return false;
  }
  // Deleted after the status was sent, since reboot.ini is what triggers the report. A failed
  // delete is logged and does not change the result.
  for (const std::wstring& path : {reboot, status}) {
    if (!DeleteFileW(path.c_str()))
      ENGINE_LOG_ERROR("DeleteFileW failed. Error:%lu", static_cast<unsigned long>(GetLastError()));
  }
  return true;
}

// Returns false for a null queue, an unknown type or a failed append.
bool ClientAgentServerConnector(DWORD type, CsTaskQueue* queue) {
  if (queue == nullptr) return false;
  BYTE mask[ClientReportMaskBlob::kSize] = {};
  DWORD bits = kDefaultReportMask;
  if (ClientReportMaskBlob::Get(mask)) std::memcpy(&bits, mask, sizeof bits);
  const auto reports = [&](uint64_t value) {
    return AppendTask(queue, kClientTaskProductReports, value, "pClientTaskQ->Append(av reports) failed");
  };
  // A switched-off report counts as success, and one matching bit is enough for a combined mask.
  // Type 14 with mask 0x100 is queued, because 0x100 & 0x380 is not zero.
  const auto reportsIf = [&](DWORD bit) { return (bits & bit) == 0 || reports(type); };
  const auto clientStatus = [&] {
    return AppendTask(queue, kClientTaskClientStatus, 0, "pClientTaskQ->Append(client status) failed");
  };
  switch (type) {
    case 1:
    case 2:
    case 11:
      return reportsIf(0x1);
    case 4:
    case 5:
    case 7:
    case 9:
    case 20:
      return clientStatus();
    case 13:
    case 14:
    case 15:
      return reportsIf(0x80 | 0x100 | 0x200);
    case 16:
      // The client status goes first, and if its append fails the report is not tried. With mask
      // 0x20, type 16 queues just the status and still returns true.
      return clientStatus() && reportsIf(0x10);
    case 17:
      return clientStatus() && reportsIf(0x20);
    case 18:
      // Ignores the mask and queues the value 0 instead of the type.
      return reports(0);
    case 19:
      return AppendTask(queue, kClientTaskInstallFailure, type, "pClientTaskQ->Append(AV inst fail) failed");
    case 21:
      return reportsIf(0x1000);
    case 22:
      return AppendTask(queue, kClientTaskAssetStatusAndReports, type,
                        "pClientTaskQ->Append(asset status n reports) failed");
    case 25:
    case 26:
    case 27:
    case 28:
      return reportsIf(0x10000);
    default:
      return false;
  }
}
