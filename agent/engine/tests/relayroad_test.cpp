// The core's relay road against two loopback peers, loaded from an installed agent: one peer is the
// management server, the other the relay named in the tenant file. The relay countdowns, the relay
// registration while the server is down, the relay's configuration, the heartbeat through the relay
// and the connection state the server link leaves after each route.
#include <time.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>

#include "agent/core/clientblobs.h"
#include "agent/core/tenantinfo.h"
#include "agent/core/utilimports.h"
#include "agent/engine/tests/core_fixture.h"
#include "comm/messages/include/jsontext.h"
#include "platform/base/paths.h"
#include "platform/base/textconv.h"
#include "platform/kernel/wait_probe.h"
#include "platform/testing/testkit.h"
#include "support/agentutil/agentutil.h"
#include "tools/mgmtpeer/relayroutes.h"

namespace coretest {
namespace {

constexpr int kRealTimeoutMs = 120000;
constexpr uint64_t kMinute = 60000;

// Every request type the core sends to the management server.
const std::set<std::string> kEveryType = {"regClient",     "cmdAck",           "clientNotif",
                                          "setClientData", "putClientReports", "syncClientAction"};

// One envelope as the relay saw it, with the manual clock's time when it arrived.
struct RelaySeen {
  std::string path;
  int id = 0;
  // "type" of the server request it carries ("" for the relay's own requests).
  std::string forwarded;
  uint64_t atMs = 0;
  // The server request it carries (null for the relay's own requests).
  Json::Value data;
};

struct Intervals {
  uint32_t rphb, fcfg, rpreg;
};

class RelayRoad : public CoreOnPeer {
 protected:
  void SetUp() override {
    CoreOnPeer::SetUp();
    if (HasFatalFailure()) return;
    relay_.AddHandler([this](const mgmtpeer::HttpRequest& request, mgmtpeer::HttpReply& reply) {
      if (relayDown_) {
        reply.fault = mgmtpeer::Fault::kDrop;
        return true;
      }
      Json::Value body;
      mgmtpeer::ParseJsonText(request.body, body);
      RelaySeen seen{request.Path(), body.isObject() ? body.get("id", 0).asInt() : 0, "", clock_->MonotonicMs(),
                     Json::Value()};
      const Json::Value& data = body.isObject() ? body["pdata"]["data"] : Json::Value::nullSingleton();
      if (data.isObject()) {
        seen.forwarded = data.get("type", "").asString();
        seen.data = data;
      }
      std::function<void(const RelaySeen&)> hook;
      {
        std::lock_guard<std::mutex> lock(relayMutex_);
        relaySeen_.push_back(seen);
        hook = beforeAnswer_;
      }
      if (hook) hook(seen);
      return false;  // the relay's routes answer
    });
    routes_.Attach(relay_);
    std::string error;
    ASSERT_TRUE(relay_.Start(&error)) << error;
    // The agent trusts both peers' CAs, as it would trust one CA that signed both servers.
    plat::testing::WriteHostFile(
        agent_.Host("config/servers-ca.pem"),
        plat::testing::ReadHostFile(peer_.caFile()) + plat::testing::ReadHostFile(relay_.caFile()));
    plat::testing::WriteHostFile(agent_.AdvancedSettings(),
                                 "[ADMIN_CONSOLE_CLIENT_AGENT_ADV_SECTION]\r\nservercafile=" +
                                     plat::WideToUtf8Lossy(agent_.folder) + "config\\servers-ca.pem\r\n");
  }

  void TearDown() override {
    StopIdlePump();
    CoreOnPeer::TearDown();
    relay_.Stop();
  }

