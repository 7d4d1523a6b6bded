// The emergency relay as the core and the product drive it: start-up and clean-up through the
// exports, emergencies through the callback the product is given, time on a manual clock, and the
// core's notification callback recorded (and held back when a test needs the worker busy).
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/core/clientblobs.h"
#include "agent/reply/emergency.h"
#include "agent/reply/tests/core_recorder.h"
#include "agent/reply/tests/replylog_capture.h"
#include "comm/messages/include/responsegen.h"
#include "platform/base/clock.h"
#include "platform/base/module.h"
#include "tools/agentkit/install.h"

namespace {

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class EmergencyRelay : public ::testing::Test {
 protected:
  void SetUp() override {
    agent_ = agentkit::InstallAgent({.modules = {"agentutil.dll", "editioninfo.dll", "tracelog.dll"}});
    agentutil_ = LoadLibraryW((agent_.folder + L"agentutil.dll").c_str());
    ASSERT_NE(agentutil_, nullptr);
    plat::SetClock(&clock_);
    CoreRecorder::Get().Reset();
  }
  void TearDown() override {
    CoreRecorder::Get().Open();
    EXPECT_TRUE(HandleClientAgentCoreCleanup());
    plat::SetClock(nullptr);
    if (agentutil_ != nullptr) FreeLibrary(agentutil_);
  }

  static BOOL Report(DWORD id) { return CCAEmergencyCallbackHandler::CAEmergencyCallback(7, id); }

  // Waits (up to 10 s) until the log holds `count` lines containing `what`.
  bool WaitForLog(const std::string& what, size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (Count(log_.Text(), what) < count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  DWORD AttackBlob() {
    DWORD stored = 0;
    EXPECT_TRUE(GetClientBlobData(DB_ID_CLIENT_EMG_ATTACK_DETECTED, &stored, sizeof(stored)));
    return stored;
  }

  ReplyLogCapture log_;  // first: its system root is the one the agent is installed into
  agentkit::InstalledAgent agent_;
  HMODULE agentutil_ = nullptr;
  plat::ManualClock clock_{133000000000000000LL};
};

// Each step: time passes, the product reports an id, and the core has seen these events after it.
TEST_F(EmergencyRelay, ForceSyncIsPassedOnAtMostOnceInTenSecondsOfTheMonotonicClock) {
  ASSERT_TRUE(HandleClientAgentCoreStartup(CoreRecorder::Notify));
  struct Step {
    const char* name;
    uint64_t advanceMs;
    DWORD id;
    std::vector<DWORD> events;
    bool dropped;
  };
  const std::vector<Step> steps = {
      {"first force sync", 0, 26, {29}, false},
      {"2 s later", 2000, 26, {29}, true},
      {"5 s after the first", 3000, 26, {29}, true},
      {"11 s after the first", 6000, 26, {29, 29}, false},
      {"an attack 1 s later", 1000, 13, {29, 29, 30}, false},
      {"force sync 5 s after the attack", 5000, 26, {29, 29, 30}, true},
      {"10 s after the attack is still inside", 5000, 26, {29, 29, 30}, true},
      {"just past 10 s", 1, 26, {29, 29, 30, 29}, false},
  };
  size_t drops = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    clock_.Advance(step.advanceMs);
    // The wall clock jumping back must not hold a synchronisation back.
    clock_.SetSystemTime100ns(clock_.SystemTime100ns() - 36000000000LL);
    ASSERT_TRUE(Report(step.id));
    if (step.dropped) {
      ASSERT_TRUE(WaitForLog("Skipping the force sync", ++drops));
      EXPECT_EQ(CoreRecorder::Get().Events(), step.events);
    } else {
      EXPECT_EQ(CoreRecorder::Get().WaitFor(step.events.size()), step.events);
    }
  }
  EXPECT_EQ(AttackBlob(), 13u);
}

TEST_F(EmergencyRelay, AnIdWaitingInTheQueueIsQueuedOnceAndOtherIdsAreRefused) {
  ASSERT_TRUE(HandleClientAgentCoreStartup(CoreRecorder::Notify));
  CoreRecorder::Get().Close();
  ASSERT_TRUE(Report(26));  // the worker takes it and blocks in the core's callback
  ASSERT_EQ(CoreRecorder::Get().WaitFor(1), std::vector<DWORD>{29});
  EXPECT_TRUE(Report(13));
  EXPECT_TRUE(Report(13));  // already waiting: answered, not queued again
  for (DWORD refused : {12u, 27u, 0u, 29u}) EXPECT_FALSE(Report(refused)) << refused;
  CoreRecorder::Get().Open();
  EXPECT_EQ(CoreRecorder::Get().WaitFor(2), (std::vector<DWORD>{29, 30}));
  clock_.Advance(60000);
  ASSERT_TRUE(Report(26));  // a later id shows that nothing else was queued before it
  EXPECT_EQ(CoreRecorder::Get().WaitFor(3), (std::vector<DWORD>{29, 30, 29}));
  EXPECT_EQ(AttackBlob(), 13u);
}

TEST_F(EmergencyRelay, CleanUpDropsWhatWaitsAndAnotherStartUpRelaysAgain) {
  EXPECT_FALSE(Report(10)) << "no relay yet";
  EXPECT_TRUE(HandleClientAgentCoreCleanup()) << "nothing to clean up";
  ASSERT_TRUE(HandleClientAgentCoreStartup(CoreRecorder::Notify));
  ASSERT_TRUE(HandleClientAgentCoreStartup(CoreRecorder::Notify)) << "a running relay is kept";
  EXPECT_EQ(Count(log_.Text(), "CA Emergency processor thread is already running ["), 1u);

  CoreRecorder::Get().Close();
  ASSERT_TRUE(Report(26));
  ASSERT_EQ(CoreRecorder::Get().WaitFor(1), std::vector<DWORD>{29});
  for (DWORD id : {10u, 11u, 14u}) ASSERT_TRUE(Report(id));
  std::thread cleanup([] { EXPECT_TRUE(HandleClientAgentCoreCleanup()); });
  ASSERT_TRUE(WaitForLog("Removed Emg id:", 3));
  EXPECT_FALSE(Report(13)) << "a closing relay takes nothing";
  CoreRecorder::Get().Open();
  cleanup.join();
  const std::string text = log_.Text();
  for (const char* line :
       {"Removed Emg id: 10 from queue", "Removed Emg id: 11 from queue", "Removed Emg id: 14 from queue"}) {
    EXPECT_EQ(Count(text, line), 1u) << line;
  }
  EXPECT_EQ(CoreRecorder::Get().Events(), std::vector<DWORD>{29}) << "dropped ids are not handled";
  EXPECT_FALSE(Report(26)) << "after clean-up the callback refuses at once";
  log_.Since();
  EXPECT_TRUE(HandleClientAgentCoreCleanup());
  EXPECT_EQ(Count(log_.Since(), "Thread already stopped. Returning TRUE... ["), 1u);

  ASSERT_TRUE(HandleClientAgentCoreStartup(CoreRecorder::Notify));
  clock_.Advance(60000);
  ASSERT_TRUE(Report(26));
  EXPECT_EQ(CoreRecorder::Get().WaitFor(2), (std::vector<DWORD>{29, 29}));
}

}  // namespace
