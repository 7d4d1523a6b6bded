// CCSClient: the direct client of the management server. One per thread that talks to the server;
// the lock guards its reconfiguration, the actions read its texts without it.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "comm/serverlink/serverlink.h"
#include "comm/serverlink/vzinet.h"

class PartWriter;

class CCSClient final : public IClientComm {
 public:
  CCSClient();
  ~CCSClient() override;
  CCSClient(const CCSClient&) = delete;
  CCSClient& operator=(const CCSClient&) = delete;

  bool InitCSClient(const CS_CONNECTION_OBJECT* init) override;
  bool Initialize() override { return true; }
  bool DeInitializeServerlink() override;
  bool SendHeartbeat(COMMANDS_RESPONSE* out, int errors[5]) override;
  bool Register(std::string& resp, CCSRespParser** out) override;
  bool UnRegister(int errors[5]) override;
  bool GetClientConfig(CONFIG_RESPONSE* out, int errors[5]) override;
  bool SendCommandAck(const CMD_ACK_DETAILS* ack, CCSRespParser** out) override;
  bool UploadData(const wchar_t* path, const FILE_PART_LIST* existing, FILE_PART_LIST** out, int errors[5]) override;
  bool DownloadData(const FILE_PART_LIST* parts, const wchar_t* target, int errors[5]) override;
  void FreeUploadResponse(FILE_PART_LIST* parts) override;
  bool GetCommands(COMMANDS_RESPONSE* out, int errors[5]) override;
  void FreeCommands(std::vector<CLOUD_COMMAND>* commands) override;
  bool GetKVXInfo(char installationNumber[100], char productGUID[100], int errors[5]) override;
  bool SetClientData(const CS_CLIENT_DATA* data, unsigned commandId, CCSRespParser** out, bool tryDirect) override;
  bool SendNotification(unsigned type, unsigned dataId, std::string& payload, CCSRespParser** out) override;
  bool SetConfigParams(const CS_CONNECTION_INFO* info) override;
  void ReservedOperation() override {}
  void SetClientIdentity(const CS_CONNECTION_OBJECT* init) override;
  void GetInitializationData(CS_INIT_DATA* out) override;
  void SetFilePartLimit(int kib) override;
  bool DeleteClientData(const char* dataGuid, int errors[5]) override;
  bool SetCallbackForProxy(PFN_GET_RP_ALTERNATE_PROXY callback) override;
  void FreeRespObject(CCSRespParser* response) override;
  bool GetRPConfig(CCSRespParser**) override { return false; }
  void SetUseRP(bool) override {}
  bool UnRegisterFromRP() override { return false; }
  Json::Value GetLastErrorInfo() override;

  // The older actions' answer reader; `out` receives the values the action reads (see the .cpp).
  bool ProcessResponse(const char* action, const char* text, int errors[5], int mode, void* out);

  uint32_t filePartLimit() const { return filePartLimit_; }

  // One multipart exchange on the data-transfer path with its proxy fall-backs: 0, 1010 or 1011;
  // *answer gets a malloc'd text the caller frees.
  int MultipartRequestCommunication(const std::wstring& path, const std::vector<FORM_FIELD>& fields, char** answer);
  // The upload archive of one file, in the work folder beside the program.
  bool CompressFile(const wchar_t* source, std::wstring& archive);
  bool DeCompressFile(const wchar_t* archive, const wchar_t* target);
  // Deletes the files of a work folder and the folder.
  static bool DeleteTempFiles(const wchar_t* folder);

 private:
  bool ApplyConfig(const CS_CONNECTION_INFO& info);
  // One exchange with the server as CClientCommUtil::DoCloudCommunication makes it, on the
  // connection this object keeps between its exchanges (a second exchange at the same time goes on
  // one of its own).
  int Communicate(const std::wstring& path, const char* body, char** answer, int verb, bool toFile = false,
                  const char* fileName = nullptr, AnswerPieceSink sink = {});
  // The current actions' envelope: type, tenant id, client GUID, version and locale.
  Json::Value Envelope(const char* type) const;
  // The older actions' envelope.
  Json::Value OlderEnvelope(const char* action) const;
  // One exchange of a current action: logs the request, sends it, keeps it when the transport fails,
  // and reads the answer for `dataId` into a new response object. Its log lines go under
  // `function`; `allocationFailure` is the action's text for a response object it cannot make.
  bool Exchange(const char* function, const Json::Value& request, const std::string& text, const std::wstring& path,
                int verb, int dataId, CCSRespParser** out, bool logTransportFailure, const char* allocationFailure);
  // One exchange of an older action: the envelope of `requestAction` with the further members of
  // `extra`, its answer read as `answerAction`; errors[4] gets a transport failure.
  bool OlderExchange(const char* function, const char* requestAction, const char* answerAction,
                     const Json::Value& extra, int errors[5], int mode, void* out);

