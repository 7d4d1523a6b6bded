// The download information (command 130: how the last product build was fetched, digest 49) and
// the peer update information (command 131: what changed of the peer web server's addresses,
// the subnet mask and the OS text since it was last reported, blobs 58 to 62). The peer URLs of
// ovraconf.ini are rewritten to name the client's current address and endpoint name.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <string>

#include "platform/wintypes.h"

class CCAPTPInfo {
 public:
  CCAPTPInfo();

  // The download fields and the two peer URLs from the settings.
  bool PopulateAVDownloadInfo();
  // The download information text; empty (and true) when it is unchanged since the last one.
  bool GetAVDownloadInfo(std::string& text);

  // The peer web server's port: the digits after the last ':' of the peer URL by address.
  bool PopulateWebServerPort();
  // The current address, endpoint name, subnet mask, OS text and port.
  bool PopulateP2PUpdateInfo();
  // The changed peer facts as a text, stored as reported; empty when nothing changed or on failure.
  void AppendP2PUpdatedInfoToJSON(std::string& text);

  uint16_t WebServerPort() const { return m_wWebServerPort; }

 private:
  enum class Rewrite { kDone, kReadFailed, kKept };
  // Reads the peer URL under `key` into `url`, replaces its address part with `address` and writes it
  // back. kKept leaves the value as it is (no address part, or a result too long) without storing.
  Rewrite RewritePeerUrl(const std::string& iniPath, const char* key, char* url, const char* address,
                         const char* readFailure, const char* writeFailure);

  uint16_t m_wDownloadSource = 0;
  int64_t m_llDownloadEndTime = 0;
  int64_t m_llDownloadStartTime = 0;
  Json::Value m_objDownloadInfo;
  char m_szPeerIpUrl[1024] = {};
  char m_szPeerHostUrl[1024] = {};
  Json::Value m_objP2PUpdateInfo;
  char m_szIPAddress[260] = {};
  char m_szEndpointName[260] = {};
  uint16_t m_wWebServerPort = 0;
  char m_szSubnetMask[260] = {};
  char m_szOsVersion[260] = {};
};

namespace agentreply {
constexpr DWORD kDigestOfDownloadInfo = 49;
}  // namespace agentreply
