// The agent core's internals: the routines of its start-up and clean-up, its server objects, the
// heartbeat loop, the task queue with its performers, the command filter, the processing and
// acknowledgement of commands, and the heartbeat exchange. Shared by the core's sources and its tests.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <string>
#include <vector>

#include "agent/core/taskqueue.h"
#include "comm/messages/include/responsegen.h"
#include "comm/serverlink/serverlink.h"
#include "platform/wintypes.h"

// ---- Task queue and performers ----

#define CS_CLIENT_TASKQ_FETCH_AND_APPLY_POLICY 5
#define CS_CLIENT_TASKQ_UNINSTALL_CLIENT 6
#define CS_CLIENT_TASKQ_SEND_CLIENT_REPORTS 7
#define CS_CLIENT_TASKQ_SEND_INSTALLATION_STATUS 8
#define CS_CLIENT_TASKQ_UNINSTALL_CLIENT_SILENTLY 9
#define CS_CLIENT_TASKQ_SEND_DOWNLOAD_INFO 10
#define CS_CLIENT_TASKQ_GET_URLS_FOR_AV_DOWNLOAD 13
#define CS_CLIENT_TASKQ_SEND_PENDING_COMMAND_ACK 14
#define CS_CLIENT_TASKQ_SEND_PENDING_CLIENT_NOTIFICATION 15
#define CS_CLIENT_TASKQ_SERVER_DISCONNECT_CLIENT 30
#define CS_CLIENT_TASKQ_SEND_SP_UPGRADE_STATUS 116
#define CS_CLIENT_TASKQ_SEND_UP_UPGRADE_STATUS 120

#pragma pack(push, 1)
struct CS_TASK {
  uint8_t id;
  uint64_t value;  // an action id, or heap data the task owns (tasks 6, 14, 15)
};
#pragma pack(pop)
static_assert(sizeof(CS_TASK) == 9);

struct CsTaskEqual {
  bool operator()(const CS_TASK& a, const CS_TASK& b) const { return a.id == b.id && a.value == b.value; }
};
using CsTaskQueue = CTaskQueue<CS_TASK, CsTaskEqual>;

constexpr size_t kRpTaskQueueSize = 200;
constexpr int kRpTaskThreadCount = 2;

// Whether a task's value is heap data that the task owns.
bool TaskOwnsData(uint8_t id);
// Appends a task uniquely to the core's queue. False, logged, when there is no queue or it refuses the
// task (full or closed); the caller keeps what the value points to then.
bool AddTaskInQ(uint64_t value, uint8_t id);
// Appends a stored pending task's data (copied) under its own id; false when refused.
bool AddPendingTaskInQ(uint8_t id, const BYTE* data, DWORD length);
bool StartRpTaskPerformerThreadPool();
void StopRpTaskPerformerThreadPool();
// The number of tasks queued (tests and the log).
size_t RpTaskQueueCount();

// ---- Server objects ----

bool PopulateCSConnectionInfo(CS_CONNECTION_INFO* info);
bool InitCSConnectionObject(CS_CONNECTION_OBJECT* init);
bool CreateRPObject(IClientComm** out);
bool CreateAndInitializeRpObject(IClientComm** object, bool alreadyCreated);
bool ReInitialiseCommunicationObjects(IClientComm** object);
bool DeInitAndDestroyRpObject(IClientComm* object);

// ---- Registration and periodic checks ----

bool CheckClientRegistrationValidity(bool* valid);
bool UpdateHeartbeatInterval(DWORD* interval);
BYTE GetRetryCount(DWORD commandId);
void CheckConnStateAndNotifyAV();
bool GetOSQueryStatus(DWORD* status);
bool GetMinorUpgrade(DWORD* value);
bool QueueSilentUninstallTask();
// Seconds since 1970 from the system clock.
uint64_t GetCurrentTimeOrZero();

// ---- Commands ----

#define CMD_STATUS_EXECUTED 1u
#define CMD_STATUS_FAILED 2u
#define CMD_STATUS_SKIPPED 3u
#define PROCESS_STATUS_REFUSED 4u

