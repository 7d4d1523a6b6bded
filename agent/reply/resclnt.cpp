/*
 * Answers the agent's own commands with JSON texts. For a get command, GetResponse picks a builder
 * by id, lets it fill a string and hands the caller a calloc copy of it. The builders share one
 * pattern: fill an info object, turn it into text and report failure through their result, so a
 * half-built text never leaves GetResponse. For a set command, SetCommand parses the payload and
 * passes both the raw text and the parsed document to RunSetCommand. Exceptions from builders and
 * handlers are caught in these two methods and become FALSE.
 */
#include "agent/reply/resclnt.h"

#include <json/json.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "agent/core/utilimports.h"
#include "agent/reply/cainfo.h"
#include "agent/reply/captpinfo.h"
#include "agent/reply/casysinfo.h"
#include "agent/reply/netendpt.h"
#include "agent/reply/replylog.h"
#include "comm/messages/include/jsontext.h"
#include "support/agentutil/agentutil.h"

namespace {

constexpr DWORD kGetAgentInfo = 101;
constexpr DWORD kGetSystemInfo = 102;
constexpr DWORD kGetLastLogonUser = 118;
constexpr DWORD kGetStatusForRegistration = 122;
constexpr DWORD kGetClientReports = 103;
constexpr DWORD kGetNetworkEndpoints = 104;
constexpr DWORD kGetDownloadInfo = 130;
constexpr DWORD kGetPeerUpdateInfo = 131;
constexpr DWORD kGetAvInstallationStatus = 114;
constexpr DWORD kGetUaInstallationStatus = 119;
constexpr DWORD kGetAssetTag = 126;
constexpr DWORD kGetDownloadUrls = 134;
constexpr DWORD kDisconnectClient = 137;
constexpr DWORD kUninstallNotification = 138;
constexpr DWORD kInstallNotification = 139;
constexpr DWORD kSetStartWebServer = 127;
constexpr DWORD kSetStopWebServer = 128;

bool AgentInfoText(std::string& text) {
  CCAInfo info;
  if (!info.PopulateClientAgentInfo()) {
    REPLY_LOG_ERROR("PopulateClientAgentInfo failed");
    return false;
  }
  info.ToJson(text);
  // An empty text counts as a failure, since RegistrationText needs a document it can parse.
  if (text.empty()) {
    REPLY_LOG_INFO("Empty CAInfo populated");
    return false;
  }
  return true;
}

bool SystemInfoText(std::string& text) {
  CCASystemInfo info;
  if (!info.PopulateCASystemInfo()) {
    REPLY_LOG_ERROR("PopulateCASystemInfo failed");
    return false;
  }
  info.ToJson(text);
  if (text.empty()) {
    REPLY_LOG_INFO("Empty CASystemInfo populated");
    return false;
  }
  return true;
}

bool LastLogonUserText(std::string& text) {
  CCAInfo info;
  // The answer text is filled by this call. The next one takes no text, but it must succeed too,
  // or GetResponse drops what was filled in here.
  if (!info.GetClientAgentVersionInfo(text)) {
    REPLY_LOG_ERROR("GetClientAgentVersionInfo failed");
    return false;
  }
  if (!info.GetLastLogonUserNameInfo()) {
    REPLY_LOG_ERROR("GetLastLogonUserNameInfo failed");
    return false;
  }
  return true;
}

bool NetworkEndpointsText(std::string& text) {
  CEnumNetworkEndpt endpoints;
  // The call wants a place for its list; the answer uses only the text.
  SERVER_RECORD_NODE* list = nullptr;
  if (!endpoints.GetEnumeratedMachine(&list, text)) {
    REPLY_LOG_ERROR("GetEnumeratedMachine failed");
    return false;
  }
  return true;
}

// An unchanged document answers with the empty text.
bool DownloadInfoText(std::string& text) {
  CCAPTPInfo info;
  if (!info.GetAVDownloadInfo(text)) {
    REPLY_LOG_ERROR("GetAVDownloadInfo failed");
    return false;
  }
  return true;
}

bool PeerUpdateText(std::string& text) {
  CCAPTPInfo info;
  if (!info.PopulateP2PUpdateInfo()) {
    REPLY_LOG_ERROR("PopulateP2PUpdateInfo failed");
    return false;
  }
  info.AppendP2PUpdatedInfoToJSON(text);
  // An empty text means nothing changed and fails the command here, whereas DownloadInfoText
  // succeeds with one.
  if (text.empty()) {
    REPLY_LOG_INFO("No change in P2P  info");
    return false;
  }
  return true;
}

// Joins the agent, system and peer documents into one. The steps run in order and the first
// failure ends them, so no system information is gathered once the agent part has failed.
bool RegistrationText(std::string& text) {
  std::string agent, system, peer;
  if (!AgentInfoText(agent) || !SystemInfoText(system)) return false;
  // An unreadable peer status does not stop the registration: GetPTPFlag then reports 0 and still
  // succeeds.
  if (!CCSPResponseDetailsForClient::GetPTPFlag(peer)) {
    REPLY_LOG_ERROR("GetPTPFlag failed");
    return false;
  }
  text = CCSPResponseDetailsForClient::GetClientStatusForRegistration(agent, system, peer);
  if (text.empty()) {
    REPLY_LOG_INFO("Empty json from GetClientStatusForRegistration");
    return false;
  }
  return true;
}

}  // namespace

