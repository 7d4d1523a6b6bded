// The client context (context 1): the agent's own server commands.
#pragma once

#include <json/json.h>

#include <string>

#include "agent/reply/clientreport.h"
#include "agent/reply/respdetails.h"

class CCSPResponseDetailsForClient final : public CCSPResponseDetails {
 public:
  explicit CCSPResponseDetailsForClient(PFN_NOTIFY_CLIENT_CORE notify);
  ~CCSPResponseDetailsForClient() override;

  BOOL Init() override;
  BOOL Deinit() override;
  BOOL SetCommand(DWORD commandId, const char* payload) override;
  BOOL GetResponse(DWORD commandId, char** response) override;

  // {"p2p":<peer-to-peer status>} (0 when it cannot be read).
  static BOOL GetPTPFlag(std::string& text);
  // {"ca":...,"os":...,"p2p":...} from the three documents; empty when one is empty or unparsable.
  static std::string GetClientStatusForRegistration(const std::string& agent, const std::string& system,
                                                    const std::string& peer);

  // The tenant questions of the build commands: the server stands on the premises ("onPrem"), and
  // such a client is registered with the relay (roaming). Both always TRUE; false flags on doubt.
  static BOOL IsOnPrem(bool& onPrem);
  static BOOL CheckIfRoaming(bool& roaming);

  // The small documents and the installation-status answers (clientqueries.cpp).
  static BOOL GetInstallationStatus(DWORD commandId, std::string& text);
  static BOOL ParseInstallationStatus(DWORD commandId, const std::string& text, bool& changed);
  static BOOL CheckAndGetAssetTagName(std::string& text);
  static BOOL GetAVDownloadURLS(std::string& text);
  static BOOL GetDisconnectClientJson(std::string& text);
  static BOOL GetInstallUninstallClientJson(std::string& text, int kind);

  // What command 106 stored for the report pager.
  const wchar_t* ReportDbPath() const { return m_wszReportDbPath; }
  int ReportBatchSize() const { return m_nRecordCount; }
  const CClientReport& ReportPager() const { return m_clientReport; }

 private:
  // One set command with its parsed payload (clientcmds.cpp, buildcmds.cpp).
  bool RunSetCommand(DWORD commandId, const char* payload, const Json::Value& root);
  bool Notify(DWORD eventId);
  bool SetReportDbInfo(const Json::Value& root);
  bool SetRegistrationStatus(const Json::Value& root);
  bool SetHeartbeat(const Json::Value& root);
  bool Unregister();
  bool StartWebServer(const Json::Value& root);
  bool Reactivate(const Json::Value& root);
  static bool SetChunkSize(const Json::Value& root);
  static bool StopWebServer();
  static bool SetClientConfig(const Json::Value& root);
  static bool SetAssetTagName(const char* payload, bool assign);
  // The build, service-pack and upgrade commands (buildcmds.cpp).
  static bool SetBuildUrls(const Json::Value& root);
  static bool SetUpdateBuildUrls(const Json::Value& root);
  static bool ApplyServicePack(const Json::Value& root);
  static bool ApplyUpgrade(const Json::Value& root);
  // The next report batch for command 103.
  bool ReportBatch(std::string& text);

  PFN_NOTIFY_CLIENT_CORE m_pfnNotifyClientCore;
  wchar_t m_wszReportDbPath[260] = {};
  CClientReport m_clientReport;
  int m_nRecordCount = 0;
};
