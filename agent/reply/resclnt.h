// The client context (context 1): the agent's own server commands.
#pragma once

#include "agent/reply/respdetails.h"

class CCSPResponseDetailsForClient final : public CCSPResponseDetails {
 public:
  explicit CCSPResponseDetailsForClient(PFN_NOTIFY_CLIENT_CORE notify);
  ~CCSPResponseDetailsForClient() override;

  BOOL Init() override;
  BOOL Deinit() override;
  BOOL SetCommand(DWORD commandId, const char* payload) override;
  BOOL GetResponse(DWORD commandId, char** response) override;

 private:
  PFN_NOTIFY_CLIENT_CORE m_pfnNotifyClientCore;
};