CCSPResponseDetailsForClient::CCSPResponseDetailsForClient(PFN_NOTIFY_CLIENT_CORE notify)
    : m_pfnNotifyClientCore(notify) {}

CCSPResponseDetailsForClient::~CCSPResponseDetailsForClient() {
  REPLY_LOG_INFO("Entry");
  REPLY_LOG_INFO("Exit");
}

BOOL CCSPResponseDetailsForClient::Init() {
  // The address as a 32-bit number, the form the log has always shown it in.
  REPLY_LOG_INFO("Notify Callback ptr => (%x)",
                 static_cast<unsigned>(reinterpret_cast<uintptr_t>(m_pfnNotifyClientCore)));
  // Nothing is bound or loaded here, so this context cannot fail to start.
  return TRUE;
}

BOOL CCSPResponseDetailsForClient::Deinit() {
  REPLY_LOG_INFO("Entry");
  REPLY_LOG_INFO("Exit");
  return TRUE;
}

// Parses the payload and runs the command's handler; nothing is thrown out of a handler.
BOOL CCSPResponseDetailsForClient::SetCommand(DWORD commandId, const char* payload) {
  REPLY_LOG_INFO("Start");
  // Starting and stopping the peer web server need no payload: a missing one reads as {}.
  const bool payloadOptional = commandId == kSetStartWebServer || commandId == kSetStopWebServer;
  if (payload == nullptr && !payloadOptional) {
    REPLY_LOG_ERROR("Invalid parameter");
    return FALSE;
  }
  // Handlers get this text rather than the payload, so they see "{}" and never null.
  const char* text = payload != nullptr ? payload : "{}";
  Json::Value root;
  // A payload that is present must parse, even for the two commands that can do without one.
  if (!ReadJsonText(text, text + std::strlen(text), root)) {
    REPLY_LOG_ERROR("parse failed");
    return FALSE;
  }
  try {
    if (!RunSetCommand(commandId, text, root)) return FALSE;
  } catch (...) {
    REPLY_LOG_ERROR("Unknown exception occured");
    return FALSE;
  }
  REPLY_LOG_INFO("End");
  return TRUE;
}

BOOL CCSPResponseDetailsForClient::GetPTPFlag(std::string& text) {
  try {
    const coreimports::AgentModule util(coreimports::AgentModule::kAgentUtil);
    auto ptpStatus = AGENT_IMPORT(util, GetPTPStatus);
    BYTE status = 0;
    if (ptpStatus == nullptr || !ptpStatus(&status)) {
      REPLY_LOG_INFO("GetPTPStatus failed");
      // Reset in case the failed call had already written to it. The method still returns TRUE,
      // with {"p2p":0}.
      status = 0;
    }
    Json::Value document(Json::objectValue);
    document["p2p"] = static_cast<Json::Int>(status);
    text = FastJsonText(document);
  } catch (...) {
    REPLY_LOG_ERROR("Exception occured.");
    return FALSE;
  }
  return TRUE;
}

