// Test support: a server object on which every operation fails and hands back no answer; a test's
// server object derives from it and takes over only the operations its test scripts or records.
#pragma once

#include <string>
#include <vector>

#include "comm/serverlink/serverlink.h"

class FailingServer : public IClientComm {
 public:
  bool InitCSClient(const CS_CONNECTION_OBJECT*) override { return false; }
  bool Initialize() override { return false; }
  bool DeInitializeServerlink() override { return false; }
  bool SendHeartbeat(COMMANDS_RESPONSE*, int*) override { return false; }
  bool Register(std::string&, CCSRespParser** out) override {
    *out = nullptr;
    return false;
  }
  bool UnRegister(int*) override { return false; }
  bool GetClientConfig(CONFIG_RESPONSE*, int*) override { return false; }
  bool SendCommandAck(const CMD_ACK_DETAILS*, CCSRespParser** out) override {
    *out = nullptr;
    return false;
  }
  bool UploadData(const wchar_t*, const FILE_PART_LIST*, FILE_PART_LIST**, int*) override { return false; }
  bool DownloadData(const FILE_PART_LIST*, const wchar_t*, int*) override { return false; }
  void FreeUploadResponse(FILE_PART_LIST*) override {}
  bool GetCommands(COMMANDS_RESPONSE*, int*) override { return false; }
  void FreeCommands(std::vector<CLOUD_COMMAND>*) override {}
  bool GetKVXInfo(char*, char*, int*) override { return false; }
  bool SetClientData(const CS_CLIENT_DATA*, unsigned, CCSRespParser** out, bool) override {
    *out = nullptr;
    return false;
  }
  bool SendNotification(unsigned, unsigned, std::string&, CCSRespParser** out) override {
    *out = nullptr;
    return false;
  }
  bool SetConfigParams(const CS_CONNECTION_INFO*) override { return false; }
  void ReservedOperation() override {}
  void SetClientIdentity(const CS_CONNECTION_OBJECT*) override {}
  void GetInitializationData(CS_INIT_DATA*) override {}
  void SetFilePartLimit(int) override {}
  bool DeleteClientData(const char*, int*) override { return false; }
  bool SetCallbackForProxy(PFN_GET_RP_ALTERNATE_PROXY) override { return false; }
  // It makes no answers; a derived object that does frees its own.
  void FreeRespObject(CCSRespParser*) override {}
  bool GetRPConfig(CCSRespParser** out) override {
    *out = nullptr;
    return false;
  }
  void SetUseRP(bool) override {}
  bool UnRegisterFromRP() override { return false; }
  Json::Value GetLastErrorInfo() override { return Json::Value(); }
};
