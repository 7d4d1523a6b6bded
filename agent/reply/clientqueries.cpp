// The get commands of the client context built here: the report batch, the installation status
// files, the asset tag, the download addresses' state, and the short notification documents; and
// the two tenant questions that the build commands share.
#include <json/json.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "agent/core/clientblobs.h"
#include "agent/core/tenantinfo.h"
#include "agent/core/textconv.h"
#include "agent/core/utilimports.h"
#include "agent/reply/replylog.h"
#include "agent/reply/resclnt.h"
#include "comm/messages/include/jsontext.h"
#include "platform/base/lowread.h"
#include "support/agentutil/agentutil.h"

namespace {

constexpr DWORD kGetAvInstallationStatus = 114;
constexpr DWORD kGetUaInstallationStatus = 119;
constexpr DWORD kDigestOfAvInstallation = 42;
constexpr DWORD kDigestOfUaInstallation = 44;
constexpr DWORD kPathChars = 260;
constexpr unsigned kStatusFileBytes = 1024;
constexpr DWORD kTagChars = 17;
constexpr int32_t kSourceServer = 3;

// The tenant's "onPrem" flag; false when it cannot be read.
bool TenantOnPrem() {
  CTenantInfo* tenant = CTenantInfo::getInstance(1);
  if (tenant == nullptr) return false;
  bool* value = nullptr;
  const bool read = tenant->GetTenantInfoOfGivenKey("onPrem", &value);
  const bool onPrem = read && value != nullptr && *value;
  // The value is allocated by the lookup and owned here, so the flag is copied out first. The
  // pointer starts as null, which free accepts when nothing was allocated.
  std::free(value);
  CTenantInfo::releaseInstance();
  if (!read) REPLY_LOG_ERROR("GetTenantInfoOfGivenKey failed for %s", "onPrem");
  return onPrem;
}

// Gives 0 for an unreadable blob as well as for a stored 0; a caller cannot tell the two apart.
int32_t BlobValue(DWORD id) {
  int32_t value = 0;
  if (!GetClientBlobData(id, &value, sizeof value)) {
    REPLY_LOG_ERROR("GetClientBlobData failed for %lu", static_cast<unsigned long>(id));
    value = 0;
  }
  return value;
}

}  // namespace

// Returns TRUE in either case: a tenant that cannot be read is reported as not on-prem.
BOOL CCSPResponseDetailsForClient::IsOnPrem(bool& onPrem) {
  onPrem = TenantOnPrem();
  REPLY_LOG_INFO("End");
  return TRUE;
}

// Roaming takes both an on-prem tenant and a value of 3 in the registration status selected by
// true. Unregister writes 4 there, which ends it. A status that cannot be read means not roaming,
// and the call still returns TRUE.
BOOL CCSPResponseDetailsForClient::CheckIfRoaming(bool& roaming) {
  roaming = false;
  if (!TenantOnPrem()) return TRUE;
  int32_t status = 0;
  if (!GetClientRegStatus(&status, true)) {
    REPLY_LOG_ERROR("GetClientRegStatus failed");
    status = 0;
  }
  roaming = status == 3;
  return TRUE;
}

// Works from the path and count that SetReportDbInfo stored, so command 106 has to come first; an
// empty path is refused.
bool CCSPResponseDetailsForClient::ReportBatch(std::string& text) {
  std::string path;
  if (!ConvertWideCharToUTF8(m_wszReportDbPath, path) || path.empty()) {
    REPLY_LOG_ERROR("ConvertWideCharToUTF8 failed");
    return false;
  }
  bool more = false;
  // A failed call, a cleared more flag and an empty text all end the batch. The text is not
  // cleared here, so a caller must not use it after false.
  if (!m_clientReport.GetClientReportData(m_nRecordCount, path.c_str(), text, more) || !more || text.empty()) {
    REPLY_LOG_ERROR("No more records available");
    return false;
  }
  return true;
}

