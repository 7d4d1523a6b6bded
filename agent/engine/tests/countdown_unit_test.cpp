// The relay's countdowns in the heartbeat loop's wait: they count only with relay use, and each
// becomes due on its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "agent/engine/engine.h"

namespace {

TEST(RelayCountdowns, TakePartInTheWaitOnlyWithRelayUse) {
  struct Case {
    const char* name;
    bool relay;
    DWORD values[Countdowns::kCount];  // heartbeat, registration, relay heartbeat, configuration, registration
    DWORD wait;
    std::vector<int> due;
  };
  const std::vector<Case> cases = {
      {"no relay: its countdowns are left out", false, {10, 360, 2, 1, 3}, 10, {Countdowns::kHeartbeat}},
      {"relay heartbeat first", true, {10, 360, 2, 1440, 15}, 2, {Countdowns::kRelayHeartbeat}},
      {"relay configuration and registration together",
       true,
       {10, 360, 15, 4, 4},
       4,
       {Countdowns::kRelayConfig, Countdowns::kRelayRegistration}},
      {"the server's heartbeat and the relay's together",
       true,
       {15, 360, 15, 1440, 20},
       15,
       {Countdowns::kHeartbeat, Countdowns::kRelayHeartbeat}},
  };
  for (const Case& c : cases) {
    Countdowns countdowns;
    countdowns.relay = c.relay;
    for (int i = 0; i < Countdowns::kCount; ++i) countdowns.value[i] = c.values[i];
    EXPECT_EQ(countdowns.WaitMinutes(), c.wait) << c.name;
    bool due[Countdowns::kCount] = {};
    countdowns.Elapse(c.wait, due);
    for (int i = 0; i < Countdowns::kCount; ++i) {
      const bool expected = std::find(c.due.begin(), c.due.end(), i) != c.due.end();
      EXPECT_EQ(due[i], expected) << c.name << " countdown " << i;
      if (i < countdowns.Active()) {
        EXPECT_EQ(countdowns.value[i], expected ? 0u : c.values[i] - c.wait) << c.name;
      }
    }
    // Without relay use its countdowns keep their values.
    if (!c.relay) {
      EXPECT_EQ(countdowns.value[Countdowns::kRelayHeartbeat], c.values[Countdowns::kRelayHeartbeat]);
    }
  }
}

TEST(RelayCountdowns, AForcedSyncGivesTheRelayTheirMinutesBackAndZeroIntervalsDoNotSpin) {
  Countdowns c;
  c.relay = true;
  for (int i = 0; i < Countdowns::kCount; ++i) c.value[i] = 10 + i;
  bool due[Countdowns::kCount] = {};
  c.Elapse(c.WaitMinutes(), due);
  c.GiveBack(4);
  EXPECT_EQ(c.value[Countdowns::kHeartbeat], 4u);
  EXPECT_EQ(c.value[Countdowns::kRelayConfig], 7u);
  EXPECT_TRUE(due[Countdowns::kHeartbeat]);
  // A relay that sent 0 for its intervals waits a minute, not none.
  Countdowns z;
  z.relay = true;
  z.interval[Countdowns::kHeartbeat] = 60;
  z.interval[Countdowns::kRegistration] = 3;
  z.Reload();
  EXPECT_EQ(z.WaitMinutes(), 1u);
}

}  // namespace
