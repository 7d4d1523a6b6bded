// A simulated machine with the agent installed (serverlink.dll and its neighbours in the agent
// folder, the App Paths entry, the settings), the loopback peer whose CA the settings name, and a
// client object made and initialised through the library's exports, as the core makes it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "comm/serverlink/serverlink.h"
#include "platform/base/module.h"
#include "platform/testing/testkit.h"
#include "tools/mgmtpeer/peer.h"

namespace sltest {

inline constexpr const wchar_t* kAgentFolder = L"C:\\Program Files\\Vuzori\\Agent\\";
inline constexpr const char* kTenantId = "TENANT-7f3a-SECRET";
inline constexpr const char* kClientGuid = "5D1C7A9E-CLIENT-GUID-SECRET";

class InstalledClient : public ::testing::Test {
 protected:
  explicit InstalledClient(mgmtpeer::PeerConfig config = {}, bool withAppPath = true);
  ~InstalledClient() override;
  void SetUp() override;
  void TearDown() override;

  // Host paths below the agent folder.
  std::string Agent(const std::string& relative) const;
  std::string Log() const { return plat::testing::ReadHostFile(Agent("eventlog/serverlink.log")); }
  // Writes the advanced settings file with the given lines of its section.
  void WriteAdvancedSettings(const std::string& lines);
  // Names the peer's CA file in the advanced settings (and nothing else).
  void TrustPeerCa();

  // The connection record the core would build for the peer.
  CS_CONNECTION_OBJECT ConnectionObject() const;
  // A new client from the library, initialised with ConnectionObject() unless told otherwise.
  IClientComm* NewClient(bool initialise = true);

  using CreateFn = BOOL (*)(IClientComm**);
  using FreeFn = BOOL (*)(IClientComm*, void*);

  plat::testing::TempSysroot root_;
  mgmtpeer::ManagementPeer peer_;
  bool withAppPath_;
  HMODULE module_ = nullptr;
  CreateFn create_ = nullptr;
  FreeFn free_ = nullptr;
  IClientComm* client_ = nullptr;
};

}  // namespace sltest