// Returns the status file's text as it stands. TRUE with an empty text means unchanged, or no
// installation folder; FALSE means that the file could not be opened, gave no bytes, or that the
// command is neither 114 nor 119.
BOOL CCSPResponseDetailsForClient::GetInstallationStatus(DWORD commandId, std::string& text) {
  REPLY_LOG_INFO("Start");
  text.clear();
  wchar_t folder[kPathChars] = {};
  {
    const coreimports::AgentModule util(coreimports::AgentModule::kAgentUtil);
    auto rootDir = AGENT_IMPORT(util, GetClientAgentRootDir);
    // Without the installation folder there is nothing to tell: an empty answer.
    if (rootDir == nullptr || !rootDir(folder, sizeof folder)) return TRUE;
  }
  // The file name is appended directly, so the folder has to come with its closing separator.
  const std::wstring path = std::wstring(folder) + L"INSTSTS.JSON";
  // Text mode turns CR LF into LF, so both the answer and its digest are made from the translated
  // text.
  const int fd = _wopen(path.c_str(), _O_RDONLY | _O_TEXT);
  if (fd < 0) {
    REPLY_LOG_ERROR("_wopen failed");
    return FALSE;
  }
  char buffer[kStatusFileBytes + 1] = {};
  // Reads at most 1024 bytes. A longer file is cut there, and a change beyond that point does not
  // reach the digest.
  const int read = _read(fd, buffer, kStatusFileBytes);
  _close(fd);
  if (read <= 0) {
    REPLY_LOG_ERROR("_read failed");
    return FALSE;
  }
  text.assign(buffer, static_cast<size_t>(read));
  bool changed = true;
  if (!ParseInstallationStatus(commandId, text, changed)) {
    REPLY_LOG_ERROR("ParseInstallationStatus failed");
    text.clear();
    return FALSE;
  }
  if (!changed) text.clear();
  REPLY_LOG_INFO("End");
  return TRUE;
}

// Does not look inside the text: the command chooses the digest (114 takes 42, 119 takes 44) and
// the text is compared with it as a whole.
BOOL CCSPResponseDetailsForClient::ParseInstallationStatus(DWORD commandId, const std::string& text, bool& changed) {
  if (text.empty()) {
    REPLY_LOG_ERROR("strInstStatus found empty");
    return FALSE;
  }
  DWORD digest = 0;
  if (commandId == kGetAvInstallationStatus) {
    digest = kDigestOfAvInstallation;
  } else if (commandId == kGetUaInstallationStatus) {
    digest = kDigestOfUaInstallation;
  } else {
    return FALSE;
  }
  // The check works on a copy, so when it fails the caller's flag keeps its value.
  // GetInstallationStatus passes true, and the text is then sent.
  bool now = changed;
  if (CheckAndUpdateStatusMd5(digest, text.c_str(), &now)) {
    changed = now;
  } else {
    REPLY_LOG_ERROR("CheckAndUpdateStatusMd5 failed");
  }
  REPLY_LOG_INFO("End");
  return TRUE;
}

// FALSE covers both an error and having no tag to report; text is written only on the way to TRUE.
BOOL CCSPResponseDetailsForClient::CheckAndGetAssetTagName(std::string& text) {
  try {
    wchar_t name[kTagChars] = {};
    int status = 0;
    const coreimports::AgentModule util(coreimports::AgentModule::kAgentUtil);
    auto assetTag = AGENT_IMPORT(util, GetOrSetAssetTagName);
    // A failed read is turned into status 0, so the one test below covers it together with a tag
    // that needs no report.
    if (assetTag == nullptr || !assetTag(name, kTagChars, &status, ASSET_TAG_READ)) status = 0;
    if (status == 0) {
      REPLY_LOG_ERROR(" NOT a ASSET_TAG_NAME_UPDATED_FROM_SERVER");
      return FALSE;
    }
    if (name[0] == L'\0') {
      REPLY_LOG_ERROR(" Length is 0");
      return FALSE;
    }
    std::string utf8;
    if (!ConvertWideCharToUTF8(name, utf8)) {
      REPLY_LOG_ERROR(" ConvertWideCharToUTF8 failed");
      return FALSE;
    }
    Json::Value document(Json::objectValue);
    document["tags"] = utf8;
    text = FastJsonText(document);
    return TRUE;
  } catch (...) {
    REPLY_LOG_ERROR(" Exception occured.");
    return FALSE;
  }
}