  // Moves the clock on by `stepMs` only while the core is idle: while as many threads sleep in the
  // layer's waits as the most seen in the last 300 real milliseconds. The heartbeat thread sleeps
  // there between passes and in the pause before a heartbeat, and works outside it, so a pass's
  // exchanges add (almost) nothing to the clock: the time between two requests is the minutes the
  // loop waited. A pass that works longer than the window moves the clock on again. The clock stands
  // still until the number of sleepers has held for the window (the core's first pass has ended or
  // waits in its pause), which gives the idle number to begin with.
  void StartIdlePump(uint64_t stepMs) {
    StopIdlePump();
    idlePumping_ = true;
    idlePump_ = std::thread([this, stepMs] {
      constexpr size_t kWindow = 300;
      std::vector<uint32_t> window(kWindow, 0);
      // Idle to begin with: the same number of sleepers for the whole window, while the process
      // used under half a processor (a thread that computes for long without a wait would otherwise
      // pass for idle; the test's own polling stays well below).
      size_t held = 0;
      uint64_t cpuAtStart = ProcessCpuMicros();
      for (uint32_t last = UINT32_MAX; idlePumping_;) {
        const uint32_t sleeping = plat::kern::SleepingWaiters();
        held = sleeping == last && sleeping > 0 ? held + 1 : 0;
        last = sleeping;
        if (held == 0) cpuAtStart = ProcessCpuMicros();
        if (held >= kWindow) {
          if (ProcessCpuMicros() - cpuAtStart < kWindow * 500) break;
          held = 0;
        }
        std::fill(window.begin(), window.end(), sleeping);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      size_t tick = 0;
      int stable = 0;
      while (idlePumping_) {
        const uint32_t sleeping = plat::kern::SleepingWaiters();
        window[tick++ % kWindow] = sleeping;
        const uint32_t most = *std::max_element(window.begin(), window.end());
        stable = sleeping >= most ? stable + 1 : 0;
        // Two looks in a row: the sleepers the last advance woke are back asleep.
        if (stable >= 2) {
          clock_->Advance(stepMs);
          stable = 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }

  static uint64_t ProcessCpuMicros() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000000 + static_cast<uint64_t>(t.tv_nsec) / 1000;
  }

  void StopIdlePump() {
    idlePumping_ = false;
    if (idlePump_.joinable()) idlePump_.join();
  }

  // The tenant file of the peer with the relay's address, port, paths and partner identity.
  void WriteRelayTenant(int heartbeatMinutes) {
    Json::Value tenant = mgmtpeer::TenantDocument(peer_.config(), peer_.port(), kTenantId, heartbeatMinutes);
    routes_.AddTenantKeys(relay_.config(), relay_.port(), tenant);
    char text[kTenantFileBufferSize];
    ASSERT_TRUE(EncryptEncodeTenantInfo(FastJsonText(tenant).c_str(), text, sizeof text));
    plat::testing::WriteHostFile(agent_.Tenant(), text);
  }

  static void StoreRelayConfig(const Intervals& v) {
    const uint32_t record[3] = {v.rphb, v.fcfg, v.rpreg};
    ASSERT_TRUE(SetClientBlobData(DB_ID_CA_RP_CONFIG_DATA, record, sizeof record));
  }

  static std::optional<Intervals> StoredRelayConfig() {
    uint32_t record[3] = {};
    if (!GetClientBlobData(DB_ID_CA_RP_CONFIG_DATA, record, sizeof record)) return std::nullopt;
    return Intervals{record[0], record[1], record[2]};
  }

  // The management server takes every request (recorded) and answers none.
  void ServerDown(bool down) { DropTypes(down ? kEveryType : std::set<std::string>{}); }

  std::vector<RelaySeen> RelayRecord() const {
    std::lock_guard<std::mutex> lock(relayMutex_);
    return relaySeen_;
  }

  bool WaitForRelay(const std::function<bool(const RelaySeen&)>& match, size_t count, int timeoutMs) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      if (RelayTimes(match).size() >= count) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  std::vector<uint64_t> RelayTimes(const std::function<bool(const RelaySeen&)>& match) const {
    std::vector<uint64_t> times;
    for (const RelaySeen& r : RelayRecord()) {
      if (match(r)) times.push_back(r.atMs);
    }
    return times;
  }

  // Waits (real time) until `check` holds; false on time-out.
  static bool WaitUntil(const std::function<bool()>& check, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!check()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  // The connection state the server link last wrote (0 when none was written).
  static int ConnectionState() {
    coreimports::AgentModule util(coreimports::AgentModule::kAgentUtil);
    int state = -1;
    return AGENT_IMPORT(util, GetClientConnectionStatus)(&state) ? state : -1;
  }

  static int32_t RelayRegistrationStatus() {
    int32_t status = -1;
    return GetClientRegStatus(&status, true) ? status : -1;
  }

  bool IsRelayHeartbeat(const RelaySeen& r) const { return r.path == routes_.Path(routes_.config().getData); }
  bool IsConfigFetch(const RelaySeen& r) const { return r.path == routes_.Path(routes_.config().getCfg); }
  bool IsRelayRegistration(const RelaySeen& r) const { return r.path == routes_.Path(routes_.config().reg); }
  bool IsForwarded(const RelaySeen& r, const std::string& type) const {
    return r.path == routes_.Path(routes_.config().setData) && r.forwarded == type;
  }

  mgmtpeer::ManagementPeer relay_{PeerOnThisHost()};
  mgmtpeer::RelayRoutes routes_;
  std::atomic<bool> relayDown_{false};

  // Runs for each envelope after it was recorded, before the relay's routes answer it.
  void BeforeRelayAnswers(std::function<void(const RelaySeen&)> hook) {
    std::lock_guard<std::mutex> lock(relayMutex_);
    beforeAnswer_ = std::move(hook);
  }

 private:
  mutable std::mutex relayMutex_;
  std::vector<RelaySeen> relaySeen_;
  std::function<void(const RelaySeen&)> beforeAnswer_;
  std::thread idlePump_;
  std::atomic<bool> idlePumping_{false};
};

// ---- Relay use: for a tenant on premises that names a relay ----

// Relay use is for a tenant on premises that names a relay; one on premises without a relay runs
// directly against the server (its server object needs no relay to be made), as does one in the
// cloud whatever its file names.
TEST_F(RelayRoad, RelayUseIsForATenantOnPremisesThatNamesARelay) {
  struct Case {
    const char* name;
    bool relayKeys;
    bool onPrem;
    bool relayUsed;
  };
  const std::vector<Case> cases = {
      {"relay named, in the cloud", true, false, false},
      {"relay named, on premises", true, true, true},
      {"no relay, on premises", false, true, false},
      {"no relay", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json::Value tenant = mgmtpeer::TenantDocument(peer_.config(), peer_.port(), kTenantId, 100000);
    if (c.relayKeys) routes_.AddTenantKeys(relay_.config(), relay_.port(), tenant);
    tenant["onPrem"] = c.onPrem;
    char text[kTenantFileBufferSize];
    ASSERT_TRUE(EncryptEncodeTenantInfo(FastJsonText(tenant).c_str(), text, sizeof text));
    plat::testing::WriteHostFile(agent_.Tenant(), text);
    MarkRegistered();
    StoreRelayConfig({100000, 5, 100000});
    const std::vector<SeenRequest> seenBefore = Seen();
    const size_t heartbeats = std::count_if(seenBefore.begin(), seenBefore.end(), IsHeartbeat);
    const size_t relayed = RelayRecord().size();
    ASSERT_TRUE(StartCore());
    const uint64_t start = NowMs();
    StartIdlePump(10000);
    ASSERT_TRUE(WaitFor(IsHeartbeat, heartbeats + 1, kRealTimeoutMs)) << "the core runs against the server";
    // The relay configuration's first fetch (due at 5 minutes), or past it without one.
    auto fetches = [&] {
      size_t n = 0;
      const std::vector<RelaySeen> record = RelayRecord();
      for (size_t i = relayed; i < record.size(); ++i) n += IsConfigFetch(record[i]) ? 1 : 0;
      return n;
    };
    ASSERT_TRUE(WaitUntil([&] { return fetches() > 0 || NowMs() > start + 8 * kMinute; }, kRealTimeoutMs));
    StopIdlePump();
    ASSERT_TRUE(CleanUpCore());
    EXPECT_EQ(fetches(), c.relayUsed ? 1u : 0u);
    EXPECT_GE(NowMs() - start, 5 * kMinute);
  }
}

// ---- The relay countdowns: from the stored configuration (client blob 57), else 15/1440/15 ----

enum class Watch { kRelayHeartbeat, kConfigFetch, kRelayRegistration };

struct CountdownCase {
  std::string name;
  std::optional<Intervals> stored;  // none: no relay configuration stored
  Watch watch;
  uint32_t periodMinutes;  // what the watched countdown must run
  size_t count;            // events to see
  uint64_t stepMs;         // the idle pump's step
};

// The case's name stands for it in test names and messages.
void PrintTo(const CountdownCase& c, std::ostream* os) { *os << c.name; }

class RelayCountdownsOnPeer : public RelayRoad, public ::testing::WithParamInterface<CountdownCase> {};

// The management server is down, so that each relay countdown shows as a request at the relay: the
// relay heartbeat of a registered client, the configuration fetch, and the relay registration of an
// unregistered one (the registration it forwards). The relay countdowns start at their intervals.
TEST_P(RelayCountdownsOnPeer, EachRelayCountdownRunsItsInterval) {
  const CountdownCase& c = GetParam();
  WriteRelayTenant(100000);
  if (c.stored) StoreRelayConfig(*c.stored);
  if (c.watch != Watch::kRelayRegistration) MarkRegistered();
  ServerDown(true);
  std::function<bool(const RelaySeen&)> match;
  switch (c.watch) {
    case Watch::kRelayHeartbeat:
      match = [this](const RelaySeen& r) { return IsRelayHeartbeat(r); };
      break;
    case Watch::kConfigFetch:
      match = [this](const RelaySeen& r) { return IsConfigFetch(r); };
      break;
    case Watch::kRelayRegistration:
      match = [this](const RelaySeen& r) { return IsForwarded(r, "regClient"); };
      break;
  }
  ASSERT_TRUE(StartCore());
  const uint64_t start = NowMs();
  StartIdlePump(c.stepMs);
  ASSERT_TRUE(WaitForRelay(match, c.count, kRealTimeoutMs));
  StopIdlePump();
  const std::vector<uint64_t> times = RelayTimes(match);
  const uint64_t period = c.periodMinutes * kMinute;
  // A countdown counts the minutes the loop waited; the work of each pass (its exchanges, the pause
  // before a heartbeat) comes on top on the running clock. A third of the interval is far from every
  // other interval of the case.
  const uint64_t slack = period / 3;
  std::string seen;
  for (const uint64_t t : times) seen += std::to_string((t - start) / 1000) + "s ";
  SCOPED_TRACE("seen at " + seen);
  EXPECT_GE(times[0] - start, period);
  EXPECT_LT(times[0] - start, period + slack);
  for (size_t i = 1; i < c.count; ++i) {
    EXPECT_GE(times[i] - times[i - 1], period) << i;
    EXPECT_LT(times[i] - times[i - 1], period + slack) << i;
  }
}

const Intervals kStored = {20, 50, 35};

INSTANTIATE_TEST_SUITE_P(
    RelayRoad, RelayCountdownsOnPeer,
    ::testing::Values(CountdownCase{"StoredRelayHeartbeat", kStored, Watch::kRelayHeartbeat, 20, 3, 10000},
                      CountdownCase{"StoredConfigFetch", kStored, Watch::kConfigFetch, 50, 2, 10000},
                      CountdownCase{"StoredRelayRegistration", kStored, Watch::kRelayRegistration, 35, 2, 10000},
                      CountdownCase{"DefaultRelayHeartbeat", std::nullopt, Watch::kRelayHeartbeat, 15, 3, 10000},
                      CountdownCase{"DefaultConfigFetch", std::nullopt, Watch::kConfigFetch, 1440, 1, 15000},
                      CountdownCase{"DefaultRelayRegistration", std::nullopt, Watch::kRelayRegistration, 15, 2, 10000}),
    [](const ::testing::TestParamInfo<CountdownCase>& info) { return info.param.name; });

// ---- The relay registration when due, with the management server down ----

// The relay registration is due: the server does not answer, the client registers with the relay and
// forwards its registration there; the pass goes on and the heartbeat, forced, goes through the relay.
// Neither the unanswered direct attempts nor the relayed ones count as answered registrations, so the
// retry stays at 3 minutes.
TEST_F(RelayRoad, RegisteredThroughTheRelayWhileTheServerIsDownThePassGoesOnWithAForcedHeartbeat) {
  WriteRelayTenant(100000);
  StoreRelayConfig({100000, 100000, 10});
  ServerDown(true);
  ASSERT_TRUE(StartCore());
  const uint64_t start = NowMs();
  StartIdlePump(10000);
  auto forwardedRegistration = [this](const RelaySeen& r) { return IsForwarded(r, "regClient"); };
  ASSERT_TRUE(WaitForRelay(forwardedRegistration, 3, kRealTimeoutMs));
  ASSERT_TRUE(WaitForRelay([this](const RelaySeen& r) { return IsRelayHeartbeat(r); }, 3, kRealTimeoutMs));
  StopIdlePump();

  EXPECT_EQ(RelayRegistrationStatus(), 3);
  EXPECT_EQ(routes_.Registered().size(), 1u);
  DWORD attempts = 0;  // none stored: none counted
  GetClientBlobData(DB_ID_CLIENT_REG_ATTEMPT, &attempts, sizeof attempts);
  EXPECT_EQ(attempts, 0u) << "no registration was answered";
  // The relay's record: registration with the relay once, then each relay pass forwards the
  // registration and sends the heartbeat over the relay, in that order.
  std::vector<std::string> order;
  for (const RelaySeen& r : RelayRecord()) {
    if (IsRelayRegistration(r)) order.push_back("register");
    if (IsForwarded(r, "regClient")) order.push_back("regClient");
    if (IsRelayHeartbeat(r)) order.push_back("heartbeat");
  }
  const std::vector<std::string> expected = {"register",  "regClient", "heartbeat", "regClient",
                                             "heartbeat", "regClient", "heartbeat"};
  ASSERT_GE(order.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + expected.size()), expected);
  const std::vector<uint64_t> forwarded = RelayTimes(forwardedRegistration);
  EXPECT_GE(forwarded[0] - start, 10 * kMinute) << "the relay registration countdown starts at its interval";
  // The direct attempts went on every 3 minutes (their clock time grows with each pass's work).
  size_t direct = 0;
  for (const SeenRequest& r : Seen()) direct += r.type == "regClient" ? 1 : 0;
  EXPECT_GE(direct, static_cast<size_t>((forwarded[2] - start) / (6 * kMinute)))
      << "the retry did not slow to 360 minutes";
  EXPECT_EQ(ConnectionState(), 2) << "the relay answered last";
}

// ---- The relay's configuration, fetched when due ----

// Command 132 from the server stores the relay configuration; the fetch from the relay when due takes
// the stored intervals up, and the relay's own command 132 replaces them for the next fetch.
TEST_F(RelayRoad, TheConfigurationFetchedWhenDueReplacesTheRelayCountdowns) {
  WriteRelayTenant(100000);
  MarkRegistered();
  StoreRelayConfig({100000, 8, 100000});
  Json::Value cmds(Json::arrayValue);
  Json::Value data(Json::objectValue);
  data["rphb"] = 100000;
  data["fcfg"] = 20;
  data["rpreg"] = 100000;
  cmds.append(Command("G-RELAY-CONFIG", 132, 1, 2, data));
  peer_.QueueCommands(cmds);
  BeforeRelayAnswers([this](const RelaySeen& r) {
    if (IsConfigFetch(r) && RelayTimes([this](const RelaySeen& e) { return IsConfigFetch(e); }).size() == 2)
      routes_.SetIntervals({100000, 45, 100000});
  });
  ASSERT_TRUE(StartCore());
  const uint64_t start = NowMs();
  StartIdlePump(10000);
  ASSERT_TRUE(WaitFor(IsAck, 1, kRealTimeoutMs));
  const std::vector<Ack> acks = Acks();
  EXPECT_EQ(acks[0].guid, "G-RELAY-CONFIG");
  EXPECT_EQ(acks[0].id, 132u);
  EXPECT_EQ(acks[0].status, 1u);
  auto stored = StoredRelayConfig();
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->fcfg, 20u) << "the server's command stored the relay configuration";

  // The first fetch (8 minutes in) answers without a command; the second (20 minutes later, as
  // stored) hands out the relay's own intervals, which the third fetch follows.
  auto fetch = [this](const RelaySeen& r) { return IsConfigFetch(r); };
  ASSERT_TRUE(WaitForRelay(fetch, 3, kRealTimeoutMs));
  StopIdlePump();
  stored = StoredRelayConfig();
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->fcfg, 45u) << "blob 57 replaced by the relay's configuration";
  EXPECT_EQ(stored->rphb, 100000u);
  EXPECT_EQ(stored->rpreg, 100000u);
  const std::vector<uint64_t> times = RelayTimes(fetch);
  std::string seen;
  for (const uint64_t t : times) seen += std::to_string((t - start) / 1000) + "s ";
  SCOPED_TRACE("fetches at " + seen);
  const std::array<uint64_t, 3> gaps = {times[0] - start, times[1] - times[0], times[2] - times[1]};
  const std::array<uint64_t, 3> minutes = {8, 20, 45};
  for (size_t i = 0; i < gaps.size(); ++i) {
    EXPECT_GE(gaps[i], minutes[i] * kMinute) << i;
    EXPECT_LT(gaps[i], minutes[i] * kMinute + minutes[i] * kMinute / 3) << i;
  }
  // Nothing else went to the relay but the registration with it that the first fetch needs: the
  // server answered every other request directly.
  const std::vector<RelaySeen> record = RelayRecord();
  ASSERT_FALSE(record.empty());
  EXPECT_TRUE(IsRelayRegistration(record[0]));
  for (size_t i = 1; i < record.size(); ++i) EXPECT_TRUE(IsConfigFetch(record[i])) << record[i].path;
  EXPECT_EQ(ConnectionState(), 2) << "the relay answered last";
}

// ---- The heartbeat through the relay and the connection state ----

// A registered client: the server answers (state 1); the server down: the heartbeat goes through the
// relay only when the relay heartbeat forces it, not at the server's interval (state 2); both down:
// the relay request fails (state 0).
TEST_F(RelayRoad, TheHeartbeatGoesThroughTheRelayWhenForcedAndTheConnectionStateFollowsTheRoute) {
  WriteRelayTenant(4);
  MarkRegistered();
  StoreRelayConfig({10, 100000, 100000});
  ASSERT_TRUE(StartCore());
  StartIdlePump(10000);
  struct Phase {
    const char* name;
    bool serverDown;
    bool relayDown;
    int state;
  };
  const std::vector<Phase> phases = {
      {"server answers", false, false, 1},
      {"server down, relay answers", true, false, 2},
      {"both down", true, true, 0},
      {"server back", false, true, 1},
  };
  for (const Phase& p : phases) {
    SCOPED_TRACE(p.name);
    ServerDown(p.serverDown);
    relayDown_ = p.relayDown;
    EXPECT_TRUE(WaitUntil([&] { return ConnectionState() == p.state; }, kRealTimeoutMs))
        << "state " << ConnectionState();
    if (p.serverDown && !p.relayDown) {
      // Two relay heartbeats, 10 minutes apart, while the server's interval of 4 minutes runs on; the
      // command the relay hands out with a heartbeat is executed and its acknowledgement forwarded.
      Json::Value cmds(Json::arrayValue);
      cmds.append(Command("G-VIA-RELAY", 201, 3, 1));
      routes_.QueueCommands(cmds);
      auto heartbeat = [this](const RelaySeen& r) { return IsRelayHeartbeat(r); };
      const size_t before = RelayTimes(heartbeat).size();
      ASSERT_TRUE(WaitForRelay(heartbeat, before + 2, kRealTimeoutMs));
      const std::vector<uint64_t> times = RelayTimes(heartbeat);
      EXPECT_GE(times[before + 1] - times[before], 10 * kMinute);
      EXPECT_LT(times[before + 1] - times[before], 12 * kMinute);
      auto ack = [this](const RelaySeen& r) { return IsForwarded(r, "cmdAck"); };
      ASSERT_TRUE(WaitForRelay(ack, 1, kRealTimeoutMs));
      for (const RelaySeen& r : RelayRecord()) {
        if (!ack(r)) continue;
        const Json::Value& payload = r.data["resp"][0]["payload"];
        EXPECT_EQ(payload["cmdGuid"].asString(), "G-VIA-RELAY");
        EXPECT_EQ(payload["cmdStus"].asUInt(), 1u);
      }
    }
  }
  StopIdlePump();
}

}  // namespace
}  // namespace coretest
