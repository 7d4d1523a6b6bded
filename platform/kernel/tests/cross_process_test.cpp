#include <chrono>
#include <future>
#include <thread>

#include "platform/kernel/shared_value.h"
#include "platform/kernel/tests/kernel_fixture.h"

namespace plat::kern::testing {
namespace {

// Two processes of one system root. The peer reports through the semaphores made here.
class CrossProcessTest : public KernelTest {
 protected:
  void SetUp() override {
    ready_.reset(CreateSemaphoreW(nullptr, 0, 100, L"peer.ready"));
    done_.reset(CreateSemaphoreW(nullptr, 0, 100, L"peer.done"));
    ASSERT_TRUE(ready_ && done_);
  }
  void AwaitReady(int count = 1) {
    for (int i = 0; i < count; ++i) ASSERT_EQ(WaitForSingleObject(ready_.get(), kPatienceMs), WAIT_OBJECT_0);
  }
  Handle ready_, done_;
};

TEST_F(CrossProcessTest, ManualResetEventWakesWaitersInOtherProcesses) {
  Handle event(CreateEventW(nullptr, TRUE, FALSE, L"Global\\go.all"));
  Peer a({"wait", "Global\\go.all"}), b({"wait", "Local\\go.all"});
  ASSERT_TRUE(a.started() && b.started());
  AwaitReady(2);
  ASSERT_TRUE(SetEvent(event.get()));
  EXPECT_EQ(WaitForSingleObject(done_.get(), kPatienceMs), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(done_.get(), kPatienceMs), WAIT_OBJECT_0);
  EXPECT_EQ(a.Join(), 0);
  EXPECT_EQ(b.Join(), 0);
}

TEST_F(CrossProcessTest, AutoResetEventReleasesOneWaitingProcessPerSet) {
  Handle event(CreateEventW(nullptr, FALSE, FALSE, L"Global\\go.one"));
  Peer a({"wait", "go.one"}), b({"wait", "go.one"});
  AwaitReady(2);
  ASSERT_TRUE(SetEvent(event.get()));
  ASSERT_EQ(WaitForSingleObject(done_.get(), kPatienceMs), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(event.get(), 0), WAIT_TIMEOUT);  // the one released took it
  EXPECT_EQ(WaitForSingleObject(done_.get(), 0), WAIT_TIMEOUT);
  ASSERT_TRUE(SetEvent(event.get()));
  EXPECT_EQ(WaitForSingleObject(done_.get(), kPatienceMs), WAIT_OBJECT_0);
  EXPECT_EQ(a.Join(), 0);
  EXPECT_EQ(b.Join(), 0);
}

TEST_F(CrossProcessTest, MutexOfAKilledProcessIsAbandonedToTheNextWaiter) {
  enum Waiter { kAsleep, kAfter, kAllWithUnsetEvent };
  for (const Waiter how : {kAsleep, kAfter, kAllWithUnsetEvent}) {
    SCOPED_TRACE(how == kAsleep ? "waiter asleep at the kill"
                 : how == kAfter ? "waiter comes after the kill"
                                 : "a wait for all of it and an unset event comes first");
    Peer owner({"own-mutex", "Global\\agent.mutex"});
    AwaitReady();
    Handle mutex(OpenMutexW(MUTEX_ALL_ACCESS, FALSE, L"Global\\agent.mutex"));
    ASSERT_TRUE(mutex);
    EXPECT_EQ(WaitForSingleObject(mutex.get(), 0), WAIT_TIMEOUT);
    std::atomic<DWORD> result{0xDEAD};
    std::atomic<BOOL> released{FALSE};
    if (how == kAsleep) {
      // The waiter's time-out runs on a clock that stands still: only the owner's death ends it.
      ClockScope scope;
      std::promise<void> returned;
      std::thread waiter([&] {
        result = WaitForSingleObject(mutex.get(), kPatienceMs);
        released = ReleaseMutex(mutex.get());
        returned.set_value();
      });
      AwaitSleepers(1);
      owner.Kill();
      const bool woken = returned.get_future().wait_for(std::chrono::milliseconds(kPatienceMs)) ==
                         std::future_status::ready;
      EXPECT_TRUE(woken) << "the owner's death did not wake the waiter";
      if (!woken) scope.clock().Advance(kPatienceMs);
      waiter.join();
    } else {
      owner.Kill();
      if (how == kAllWithUnsetEvent) {
        // The dead owner is found although the event keeps the wait from ending; no busy loop.
        Handle unset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        const HANDLE both[2] = {unset.get(), mutex.get()};
        const long cpu = ThreadCpuUs();
        EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 200), WAIT_TIMEOUT);
        EXPECT_LT(ThreadCpuUs() - cpu, 30000);
      }
      result = WaitForSingleObject(mutex.get(), 0);
      released = ReleaseMutex(mutex.get());
    }
    EXPECT_EQ(result.load(), WAIT_ABANDONED);
    EXPECT_TRUE(released.load());  // the waiter owned it
    EXPECT_EQ(WaitForSingleObject(mutex.get(), 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(mutex.get()));
  }
}

TEST_F(CrossProcessTest, NamedEventEndsWithItsLastHolderProcess) {
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "holder killed" : "holder exits");
    Peer holder({"hold-event", "Global\\holder.evt", killed ? "stay" : "exit"});
    AwaitReady();
    if (killed) {
      // Opened and closed again here while the peer lives: the peer still holds it.
      Handle visit(OpenEventW(EVENT_ALL_ACCESS, FALSE, L"Global\\holder.evt"));
      ASSERT_TRUE(visit);
      visit.reset();
      Handle again(OpenEventW(EVENT_ALL_ACCESS, FALSE, L"Global\\holder.evt"));
      ASSERT_TRUE(again);
      holder.Kill();
    } else {
      EXPECT_EQ(holder.Join(), 0);
    }
    EXPECT_EQ(OpenEventW(EVENT_ALL_ACCESS, FALSE, L"Global\\holder.evt"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    Handle fresh(CreateEventW(nullptr, TRUE, FALSE, L"Global\\holder.evt"));
    ASSERT_TRUE(fresh);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  }
}

TEST_F(CrossProcessTest, SharedValueChangesAreSeenAtOnceByOtherProcesses) {
  std::atomic<uint32_t>* mask = SharedDword("log.mask", 3);
  EXPECT_EQ(Peer({"get-value", "log.mask"}).Join(), 3);
  mask->store(15);
  EXPECT_EQ(Peer({"get-value", "log.mask"}).Join(), 15);
  EXPECT_EQ(Peer({"set-value", "log.mask", "7"}).Join(), 0);
  EXPECT_EQ(mask->load(), 7u);  // through the pointer taken before
  EXPECT_EQ(SharedDword("log.mask", 3), mask);
}

TEST_F(CrossProcessTest, WaitingProcessBurnsNoProcessorTime) {
  const int cpuMs = Peer({"idle-wait", "Global\\idle", "300"}).Join();
  EXPECT_GE(cpuMs, 0);
  EXPECT_LT(cpuMs, 30);
}

}  // namespace
}  // namespace plat::kern::testing
