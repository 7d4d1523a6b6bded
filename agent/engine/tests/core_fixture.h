// An installed agent whose core runs against the loopback management-server peer: the core loaded
// from the machine's agent folder by name, as the service host loads it, on a manual clock that a pump
// thread moves on, so that minutes of heartbeat intervals pass in milliseconds.
#pragma once

#include <gtest/gtest.h>
#include <json/json.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/clock.h"
#include "platform/testing/testkit.h"
#include "platform/wintypes.h"
#include "tools/agentkit/install.h"
#include "tools/mgmtpeer/peer.h"

namespace coretest {

inline constexpr char kTenantId[] = "TENANT-0001";

// One request as the peer saw it, with the manual clock's time when it arrived.
struct SeenRequest {
  std::string type;
  Json::Value body;
  uint64_t atMs = 0;
  // The "dataId" of the first element of "resp" (0 when none).
  unsigned DataId() const;
};

class CoreOnPeer : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The tenant file with the peer's address and services and the heartbeat interval.
  void WriteTenant(int heartbeatMinutes);
  // Marks the machine registered with the server (as an earlier run of the core would have).
  void MarkRegistered();
  bool StartCore();
  bool CleanUpCore();
  // Moves the manual clock on by `stepMs` every real millisecond until StopPump.
  void StartPump(uint64_t stepMs);
  // Copies a file of the build, named relative to the test programs' folder (e.g.
  // "../agent/prepsetup.dll"), into the installed agent's folder under `name`.
  void CopyBuiltFile(const std::string& built, const std::string& name);
  void StopPump();

  std::vector<SeenRequest> Seen() const;
  // Waits (real time) until `count` requests match; false on time-out.
  bool WaitFor(const std::function<bool(const SeenRequest&)>& match, size_t count, int timeoutMs) const;
  // A heartbeat: client data whose document is the last-logon user's, or none when the response
  // library gave none.
  static bool IsHeartbeat(const SeenRequest& r) {
    return r.type == "setClientData" && (r.DataId() == 118 || (r.body["resp"].isArray() && r.body["resp"].empty()));
  }
  static bool IsAck(const SeenRequest& r) { return r.type == "cmdAck"; }
  // The acknowledgements seen, as {dataId, cmdGuid, cmdStus}.
  struct Ack {
    unsigned id;
    std::string guid;
    unsigned status;
  };
  std::vector<Ack> Acks() const;
  // The JSON answer of the installed response library for a get request of the client context, as the
  // core sends it ("[]" when the library does not answer it).
  Json::Value LibraryDocument(unsigned requestId);
  uint64_t NowMs() const { return clock_->MonotonicMs(); }

  plat::testing::TempSysroot root_;
  // The peer listens on one of this host's own addresses where it has one besides the loopback, so that
  // the agent's address towards it is an adapter's, as on a real network.
  static mgmtpeer::PeerConfig PeerOnThisHost() {
    mgmtpeer::PeerConfig config;
    config.address = mgmtpeer::HostAddress();
    return config;
  }
  // What the agent's documents add to an exchange on a host with no address but the loopback: seven
  // lookups of its own address, 5 s apart, before each of them.
  uint64_t LoopbackLookupsMs() const { return peer_.config().address == "127.0.0.1" ? 35000 : 0; }
  mgmtpeer::ManagementPeer peer_{PeerOnThisHost()};
  agentkit::InstalledAgent agent_;
  std::unique_ptr<plat::ManualClock> clock_;
  HMODULE engine_ = nullptr;
  HMODULE tracelog_ = nullptr;
  bool started_ = false;
  // While set, every request is dropped without an answer (the server is down).
  std::atomic<bool> down_{false};
  // Requests of these types are recorded and then dropped without an answer.
  void DropTypes(std::set<std::string> types) {
    std::lock_guard<std::mutex> lock(mutex_);
    dropTypes_ = std::move(types);
  }
  // Answers to regClient while above 0: an answered, failed registration.
  std::atomic<int> failRegistrations_{0};

 private:
  mutable std::mutex mutex_;
  std::vector<SeenRequest> seen_;
  std::set<std::string> dropTypes_;
  std::thread pump_;
  std::atomic<bool> pumping_{false};
};

// A command as the server hands it out: {"cmdLogActn", "cmdGuid", "cmdData": {"cmd": {...}}}.
Json::Value Command(const std::string& guid, unsigned id, unsigned context, unsigned type,
                    const Json::Value& data = Json::Value());

}  // namespace coretest
