// The entry points of the road module: the core's roads built into a module of their own that a
// test places in an installed agent's folder and loads from there, so that the agent's libraries
// it links find the machine's agent folder as the core does.
#pragma once

#include "agent/engine/engine.h"

#define ROAD_HOOK extern "C" __attribute__((visibility("default")))

struct RoadHooks {
  bool (*CreateComm)(IClientComm** comm);
  bool (*DestroyComm)(IClientComm* comm);
  bool (*RegisterThread)(IClientComm* comm);
  bool (*UpdatePassive)(DWORD bits, bool clear);
  bool (*RunReportTransfer)(IResponseGen* generator, IClientComm* comm);
  bool (*SendAVInstallationStatusWith)(DWORD actionId, IClientComm* comm, IResponseGen* generator);
  bool (*GetInstallationStatus)();
  bool (*GenerateUAStatusAndSendToCS)(IClientComm* comm, IResponseGen* generator);
  bool (*SendCAMiscInfo)(IClientComm* comm, IResponseGen* generator, CCSRespParser** response);
  bool (*FetchRPConfig)(IClientComm* comm, IResponseGen* generator, SERVERLINK_CONFIG_DATA* out);
  bool (*EventTimeElapsed)(DWORD eventId, DWORD* missing);
  bool (*DeserializeNotification)(const BYTE* data, DWORD length, DWORD* kind, DWORD* requestId, std::string* payload);
  // An answer of the server made by the server link (commands read from `payload`, a command payload
  // text, when given), and its release.
  CCSRespParser* (*MakeResponse)(bool actionStatus, const char* payload);
  void (*FreeResponse)(CCSRespParser* response);
  void (*ProcessHeartbeatCommand)(IClientComm* object, IResponseGen* generator, const PendingCommand& command,
                                  CommandOutcome* outcome);
  bool (*SendInstallationStatusTask)(DWORD actionId, IClientComm* comm, DWORD* lastNotice, IResponseGen* generator);
  int (*IsBuildAvailable)();
  bool (*GetUrlsforAVDownload)(char* url1, int url1Size, char* url2, int url2Size);
  bool (*ClientAgentServerConnector)(DWORD type, CsTaskQueue* queue);
  void (*AskForBuildAddresses)(ReducedHeartbeat& r);
  void (*ApplyReducedHeartbeat)(ReducedHeartbeat& r, bool addressKnown, Countdowns& c);
  bool (*CheckAndSendAfterMinorRebootNotification)(IClientComm* comm);
  void (*SetTaskQueueForTests)(CsTaskQueue* queue);
  void (*UpdateAgentCheck)(IClientComm* object, IResponseGen* generator, bool relay);
  bool (*TakeNewHeartbeatInterval)(const ReducedHeartbeat& r, DWORD& readInterval, Countdowns& c);
};

// The module's table of entry points.
ROAD_HOOK const RoadHooks* EngineRoadHooks();