using CS_COMMAND_ACK = CMD_ACK_DETAILS;
// The stored form of an acknowledgement (pending task 14) and back.
std::vector<BYTE> SerializeCommandAck(const CS_COMMAND_ACK& ack);
// `payload` receives the payload text; the ack's ackPayload points into it (null for none).
bool DeserializeCommandAck(const BYTE* data, DWORD length, CS_COMMAND_ACK* ack, std::string* payload);
// The stored form of a notification (pending task 15) and back.
std::vector<BYTE> SerializeNotification(DWORD kind, DWORD requestId, const std::string& payload);
bool DeserializeNotification(const BYTE* data, DWORD length, DWORD* kind, DWORD* requestId, std::string* payload);
// Stores as pending task `id`; logs its failure.
bool StorePendingTask(DWORD id, const std::vector<BYTE>& data);
// Fills an acknowledgement record (the GUID cut to 99 characters).
void FillCommandAck(CS_COMMAND_ACK* ack, DWORD dataId, const std::string& guid, DWORD status, BYTE retry,
                    BYTE logAction);
// Sends an acknowledgement and handles the answer; stores it as pending task 14 when it could not be sent.
bool SendAckOrStore(IClientComm* object, const CS_COMMAND_ACK& ack);

bool RpReceiveAndProcessCommand(const char* json, IClientComm* object, DWORD* commandId, DWORD* status,
                                IResponseGen* generator, const char* guid);
bool PushDataToCS(IClientComm* object, RESPONSE_MSG* responses);
bool HandleErrorCodes(CCSRespParser* response);
// Examines and releases an answer: HandleErrorCodes when it reports failure, the connection state.
void HandleResponse(IClientComm* object, CCSRespParser* response);
BOOL NotifyClientCoreForRpTask(DWORD eventId, ULONG_PTR reserved1, ULONG_PTR reserved2);

// One pending command of a heartbeat answer.
struct PendingCommand {
  BYTE logAction = 0;
  std::string guid;
  std::string json;
};
std::vector<PendingCommand> CommandsOf(const CCSRespParser* response);
// What the commands of one heartbeat answer asked of the rest of the pass.
struct CommandOutcome {
  bool nodeActivated = false;
  bool remoteUninstall = false;
  bool registrationReread = false;
  int32_t registrationStatus = 0;
};
// Executes one command of a heartbeat answer, carries out what its id asks of the core and
// acknowledges it (stored as pending task 14 when the acknowledgement cannot be sent).
void ProcessHeartbeatCommand(IClientComm* object, IResponseGen* generator, const PendingCommand& c,
                             CommandOutcome* outcome);
bool RPMarkCommandsToSkip(const std::vector<PendingCommand>& commands, IClientComm* object, std::vector<bool>& skip);
bool SendSkipCommandAck(const CS_COMMAND_ACK& ack, IClientComm* object);
// The request id of a command's JSON (its first record), 0 when it cannot be read.
DWORD FirstRequestId(const std::string& json);
// The batch filter's marks alone, without sending (the rules in their order; `order` gets the marked
// indexes in the order they were marked).
std::vector<bool> MarkCommandsToSkip(const std::vector<DWORD>& ids, std::vector<size_t>* order);

// ---- Heartbeat exchange ----

bool GenerateJsonForReq(DWORD id, DWORD context, DWORD type, IResponseGen* generator, std::string& json, DWORD& error);
bool GenerateJsonForSetReq(DWORD id, DWORD context, DWORD type, IResponseGen* generator, const std::string& data,
                           std::string& json, DWORD& error);
bool GenerateAndSendStatusForReq(DWORD id, DWORD context, DWORD type, IClientComm* object, IResponseGen* generator,
                                 bool* updated);
// `stop` (may be null) ends the pause before the heartbeat early.
bool SendClientHeartbeat(IClientComm* object, IResponseGen* generator, CCSRespParser** out, HANDLE stop);
bool SendRegistrationRequest(IClientComm* object, IResponseGen* generator, CCSRespParser** out);
// The "payload" of the first element of a response JSON array, as compact JSON text ("" when none).
std::string GetResponsePayload(const std::string& json);

