// The client context (context 1): the agent's own server commands.
#pragma once

#include <string>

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

 private:
  PFN_NOTIFY_CLIENT_CORE m_pfnNotifyClientCore;
};
