// The set commands of the client context: notifications to the core, the report pager's database,
// registration and heartbeat values, the peer web server, relay intervals, the asset tag and the
// tenant file's reactivation.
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
#include "agent/reply/webserver.h"
#include "comm/messages/include/jsontext.h"
#include "platform/kernel/sync.h"
#include "support/agentutil/agentutil.h"

namespace {

// Event numbers handed to m_pfnNotifyClientCore; the core's side of the callback has to use the
// same ones.
constexpr DWORD kEventFetchPolicy = 24;
constexpr DWORD kEventUnregister = 26;
constexpr DWORD kEventHeartbeatChanged = 27;
constexpr DWORD kEventReactivate = 28;

constexpr DWORD kDigestOfProductStatus = 21;
constexpr DWORD kDigestOfPeerStatus = 23;
// Has the same value as agentreply::kDigestOfDownloadInfo in captpinfo.h; the two must stay equal,
// or the resets below would touch another digest.
constexpr DWORD kDigestOfDownloadInfo = 49;

constexpr DWORD kPathChars = 260;
// Counts the terminator, which leaves 16 characters for the tag.
constexpr DWORD kTagChars = 17;

// A member read as the commands read them: missing is 0 or "", another JSON type throws (and so
// fails the command through the exception path).
int IntMember(const Json::Value& root, const char* name) { return root[name].asInt(); }
std::string TextMember(const Json::Value& root, const char* name) { return root[name].asString(); }

// The import is resolved at each call, and a missing one counts as failure, as in the helpers
// below.
bool SetPeerStatus(BYTE status) {
  const coreimports::AgentModule util(coreimports::AgentModule::kAgentUtil);
  auto setStatus = AGENT_IMPORT(util, SetPTPStatus);
  return setStatus != nullptr && setStatus(status);
}

// A status that cannot be read counts as off, so Unregister then leaves the web server alone.
bool PeerStatusIsOn() {
  const coreimports::AgentModule util(coreimports::AgentModule::kAgentUtil);
  auto getStatus = AGENT_IMPORT(util, GetPTPStatus);
  BYTE status = 0;
  return getStatus != nullptr && getStatus(&status) && status == 1;
}

// The source the product build was last downloaded from; false when none is known.
bool ProductDownloadSource(int& source) {
  const coreimports::AgentModule util(coreimports::AgentModule::kAgentUtil);
  auto getSource = AGENT_IMPORT(util, GetAVDownloadUrlSrc);
  return getSource != nullptr && getSource(&source);
}

// The call gets the address of this function's own copy of status, so anything it writes there
// does not reach the caller.
bool StoreAssetTag(wchar_t* name, int status) {
  const coreimports::AgentModule util(coreimports::AgentModule::kAgentUtil);
  auto assetTag = AGENT_IMPORT(util, GetOrSetAssetTagName);
  return assetTag != nullptr && assetTag(name, kTagChars, &status, ASSET_TAG_WRITE);
}

// The agent's temp folder, where the core places the report database's copy.
bool AgentTempFolder(std::wstring& folder) {
  const coreimports::AgentModule util(coreimports::AgentModule::kAgentUtil);
  auto tempDir = AGENT_IMPORT(util, GetClientAgentTempDir);
  wchar_t buffer[kPathChars] = {};
  // The size goes in as bytes here, while StoreAssetTag passes a count of characters.
  if (tempDir == nullptr || !tempDir(buffer, sizeof buffer)) return false;
  folder = buffer;
  return !folder.empty();
}

// Folds ASCII letters only. A path that differs from the folder in the case of an accented letter
// does not match and is refused.
wchar_t FoldCase(wchar_t c) { return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c - L'A' + L'a') : c; }

// The path the server names for the report copy must be a file directly in the agent's temp folder:
// the pager reads and deletes what it names, so nothing else may be reachable through it.
bool InTempFolder(const std::wstring& path) {
  std::wstring folder;
  if (!AgentTempFolder(folder)) return false;
  // The closing backslash makes the prefix end at a folder boundary. Without it the folder C:\Temp
  // would also match C:\Temp2\a.db.
  if (folder.back() != L'\\') folder.push_back(L'\\');
  // A path of the same length could only be the folder itself, with no file name left.
  if (path.size() <= folder.size()) return false;
  for (size_t i = 0; i < folder.size(); ++i) {
    // Windows takes both slashes as separators, so they are compared as one.
    const wchar_t a = path[i] == L'/' ? L'\\' : path[i];
    if (FoldCase(a) != FoldCase(folder[i])) return false;
  }
  const std::wstring name = path.substr(folder.size());
  if (name == L"." || name == L"..") return false;
  // Another separator would lead into a subfolder or, with "..", out of the folder again; a colon
  // could name an alternate data stream of a file.
  for (wchar_t c : name) {
    if (c == L'\\' || c == L'/' || c == L':' || c < 0x20) return false;
  }
  return true;
}

}  // namespace