#define CA_THREAD_PASSIVE_NOTIFICATION_CLIENT_UNREGISTER 1u
#define CA_THREAD_PASSIVE_NOTIFICATION_HEARTBEAT_CHANGED 2u
#define CA_THREAD_PASSIVE_NOTIFICATION_REACTIVATE_CLIENT 4u
bool RpRegisterThreadForPassiveNotification(IClientComm* object);
bool RpGetThreadPassiveNotification(DWORD* bits);
bool RpUpdateThreadPassiveNotification(DWORD bits, bool clear);
bool RpUpdatePassiveNotificationForAllThreads(DWORD bits, bool clear);

// ---- Heartbeat thread ----

struct HEARTBEAT_THREAD_PARAM {
  HANDLE stopEvent;
  IClientComm* object;
};
bool StartClientHeartBeatThread(IClientComm* object);
bool StopClientHeartBeatThread();
bool StopClientHeartBeatThreadFromWithinTheThread();
// Marks the heartbeat thread as no longer running (it left its loop), so that it can be started again.
void ClearHeartbeatRunningFlag();
// Signals the force-synchronisation event; false when there is none.
bool SignalForceSync();
unsigned ServerlinkHeartbeatThread(void* param);
// The command pair table of the batch filter.
const std::vector<std::pair<DWORD, DWORD>>& CommandPairTable();

// The countdowns of the heartbeat loop, in whole minutes, on a 64-bit monotonic clock.
struct Countdowns {
  enum Which { kHeartbeat, kRegistration, kRelayHeartbeat, kRelayConfig, kRelayRegistration, kCount };
  DWORD value[kCount] = {};
  DWORD interval[kCount] = {};
  // The relay countdowns take part only with relay use.
  bool relay = false;
  int Active() const { return relay ? kCount : kRelayHeartbeat; }
  // Countdowns at 0 take their interval (never below one minute, so a zero interval cannot spin).
  void Reload();
  // The wait: the smallest countdown.
  DWORD WaitMinutes() const;
  // Counts the wait down; `due` tells which became due.
  void Elapse(DWORD minutes, bool due[kCount]);
  // After an early wake-up: the unspent whole minutes go back onto every countdown.
  void GiveBack(DWORD minutes);
};
// The reduced heartbeat while the product is missing and no build address is known.
struct ReducedHeartbeat {
  bool active = false;        // blob 68: addresses are asked for at the heartbeat
  bool keepInterval = false;  // a heartbeat-changed notice leaves the reduced interval in force
  int addressWait = 0;        // minutes until addresses may be asked for again (may fall below 0)
};
constexpr DWORD kUaBuildCommandId = 20;
constexpr DWORD kGetUrlsForAvDownloadAction = 134;
// Queues the request for build addresses (task 13) unless both are known, waits 10 to 15 minutes
// before the next, and moves the counter of blob 66 on (back to 1 after the maximum).
void AskForBuildAddresses(ReducedHeartbeat& r);
// After the addresses were read for a full installation: the reduced interval taken into force at
// counter 1, the normal one back at the maximum or once an address is known.
void ApplyReducedHeartbeat(ReducedHeartbeat& r, bool addressKnown, Countdowns& c);
// The heartbeat-changed notice: the new interval into force, or saved for later while the reduced one
// is in force. False when the interval cannot be read (the thread ends).
bool TakeNewHeartbeatInterval(const ReducedHeartbeat& r, DWORD& readInterval, Countdowns& c);
// The product is missing: its installation is started with the build addresses (or the build the
// installer left).
void InstallProduct(ReducedHeartbeat& r, int& lastFullMode, Countdowns& c);
// An old update agent gets its build (command 20) and the update-agent status is sent.
void UpdateAgentCheck(IClientComm* object, IResponseGen* generator, bool relay);
// Whole minutes left of a wait of `waitMs` that began at `startMs` (64-bit monotonic milliseconds).
DWORD UnspentMinutes(uint64_t startMs, uint64_t waitMs, uint64_t nowMs);
// The registration retry interval after `attempts` answered attempts.
DWORD RegistrationRetryInterval(DWORD attempts);
// The unregister notice: attempts and the first-attempt date forgotten, registration due at once and
// retried every 3 minutes again.
void ApplyUnregisterNotice(Countdowns& countdowns, DWORD& attempts);

