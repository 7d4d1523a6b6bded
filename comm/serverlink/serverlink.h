// serverlink: the agent's HTTPS client of the management server.
//
// The core makes one client object per thread that talks to the server (CreateCSClientObject),
// initialises it with the connection record built from the tenant information (InitCSClient), and
// talks through the IClientComm interface: registration, client data (the heartbeat among them),
// command acknowledgements and notifications. Answers come back as CCSRespParser objects, which the
// caller gives back through FreeRespObject. Objects are destroyed through FreeServerlinkObject.
//
// The library keeps its own text log ("serverlink.log" in the agent's event-log folder). No secret
// reaches it: the tenant id, client GUID, product key, device id, relay key and anything named like
// a password are left out of every request and answer it writes.
//
// TLS: the server's certificate chain, dates and host name are always checked, against the host's
// trust store plus the CA file named by `servercafile` in the advanced settings (ovraadv.ini); only
// `servertlsrelaxed` = 1 there relaxes the checks, for a lab server.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/wintypes.h"

#define SERVERLINK_API extern "C" __attribute__((visibility("default")))
// Classes whose objects the callers read and whose members they may call.
#define SERVERLINK_CLASS __attribute__((visibility("default")))

// Error numbers of the server link.
#define SL_ERROR_MALFORMED_ANSWER 1001  // the answer is not what the action reads
#define SL_ERROR_INVALID_INPUT 1010     // invalid input, an empty body or path
#define SL_ERROR_EXCHANGE_FAILED 1011   // the exchange with the server failed

// The connection record, filled by the core from the tenant information.
struct CS_CONNECTION_INFO {
  char csUrl[260];    // the server's host name
  char csAppNm[50];   // the application path
  char csSrvCl[260];  // service of the client data
  char csSrvRp[260];  // service of the reports
  char csSrvNe[260];  // service of the command answers
  char csSrvPo[260];  // service of the policy
  char csSrvGn[260];  // general service
  uint16_t csPrtNo;   // the server's HTTPS port
  char rpIP[260];     // relay address
  uint16_t rpPrtNo;   // relay port
};

// What the core hands to InitCSClient.
struct CS_CONNECTION_OBJECT {
  char tenantId[40];
  char clientGuid[100];
  char clientVersion[20];  // "%u.%u"
  char locale[6];
  CS_CONNECTION_INFO info;
};

// Zero-fills every field of the record.
inline void InitCSConnectionInfo(CS_CONNECTION_INFO* info) {
  if (info != nullptr) *info = CS_CONNECTION_INFO{};
}

#pragma pack(push, 1)
// The acknowledgement of one command (118 bytes).
struct CMD_ACK_DETAILS {
  uint32_t dataId;         // the command's id
  char cmdGuid[100];       // the command's GUID; must not be empty
  uint32_t cmdStus;        // the command's status; must not be 0
  uint8_t cmdRetyC;        // retry count; sent only when not 0
  uint8_t cmdLogActn;      // the command's cmdLogActn
  const char* ackPayload;  // JSON text of the acknowledgement's data, or null
};

// What an alternate-proxy callback fills in.
struct ALTERNATE_PROXY_SETTINGS {
  WCHAR server[260];
  uint16_t port;
  WCHAR user[260];
  WCHAR password[260];
};
#pragma pack(pop)

// One record of client data: the data kind picks the action (2, 3, 4, 10, 23).
struct CS_CLIENT_DATA {
  uint32_t dataId;
  uint32_t sequence;  // not read by the client object (the core numbers its reports with it)
  const char* data;   // the JSON text to send
};

struct CS_INIT_DATA {
  char productGUID[100];
  char prodKey[50];
  char version[20];
  char clientGUID[100];
};

// Answers of the older actions.
struct CONFIG_RESPONSE {
  int heartbeatInterval;
  int fetchConfigInterval;
  int maxBlobUploadSize;
};

struct CLOUD_COMMAND {
  char commandId[100];
  char source[100];
  char target[100];
  std::string data;
  int type = 0;
  double entryTime = 0;
};

struct COMMANDS_RESPONSE {
  std::vector<CLOUD_COMMAND>* commands;  // owned by the caller, freed with FreeCommands
  uint32_t count;
  bool moreCommands;
};

// One part of a transferred file.
struct FILE_PART_DETAILS {
  char dataGuid[100];
  char md5[36];
};
typedef std::vector<FILE_PART_DETAILS> FILE_PART_LIST;

typedef int (*PFN_GET_RP_ALTERNATE_PROXY)(ALTERNATE_PROXY_SETTINGS* settings);

