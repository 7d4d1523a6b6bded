/*
 * Produces two JSON reports: where and when the last download took place, and which peer-to-peer
 * facts differ from those stored as client blobs. GetAVDownloadInfo reads its settings itself and
 * withholds an unchanged report by digest. For the second report PopulateP2PUpdateInfo must run
 * first, since AppendP2PUpdatedInfoToJSON compares the members it fills with the blobs, corrects
 * the peer URLs in ovraconf.ini and stores the new facts. The two peer URL buffers are shared by
 * both reports and by the port lookup, so their contents depend on which method ran last.
 */
#include "agent/reply/captpinfo.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "agent/core/clientblobs.h"
#include "agent/core/textconv.h"
#include "agent/core/utilimports.h"
#include "agent/reply/cainfo.h"
#include "agent/reply/casysinfo.h"
#include "agent/reply/replylog.h"
#include "comm/messages/include/jsontext.h"
#include "platform/profile/profile.h"
#include "support/agentutil/agentutil.h"

namespace {

constexpr DWORD kPathChars = 260;
// Size of the fact buffers and also of each text record in the blob store, so changing it changes
// the stored format.
constexpr DWORD kFactBytes = 260;
constexpr DWORD kUrlBytes = 1024;
constexpr const char* kAdvSection = "ADMIN_CONSOLE_CLIENT_AGENT_ADV_SECTION";
constexpr const char* kConfSection = "ADMIN_CONSOLE_CLIENT_AGENT_SECTION";
constexpr const char* kPeerIpKey = "peerhosturl_ip";
constexpr const char* kPeerHostKey = "peerhosturl_host";
// Compared with the "avdlurlsrc" setting; with this value, unreadable peer URLs are tolerated.
constexpr uint16_t kSourcePeer = 2;

// The configuration folder (UTF-8) followed by `file`; false without a message of its own.
bool ConfigFile(const char* file, std::string& path) {
  const coreimports::AgentModule util(coreimports::AgentModule::kAgentUtil);
  auto configDir = AGENT_IMPORT(util, GetClientAgentConfigDir);
  wchar_t folder[kPathChars] = {};
  std::string narrow;
  if (configDir == nullptr || !configDir(folder, kPathChars)) return false;
  folder[kPathChars - 1] = 0;
  if (!ConvertWideCharToUTF8(folder, narrow)) return false;
  // No separator is inserted, so the folder text has to end with one. On the failure paths above,
  // path is left untouched.
  path = narrow + file;
  return true;
}

// A value of the settings; a present key with an empty value counts as a failed read.
bool ReadSetting(const std::string& path, const char* section, const char* key, char* out, DWORD size) {
  std::memset(out, 0, size);
  // The default "0" makes an absent key a successful read: numbers become zero, and a URL becomes
  // "0", which RewritePeerUrl leaves alone because it has no "//".
  return GetPrivateProfileStringA(section, key, "0", out, size, path.c_str()) != 0;
}

// A stored text fact; a record that cannot be read counts as empty, so the current value is reported.
void ReadFact(DWORD id, const char* name, char (&out)[kFactBytes]) {
  std::memset(out, 0, sizeof out);
  if (!GetClientBlobData(id, out, sizeof out)) {
    REPLY_LOG_ERROR("GetClientBlobData failed for %s", name);
    // Cleared a second time because a failed read may have left part of a record behind, which
    // would be compared as if it were the stored fact.
    std::memset(out, 0, sizeof out);
  }
  out[kFactBytes - 1] = 0;
}

// Writes all 260 bytes, not just the text. The facts are filled by CopyBounded, which zeroes the
// rest, so no remains of a longer earlier value are stored. A failed write is logged and the
// report goes on.
void StoreFact(DWORD id, const char (&fact)[kFactBytes]) {
  if (!SetClientBlobData(id, fact, kFactBytes)) {
    REPLY_LOG_ERROR("SetClientBlobData failed for %lu", static_cast<unsigned long>(id));
  }
}

// Copies at most 259 bytes, so the zero fill leaves a terminator in place; a 300-byte text loses
// its last 41 bytes.
void CopyBounded(char (&out)[kFactBytes], const char* text) {
  std::memset(out, 0, sizeof out);
  std::memcpy(out, text, strnlen(text, kFactBytes - 1));
}

bool WideToFact(const wchar_t* text, size_t chars, char (&out)[kFactBytes]) {
  // Bounding the length first gives the conversion a terminated string even if the source buffer
  // is full. The UTF-8 form can be longer than the wide text, so CopyBounded applies the byte
  // limit afterwards.
  std::wstring bounded(text, wcsnlen(text, chars));
  std::string utf8;
  if (!ConvertWideCharToUTF8(bounded.c_str(), utf8)) return false;
  CopyBounded(out, utf8.c_str());
  return true;
}

}  // namespace