// ---- Start-up ----

bool GenerateClientGUID(char* buffer);
bool ASGenerateClientUDI(char* buffer, DWORD size);
// The folder of this library (the agent folder), with its trailing backslash.
std::wstring EngineFolder();
// A module of the agent folder loaded once for the process (null when it cannot be loaded).
HMODULE AgentFolderModule(const wchar_t* name);

// ---- Neighbours: the least the core's road needs of its neighbouring routines ----

bool PrepSetupIsAcInstalledCall();
bool PrepSetupIsAvInstalledCall();
bool PrepSetupUninstallCall();
bool PrepSetupInstallCall(const char* first, const char* second, DWORD mode);
bool PrepSetupGetAvInstallationPathCall(WCHAR* folder);
void StopAssetEnumeration();
// The heartbeat thread's object after a reactivation replaced it (clean-up releases the current one).
void ReplaceCoreServerObject(IClientComm* object);
// The clean-up event of the core (the install-status thread waits on it).
HANDLE CoreCleanupEvent();

// ---- Notifications to the protection product and the server ----

// A response generator made for one piece of work, ended with it.
struct OwnGenerator {
  IResponseGen* g = nullptr;
  bool Make();
  ~OwnGenerator();
};
// The "payload" member of the first element of a response array, or null.
Json::Value ResponsePayloadValue(const std::string& json);
bool NotifyDataChangeToAV(DWORD actionId, const int* value);
bool RegisterUnregisterCACallBackForAVEmergency(bool reg);
bool NotifyStartWebServerToClient();
bool StartPTPWebServer();
// Sends a notification; when it cannot be sent it is stored as pending task 15. The send's result.
bool SendOrStoreNotification(IClientComm* comm, DWORD kind, DWORD requestId, std::string text);
bool SendNotificationToServer(DWORD requestId, DWORD context, DWORD type, DWORD kind, IClientComm* comm);
// The same with the caller's generator.
bool SendNotificationToServerWith(DWORD requestId, DWORD context, DWORD type, DWORD kind, IClientComm* comm,
                                  IResponseGen* generator);
// With a null object the notice goes over an object made for it.
bool CheckAndSendUninstallNotification(IClientComm* comm);

// ---- Policy ----

bool ParseSingleRespNode(const std::string& json, Json::Value* node);
bool CheckIfPolicyModifedAtClient(IResponseGen* generator, bool* changed, std::string* list);
bool ResetPolicyLocally(IResponseGen* generator, const std::string& list);
bool FetchAndApplyPolicy(IClientComm* object);

// ---- Upgrades and the tenant's facts ----

// Whether `version` is the running version `running` ("major.minor") or one of its builds, compared by
// numeric components: "3.1.0.120" matches "3.1", "3.10.0.5" does not.
bool VersionMatchesRunning(const std::string& version, const std::string& running);
bool HandleUpgradationScenario();
bool HandleUpgrdCmdAck();
// Whether an upgrade result was recorded before the status events existed (cleared by the call).
bool TakeWaitingUpgradeResult();
bool SendUpgradeCmdAck(DWORD taskId, IClientComm* comm);
bool IsOnPrem(bool* onPrem);
// Whether the tenant names a relay (the server objects may then go through it).
bool CheckIfRoamingIsSupported(bool* supported);
bool GetValueFromTenantInfo(const char* key, char* out, size_t outSize);

// ---- Build addresses and the product's installation ----

bool GetCDNUrlFromDat(std::string& url);
// 1 when the installer left a product build in the agent folder (buildinf.ini says download "0").
int IsBuildAvailable();
// The two download addresses of a full product installation; the caller clears both buffers.
bool GetUrlsforAVDownload(char* url1, int url1Size, char* url2, int url2Size);
bool WriteInstallationInfoForMinorInInststs(const std::wstring& path);
// After the restart that ends a minor upgrade: the installation status is sent once.
bool CheckAndSendAfterMinorRebootNotification(IClientComm* comm);
// The update-agent role flag and the product installation status the build fetcher left pending.
bool SetUAUpgradeStatus(bool flag);
bool GetUAUpgradeStatus(BYTE* flag);
void CheckAvInstStatusPending();

