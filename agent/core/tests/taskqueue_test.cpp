/*
 * Checks a bounded first-in, first-out queue shared between threads. Append refuses a task when
 * the queue is full or closed, and can fold a task equal to one already queued. WaitAndRemove
 * blocks until there is a task or the queue is closed; Remove never blocks and is the way to fetch
 * what is left after closing. The first tests use one thread for order and capacity, the later
 * ones use several for waking and for lost or doubled tasks.
 */
#include "agent/core/taskqueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

// A record compared on both fields, as the core's task records are.
struct Task {
  uint8_t id;
  uint64_t value;
  bool operator==(const Task& other) const { return id == other.id && value == other.value; }
};

TEST(TaskQueue, AppendsUpToItsCapacityAndFoldsEqualTasksOnlyWhenAskedTo) {
  struct Case {
    const char* name;
    std::vector<Task> appends;
    bool unique;
    std::vector<bool> results;
    std::vector<Task> drained;
  };
  // A folded append reports true although nothing is added. Capacity is checked first: in the last
  // row {2, 0} is already queued, yet the full queue answers false.
  const std::vector<Case> cases = {
      {"unique folds an equal task", {{8, 114}, {8, 114}, {8, 119}}, true, {true, true, true}, {{8, 114}, {8, 119}}},
      {"same id, other value is not equal", {{13, 1}, {13, 2}}, true, {true, true}, {{13, 1}, {13, 2}}},
      {"without unique both are queued", {{7, 0}, {7, 0}}, false, {true, true}, {{7, 0}, {7, 0}}},
      {"full refuses", {{1, 0}, {2, 0}, {3, 0}, {4, 0}}, false, {true, true, true, false}, {{1, 0}, {2, 0}, {3, 0}}},
      {"full still answers an equal task",
       {{1, 0}, {2, 0}, {3, 0}, {2, 0}},
       true,
       {true, true, true, false},
       {{1, 0}, {2, 0}, {3, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CTaskQueue<Task> queue(3);
    ASSERT_TRUE(queue.IsAlive());
    for (size_t i = 0; i < c.appends.size(); ++i) EXPECT_EQ(queue.Append(c.appends[i], c.unique), c.results[i]) << i;
    EXPECT_EQ(queue.Size(), c.drained.size());
    for (const Task& expected : c.drained) {
      Task got{};
      ASSERT_TRUE(queue.WaitAndRemove(&got));
      EXPECT_EQ(got, expected);
    }
    Task none{};
    // Remove is used on the empty queue because WaitAndRemove would block here.
    EXPECT_FALSE(queue.Remove(&none));
    EXPECT_EQ(queue.Size(), 0u);
  }
}

// The relay's queue holds 500 ids: the 501st is refused until one is taken.
TEST(TaskQueue, RefusesTheEntryBeyondItsCapacityUntilOneIsTaken) {
  CTaskQueue<uint32_t> queue(500);
  for (uint32_t id = 0; id < 500; ++id) ASSERT_TRUE(queue.Append(id, true));
  // The ids 0 to 499 are queued, so 500 equals none of them and the refusal is due to capacity
  // alone.
  EXPECT_FALSE(queue.Append(500, true));
  uint32_t first = 99;
  ASSERT_TRUE(queue.Remove(&first));
  EXPECT_EQ(first, 0u);
  EXPECT_TRUE(queue.Append(500, true));
  // The queue is full again at this point, so it is the null pointer that is refused, not an empty
  // queue.
  EXPECT_FALSE(queue.Remove(nullptr));
  EXPECT_FALSE(queue.WaitAndRemove(nullptr));
}

TEST(TaskQueue, ClosingWakesEveryWaiterAndRefusesLaterWorkWhileRemoveDrains) {
  CTaskQueue<uint32_t> queue(10);
  constexpr int kWaiters = 4;
  std::atomic<int> woken{0}, taken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&] {
      uint32_t id = 0;
      while (queue.WaitAndRemove(&id)) ++taken;
      ++woken;
    });
  }
  ASSERT_TRUE(queue.Append(1, true));
  while (taken.load() < 1) std::this_thread::yield();
  // Closed only after the task has been taken, since a closed queue gives waiters nothing more and
  // the task would stay behind.
  EXPECT_TRUE(queue.UnblockWaitAndRemove());
  // A waiter that was not woken would make this join hang.
  for (std::thread& t : waiters) t.join();
  EXPECT_EQ(woken.load(), kWaiters);
  EXPECT_EQ(taken.load(), 1);
  EXPECT_TRUE(queue.IsClosed());

  EXPECT_FALSE(queue.Append(2, false));
  uint32_t id = 0;
  EXPECT_FALSE(queue.WaitAndRemove(&id));
  EXPECT_TRUE(queue.UnblockWaitAndRemove());  // closing twice is harmless
}

TEST(TaskQueue, TasksLeftAtCloseAreDrainedByRemoveNotByWaiters) {
  CTaskQueue<uint32_t> queue(10);
  for (uint32_t id : {5u, 6u, 7u}) ASSERT_TRUE(queue.Append(id, false));
  ASSERT_TRUE(queue.UnblockWaitAndRemove());
  uint32_t id = 0;
  // Fails although three tasks are queued: once closed, waiting returns at once whatever is left.
  EXPECT_FALSE(queue.WaitAndRemove(&id));
  std::vector<uint32_t> drained;
  while (queue.Remove(&id)) drained.push_back(id);
  EXPECT_EQ(drained, (std::vector<uint32_t>{5, 6, 7}));
}

// Producers and consumers at full speed: every task comes out exactly once and nobody stays blocked.
TEST(TaskQueue, ManyProducersAndConsumersLoseAndDuplicateNothing) {
  constexpr uint32_t kProducers = 4, kPerProducer = 2000, kConsumers = 3;
  // Far smaller than the 8000 tasks, so that producers keep running into a full queue.
  CTaskQueue<uint32_t> queue(16);
  // One counter for each id. Producer p owns the ids from p * 2000, so its task 5 is 4005 for p =
  // 2; no two ids are equal, and unique never folds any.
  std::vector<std::atomic<int>> seen(kProducers * kPerProducer);
  std::vector<std::thread> threads;
  for (uint32_t c = 0; c < kConsumers; ++c) {
    threads.emplace_back([&] {
      uint32_t id = 0;
      while (queue.WaitAndRemove(&id)) ++seen[id];
    });
  }
  std::vector<std::thread> producers;
  for (uint32_t p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (uint32_t i = 0; i < kPerProducer; ++i) {
        while (!queue.Append(p * kPerProducer + i, true)) std::this_thread::yield();  // full: try again
      }
    });
  }
  // The order matters: producers finish, the queue runs empty, and only then is it closed. Closing
  // earlier would refuse appends or strand tasks. A consumer counts its last task before it sees
  // the closing, so the counters are final after the second join.
  for (std::thread& t : producers) t.join();
  while (queue.Size() != 0) std::this_thread::yield();
  queue.UnblockWaitAndRemove();
  for (std::thread& t : threads) t.join();
  for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i].load(), 1) << i;
}

}  // namespace