CCAPTPInfo::CCAPTPInfo() : m_objDownloadInfo(Json::nullValue), m_objP2PUpdateInfo(Json::nullValue) {}

// Reads the source and the two times from ovraadv.ini and the peer URLs from ovraconf.ini. An
// empty time ends the method with false, while a time that is not a number becomes 0.
bool CCAPTPInfo::PopulateAVDownloadInfo() {
  REPLY_LOG_INFO("Start");
  std::string advanced, settings;
  if (!ConfigFile("ovraadv.ini", advanced) || !ConfigFile("ovraconf.ini", settings)) {
    REPLY_LOG_INFO("GetClientAgentConfigDir failed");
    return false;
  }
  char value[kPathChars];
  if (!ReadSetting(advanced, kAdvSection, "avdlurlsrc", value, sizeof value)) {
    REPLY_LOG_ERROR("GetPrivateProfileString failed for KEY_AVDLURL_SRC");
  }
  // Reached after a failed read too: ReadSetting has zeroed the buffer, so the source becomes 0
  // and the peer URLs below are then mandatory.
  m_wDownloadSource = static_cast<uint16_t>(std::atoi(value));

  long long start = 0;
  if (!ReadSetting(advanced, kAdvSection, "avdlstart", value, sizeof value)) {
    REPLY_LOG_ERROR("GetPrivateProfileString failed for KEY_AVDL_START");
    return false;
  }
  if (std::sscanf(value, "%lld", &start) != 1) start = 0;
  m_llDownloadStartTime = start;
  REPLY_LOG_INFO("StartTime: %lld", start);

  long long end = 0;
  if (!ReadSetting(advanced, kAdvSection, "avdlend", value, sizeof value)) {
    REPLY_LOG_ERROR("GetPrivateProfileString failed for KEY_AVDL_END");
    return false;
  }
  if (std::sscanf(value, "%lld", &end) != 1) end = 0;
  m_llDownloadEndTime = end;
  REPLY_LOG_INFO("EndTime: %lld", end);

  // A build that came from a peer is described without this client's own peer addresses.
  if (!ReadSetting(settings, kConfSection, kPeerIpKey, m_szPeerIpUrl, kUrlBytes)) {
    REPLY_LOG_ERROR("GetPrivateProfileString failed for KEY_PEERHOSTURL_IP");
    if (m_wDownloadSource != kSourcePeer) return false;
  }
  if (!ReadSetting(settings, kConfSection, kPeerHostKey, m_szPeerHostUrl, kUrlBytes)) {
    REPLY_LOG_ERROR("GetPrivateProfileString failed for KEY_PEERHOSTURL_HOST");
    if (m_wDownloadSource != kSourcePeer) return false;
  }
  REPLY_LOG_INFO("End");
  return true;
}