// A missing callback and a refused event both give false, which becomes the command's result in
// the handlers that end with this call.
bool CCSPResponseDetailsForClient::Notify(DWORD eventId) {
  if (m_pfnNotifyClientCore == nullptr) {
    REPLY_LOG_ERROR("m_pfnNotifyClientCore is NULL");
    return false;
  }
  if (!m_pfnNotifyClientCore(eventId, 0, 0)) {
    if (eventId == kEventUnregister) {
      REPLY_LOG_ERROR("m_pfnNotifyClientCore failed for CA_NOTIFY_EVENT_ID_UNREGISTER_CLIENT");
    } else {
      REPLY_LOG_ERROR("m_pfnNotifyClientCore failed for %lu", static_cast<unsigned long>(eventId));
    }
    return false;
  }
  return true;
}

// Sends each command to its handler. Only the asset tag commands get the raw payload; the other
// handlers take the parsed root or nothing. Exceptions from a handler, such as one for a wrong
// JSON type, pass through to the caller.
bool CCSPResponseDetailsForClient::RunSetCommand(DWORD commandId, const char* payload, const Json::Value& root) {
  switch (commandId) {
    case 105:
      return Notify(kEventFetchPolicy);
    case 106:
      return SetReportDbInfo(root);
    // These two need no action and count as done.
    case 107:
    case 129:
      return true;
    case 109:
      return SetRegistrationStatus(root);
    case 110:
      return SetHeartbeat(root);
    case 111:
      return Unregister();
    case 113:
      return SetChunkSize(root);
    case 115:
      return SetBuildUrls(root);
    case 116:
      return ApplyServicePack(root);
    case 117:
    case 120:
      return ApplyUpgrade(root);
    case 123:
      return SetUpdateBuildUrls(root);
    case 124:
      // The flag tells assigning the payload's tag (true) from removing the stored one (false).
      return SetAssetTagName(payload, true);
    case 125:
      return SetAssetTagName(payload, false);
    case 127:
      return StartWebServer(root);
    case 128:
      return StopWebServer();
    case 132:
      return SetClientConfig(root);
    case 133:
      return Reactivate(root);
    default:
      REPLY_LOG_ERROR("Unrecognized cmd");
      return false;
  }
}

// Both values are read and the path is checked before either is stored, so a refused command
// leaves the previous path and count in place for ReportBatch.
bool CCSPResponseDetailsForClient::SetReportDbInfo(const Json::Value& root) {
  const std::string path = TextMember(root, "DBPath");
  const int count = IntMember(root, "RecordCount");
  wchar_t wide[kPathChars] = {};
  if (!ConvertUTF8ToWideChar(path, wide, kPathChars)) {
    REPLY_LOG_ERROR("ConvertUTF8ToWideChar failed");
    return false;
  }
  if (!InTempFolder(wide)) {
    REPLY_LOG_ERROR("DBPath is not a file of the agent's temp folder");
    return false;
  }
  // Copies the whole buffer, terminator included, so m_wszReportDbPath must hold at least
  // kPathChars characters.
  std::memcpy(m_wszReportDbPath, wide, sizeof wide);
  m_nRecordCount = count;
  return true;
}

// Returns true for a failed registration and for a failed store as well: both are only logged.
// Just a result of 1 or 2 sets the status and resets the two digests.
bool CCSPResponseDetailsForClient::SetRegistrationStatus(const Json::Value& root) {
  REPLY_LOG_INFO("CSP_CMD_ID_GET_CLIENT_REGISTRATION_STATUS received");
  const int result = root.asInt();  // the payload is one number
  if (result == 1 || result == 2) {
    REPLY_LOG_INFO("Registration success with Product Server");
    const int32_t registered = 3;
    if (!SetClientRegStatus(&registered, false)) REPLY_LOG_ERROR("SetClientRegStatus failed");
    ResetNewOldMd5ById(kDigestOfProductStatus);
    ResetNewOldMd5ById(kDigestOfPeerStatus);
  } else {
    REPLY_LOG_ERROR("Registration failed with RP (%d)", result);
  }
  return true;
}

