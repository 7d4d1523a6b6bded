// The protection-product context (context 2): the agent's only road into the protection product. It
// binds the product's command module SCANLINK.DLL (shared by the process, scanlinkcache.h) and its
// report module tallykit.dll from the product's folder, checks that the product's version matches the
// agent's, and forwards get, set and callback commands to the module.
#pragma once

#include <cstddef>
#include <cstdint>

#include "agent/reply/respdetails.h"
#include "agent/reply/scanlinkcache.h"

class CCSPResponseDetailsForAv final : public CCSPResponseDetails {
 public:
  explicit CCSPResponseDetailsForAv(PFN_NOTIFY_CLIENT_CORE notify);
  // A context with nothing bound (kept for callers that make one without the core's callback).
  CCSPResponseDetailsForAv();

  BOOL Init() override;
  BOOL Deinit() override;
  BOOL SetCommand(DWORD commandId, const char* payload) override;
  BOOL SetCallback(DWORD commandId) override;
  BOOL GetResponse(DWORD commandId, char** response) override;

 private:
  // Steps 6 to 8 of Init, after the module was bound.
  bool BindReportModuleAndCheckVersion(const std::wstring& productFolder);
  void ReleaseReportModule();

  HMODULE m_hScanLink = nullptr;
  HMODULE m_hTallyKit = nullptr;
  ScanLinkEntries m_entries;
  PFN_NOTIFY_CLIENT_CORE m_pfnNotifyClientCore = nullptr;
};

namespace agentreply {

// Compares the MD5 of a status text with the digest kept as client blob 23 and keeps the new one there;
// TRUE with *changed set when it could compare.
BOOL CheckScanStatusDigest(const char* text, bool* changed);
// Splits a comma-separated list of port numbers into at most `maxPorts` 16-bit values in network byte
// order. FALSE for an empty list ("No ports to parse."), or for more ports than room ("Max size
// exceeded"); *count holds how many were stored.
BOOL ParsePortList(const char* text, uint16_t* ports, size_t maxPorts, size_t* count);

}  // namespace agentreply