// Has three outcomes: false with an empty text on failure, true with an empty text when nothing
// changed, and true with the document otherwise. Registration plays no part here, unlike in
// CCAInfo::ToJson.
bool CCAPTPInfo::GetAVDownloadInfo(std::string& text) {
  REPLY_LOG_INFO("Start");
  text.clear();
  if (!PopulateAVDownloadInfo()) return false;
  try {
    m_objDownloadInfo = Json::Value(Json::objectValue);
    m_objDownloadInfo["dlsrc"] = static_cast<int>(m_wDownloadSource);
    m_objDownloadInfo["dlstarttime"] = static_cast<Json::Int64>(m_llDownloadStartTime);
    m_objDownloadInfo["dlendtime"] = static_cast<Json::Int64>(m_llDownloadEndTime);
    Json::Value urls(Json::objectValue);
    urls["srvipurl"] = m_szPeerIpUrl;
    urls["srvhosturl"] = m_szPeerHostUrl;
    m_objDownloadInfo["srvurls"] = urls;
    text = FastJsonText(m_objDownloadInfo);
  } catch (...) {
    REPLY_LOG_ERROR("Unknown exception caught");
    text.clear();
    return false;
  }
  if (text.empty()) return false;
  bool changed = true;
  if (!CheckAndUpdateStatusMd5(agentreply::kDigestOfDownloadInfo, text.c_str(), &changed)) {
    REPLY_LOG_ERROR("CheckAndUpdateStatusMd5 failed");
    // An undecided comparison counts as a change, so the document is sent rather than lost.
    changed = true;
  }
  if (!changed) {
    REPLY_LOG_INFO("No change in AV download info");
    text.clear();
  }
  REPLY_LOG_INFO("End");
  return true;
}

// Takes the port from the "peerhosturl_ip" setting and leaves the whole value in m_szPeerIpUrl as
// a side effect. The port is reset first, so it is 0 after a failure.
bool CCAPTPInfo::PopulateWebServerPort() {
  m_wWebServerPort = 0;
  std::string settings;
  if (!ConfigFile("ovraconf.ini", settings)) {
    REPLY_LOG_INFO("GetClientAgentConfigDir failed");
    return false;
  }
  if (!ReadSetting(settings, kConfSection, kPeerIpKey, m_szPeerIpUrl, kUrlBytes)) {
    REPLY_LOG_ERROR("GetPrivateProfileString failed for KEY_PEERHOSTURL_IP");
    return false;
  }
  const char* colon = std::strrchr(m_szPeerIpUrl, ':');
  m_wWebServerPort = static_cast<uint16_t>(std::atoi(colon != nullptr ? colon + 1 : m_szPeerIpUrl));
  return true;
}

