// The system context (3) and the pre-install context (4): they start and stop without work, answer
// every get command with no text and accept no set command.
#pragma once

#include "agent/reply/respdetails.h"

class CCSPResponseDetailsForSys final : public CCSPResponseDetails {
 public:
  BOOL Init() override;
  BOOL Deinit() override;
  BOOL SetCommand(DWORD commandId, const char* payload) override;
  BOOL GetResponse(DWORD commandId, char** response) override;
};

class CCSPResponseDetailsForPreInst final : public CCSPResponseDetails {
 public:
  BOOL Init() override;
  BOOL Deinit() override;
  BOOL SetCommand(DWORD commandId, const char* payload) override;
  BOOL GetResponse(DWORD commandId, char** response) override;
};