// The client task queue's tasks (a status-change type turned into work).
constexpr uint8_t kClientTaskProductReports = 1;
constexpr uint8_t kClientTaskAssetStatusAndReports = 2;
constexpr uint8_t kClientTaskClientStatus = 3;
constexpr uint8_t kClientTaskInstallFailure = 4;
// Queues the tasks of a status-change type (uniquely); false for an unknown type or a refused append.
bool ClientAgentServerConnector(DWORD type, CsTaskQueue* queue);

// ---- Install-status thread ----

// The global status events, in the order the thread creates them.
extern const char* const kGlobalStatusEventNames[6];
// The parameter is the core's clean-up event.
unsigned CaAvInstallStatusThread(void* param);
// Tests: a queue that AddTaskInQ appends to in place of the pool's (null gives the pool's back).
void SetTaskQueueForTests(CsTaskQueue* queue);
// [INSTALL] RESULT of buildfetch.ini in the root folder `root` (with its backslash); 0 when missing.
int ProductInstallResult(const std::wstring& root);

// ---- Report transfer ----

// The report-database request {"RecordCount", "DBPath"} for `dbPath` (the batch size from blob 37).
bool MakeReportDbRequest(const std::string& dbPath, std::string* json);
// One batch: requests 106 (the database and batch size) and 103 (the next rows); false when none.
bool GenerateClientReportJson(IResponseGen* generator, const std::string& request, std::string& json);
bool CopyReportsToCATemp(const Json::Value& payload, std::string& copyPath);
// Sends every batch of the database at dbPath (consumed). A batch that was not sent or that the
// server refused ends the run with false; its rows stay in the database.
bool SendReportsInChunks(std::string& dbPath, IResponseGen* generator, IClientComm* comm);
bool SendReportFromCADB(IResponseGen* generator, IClientComm* comm, bool* expired, bool checkExpiry);
bool CopyAndSendUpdatedAVDB(IResponseGen* generator, IClientComm* comm, bool* sendFailed);
// The report task's run with a caller's generator: the old copy, then a new one (one run at a time).
bool RunReportTransfer(IResponseGen* generator, IClientComm* comm);
// Task 7: the run with a generator of its own.
bool SendClientReports(IClientComm* comm);

// ---- Installation status and client state reports ----

// The relay configuration (blob 57).
#pragma pack(push, 1)
struct SERVERLINK_CONFIG_DATA {
  uint32_t rphb;
  uint32_t fcfg;
  uint32_t rpreg;
};
#pragma pack(pop)
static_assert(sizeof(SERVERLINK_CONFIG_DATA) == 12);

bool GetServerUrlFromDat(std::string& host, std::string& port);
// Whether periodic event `eventId` is due; `missing` is set to 1 when no record exists yet.
bool EventTimeElapsed(DWORD eventId, DWORD* missing);
bool AddLastSyncTimeInDB(DWORD eventId);
int ProductInstallResultCode();
bool SendAVInstallationStatusWith(DWORD actionId, IClientComm* comm, IResponseGen* generator);
bool SendAVInstallationStatus(DWORD actionId, IClientComm* comm);
bool GetInstallationStatus();
bool GenerateUAStatus(IResponseGen* generator, std::string& json);
bool GenerateUAStatusAndSendToCS(IClientComm* comm, IResponseGen* generator);
bool SendCAMiscInfo(IClientComm* comm, IResponseGen* generator, CCSRespParser** response);
bool FetchRPConfig(IClientComm* comm, IResponseGen* generator, SERVERLINK_CONFIG_DATA* out);
// Task 8: the status, then the install notification once (blob 74); `lastNotice` is the worker's
// last read of blob 74. Without a generator the task makes its own.
bool SendInstallationStatusTask(DWORD actionId, IClientComm* comm, DWORD* lastNotice,
                                IResponseGen* generator = nullptr);
