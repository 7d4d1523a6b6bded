// CServerlink: the relay wrapper in front of a direct server client. Most operations pass straight
// through; registration, command acknowledgements, client data and notifications go to the
// management server first and, when that fails and the relay route is on, are sent again to the
// relay server named in the tenant file, inside the relay envelope. The wrapper keeps the connection
// state and the last relay error in the settings and the relay registration status (client blob 63).
//
// Locks: `m_csRegister` is held for the whole of Register, `m_csRPRegistration` around the relay
// registration and unregistration exchanges; always in that order.
#pragma once

#include <json/json.h>

#include <mutex>
#include <string>

#include "comm/serverlink/serverlink.h"

// The relay error codes that the wrapper acts on.
inline constexpr int kRelayUnreachable = 21000;  // no relay route, or the relay did not answer
inline constexpr int kRelayRegistrationPending = 101;
inline constexpr int kRelayKeepAnswerA = 20039;  // answers the caller of a registration receives
inline constexpr int kRelayKeepAnswerB = 20016;
inline constexpr int kRelayResetRegistration = 20024;

// Relay registration status (blob 63).
inline constexpr int32_t kRelayNotRegistered = 0;
inline constexpr int32_t kRelayPending = 1;
inline constexpr int32_t kRelayRegistered = 3;
inline constexpr int32_t kRelayReset = 4;

// Connection state.
inline constexpr uint32_t kConnRelayUnreachable = 0;
inline constexpr uint32_t kConnDirect = 1;
inline constexpr uint32_t kConnRelay = 2;

// The decorator role: holding the client it wraps. It declares no operation.
class ICAConnectionDecorator {
 protected:
  ~ICAConnectionDecorator() = default;
};

class CServerlink final : public ICAConnectionDecorator, public IClientComm {
 public:
  CServerlink(IClientComm* wrapped, bool roamingSupported);
  ~CServerlink() override;
  CServerlink(const CServerlink&) = delete;
  CServerlink& operator=(const CServerlink&) = delete;

  bool InitCSClient(const CS_CONNECTION_OBJECT* init) override;
  bool Initialize() override { return m_pCSClient->Initialize(); }
  bool DeInitializeServerlink() override;
  bool SendHeartbeat(COMMANDS_RESPONSE* out, int errors[5]) override { return m_pCSClient->SendHeartbeat(out, errors); }
  bool Register(std::string& resp, CCSRespParser** out) override;
  bool UnRegister(int errors[5]) override { return m_pCSClient->UnRegister(errors); }
  bool GetClientConfig(CONFIG_RESPONSE* out, int errors[5]) override {
    return m_pCSClient->GetClientConfig(out, errors);
  }
  bool SendCommandAck(const CMD_ACK_DETAILS* ack, CCSRespParser** out) override;
  bool UploadData(const wchar_t* path, const FILE_PART_LIST* existing, FILE_PART_LIST** out, int errors[5]) override {
    return m_pCSClient->UploadData(path, existing, out, errors);
  }
  bool DownloadData(const FILE_PART_LIST* parts, const wchar_t* target, int errors[5]) override {
    return m_pCSClient->DownloadData(parts, target, errors);
  }
  void FreeUploadResponse(FILE_PART_LIST* parts) override { m_pCSClient->FreeUploadResponse(parts); }
  bool GetCommands(COMMANDS_RESPONSE* out, int errors[5]) override { return m_pCSClient->GetCommands(out, errors); }
  void FreeCommands(std::vector<CLOUD_COMMAND>* commands) override { m_pCSClient->FreeCommands(commands); }
  bool GetKVXInfo(char installationNumber[100], char productGUID[100], int errors[5]) override {
    return m_pCSClient->GetKVXInfo(installationNumber, productGUID, errors);
  }
  bool SetClientData(const CS_CLIENT_DATA* data, unsigned commandId, CCSRespParser** out, bool tryDirect) override;
  bool SendNotification(unsigned type, unsigned dataId, std::string& payload, CCSRespParser** out) override;
  bool SetConfigParams(const CS_CONNECTION_INFO* info) override { return m_pCSClient->SetConfigParams(info); }
  void ReservedOperation() override { m_pCSClient->ReservedOperation(); }
  void SetClientIdentity(const CS_CONNECTION_OBJECT* init) override { m_pCSClient->SetClientIdentity(init); }
  void GetInitializationData(CS_INIT_DATA* out) override { m_pCSClient->GetInitializationData(out); }
  void SetFilePartLimit(int kib) override;
  bool DeleteClientData(const char* dataGuid, int errors[5]) override {
    return m_pCSClient->DeleteClientData(dataGuid, errors);
  }
  bool SetCallbackForProxy(PFN_GET_RP_ALTERNATE_PROXY callback) override {
    return m_pCSClient->SetCallbackForProxy(callback);
  }
  void FreeRespObject(CCSRespParser* response) override { m_pCSClient->FreeRespObject(response); }
  bool GetRPConfig(CCSRespParser** out) override;
  void SetUseRP(bool use) override;
  bool UnRegisterFromRP() override;
  // The wrapper keeps no failed request of its own.
  Json::Value GetLastErrorInfo() override { return Json::Value(); }

 private:
  bool InitServerlink(const CS_CONNECTION_OBJECT* init);
  bool RequestToRP(CCSRespParser** out, const char* type, int id, const std::wstring& path, int verb,
                   const Json::Value& data, bool skipRegistrationCheck);
  bool RegisterToRP(CCSRespParser** out);
  void HandleRPErrorCodes(const CCSRespParser* response);
  void SetClientConnState(uint32_t state);
  // Logs "Invalid pointer m_pCSClient" when there is no wrapped client.
  bool ClientPresent() const;
  // The direct attempt's outcome: true after a delivery; otherwise logs `failure`, takes the request
  // that failed from the wrapped client into `failed` and gives false.
  bool DirectAttempt(bool delivered, const char* failure, Json::Value& failed);
  // A failed server request through the relay.
  bool ForwardToRP(CCSRespParser** out, const Json::Value& failed);
  // After a successful direct exchange: state 1 and, with relay support, no relay error.
  void DirectSucceeded();
  // The relay route after a failed direct exchange; false without relay support or with the route off.
  bool RelayRouteOpen();
  void SetLastRelayError(int code);
  // Frees an answer that is not handed to the caller.
  void Release(CCSRespParser*& response);

  IClientComm* m_pCSClient;
  bool m_bUseRP = false;
  CS_CONNECTION_OBJECT m_connObject{};
  bool m_bRoamingSupported;
  bool m_bInitialized = false;
  int32_t m_nPid = 0;
  std::string m_strPk;
  std::string m_strPGuid;
  std::wstring m_strRegUrl;
  std::wstring m_strUnRegUrl;
  std::wstring m_strSetDataUrl;
  std::wstring m_strGetDataUrl;
  std::wstring m_strGetCfgUrl;
  std::recursive_mutex m_csRegister;
  std::recursive_mutex m_csRPRegistration;
  uint32_t m_dwConnState = 0;
};