// Collects the current facts through two temporary objects and copies them into this object's
// buffers, as the pointers returned by the accessors end with those objects. The address lookup
// can block for several pauses while the answer is loopback. After false, some members may be new
// and others old.
bool CCAPTPInfo::PopulateP2PUpdateInfo() {
  REPLY_LOG_INFO("Start");
  CCAInfo agent;
  CCASystemInfo system;
  if (!agent.PopulateIPAddress()) {
    REPLY_LOG_ERROR("PopulateIPAddress failed");
    return false;
  }
  const DWORD address = agent.IPAddress();
  if (address == 0) return false;
  const auto* b = reinterpret_cast<const unsigned char*>(&address);
  char dotted[16];
  std::snprintf(dotted, sizeof dotted, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  CopyBounded(m_szIPAddress, dotted);

  if (!agent.PopulateEndpointName() || !WideToFact(agent.EndpointName(), kPathChars, m_szEndpointName)) {
    REPLY_LOG_ERROR("PopulateEndpointName failed");
    return false;
  }
  if (!agent.PopulateSubnet()) {
    REPLY_LOG_ERROR("PopulateSubnet failed");
    return false;
  }
  CopyBounded(m_szSubnetMask, agent.SubnetMask());
  if (!system.SetOSVersionString() || !WideToFact(system.OsVersionString(), kPathChars, m_szOsVersion)) {
    REPLY_LOG_ERROR("PopulateOSVersionInfo failed");
    return false;
  }
  if (!PopulateWebServerPort()) {
    REPLY_LOG_ERROR("PopulateWebServerPort failed");
    return false;
  }
  REPLY_LOG_INFO("End");
  return true;
}

// Replaces the address part of one peer URL, both in `url` and in the settings file; `url` must
// hold kUrlBytes. The caller stores the new fact on kDone, goes on without storing it on kKept,
// and gives up the report on kReadFailed.
CCAPTPInfo::Rewrite CCAPTPInfo::RewritePeerUrl(const std::string& iniPath, const char* key, char* url,
                                               const char* address, const char* readFailure, const char* writeFailure) {
  if (!ReadSetting(iniPath, kConfSection, key, url, kUrlBytes) || url[0] == 0) {
    REPLY_LOG_ERROR("%s", readFailure);
    return Rewrite::kReadFailed;
  }
  // The address part lies between the first "//" and the last ':' after it. A value without one is
  // not a URL this can rewrite: it stays, and the fact is not stored, so the change is found again.
  const char* slashes = std::strstr(url, "//");
  const char* colon = std::strrchr(url, ':');
  if (slashes == nullptr || colon == nullptr || colon < slashes + 2) {
    REPLY_LOG_ERROR("No address part in %s", key);
    return Rewrite::kKept;
  }
  const size_t head = static_cast<size_t>(slashes + 2 - url);
  std::string rewritten = std::string(url, head) + address + colon;
  // A cut URL would name a wrong port or address: a result that does not fit is refused.
  if (rewritten.size() >= kUrlBytes) {
    REPLY_LOG_ERROR("Rewritten %s too long", key);
    return Rewrite::kKept;
  }
  std::memset(url, 0, kUrlBytes);
  std::memcpy(url, rewritten.data(), rewritten.size());
  if (!WritePrivateProfileStringA(kConfSection, key, url, iniPath.c_str())) REPLY_LOG_ERROR("%s", writeFailure);
  return Rewrite::kDone;
}

// Reports just the facts that differ from their stored records, so an empty text means that
// nothing changed or that a step failed. Records that cannot be read come back empty and count as
// changed, which makes a first run report the facts in full.
void CCAPTPInfo::AppendP2PUpdatedInfoToJSON(std::string& text) {
  text.clear();
  try {
    m_objP2PUpdateInfo = Json::Value(Json::nullValue);
    // PopulateWebServerPort left a URL here. A non-empty buffer is what marks a URL for the report
    // below, so without this step an unchanged URL would be sent.
    std::memset(m_szPeerIpUrl, 0, sizeof m_szPeerIpUrl);
    std::memset(m_szPeerHostUrl, 0, sizeof m_szPeerHostUrl);
    REPLY_LOG_INFO("Start");
    char storedAddress[kFactBytes], storedName[kFactBytes], storedSubnet[kFactBytes], storedOs[kFactBytes];
    ReadFact(DB_ID_CA_P2P_UPDATE_IPADDRESS, "DB_ID_CA_P2P_UPDATE_IPADDRESS", storedAddress);
    ReadFact(DB_ID_CA_P2P_UPDATE_ENDPOINTNAME, "DB_ID_CA_P2P_UPDATE_ENDPOINTNAME", storedName);
    ReadFact(DB_ID_CA_P2P_UPDATE_SUBNET, "DB_ID_CA_P2P_UPDATE_SUBNET", storedSubnet);
    uint16_t storedPort = 0;
    if (!GetClientBlobData(DB_ID_CA_P2P_UPDATE_WEBSERVERPORT, &storedPort, sizeof storedPort)) {
      REPLY_LOG_ERROR("GetClientBlobData failed for DB_ID_CA_P2P_UPDATE_WEBSERVERPORT");
      storedPort = 0;
    }
    ReadFact(DB_ID_CA_P2P_UPDATE_OSVERSION, "DB_ID_CA_P2P_UPDATE_OSVERSION", storedOs);

    std::string settings;
    if (!ConfigFile("ovraconf.ini", settings)) {
      REPLY_LOG_INFO("GetClientAgentConfigDir failed");
      return;
    }
    if (std::strncmp(storedAddress, m_szIPAddress, kFactBytes) != 0) {
      const Rewrite done = RewritePeerUrl(settings, kPeerIpKey, m_szPeerIpUrl, m_szIPAddress,
                                          "GetPrivateProfileString failed for KEY_PEERHOSTURL_IP",
                                          "WritePrivateProfileString() failed for ip");
      if (done == Rewrite::kReadFailed) return;
      if (done == Rewrite::kDone) StoreFact(DB_ID_CA_P2P_UPDATE_IPADDRESS, m_szIPAddress);
    }
    if (std::strncmp(storedName, m_szEndpointName, kFactBytes) != 0) {
      const Rewrite done = RewritePeerUrl(settings, kPeerHostKey, m_szPeerHostUrl, m_szEndpointName,
                                          "GetPrivateProfileString failed for KEY_PEERHOSTURL_HOST",
                                          "WritePrivateProfileString() failed for host");
      if (done == Rewrite::kReadFailed) return;
      // After kKept the old record remains, so the next call finds the same difference and tries
      // again.
      if (done == Rewrite::kDone) StoreFact(DB_ID_CA_P2P_UPDATE_ENDPOINTNAME, m_szEndpointName);
    }
    // The port was read from the settings, so the URL there already carries it and needs no
    // rewriting. Both URLs are read again, after the rewrites above, so that the report includes
    // them with the new port.
    if (storedPort != m_wWebServerPort) {
      if (!ReadSetting(settings, kConfSection, kPeerIpKey, m_szPeerIpUrl, kUrlBytes)) {
        REPLY_LOG_ERROR("GetPrivateProfileString failed for KEY_PEERHOSTURL_IP");
        return;
      }
      if (!ReadSetting(settings, kConfSection, kPeerHostKey, m_szPeerHostUrl, kUrlBytes)) {
        REPLY_LOG_ERROR("GetPrivateProfileString failed for KEY_PEERHOSTURL_HOST");
        return;
      }
      if (!SetClientBlobData(DB_ID_CA_P2P_UPDATE_WEBSERVERPORT, &m_wWebServerPort, sizeof m_wWebServerPort)) {
        REPLY_LOG_ERROR("SetClientBlobData failed for %lu",
                        static_cast<unsigned long>(DB_ID_CA_P2P_UPDATE_WEBSERVERPORT));
      }
    }
    Json::Value urls(Json::objectValue);
    if (m_szPeerIpUrl[0] != 0) urls["srvipurl"] = m_szPeerIpUrl;
    if (m_szPeerHostUrl[0] != 0) urls["srvhosturl"] = m_szPeerHostUrl;
    // Indexing turns the null value into an object, so it happens only when there is something to
    // add: the isNull() test below relies on an untouched value to recognise that nothing changed.
    if (!urls.empty()) m_objP2PUpdateInfo["srvurls"] = urls;
    if (std::strncmp(storedSubnet, m_szSubnetMask, kFactBytes) != 0) {
      m_objP2PUpdateInfo["sbnet"] = m_szSubnetMask;
      StoreFact(DB_ID_CA_P2P_UPDATE_SUBNET, m_szSubnetMask);
    }
    if (std::strncmp(storedOs, m_szOsVersion, kFactBytes) != 0) {
      m_objP2PUpdateInfo["osv"] = m_szOsVersion;
      StoreFact(DB_ID_CA_P2P_UPDATE_OSVERSION, m_szOsVersion);
    }
    if (!m_objP2PUpdateInfo.isNull()) text = FastJsonText(m_objP2PUpdateInfo);
  } catch (...) {
    REPLY_LOG_ERROR("Unknown exception caught");
    text.clear();
  }
}
