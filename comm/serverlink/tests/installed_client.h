// A simulated machine with the agent installed, the loopback peer whose CA the settings name, and
// client objects made and initialised through the library's exports, as the core makes them.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "comm/serverlink/serverlink.h"
#include "comm/serverlink/tests/agent_install.h"
#include "platform/base/module.h"
#include "platform/testing/testkit.h"
#include "tools/mgmtpeer/peer.h"

namespace sltest {

class InstalledClient : public ::testing::Test {
 protected:
  explicit InstalledClient(mgmtpeer::PeerConfig config = {}, bool withAppPath = true)
      : peer_(config), withAppPath_(withAppPath) {}
  void SetUp() override;
  void TearDown() override;

  std::string Log() const { return plat::testing::ReadHostFile(agent_.Host("eventlog/serverlink.log")); }
  void TrustPeerCa() { sltest::TrustPeerCa(agent_, peer_); }
  CS_CONNECTION_OBJECT ConnectionObject() const { return ConnectionObjectFor(peer_); }
  // A new client from the library, initialised with ConnectionObject() unless told otherwise.
  IClientComm* NewClient(bool initialise = true);

  using CreateFn = BOOL (*)(IClientComm**);
  using FreeFn = BOOL (*)(IClientComm*, void*);

  plat::testing::TempSysroot root_;
  mgmtpeer::ManagementPeer peer_;
  bool withAppPath_;
  agentkit::InstalledAgent agent_;
  HMODULE module_ = nullptr;
  CreateFn create_ = nullptr;
  FreeFn free_ = nullptr;
  IClientComm* client_ = nullptr;
};

// An installed library with one initialised client in `client_`.
class ConnectedClient : public InstalledClient {
 protected:
  using InstalledClient::InstalledClient;
  void SetUp() override {
    InstalledClient::SetUp();
    client_ = NewClient();
    ASSERT_NE(client_, nullptr);
  }
  // Client data of the given id (2: the heartbeat).
  bool SendData(CCSRespParser** out, uint32_t dataId = 2) {
    const CS_CLIENT_DATA d{dataId, 1, "{\"hb\":1}"};
    return client_->SetClientData(&d, 118, out, true);
  }
};

// A JSON text the test itself wrote.
Json::Value ParseJson(const std::string& text);

}  // namespace sltest
