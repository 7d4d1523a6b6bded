// The core's parts that need no server: the batch filter's rules, the countdowns of the heartbeat
// loop, the stored forms of acknowledgements and notifications, and the task queue's refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "agent/engine/engine.h"
#include "standins/devmark/devmark.h"

namespace {

// One batch and its expected skips. The entries of marked are positions in ids, not command ids,
// and their sequence is checked as well as their membership.
struct FilterCase {
  const char* name;
  std::vector<DWORD> ids;
  std::vector<size_t> marked;  // in the order they are marked (and acknowledged)
};

// A repeated id leaves its last occurrence to run, and marking walks back from the end: 101, 101,
// 101 marks 1, then 0. An undo cancels only what precedes it, so 124, 125 loses both while 125,
// 124 loses neither. Id 0 stands for an unreadable command and is never treated as a repeat.
TEST(BatchFilter, MarksRepeatsUndonePairsAndDisplacedUpgrades) {
  const std::vector<FilterCase> cases = {
      {"three repeats", {101, 101, 101}, {1, 0}},
      {"a pair", {124, 125}, {0, 1}},
      {"a pair the other way", {125, 124}, {}},
      {"repeat then pair", {124, 124, 125}, {0, 2}},
      {"two pairs", {124, 125, 124, 125}, {0, 1, 2, 3}},
      {"upgrade displaces", {116, 117, 120}, {2, 0}},
      {"minor upgrade displaces", {120, 116, 116}, {1, 2}},
      {"service pack twice", {116, 116}, {0}},
      {"unreadable commands", {0, 0, 124}, {}},
      {"uninstall undone", {107, 108}, {0, 1}},
  };
  for (const FilterCase& c : cases) {
    std::vector<size_t> order;
    const std::vector<bool> skip = MarkCommandsToSkip(c.ids, &order);
    EXPECT_EQ(order, c.marked) << c.name;
    // Stops here on a wrong size, since the loop below checks only the positions that skip has.
    ASSERT_EQ(skip.size(), c.ids.size()) << c.name;
    for (size_t i = 0; i < skip.size(); ++i) {
      const bool expected = std::find(c.marked.begin(), c.marked.end(), i) != c.marked.end();
      EXPECT_EQ(skip[i], expected) << c.name << " at " << i;
    }
  }
}

TEST(HeartbeatCountdowns, ForcedSyncGivesTheUnspentMinutesBack) {
  Countdowns c;
  c.interval[Countdowns::kHeartbeat] = 10;
  c.interval[Countdowns::kRegistration] = 3;
  c.value[Countdowns::kHeartbeat] = 10;
  c.value[Countdowns::kRegistration] = 360;
  const DWORD wait = c.WaitMinutes();
  ASSERT_EQ(wait, 10u);
  bool due[Countdowns::kCount] = {};
  // The wait is the smaller countdown, so elapsing 10 minutes leaves 0 and 350; only the one that
  // reaches 0 is reported due.
  c.Elapse(wait, due);
  EXPECT_TRUE(due[Countdowns::kHeartbeat]);
  EXPECT_FALSE(due[Countdowns::kRegistration]);
  // The force-synchronisation event two minutes into the wait.
  const uint64_t start = 5000;
  // Two of the ten minutes were spent, so 8 go back to both countdowns: 0 becomes 8 and 350
  // becomes 358. The due flag already raised is not withdrawn.
  c.GiveBack(UnspentMinutes(start, wait * 60000ull, start + 2 * 60000));
  EXPECT_EQ(c.value[Countdowns::kHeartbeat], 8u);
  EXPECT_EQ(c.value[Countdowns::kRegistration], 358u);
  c.Reload();
  EXPECT_EQ(c.value[Countdowns::kHeartbeat], 8u) << "a countdown that is not 0 keeps its value";
}

TEST(HeartbeatCountdowns, AZeroIntervalDoesNotSpinAndNoClockWrapsAt49Days) {
  Countdowns c;
  c.interval[Countdowns::kHeartbeat] = 0;
  c.interval[Countdowns::kRegistration] = 3;
  c.Reload();
  EXPECT_EQ(c.WaitMinutes(), 1u);
  // A wait that spans the 32-bit millisecond wrap still gives back what is left of it.
  const uint64_t start = 0xFFFFFFFFull - 60000;
  // The start lies a minute before the 32-bit limit and the wake-up a minute after it, so a 32-bit
  // clock would have wrapped between them.
  EXPECT_EQ(UnspentMinutes(start, 10 * 60000ull, start + 2 * 60000), 8u);
  // Waking a minute after the wait's end gives 0; an unchecked unsigned subtraction would give a
  // huge number of minutes instead.
  EXPECT_EQ(UnspentMinutes(start, 10 * 60000ull, start + 11 * 60000), 0u);
  // The fifth failed attempt is the first to lengthen the retry.
  EXPECT_EQ(RegistrationRetryInterval(4), 3u);
  EXPECT_EQ(RegistrationRetryInterval(5), 360u);
}

TEST(PassiveNotices, TheUnregisterNoticeReachesEveryThreadAndBringsTheRetryBackTo3) {
  // Two threads of the core registered, as the heartbeat thread and a performer are.
  IClientComm* context = reinterpret_cast<IClientComm*>(0x1000);
  // The context is a made-up address, so this test relies on registration and notification never
  // dereferencing it.
  ASSERT_TRUE(RpRegisterThreadForPassiveNotification(context));
  ASSERT_TRUE(RpRegisterThreadForPassiveNotification(context)) << "a second registration keeps the entry";
  DWORD otherBits = 0;
  std::thread other([&] {
    RpRegisterThreadForPassiveNotification(context);
    // Raised from the second thread, yet the bit must also appear in the first: a notice goes to
    // the registered threads, not just to its sender.
    EXPECT_TRUE(NotifyClientCoreForRpTask(CA_NOTIFY_EVENT_ID_UNREGISTER_CLIENT, 0, 0));
    EXPECT_TRUE(NotifyClientCoreForRpTask(CA_NOTIFY_EVENT_ID_REACTIVATE_CLIENT, 0, 0));
    // Passing true clears the bit, and only for the calling thread.
    RpUpdateThreadPassiveNotification(CA_THREAD_PASSIVE_NOTIFICATION_REACTIVATE_CLIENT, true);
    RpGetThreadPassiveNotification(&otherBits);
  });
  // The join orders the second thread's notices and its write to otherBits before the reads below.
  other.join();
  EXPECT_EQ(otherBits, CA_THREAD_PASSIVE_NOTIFICATION_CLIENT_UNREGISTER);
  DWORD bits = 0;
  ASSERT_TRUE(RpGetThreadPassiveNotification(&bits));
  EXPECT_EQ(bits, CA_THREAD_PASSIVE_NOTIFICATION_CLIENT_UNREGISTER | CA_THREAD_PASSIVE_NOTIFICATION_REACTIVATE_CLIENT)
      << "cleared in one thread, still set in the others";

  // The heartbeat loop after five answered failures, then the notice.
  Countdowns c;
  DWORD attempts = 5;
  c.interval[Countdowns::kRegistration] = RegistrationRetryInterval(attempts);
  c.value[Countdowns::kRegistration] = 200;
  ASSERT_EQ(c.interval[Countdowns::kRegistration], 360u);
  ApplyUnregisterNotice(c, attempts);
  EXPECT_EQ(attempts, 0u);
  EXPECT_EQ(c.value[Countdowns::kRegistration], 0u) << "due at once";
  EXPECT_EQ(c.interval[Countdowns::kRegistration], 3u);
  // Later tests run on this same thread, so all its bits are cleared to keep the notices from
  // reaching them.
  RpUpdateThreadPassiveNotification(~0u, true);
}

TEST(StoredForms, AcknowledgementsRoundTripAndShortRecordsAreRefused) {
  CS_COMMAND_ACK ack;
  FillCommandAck(&ack, 124, std::string(150, 'g'), 2, 1, 1);
  ack.ackPayload = "{\"a\":1}";
  const std::vector<BYTE> stored = SerializeCommandAck(ack);
  // The fixed part takes 114 bytes; the payload adds its 7 characters and a terminating null.
  ASSERT_EQ(stored.size(), 114u + 8u);
  CS_COMMAND_ACK back;
  std::string payload;
  ASSERT_TRUE(DeserializeCommandAck(stored.data(), static_cast<DWORD>(stored.size()), &back, &payload));
  EXPECT_EQ(back.dataId, 124u);
  // The 150-character GUID was cut to 99 when the acknowledgement was filled, leaving room for the
  // null.
  EXPECT_EQ(std::string(back.cmdGuid), std::string(99, 'g'));
  EXPECT_EQ(back.cmdStus, 2u);
  EXPECT_EQ(back.cmdRetyC, 1);
  EXPECT_EQ(back.cmdLogActn, 1);
  EXPECT_STREQ(back.ackPayload, "{\"a\":1}");
  // A record cut short, or whose payload length points past it, is not read.
  EXPECT_FALSE(DeserializeCommandAck(stored.data(), 113, &back, &payload));
  // With 121 of 122 bytes the fixed part is whole and only the payload's terminating null is
  // missing, which is enough to refuse it.
  EXPECT_FALSE(DeserializeCommandAck(stored.data(), static_cast<DWORD>(stored.size() - 1), &back, &payload));

  const std::vector<BYTE> notice = SerializeNotification(24, 112, "");
  // Two 4-byte numbers and the null of an empty text.
  ASSERT_EQ(notice.size(), 9u);
  DWORD kind = 0, id = 0;
  std::string text = "x";
  ASSERT_TRUE(DeserializeNotification(notice.data(), static_cast<DWORD>(notice.size()), &kind, &id, &text));
  EXPECT_EQ(kind, 24u);
  EXPECT_EQ(id, 112u);
  EXPECT_EQ(text, "");
}

TEST(TaskQueue, ARefusedTaskIsReportedToItsCaller) {
  // No pool: nothing can take the task, and the caller is told so (it keeps what the task owns).
  EXPECT_FALSE(AddTaskInQ(0, CS_CLIENT_TASKQ_SEND_CLIENT_REPORTS));
  const BYTE data[4] = {1, 2, 3, 4};
  EXPECT_FALSE(AddPendingTaskInQ(CS_CLIENT_TASKQ_SEND_PENDING_COMMAND_ACK, data, sizeof data));
  // This event needs a queued task, so it fails without a pool, whereas the unregister notice only
  // sets thread bits and succeeds.
  EXPECT_FALSE(NotifyClientCoreForRpTask(CA_NOTIFY_EVENT_ID_FETCH_AND_APPLY_POLICY_FROM_CS, 0, 0));
  EXPECT_FALSE(NotifyClientCoreForRpTask(25, 0, 0)) << "there is no event 25";
}

TEST(DeviceMark, TheIdentifierIsStableAndASmallBufferIsRefused) {
  char first[64] = {};
  char second[64] = {};
  DWORD size = sizeof first;
  ASSERT_EQ(GeneratUDI(first, &size), 0);
  EXPECT_EQ(size, std::strlen(first) + 1);
  // The size is both input and output: the call replaced the capacity with the length used, so it
  // must be set again.
  size = sizeof second;
  ASSERT_EQ(GeneratUDI(second, &size), 0);
  EXPECT_STREQ(first, second);
  char small[4] = {};
  size = sizeof small;
  EXPECT_EQ(GeneratUDI(small, &size), ERROR_INSUFFICIENT_BUFFER);
  // A refusal still reports the size needed, null included, so a caller can allocate that much and
  // retry.
  EXPECT_EQ(size, std::strlen(first) + 1);
}

}  // namespace
