// A client object keeps its connection to the server between exchanges, and opens a new one,
// without the caller noticing, when the server closed the kept one or an exchange failed.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "comm/serverlink/tests/installed_client.h"

namespace {

using sltest::ConnectedClient;

// The peer closes a connection that has been idle for a second.
mgmtpeer::PeerConfig ShortIdlePeer() {
  mgmtpeer::PeerConfig config;
  config.idleMs = 1000;
  return config;
}

class KeepAliveTest : public ConnectedClient {
 protected:
  KeepAliveTest() : ConnectedClient(ShortIdlePeer()) {}

  void Exchanges(IClientComm* client, int count) {
    for (int i = 0; i < count; ++i) {
      const CS_CLIENT_DATA d{2, 1, "{\"hb\":1}"};
      CCSRespParser* response = nullptr;
      ASSERT_TRUE(client->SetClientData(&d, 118, &response, true)) << "exchange " << i;
      client->FreeRespObject(response);
    }
  }
};

TEST_F(KeepAliveTest, OneConnectionServesEveryExchangeOfAClientObject) {
  Exchanges(client_, 5);
  EXPECT_EQ(peer_.RequestCount(), 5u);
  EXPECT_EQ(peer_.ConnectionCount(), 1u);

  // Another object has a connection of its own; the first keeps its.
  IClientComm* other = NewClient();
  ASSERT_NE(other, nullptr);
  Exchanges(other, 2);
  Exchanges(client_, 2);
  EXPECT_EQ(peer_.RequestCount(), 9u);
  EXPECT_EQ(peer_.ConnectionCount(), 2u);
  free_(other, nullptr);
}

TEST_F(KeepAliveTest, AConnectionThePeerClosedOrAFailedExchangeIsReplacedUnnoticed) {
  Exchanges(client_, 2);
  ASSERT_EQ(peer_.ConnectionCount(), 1u);

  // The peer closes the idle connection: the next exchange goes on a new one.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  Exchanges(client_, 2);
  EXPECT_EQ(peer_.ConnectionCount(), 2u);

  // The peer drops the kept connection instead of answering: as when it closed the idle connection
  // just as the request went out, the request goes once more on a new connection.
  mgmtpeer::HttpReply drop;
  drop.fault = mgmtpeer::Fault::kDrop;
  peer_.Script(drop);
  Exchanges(client_, 1);
  EXPECT_EQ(peer_.ConnectionCount(), 3u);
  EXPECT_EQ(peer_.RequestCount(), 6u);

  // Dropped on the new connection too: the exchange fails; the next succeeds on a new connection.
  peer_.Script(drop);
  peer_.Script(drop);
  CCSRespParser* response = nullptr;
  EXPECT_FALSE(SendData(&response));
  EXPECT_EQ(response, nullptr);
  Exchanges(client_, 2);
  EXPECT_EQ(peer_.ConnectionCount(), 5u);
  EXPECT_EQ(peer_.RequestCount(), 10u);
}

}  // namespace
