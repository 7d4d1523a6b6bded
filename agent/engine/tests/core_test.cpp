// The core's main road against the loopback management-server peer, loaded from an installed agent.
#include <dirent.h>

#include <chrono>
#include <filesystem>

#include "agent/core/clientblobs.h"
#include "agent/engine/tests/core_fixture.h"
#include "agent/core/utilimports.h"
#include "platform/kernel/sync.h"
#include "support/agentutil/agentutil.h"

namespace coretest {
namespace {

constexpr int kRealTimeoutMs = 60000;
constexpr uint64_t kMinute = 60000;

size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The layer keeps one thread for the life of the process once the process first shares a named
// object with others; made here, before a count, so that only the core's own threads are counted.
void StartTheLayersLifeThread() {
  HANDLE shared = CreateEventW(nullptr, TRUE, FALSE, L"Global\\CoreTestWarmUp");
  if (shared != nullptr) CloseHandle(shared);
}

// The thread count once threads that are ending anyway (the peer's connection threads) have ended:
// at most `expected` within 3 s, or what is left then.
size_t SettledThreadCount(size_t expected) {
  for (int i = 0; i < 300 && ThreadCount() > expected; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return ThreadCount();
}

// A registration answer without the system date, which moves with the clock, and the device id,
// which the core's first start makes.
Json::Value WithoutMovingParts(Json::Value answer) {
  for (Json::Value& element : answer) {
    Json::Value& payload = element["payload"];
    if (payload["os"].isObject()) payload["os"].removeMember("sydt");
    if (payload["ca"].isObject()) payload["ca"].removeMember("udiId");
  }
  return answer;
}

TEST_F(CoreOnPeer, RegisteredCoreHeartbeatsAtTheServersIntervalWithTheLibrarysDocument) {
  WriteTenant(2);
  MarkRegistered();
  StartTheLayersLifeThread();
  const size_t threadsBefore = SettledThreadCount(2);
  // A first run stopped at once (the clock stands still: in the pause before its first heartbeat);
  // it also starts what the layer keeps for the life of the process.
  ASSERT_TRUE(StartCore());
  ASSERT_TRUE(WaitFor([](const SeenRequest&) { return true; }, 0, kRealTimeoutMs));
  ASSERT_TRUE(CleanUpCore());
  ASSERT_TRUE(StartCore());
  const uint64_t start = NowMs();
  // A slow clock (50 ms a real millisecond): the exchange's own work (its documents, its TLS
  // connections) adds little to the times checked below.
  StartPump(50);
  ASSERT_TRUE(WaitFor(IsHeartbeat, 3, kRealTimeoutMs));
  StopPump();

  std::vector<uint64_t> times;
  for (const SeenRequest& r : Seen()) {
    if (!IsHeartbeat(r)) continue;
    times.push_back(r.atMs);
    EXPECT_EQ(r.body["tenantId"].asString(), kTenantId);
    EXPECT_EQ(r.body["resp"], LibraryDocument(118)) << "the heartbeat carries the response library's document";
    char guid[100] = {};
    coreimports::AgentModule util(coreimports::AgentModule::kAgentUtil);
    ASSERT_TRUE(AGENT_IMPORT(util, GetClientGUID)(guid, sizeof guid));
    EXPECT_EQ(r.body["clientGuid"].asString(), guid);
    EXPECT_EQ(std::string(guid).size(), 36u) << "a GUID made at the first start";
  }
  // Due at once, sent after the 10-second pause; then every interval (plus the pause).
  EXPECT_GE(times[0], start + 10000);
  EXPECT_LT(times[0], start + kMinute);
  for (size_t i = 1; i < times.size(); ++i) {
    EXPECT_GE(times[i] - times[i - 1], 2 * kMinute + 10000);
    // The exchange's own work, 50 ms of clock a real millisecond, up to a loaded second.
    EXPECT_LE(times[i] - times[i - 1], 2 * kMinute + 10000 + 60000 + LoopbackLookupsMs());
  }
  char udi[100] = {};
  coreimports::AgentModule util(coreimports::AgentModule::kAgentUtil);
  EXPECT_TRUE(AGENT_IMPORT(util, GetClientUDI)(udi, sizeof udi));
  EXPECT_EQ(std::string(udi).rfind("DM-", 0), 0u) << "the device id comes from devmark.dll";

  const auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(CleanUpCore());
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
  // The peer's own connection threads end once the core's connections are closed.
  for (int i = 0; i < 300 && ThreadCount() > threadsBefore; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(ThreadCount(), threadsBefore) << "no thread of the core is left";
}

TEST_F(CoreOnPeer, AFailedStartUpLeavesNoThreadRunning) {
  WriteTenant(2);
  // The server link cannot keep its log (a file where its folder belongs): no server object.
  plat::testing::WriteHostFile(agent_.Host("eventlog"), "not a folder");
  StartTheLayersLifeThread();
  const size_t threadsBefore = SettledThreadCount(2);
  EXPECT_FALSE(StartCore());
  EXPECT_EQ(SettledThreadCount(threadsBefore), threadsBefore)
      << "the performers and the install-status thread were stopped";
  EXPECT_TRUE(Seen().empty());
}

TEST_F(CoreOnPeer, CommandsAreFilteredExecutedAndAcknowledged) {
  WriteTenant(2);
  MarkRegistered();
  Json::Value batch(Json::arrayValue);
  batch.append(Command("G-EXEC", 201, 3, 1));  // executed
  batch.append(Command("G-FAIL", 250, 1, 1));  // no handler: failed
  batch.append(Command("G-TAG", 124, 1, 2));   // undone by the next one: both skipped
  batch.append(Command("G-UNTAG", 125, 1, 2));
  batch.append(Command("G-R1", 202, 3, 1));  // repeated: skipped
  batch.append(Command("G-R2", 202, 3, 1));  // the last one runs
  batch.append(Command("", 203, 3, 1));      // executed, never acknowledged
  peer_.QueueCommands(batch);
  ASSERT_TRUE(StartCore());
  StartPump(1000);
  ASSERT_TRUE(WaitFor(IsAck, 6, kRealTimeoutMs));
  // The next heartbeat hands out a command already done (dropped, no acknowledgement) and a new one.
  Json::Value again(Json::arrayValue);
  again.append(Command("G-EXEC", 201, 3, 1));
  again.append(Command("G-NEXT", 204, 3, 1));
  peer_.QueueCommands(again);
  ASSERT_TRUE(WaitFor(IsAck, 7, kRealTimeoutMs));
  ASSERT_TRUE(WaitFor(IsHeartbeat, 3, kRealTimeoutMs));
  StopPump();

  const std::vector<Ack> acks = Acks();
  std::string seen;
  for (const Ack& a : acks) seen += a.guid + ":" + std::to_string(a.id) + ":" + std::to_string(a.status) + " ";
  ASSERT_EQ(acks.size(), 7u) << seen;
  // Skipped ones first, as the filter marks them; then the rest in batch order.
  const std::vector<std::pair<std::string, unsigned>> expected = {
      {"G-R1", 3}, {"G-TAG", 3}, {"G-UNTAG", 3}, {"G-EXEC", 1}, {"G-FAIL", 2}, {"G-R2", 1}, {"G-NEXT", 1}};
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(acks[i].guid, expected[i].first) << i;
    EXPECT_EQ(acks[i].status, expected[i].second) << i;
  }
  EXPECT_EQ(acks[0].id, 202u);
  EXPECT_EQ(acks[4].id, 250u);
}

TEST_F(CoreOnPeer, AcknowledgementsAndNoticesSurviveAnOutageAndARestart) {
  WriteTenant(2);
  MarkRegistered();
  // Last answered heartbeat 16 days ago: the obsolete-client notice goes before the heartbeat.
  const uint64_t longAgo = static_cast<uint64_t>(time(nullptr)) - 16 * 86400;
  ASSERT_TRUE(SetClientBlobData(DB_ID_CLIENT_LAST_CONNECTED_TIME, &longAgo, sizeof longAgo));
  Json::Value batch(Json::arrayValue);
  batch.append(Command("G-P1", 201, 3, 1));
  peer_.QueueCommands(batch);
  auto isNotice = [](const SeenRequest& r) { return r.type == "clientNotif" && r.DataId() == 112; };
  DropTypes({"cmdAck", "clientNotif"});
  ASSERT_TRUE(StartCore());
  StartPump(1000);
  ASSERT_TRUE(WaitFor(IsAck, 1, kRealTimeoutMs));
  ASSERT_TRUE(WaitFor(isNotice, 1, kRealTimeoutMs));
  StopPump();
  ASSERT_TRUE(CleanUpCore());

  // The server back and the core started again: what was stored goes out after the first heartbeat.
  DropTypes({});
  const std::vector<SeenRequest> before = Seen();
  size_t acksBefore = 0, noticesBefore = 0;
  for (const SeenRequest& r : before) {
    acksBefore += IsAck(r) ? 1 : 0;
    noticesBefore += isNotice(r) ? 1 : 0;
  }
  ASSERT_TRUE(StartCore());
  StartPump(1000);
  ASSERT_TRUE(WaitFor(IsAck, acksBefore + 1, kRealTimeoutMs));
  // The new run's own notice and the stored one.
  ASSERT_TRUE(WaitFor(isNotice, noticesBefore + 2, kRealTimeoutMs));
  StopPump();
  const std::vector<Ack> acks = Acks();
  ASSERT_GT(acks.size(), acksBefore);
  EXPECT_EQ(acks[acksBefore].guid, "G-P1");
  EXPECT_EQ(acks[acksBefore].status, 1u);
  EXPECT_EQ(acks[acksBefore].id, 201u);
}

TEST_F(CoreOnPeer, WithoutATenantFileTheCoreWaitsAndPicksTheAddressUp) {
  MarkRegistered();
  ASSERT_TRUE(StartCore());
  StartPump(10000);
  // Ten minutes without a server address: nothing is sent and nothing runs on without an object.
  const uint64_t begin = NowMs();
  while (NowMs() < begin + 10 * kMinute) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(Seen().empty());
  StopPump();
  WriteTenant(2);
  const uint64_t written = NowMs();
  StartPump(200);
  ASSERT_TRUE(WaitFor(IsHeartbeat, 1, kRealTimeoutMs));
  StopPump();
  uint64_t first = 0;
  for (const SeenRequest& r : Seen()) {
    if (IsHeartbeat(r)) first = first == 0 ? r.atMs : first;
  }
  // The next retry of the five-minute cycle, its pause before the heartbeat and the time the work took.
  EXPECT_LE(first, written + 5 * kMinute + 2 * kMinute) << "picked up at the next retry";
}

TEST_F(CoreOnPeer, FiveFailedRegistrationsSlowTheRetryTo360Minutes) {
  WriteTenant(2);  // the registration document names the server's address and the group from it
  const Json::Value expected = WithoutMovingParts(LibraryDocument(122));
  ASSERT_FALSE(expected.empty()) << "the installed response library answers the registration request (122)";
  failRegistrations_ = 5;
  ASSERT_TRUE(StartCore());
  StartPump(1000);
  auto isRegistration = [](const SeenRequest& r) { return r.type == "regClient"; };
  ASSERT_TRUE(WaitFor(isRegistration, 6, kRealTimeoutMs));
  ASSERT_TRUE(WaitFor(IsHeartbeat, 1, kRealTimeoutMs)) << "registered at the sixth: the heartbeat follows";
  StopPump();
  std::vector<uint64_t> times;
  for (const SeenRequest& r : Seen()) {
    if (!isRegistration(r)) continue;
    times.push_back(r.atMs);
    EXPECT_EQ(WithoutMovingParts(r.body["resp"]), expected);
  }
  // The clock runs on while the core works (1 s a real millisecond), so a gap is its interval plus
  // the time the work took (a loaded machine under the sanitizers: seconds): far from the other
  // interval either way.
  for (size_t i = 1; i < 5; ++i) {
    EXPECT_GE(times[i] - times[i - 1], 3 * kMinute) << i;
    EXPECT_LT(times[i] - times[i - 1], 60 * kMinute) << i;
  }
  EXPECT_GE(times[5] - times[4], 360 * kMinute);
  EXPECT_LT(times[5] - times[4], 400 * kMinute);
}

}  // namespace
}  // namespace coretest

namespace coretest {
namespace {

// The figure of the batch road: 1,000 commands handed out at once, each executed by a context that
// answers at once and acknowledged (a tenth of them under the sanitizers, which multiply the time).
#if defined(__SANITIZE_ADDRESS__)
constexpr int kCommands = 100;
#else
constexpr int kCommands = 1000;
#endif

TEST_F(CoreOnPeer, AThousandCommandsAreExecutedAndAcknowledged) {
  WriteTenant(60);
  MarkRegistered();
  Json::Value batch(Json::arrayValue);
  for (int i = 0; i < kCommands; ++i) batch.append(Command("G-" + std::to_string(i), 1000 + i, 3, 1));
  peer_.QueueCommands(batch);
  ASSERT_TRUE(StartCore());
  StartPump(1000);
  ASSERT_TRUE(WaitFor(IsHeartbeat, 1, kRealTimeoutMs));
  StopPump();
  const auto begin = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitFor(IsAck, kCommands, 10 * kRealTimeoutMs));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
  RecordProperty("batch_ms", static_cast<int>(took.count()));
  std::printf("%d commands executed and acknowledged in %lld ms\n", kCommands, static_cast<long long>(took.count()));
  const std::vector<Ack> acks = Acks();
  ASSERT_EQ(acks.size(), static_cast<size_t>(kCommands));
  for (int i = 0; i < kCommands; ++i) {
    EXPECT_EQ(acks[i].guid, "G-" + std::to_string(i));
    EXPECT_EQ(acks[i].status, 1u);
  }
}

}  // namespace
}  // namespace coretest