// A failed store is logged but the core is notified all the same, and that notification alone
// decides the result. A missing "hb" is stored as 0.
bool CCSPResponseDetailsForClient::SetHeartbeat(const Json::Value& root) {
  const int32_t interval = IntMember(root, "hb");
  if (!SetClientBlobData(DB_ID_CLIENT_HEARTBEAT_INTERVAL, &interval, sizeof interval)) {
    REPLY_LOG_ERROR("SetClientBlobData failed for %lu", static_cast<unsigned long>(DB_ID_CLIENT_HEARTBEAT_INTERVAL));
  }
  return Notify(kEventHeartbeatChanged);
}

// The callback is tested before anything is written, because the status changes below are not
// taken back. The notification comes last, after the statuses are set and the web server has been
// dealt with.
bool CCSPResponseDetailsForClient::Unregister() {
  if (m_pfnNotifyClientCore == nullptr) {
    REPLY_LOG_ERROR("m_pfnNotifyClientCore is NULL");
    return false;
  }
  // Written to two statuses: the flag true selects the one CheckIfRoaming reads, where 4 means not
  // roaming. If the second write fails, the first one stays.
  const int32_t reset = 4;
  if (!SetClientRegStatus(&reset, false)) {
    REPLY_LOG_ERROR("SetClientRegStatus failed");
    return false;
  }
  if (!SetClientRegStatus(&reset, true)) {
    REPLY_LOG_ERROR("SetClientRegStatus failed for RP");
    return false;
  }
  if (PeerStatusIsOn()) {
    REPLY_LOG_INFO("Before calling UnloadWebServer.");
    // A web server that does not unload is logged and does not stop the unregistration.
    if (!agentreply::UnloadWebServer()) REPLY_LOG_ERROR("UnloadWebServer failed.");
    REPLY_LOG_INFO("After calling UnloadWebServer.");
    ResetNewOldMd5ById(kDigestOfDownloadInfo);
  } else {
    REPLY_LOG_INFO("PTP feature is disable.");
  }
  return Notify(kEventUnregister);
}

// A missing "cnksz" is stored as 0. Unlike in SetHeartbeat, a failed store fails the command.
bool CCSPResponseDetailsForClient::SetChunkSize(const Json::Value& root) {
  const int32_t size = IntMember(root, "cnksz");
  if (!SetClientBlobData(DB_ID_CLIENT_CHUNK_SIZE, &size, sizeof size)) {
    REPLY_LOG_ERROR("SetClientBlobData failed for %d", static_cast<int>(DB_ID_CLIENT_CHUNK_SIZE));
    return false;
  }
  return true;
}

// Removing a tag means storing an empty name: with assign false the zeroed buffer goes to
// StoreAssetTag as it is and the payload is not read.
bool CCSPResponseDetailsForClient::SetAssetTagName(const char* payload, bool assign) {
  wchar_t name[kTagChars] = {};
  if (assign) {
    Json::Value root;
    if (!ReadJsonText(payload, payload + std::strlen(payload), root)) {
      REPLY_LOG_ERROR("SetAssetTagName failed for Assign Tag");
      return false;
    }
    const std::string tag = TextMember(root, "tags");
    // An empty tag is refused, since storing it would amount to a removal.
    if (tag.empty() || !ConvertUTF8ToWideChar(tag, name, kTagChars)) {
      REPLY_LOG_ERROR("SetAssetTagName failed for Assign Tag");
      return false;
    }
  }
  // Stored with status 0; CheckAndGetAssetTagName reports a tag only when the status it reads is
  // not 0.
  if (!StoreAssetTag(name, 0)) {
    REPLY_LOG_ERROR(assign ? "SetAssetTagName failed for Assign Tag" : "SetAssetTagName failed for Remove Tag");
    return false;
  }
  return true;
}

