/*
 * Fills the table through which a test calls the core's roads inside the loaded module. Entries
 * are plain function pointers in the member order of RoadHooks, so a new member needs its entry at
 * the same position here.
 */
#include "agent/engine/tests/roadhooks.h"

ROAD_HOOK const RoadHooks* EngineRoadHooks() {
  static const RoadHooks hooks = {
      [](IClientComm** comm) { return CreateAndInitializeRpObject(comm, false); },
      &DeInitAndDestroyRpObject,
      &RpRegisterThreadForPassiveNotification,
      &RpUpdatePassiveNotificationForAllThreads,
      &RunReportTransfer,
      &SendAVInstallationStatusWith,
      &GetInstallationStatus,
      &GenerateUAStatusAndSendToCS,
      &SendCAMiscInfo,
      &FetchRPConfig,
      &EventTimeElapsed,
      &DeserializeNotification,
      [](bool actionStatus, const char* payload) {
        auto* response = new CCSRespParser();
        response->actionStatus = actionStatus;
        Json::Value value;
        // A null or unreadable payload leaves the answer with its status alone and no commands
        // parsed into it.
        if (payload != nullptr && Json::Reader().parse(payload, value)) response->ParseCommands(value);
        return response;
      },
      [](CCSRespParser* response) { delete response; },
      &ProcessHeartbeatCommand,
      &SendInstallationStatusTask,
      &IsBuildAvailable,
      &GetUrlsforAVDownload,
      &ClientAgentServerConnector,
      &AskForBuildAddresses,
      &ApplyReducedHeartbeat,
      &CheckAndSendAfterMinorRebootNotification,
      &SetTaskQueueForTests,
      &UpdateAgentCheck,
      &TakeNewHeartbeatInterval,
  };
  return &hooks;
}