std::string CCSPResponseDetailsForClient::GetClientStatusForRegistration(const std::string& agent,
                                                                         const std::string& system,
                                                                         const std::string& peer) {
  // Empty input is refused before any parsing, so a missing part cannot produce a partial
  // document.
  if (agent.empty() || system.empty() || peer.empty()) {
    REPLY_LOG_ERROR("Invalid input");
    return {};
  }
  try {
    Json::Value agentDoc, systemDoc, peerDoc;
    if (!ReadJsonText(agent, agentDoc)) {
      REPLY_LOG_ERROR("Parsing failed for CA info");
      return {};
    }
    if (!ReadJsonText(system, systemDoc)) {
      REPLY_LOG_ERROR("Parsing failed for OS info");
      return {};
    }
    if (!ReadJsonText(peer, peerDoc)) {
      REPLY_LOG_ERROR("Parsing failed for PTP info");
      return {};
    }
    Json::Value document(Json::objectValue);
    // One member is taken from each document and the rest is dropped. A document without its
    // member contributes null instead of failing the whole.
    document["ca"] = agentDoc["ca"];
    document["os"] = systemDoc["os"];
    document["p2p"] = peerDoc["p2p"];
    return FastJsonText(document);
  } catch (...) {
    REPLY_LOG_ERROR("Unknown exception caught");
    return {};
  }
}

// Builds the answer of a get command; an id without a builder fails without a message.
BOOL CCSPResponseDetailsForClient::GetResponse(DWORD commandId, char** response) {
  REPLY_LOG_INFO("Start");
  if (response == nullptr) {
    REPLY_LOG_ERROR("Invalid parameter");
    return FALSE;
  }
  std::string text;
  // Stays false unless a builder reports success; only then is the text copied out below.
  bool built = false;
  try {
    switch (commandId) {
      case kGetAgentInfo:
        built = AgentInfoText(text);
        break;
      case kGetSystemInfo:
        built = SystemInfoText(text);
        break;
      case kGetLastLogonUser:
        built = LastLogonUserText(text);
        break;
      case kGetStatusForRegistration:
        built = RegistrationText(text);
        break;
      case kGetClientReports:
        // An ordinary member, unlike the static builders, so it can use the database path and
        // batch size that command 106 stored in this object.
        built = ReportBatch(text);
        break;
      case kGetNetworkEndpoints:
        built = NetworkEndpointsText(text);
        break;
      case kGetDownloadInfo:
        built = DownloadInfoText(text);
        break;
      case kGetPeerUpdateInfo:
        built = PeerUpdateText(text);
        break;
      case kGetAvInstallationStatus:
      case kGetUaInstallationStatus:
        // Both ids share one builder, which tells them apart by the command id passed on.
        built = GetInstallationStatus(commandId, text);
        if (!built) {
          REPLY_LOG_ERROR(commandId == kGetAvInstallationStatus ? "GetInstallationStatus failed for AV"
                                                                : "GetInstallationStatus failed for UA");
        }
        break;
      case kGetAssetTag:
        built = CheckAndGetAssetTagName(text);
        if (!built) REPLY_LOG_ERROR("CheckAndGetAssetTagName failed");
        break;
      case kGetDownloadUrls:
        built = GetAVDownloadURLS(text);
        if (!built) REPLY_LOG_ERROR("GetUrlForAvDownload failed");
        break;
      case kDisconnectClient:
        // Answered even when the document could not be built: the attack blob is gone either way.
        if (!GetDisconnectClientJson(text)) REPLY_LOG_ERROR("GetDisconnectClientJson failed");
        built = true;
        break;
      case kUninstallNotification:
      case kInstallNotification:
        // Kind 1 is an installation, 2 an uninstallation. A failure is only logged, and the
        // command is answered with whatever the text holds.
        if (!GetInstallUninstallClientJson(text, commandId == kInstallNotification ? 1 : 2)) {
          REPLY_LOG_ERROR("GetInstallUninstallClientJson failed");
        }
        built = true;
        break;
      default:
        // Returns before any allocation, with *response untouched.
        return FALSE;
    }
  } catch (...) {
    REPLY_LOG_ERROR("Unknown exception caught");
    return FALSE;
  }
  if (!built) return FALSE;
  // The copy comes from calloc because the base class releases it with free. The extra byte ends
  // the string, so an empty text is handed out as a valid empty string and not as null.
  char* copy = static_cast<char*>(std::calloc(text.size() + 1, 1));
  if (copy == nullptr) {
    REPLY_LOG_ERROR("calloc failed");
    return FALSE;
  }
  std::memcpy(copy, text.data(), text.size());
  *response = copy;
  REPLY_LOG_INFO("End");
  return TRUE;
}
