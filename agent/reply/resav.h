// The protection-product context (context 2): the road to the protection product's command module.
#pragma once

#include "agent/reply/respdetails.h"

class CCSPResponseDetailsForAv final : public CCSPResponseDetails {
 public:
  explicit CCSPResponseDetailsForAv(PFN_NOTIFY_CLIENT_CORE notify);

  BOOL Init() override;
  BOOL Deinit() override;
  BOOL SetCommand(DWORD commandId, const char* payload) override;
  BOOL SetCallback(DWORD commandId) override;
  BOOL GetResponse(DWORD commandId, char** response) override;

 private:
  PFN_NOTIFY_CLIENT_CORE m_pfnNotifyClientCore;
};