// One command of a current answer, in the order the server sent it.
class SERVERLINK_CLASS CCACmd {
 public:
  uint8_t cmdLogActn = 0;
  std::string cmdGuid;
  std::string cmdData;  // the command's JSON text (compact, with its final line feed)

  void Clear();
  // Fills the record from one element of "cmds"; false for an element that cannot be read.
  bool FillData(const Json::Value& element);
};

// The answer of a current action.
class SERVERLINK_CLASS CCSRespParser {
 public:
  CCSRespParser() = default;
  ~CCSRespParser() { Clear(); }
  CCSRespParser(const CCSRespParser&) = delete;
  CCSRespParser& operator=(const CCSRespParser&) = delete;

  std::vector<int> errorCodes;              // what the server sent in "allErrorCodes"
  bool actionStatus = false;                // the server's verdict
  std::vector<CCACmd>* commands = nullptr;  // commands of a heartbeat, policy or registration answer
  int dataId = -1;

  // Reads an answer text for the data id (2, 10 and 201 read commands). True when the answer could
  // be read: the caller still looks at actionStatus and the error codes.
  bool ParseResponse(const char* text, int forDataId);
  bool ParseCommands(const Json::Value& payload);
  void Clear();
};

// The interface of the server objects; the slot order is the interface.
class IClientComm {
 public:
  virtual ~IClientComm() = default;
  virtual bool InitCSClient(const CS_CONNECTION_OBJECT* init) = 0;
  virtual bool Initialize() = 0;
  virtual bool DeInitializeServerlink() = 0;
  virtual bool SendHeartbeat(COMMANDS_RESPONSE* out, int errors[5]) = 0;
  virtual bool Register(std::string& resp, CCSRespParser** out) = 0;
  virtual bool UnRegister(int errors[5]) = 0;
  virtual bool GetClientConfig(CONFIG_RESPONSE* out, int errors[5]) = 0;
  virtual bool SendCommandAck(const CMD_ACK_DETAILS* ack, CCSRespParser** out) = 0;
  virtual bool UploadData(const wchar_t* path, const FILE_PART_LIST* existing, FILE_PART_LIST** out, int errors[5]) = 0;
  virtual bool DownloadData(const FILE_PART_LIST* parts, const wchar_t* target, int errors[5]) = 0;
  virtual void FreeUploadResponse(FILE_PART_LIST* parts) = 0;
  virtual bool GetCommands(COMMANDS_RESPONSE* out, int errors[5]) = 0;
  virtual void FreeCommands(std::vector<CLOUD_COMMAND>* commands) = 0;
  virtual bool GetKVXInfo(char installationNumber[100], char productGUID[100], int errors[5]) = 0;
  virtual bool SetClientData(const CS_CLIENT_DATA* data, unsigned commandId, CCSRespParser** out, bool tryDirect) = 0;
  virtual bool SendNotification(unsigned type, unsigned dataId, std::string& payload, CCSRespParser** out) = 0;
  virtual bool SetConfigParams(const CS_CONNECTION_INFO* info) = 0;
  virtual void ReservedOperation() = 0;
  virtual void SetClientIdentity(const CS_CONNECTION_OBJECT* init) = 0;
  virtual void GetInitializationData(CS_INIT_DATA* out) = 0;
  virtual void SetFilePartLimit(int kib) = 0;
  virtual bool DeleteClientData(const char* dataGuid, int errors[5]) = 0;
  virtual bool SetCallbackForProxy(PFN_GET_RP_ALTERNATE_PROXY callback) = 0;
  virtual void FreeRespObject(CCSRespParser* response) = 0;
  virtual bool GetRPConfig(CCSRespParser** out) = 0;
  virtual void SetUseRP(bool use) = 0;
  virtual bool UnRegisterFromRP() = 0;
  // The request the object last failed to deliver (null when none); taking it clears it.
  virtual Json::Value GetLastErrorInfo() = 0;
};

// A new direct client (not yet initialised); sets the library's log to the event-log folder.
// FALSE without an object when that folder cannot be found.
SERVERLINK_API BOOL CreateCSClientObject(IClientComm** out);
// Destroys a server object (null is ignored). Always TRUE.
SERVERLINK_API BOOL FreeServerlinkObject(IClientComm* object, void* reserved = nullptr);
// Wraps `source` (whose ownership passes to the wrapper) in the relay wrapper; `useRelay` tells
// whether the relay route is supported. FALSE for a null source or out pointer (*out untouched).
SERVERLINK_API BOOL CreateServerlinkObject(IClientComm* source, IClientComm** out, void* reserved, int useRelay);