BOOL CCSPResponseDetailsForClient::GetAVDownloadURLS(std::string& text) {
  try {
    const int32_t retries = BlobValue(DB_ID_CLIENT_AV_DOWNLOAD_RETRY);
    const int32_t source = BlobValue(DB_ID_CLIENT_AV_DOWNLOAD_SRC);
    // No request is made for this source; the other values go out unchanged as "force".
    if (source == kSourceServer) {
      REPLY_LOG_INFO(
          "No need to send get URL notification allready tried with UA and Server URL try to download from server "
          "again");
      return FALSE;
    }
    int maxRetries = 1;
    {
      const coreimports::AgentModule util(coreimports::AgentModule::kAgentUtil);
      auto maxPeerRetry = AGENT_IMPORT(util, GetMaxPeerRetry);
      if (maxPeerRetry == nullptr || !maxPeerRetry(&maxRetries)) {
        REPLY_LOG_ERROR("GetMaxPeerRetry failed.");
        // Falls back to one try, whatever the failed call left in the variable.
        maxRetries = 1;
      }
    }
    Json::Value document(Json::objectValue);
    // Stays 0 while tries are left: with a maximum of 1, a count of 0 gives 0 and a count of 1
    // gives 1.
    document["p2p"] = retries < maxRetries ? 0 : 1;
    document["force"] = source;
    // The stored peer or update address (blob 40) is not sent: the server's side of the member
    // expects it empty, so the record is not read for it.
    document["current_url"] = "";
    text = FastJsonText(document);
    return TRUE;
  } catch (...) {
    REPLY_LOG_ERROR("Exception occured.");
    return FALSE;
  }
}

// Neither a failed read nor a failed delete stops the answer: both are logged, and an unreadable
// value goes out as an "ecd" of 0.
BOOL CCSPResponseDetailsForClient::GetDisconnectClientJson(std::string& text) {
  int32_t attack = 0;
  if (!GetClientBlobData(DB_ID_CLIENT_EMG_ATTACK_DETECTED, &attack, sizeof attack)) {
    REPLY_LOG_ERROR("GetClientBlobData failed for DB_ID_CLIENT_EMG_ATTACK_DETECTED");
    attack = 0;
  }
  // Deleted before the answer is built, so that one attack is reported at most once.
  if (!DeleteClientBlobData(DB_ID_CLIENT_EMG_ATTACK_DETECTED)) {
    REPLY_LOG_ERROR("GetClientBlobData failed for DB_ID_CLIENT_EMG_ATTACK_DETECTED");
  }
  try {
    Json::Value document(Json::objectValue);
    document["ecd"] = attack;
    text = FastJsonText(document);
    return TRUE;
  } catch (...) {
    REPLY_LOG_ERROR("Exception occured.");
    return FALSE;
  }
}

BOOL CCSPResponseDetailsForClient::GetInstallUninstallClientJson(std::string& text, int kind) {
  REPLY_LOG_INFO("After Entering GetInstallUninstallClientJson: %d", kind);
  try {
    Json::Value document(Json::objectValue);
    // A kind of 1 gives {"inst":1}; any other value gives {"uninst":1}.
    document[kind == 1 ? "inst" : "uninst"] = 1;
    text = FastJsonText(document);
    return TRUE;
  } catch (...) {
    REPLY_LOG_ERROR("Exception occured.");
    return FALSE;
  }
}