  // The steps of an upload; they log under the upload's name.
  struct UploadWork;
  // CompressFile, with the parts beyond the first cut while the archive is made (into `parts`,
  // made once the archive's name is known); a file too short for that is packed whole.
  bool CompressFile(const wchar_t* source, std::wstring& archive, int64_t partSize, std::optional<PartWriter>& parts);
  // The archive of the file and, above the part limit, its parts.
  bool PackForUpload(const wchar_t* path, UploadWork& work);
  // Each part in turn until one fails; the parts the server took go into `parts`.
  bool UploadParts(const UploadWork& work, const std::string& key, const FILE_PART_LIST* existing,
                   FILE_PART_LIST& parts, int errors[5]);
  bool UploadPart(const UploadWork& work, uint32_t index, const std::string& key, const FILE_PART_LIST* existing,
                  FILE_PART_LIST& parts, int errors[5]);
  // One part's multipart exchange: its enciphered request and its file; the server's answer
  // deciphered into `answer`. errors[4] gets a transport failure.
  bool ExchangePart(const std::string& key, const std::string& guid, const std::string& md5,
                    const std::string& partPath, int errors[5], std::string& answer);
  // After a failed upload: the parts it left on the server are removed, unless the caller's
  // earlier list keeps them for a later attempt.
  void DropUploadedParts(const FILE_PART_LIST* existing, const FILE_PART_LIST& parts);

  // The steps of a download; they log under the download's name.
  struct DownloadWork;
  // Each part in turn, checked against its MD5 and appended to the archive, until one fails.
  bool DownloadParts(const FILE_PART_LIST& parts, const std::string& key, DownloadWork& work, int errors[5]);
  bool DownloadPart(const FILE_PART_DETAILS& record, size_t index, const std::string& key, DownloadWork& work,
                    int errors[5]);
  // Fetches one part into its file, digesting its bytes on the way: 0 or the exchange's failure.
  int FetchPart(const std::string& guid, const std::string& partPath, std::string& digestHex);
  // What came for a part is not the part: the server's error answer (its codes go into the error
  // block), or damaged bytes (a malformed answer).
  void ReadErrorAnswer(const std::wstring& partPath, const std::string& key, int errors[5]);

  CS_CONNECTION_INFO connection_{};
  std::string tenantId_;
  std::string productKey_;
  std::string productGuid_;
  std::string clientVersion_;
  std::string locale_;
  std::string clientGuid_;
  std::string payloadKey_;
  std::wstring clientPath_;
  std::wstring reportPath_;
  std::wstring responsePath_;
  std::wstring policyPath_;
  std::wstring generalPath_;
  std::wstring olderPath_;
  std::wstring transferPath_;
  std::wstring host_;
  uint16_t port_ = 0;
  std::wstring proxyServer_;
  std::wstring proxyUser_;
  std::wstring proxyPassword_;
  uint16_t proxyPort_ = 0;
  Json::Value lastUndelivered_;
  PFN_GET_RP_ALTERNATE_PROXY m_pfn_GetRPAlternateProxy = nullptr;
  bool initialized_ = false;
  std::recursive_mutex lock_;
  // The session and connection kept between exchanges, and who is using them.
  CVZInet link_;
  std::mutex linkMutex_;
  uint32_t filePartLimit_ = kDefaultFilePartLimit;

  static constexpr uint32_t kDefaultFilePartLimit = 16777216;
};

// Logs a request under the caller's function name, without its secrets (the tenant id, the client
// GUID, the device id and the like); the request that is sent is not changed.
void LogRequest(const char* function, const Json::Value& request);

// The default key of the enciphered upload and download texts.
inline constexpr const char kDefaultPayloadKey[] = "ZRTMWXNAHOPL3862";
