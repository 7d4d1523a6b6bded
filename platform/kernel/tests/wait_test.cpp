/*
 * Checks how waits on one or several objects end: which object is taken, when a timeout falls due
 * and what waiting costs. Auto-reset events and semaphores are used up by a successful wait while
 * manual-reset events stay set, so later zero-timeout waits reveal what an earlier wait took.
 * Cases with a sleeping waiter first call AwaitSleepers, so that the signal or clock advance
 * reaches a thread already asleep. Timeout logic runs on a manual clock; the processor-time case
 * uses real time.
 */
#include <chrono>
#include <future>
#include <thread>

#include "platform/kernel/tests/kernel_fixture.h"

namespace plat::kern::testing {
namespace {

using WaitTest = KernelTest;

// With 0b1010, events 1 and 3 are set: the wait returns index 1 and resets that event, while event
// 3 must still be set afterwards.
TEST_F(WaitTest, WaitAnyTakesTheLowestSignalledObjectOnly) {
  struct Case {
    unsigned signalled;  // bit i: event i is set
    DWORD result;
  };
  const std::vector<Case> cases = {
      {0b1010, WAIT_OBJECT_0 + 1}, {0b1000, WAIT_OBJECT_0 + 3}, {0b1111, WAIT_OBJECT_0}, {0b0000, WAIT_TIMEOUT}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "signalled " << c.signalled);
    Handle events[4];
    HANDLE raw[4];
    for (int i = 0; i < 4; ++i) {
      // Auto-reset, so that being taken by the wait is visible as the event no longer being set.
      events[i].reset(CreateEventW(nullptr, FALSE, (c.signalled >> i) & 1, nullptr));
      raw[i] = events[i].get();
    }
    EXPECT_EQ(WaitForMultipleObjects(4, raw, FALSE, 0), c.result);
    for (int i = 0; i < 4; ++i) {
      // On a timeout the result matches no index, so every event that was set is expected to be
      // set still.
      const bool stillSet = ((c.signalled >> i) & 1) && WAIT_OBJECT_0 + i != c.result;
      EXPECT_EQ(WaitForSingleObject(raw[i], 0), stillSet ? WAIT_OBJECT_0 : WAIT_TIMEOUT) << "event " << i;
    }
  }
}

TEST_F(WaitTest, WaitAllTakesNothingUntilEverythingIsSignalled) {
  Handle autoEvent(CreateEventW(nullptr, FALSE, TRUE, nullptr));
  Handle manualEvent(CreateEventW(nullptr, TRUE, TRUE, nullptr));
  Handle semaphore(CreateSemaphoreW(nullptr, 0, 5, nullptr));
  const HANDLE all[3] = {autoEvent.get(), manualEvent.get(), semaphore.get()};
  // The semaphore is empty, so this must fail without resetting autoEvent; otherwise the wait-all
  // below could never be satisfied.
  EXPECT_EQ(WaitForMultipleObjects(3, all, TRUE, 0), WAIT_TIMEOUT);

  std::atomic<DWORD> result{0xDEAD};
  std::thread waiter([&] { result = WaitForMultipleObjects(3, all, TRUE, kPatienceMs); });
  AwaitSleepers(1);
  // Two counts are released so that the checks below can tell one count taken from all of them
  // taken.
  ASSERT_TRUE(ReleaseSemaphore(semaphore.get(), 2, nullptr));
  waiter.join();
  EXPECT_EQ(result.load(), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(autoEvent.get(), 0), WAIT_TIMEOUT);     // taken with the rest
  EXPECT_EQ(WaitForSingleObject(manualEvent.get(), 0), WAIT_OBJECT_0);  // stays set
  EXPECT_EQ(WaitForSingleObject(semaphore.get(), 0), WAIT_OBJECT_0);    // one of two counts left
  EXPECT_EQ(WaitForSingleObject(semaphore.get(), 0), WAIT_TIMEOUT);
}

TEST_F(WaitTest, TimeoutsRunOnTheManualClock) {
  constexpr DWORD kTenMinutes = 10 * 60 * 1000;
  for (const BOOL all : {FALSE, TRUE}) {
    SCOPED_TRACE(all ? "wait all" : "wait any");
    // Declared before the waiter starts, so that its deadline is computed on the manual clock.
    ClockScope scope;
    Handle a(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    Handle b(CreateEventW(nullptr, TRUE, TRUE, nullptr));
    const HANDLE both[2] = {a.get(), b.get()};
    std::atomic<DWORD> result{0xDEAD};
    // A thread's join has no time limit, so the promise lets the test notice a wait that never
    // ends.
    std::promise<void> returned;
    auto future = returned.get_future();
    std::thread waiter([&] {
      // Wait-any on two unset objects, wait-all on one unset and one set object.
      if (!all) ResetEvent(b.get());
      result = WaitForMultipleObjects(2, both, all, kTenMinutes);
      returned.set_value();
    });
    // The deadline is fixed once the waiter sleeps. Advancing earlier would push the deadline back
    // by the same amount, and the wait would not end where expected.
    AwaitSleepers(1);
    // This brings the clock to 599999 of 600000 ms, one short of the deadline, so the waiter must
    // not have returned.
    scope.clock().Advance(kTenMinutes - 1);
    EXPECT_EQ(future.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    scope.clock().Advance(1);
    const bool ended = future.wait_for(std::chrono::milliseconds(kPatienceMs)) == std::future_status::ready;
    EXPECT_TRUE(ended) << "advancing the clock past the deadline did not end the wait";
    // Setting both events satisfies wait-any and wait-all alike, so a failed test can still join
    // its waiter instead of hanging.
    if (!ended) {
      SetEvent(a.get());
      SetEvent(b.get());
    }
    waiter.join();
    EXPECT_EQ(result.load(), WAIT_TIMEOUT);
  }
}

TEST_F(WaitTest, SignalEndsAWaitBeforeItsTimeout) {
  ClockScope scope;
  Handle event(CreateEventW(nullptr, FALSE, FALSE, L"Global\\signal.first"));
  std::atomic<DWORD> result{0xDEAD};
  std::thread waiter([&] { result = WaitForSingleObject(event.get(), 60000); });
  AwaitSleepers(1);
  // The clock stops 1 ms short of the 60000 ms deadline and moves no further, so the event is what
  // ends the wait.
  scope.clock().Advance(59999);
  ASSERT_TRUE(SetEvent(event.get()));
  waiter.join();
  EXPECT_EQ(result.load(), WAIT_OBJECT_0);
}

TEST_F(WaitTest, WaitingBurnsNoProcessorTime) {
  constexpr DWORD kWaitMs = 300;
  Handle unset(CreateEventW(nullptr, TRUE, FALSE, L"Global\\never.set"));
  Handle set(CreateEventW(nullptr, TRUE, TRUE, nullptr));
  Handle empty(CreateSemaphoreW(nullptr, 0, 1, nullptr));
  // A mutex can be taken again by its owner, so the waiting must be done on other threads, as it
  // is below.
  Handle owned(CreateMutexW(nullptr, TRUE, L"Global\\held.mutex"));  // owned by this thread
  struct Case {
    const char* what;
    std::vector<HANDLE> handles;
    BOOL all;
  };
  const std::vector<Case> cases = {
      {"named event", {unset.get()}, FALSE},
      {"semaphore", {empty.get()}, FALSE},
      {"mutex of another thread", {owned.get()}, FALSE},
      {"all of set and unset", {set.get(), unset.get()}, TRUE},
  };
  struct Outcome {
    DWORD result = 0;
    long cpuUs = 0;
    long elapsedMs = 0;
  };
  // Sized before the threads start: each writes its own element, and the vector never reallocates
  // under them.
  std::vector<Outcome> outcomes(cases.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < cases.size(); ++i) {
    // The index is captured by value because the loop changes it while the threads run. One thread
    // per case keeps the processor times apart, and the waits overlap instead of adding up.
    threads.emplace_back([&, i] {
      const auto start = std::chrono::steady_clock::now();
      const long cpu = ThreadCpuUs();
      outcomes[i].result = WaitForMultipleObjects(static_cast<DWORD>(cases[i].handles.size()), cases[i].handles.data(),
                                                  cases[i].all, kWaitMs);
      outcomes[i].cpuUs = ThreadCpuUs() - cpu;
      outcomes[i].elapsedMs = static_cast<long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_EQ(outcomes[i].result, WAIT_TIMEOUT);
    EXPECT_GE(outcomes[i].elapsedMs, static_cast<long>(kWaitMs) - 1);  // the clock counts whole milliseconds
    // The limit is 30 ms of processor time, a tenth of the wait, which leaves room for the cost of
    // falling asleep and waking.
    EXPECT_LT(outcomes[i].cpuUs, 30000);                               // a polling loop would spend the whole 300 ms
  }
}

}  // namespace
}  // namespace plat::kern::testing
