#include <chrono>
#include <future>
#include <thread>

#include "platform/kernel/shared_value.h"
#include "platform/kernel/sync_object.h"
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
    SCOPED_TRACE(how == kAsleep  ? "waiter asleep at the kill"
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
      const bool woken =
          returned.get_future().wait_for(std::chrono::milliseconds(kPatienceMs)) == std::future_status::ready;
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
  struct Case {
    const char* what;
    std::vector<std::string> peer;
    bool killed;
  };
  const std::vector<Case> cases = {
      {"holder exits", {"hold-event", "Global\\holder.evt", "exit"}, false},
      {"holder killed", {"hold-event", "Global\\holder.evt", "stay"}, true},
      // A process lives while any thread of it does.
      {"holder's first thread ended, then it was killed", {"first-thread-ends", "Global\\holder.evt"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const bool killed = c.killed;
    Peer holder(c.peer);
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

// A waits for any of an event and a mutex, B for the mutex alone, while another process owns the
// mutex. The owner is killed and the event set under the table's lock, so that the one waiter the
// host wakes at the owner's death (A, asleep first) finds both at once and ends with the event.
// B must still hear of the death.
TEST_F(CrossProcessTest, WaitEndingWithAnotherObjectStillAbandonsTheDeadOwnersMutex) {
  for (int run = 0; run < 10; ++run) {
    SCOPED_TRACE(::testing::Message() << "run " << run);
    Peer owner({"own-mutex", "Global\\contested"});
    AwaitReady();
    Handle mutex(OpenMutexW(MUTEX_ALL_ACCESS, FALSE, L"Global\\contested"));
    Handle event(CreateEventW(nullptr, FALSE, FALSE, L"Global\\either"));
    ASSERT_TRUE(mutex && event);
    ClockScope scope;  // the waits' time-outs stand still: only what happens to the objects ends them
    std::atomic<DWORD> a{0xDEAD}, b{0xDEAD};
    std::thread waiterA([&] {
      const HANDLE both[2] = {event.get(), mutex.get()};
      a = WaitForMultipleObjects(2, both, FALSE, kPatienceMs);
      if (a == WAIT_OBJECT_0 + 1 || a == WAIT_ABANDONED_0 + 1) ReleaseMutex(mutex.get());
    });
    AwaitSleepers(1);
    std::promise<void> bReturned;
    std::thread waiterB([&] {
      b = WaitForSingleObject(mutex.get(), kPatienceMs);
      if (b == WAIT_OBJECT_0 || b == WAIT_ABANDONED) ReleaseMutex(mutex.get());
      bReturned.set_value();
    });
    AwaitSleepers(2);
    {
      TableGuard guard(Table::Current());
      owner.Kill();
      const auto object = LookupSync(event.get(), HandleKind::Event);
      ObjectSlot* state = object->State();
      EXPECT_NE(state, nullptr);
      if (state != nullptr) {
        state->count = 1;  // what SetEvent does, under the lock held here
        object->table()->Changed(object->slot(), guard.wakes());
      }
    }
    const bool woken =
        bReturned.get_future().wait_for(std::chrono::milliseconds(kPatienceMs)) == std::future_status::ready;
    EXPECT_TRUE(woken) << "the mutex's other waiter slept on after its owner died";
    if (!woken) scope.clock().Advance(kPatienceMs);
    waiterA.join();
    waiterB.join();
    EXPECT_EQ(a.load(), WAIT_OBJECT_0);
    EXPECT_EQ(b.load(), WAIT_ABANDONED);
    if (HasFailure()) break;
  }
}

// More processes than one machine's table used to have room for hold named objects at once, and
// each object goes with its process.
TEST_F(CrossProcessTest, HundredsOfProcessesHoldNamedObjectsAtOnce) {
  constexpr int kProcesses = 300;
  int status[2], release[2];
  ASSERT_EQ(pipe(status), 0);
  ASSERT_EQ(pipe(release), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < kProcesses; ++i) {
    const pid_t pid = fork();
    if (pid == 0) {
      close(status[0]);
      close(release[1]);
      const std::wstring name = L"Global\\crowd." + std::to_wstring(i);
      const char created = CreateEventW(nullptr, TRUE, FALSE, name.c_str()) != nullptr ? 1 : 0;
      char byte;
      if (write(status[1], &created, 1) == 1)
        while (read(release[0], &byte, 1) > 0) {
        }  // until the test lets go
      _exit(0);
    }
    if (pid > 0) children.push_back(pid);
  }
  close(status[1]);
  close(release[0]);
  int created = 0;
  for (size_t i = 0; i < children.size(); ++i) {
    char byte = 0;
    if (read(status[0], &byte, 1) == 1) created += byte;
  }
  EXPECT_EQ(children.size(), static_cast<size_t>(kProcesses));
  EXPECT_EQ(created, kProcesses);
  Handle mine(CreateEventW(nullptr, TRUE, FALSE, L"Global\\crowd.mine"));
  EXPECT_TRUE(mine);
  for (const int i : {0, kProcesses / 2, kProcesses - 1}) {
    const std::wstring name = L"Global\\crowd." + std::to_wstring(i);
    EXPECT_TRUE(Handle(OpenEventW(EVENT_ALL_ACCESS, FALSE, name.c_str()))) << i;
  }
  close(release[1]);
  close(status[0]);
  for (const pid_t pid : children) waitpid(pid, nullptr, 0);
  EXPECT_EQ(OpenEventW(EVENT_ALL_ACCESS, FALSE, L"Global\\crowd.0"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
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