bool CCSPResponseDetailsForClient::StartWebServer(const Json::Value& root) {
  REPLY_LOG_INFO("%s", StyledJsonText(root).c_str());
  // A missing "fromClient" reads as 0 and so counts as a command from the server. Only such a
  // command turns the peer status on, needs a known download source and signals the event at the
  // end.
  const bool fromServer = IntMember(root, "fromClient") == 0;
  if (fromServer) {
    SetPeerStatus(1);
    // Starts at -1, outside the accepted range of 0 to 4, so a call that succeeds without writing
    // a source is still refused.
    int source = -1;
    if (!ProductDownloadSource(source) || source < 0 || source > 4) {
      REPLY_LOG_ERROR("AV is not downloaded so no need to start webserver");
      return false;
    }
  }
  if (!agentreply::LoadWebServer()) {
    REPLY_LOG_ERROR("LoadWebServer failed.");
    return false;
  }
  REPLY_LOG_DEBUG("After calling LoadWebServer.");
  if (fromServer) {
    REPLY_LOG_INFO("Calling Before OpenEvent (AV_Download_INFO)");
    // The event is opened, not created. If no process has made it, the error is logged and the
    // command still succeeds, because the web server is already loaded.
    HANDLE event = OpenEventW(EVENT_MODIFY_STATE, FALSE, L"Global\\VZAV_Download_Info");
    if (event == nullptr) {
      REPLY_LOG_ERROR("OpenEvent (AV_Download_INFO) failed - Error Code (%lu).",
                      static_cast<unsigned long>(GetLastError()));
    } else {
      SetEvent(event);
      CloseHandle(event);
    }
  }
  return true;
}

// The peer status and the digest are reset before the unload, so both steps are done even when the
// unload fails and the command returns false.
bool CCSPResponseDetailsForClient::StopWebServer() {
  SetPeerStatus(0);
  ResetNewOldMd5ById(kDigestOfDownloadInfo);
  if (!agentreply::UnloadWebServer()) {
    REPLY_LOG_ERROR("UnloadWebServer failed.");
    return false;
  }
  REPLY_LOG_DEBUG("After calling UnloadWebServer.");
  return true;
}

bool CCSPResponseDetailsForClient::SetClientConfig(const Json::Value& root) {
  // All three are read before anything is stored, so a member of the wrong type leaves the old
  // record untouched.
  const int32_t values[3] = {IntMember(root, "rphb"), IntMember(root, "fcfg"), IntMember(root, "rpreg")};
  BYTE record[12];
  for (int i = 0; i < 3; ++i) {
    const uint32_t v = static_cast<uint32_t>(values[i]);
    // Each value takes four bytes, in the order rphb, fcfg, rpreg, at offsets 0, 4 and 8. An rphb
    // of 300 (0x12C) becomes 2C 01 00 00.
    for (int b = 0; b < 4; ++b) record[4 * i + b] = static_cast<BYTE>(v >> (8 * b));  // little-endian
  }
  if (!SetClientBlobData(DB_ID_CA_RP_CONFIG_DATA, record, sizeof record)) {
    REPLY_LOG_ERROR("SetClientBlobData failed for SERVERLINK_CONFIG_DATA.");
    return false;
  }
  REPLY_LOG_INFO("Client Config: 'rphb:%d, fcfg: %d, rpreg:%d", values[0], values[1], values[2]);
  return true;
}

// The tenant data is secret: only that the reactivation ran is logged, never a value.
bool CCSPResponseDetailsForClient::Reactivate(const Json::Value& root) {
  REPLY_LOG_INFO("Reactivation started");
  // Tested before the tenant instance is taken: the merge below needs member names, which an array
  // or a number does not have.
  if (!root.isObject()) {
    REPLY_LOG_ERROR("Reactivation payload is not an object");
    return false;
  }
  CTenantInfo* tenant = CTenantInfo::getInstance(1);
  if (tenant == nullptr) {
    REPLY_LOG_ERROR("getinstance() failed for TenantInfo, Exit.");
    return false;
  }
  {
    // Gives the instance back on every way out of the block, exceptions included. The block closes
    // before Notify, so the core is told after the release.
    struct Release {
      ~Release() { CTenantInfo::releaseInstance(); }
    } release;
    // The payload is laid over a copy of the current object: {a:1, b:2} with {b:3} gives {a:1,
    // b:3}. Nested objects are replaced whole, not merged.
    Json::Value merged = tenant->GetTenantObject();
    for (const std::string& name : root.getMemberNames()) merged[name] = root[name];
    // The file is written before the object in memory is replaced, so a failed write leaves the
    // object as it was.
    if (!CTenantInfo::UpdateJSONToFile(merged)) {
      REPLY_LOG_ERROR("UpdateJSONToFile failed");
      return false;
    }
    REPLY_LOG_INFO("Tenant file written");
    tenant->SetTenantObject(merged);
  }
  return Notify(kEventReactivate);
}
