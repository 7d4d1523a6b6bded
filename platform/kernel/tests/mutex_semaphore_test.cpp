/*
 * Checks who may take and release a mutex and how a semaphore counts between zero and its maximum.
 * Ownership belongs to a thread, so the mutex cases run calls on short-lived helper threads and
 * compare what those threads see with what the test's own thread sees. A thread that ends while
 * owning a mutex passes it on as abandoned, both to a later wait and to a waiter already asleep.
 * The semaphore cases follow the count through releases and zero-timeout waits, which probe the
 * state without blocking.
 */
#include <functional>
#include <thread>

#include "platform/kernel/tests/kernel_fixture.h"
#include "platform/kernel/threads.h"

namespace plat::kern::testing {
namespace {

using MutexTest = KernelTest;
using SemaphoreTest = KernelTest;

// Runs the call on a fresh thread and joins it, so the result is complete on return. The last
// error belongs to the thread that made the failing call, so a caller that wants it must read it
// inside the lambda. Whatever mutex the call takes is abandoned when the thread ends.
DWORD OnOtherThread(const std::function<DWORD()>& call) {
  DWORD result = 0;
  std::thread([&] { result = call(); }).join();
  return result;
}

TEST_F(MutexTest, RecursiveAndReleasedOnlyByItsOwner) {
  Handle mutex(CreateMutexW(nullptr, TRUE, L"Global\\owned.here"));
  ASSERT_TRUE(mutex);
  // Creation with TRUE gave the first level and this wait adds another, so two releases are needed
  // before another thread can get in.
  EXPECT_EQ(WaitForSingleObject(mutex.get(), 0), WAIT_OBJECT_0);  // second level
  EXPECT_EQ(OnOtherThread([&] { return WaitForSingleObject(mutex.get(), 0); }), WAIT_TIMEOUT);
  EXPECT_EQ(OnOtherThread([&] {
              SetLastError(0);
              return ReleaseMutex(mutex.get()) ? 0u : GetLastError();
            }),
            static_cast<DWORD>(ERROR_NOT_OWNER));
  EXPECT_TRUE(ReleaseMutex(mutex.get()));
  EXPECT_EQ(OnOtherThread([&] { return WaitForSingleObject(mutex.get(), 0); }), WAIT_TIMEOUT);  // one level left
  EXPECT_TRUE(ReleaseMutex(mutex.get()));
  // Both levels are gone by now, so even the former owner is refused.
  EXPECT_FALSE(ReleaseMutex(mutex.get()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_OWNER));
  EXPECT_EQ(OnOtherThread([&] {
              // Taken here, and left owned by a thread that ends: abandoned.
              return WaitForSingleObject(mutex.get(), 0);
            }),
            WAIT_OBJECT_0);
  // An abandoned wait still grants ownership, which is why the release after it succeeds.
  EXPECT_EQ(WaitForSingleObject(mutex.get(), 0), WAIT_ABANDONED);
  EXPECT_TRUE(ReleaseMutex(mutex.get()));
  EXPECT_EQ(WaitForSingleObject(mutex.get(), 0), WAIT_OBJECT_0);  // told once only
  EXPECT_TRUE(ReleaseMutex(mutex.get()));
}

TEST_F(MutexTest, CreatingAnExistingMutexDoesNotTakeIt) {
  Handle first(CreateMutexW(nullptr, FALSE, L"Global\\installer.lock"));
  Handle second;
  EXPECT_EQ(OnOtherThread([&] {
              second.reset(CreateMutexW(nullptr, TRUE, L"Global\\installer.lock"));
              return GetLastError();
            }),
            static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  // Had the second create taken the mutex, its thread would have ended as owner and this wait
  // would report WAIT_ABANDONED instead.
  EXPECT_EQ(WaitForSingleObject(first.get(), 0), WAIT_OBJECT_0);
  EXPECT_TRUE(ReleaseMutex(first.get()));
}

// Takes the mutex, says so, and ends still owning it once told to.
DWORD HoldUntilSet(LPVOID raw) {
  auto* handles = static_cast<HANDLE*>(raw);  // mutex, owned, release
  if (WaitForSingleObject(handles[0], INFINITE) != WAIT_OBJECT_0) return 1;
  SetEvent(handles[1]);
  return WaitForSingleObject(handles[2], INFINITE) == WAIT_OBJECT_0 ? 0 : 2;
}

TEST_F(MutexTest, SleepingWaiterGetsTheMutexOfAThreadThatEnded) {
  Handle mutex(CreateMutexW(nullptr, FALSE, nullptr));
  Handle owned(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  Handle release(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  Handle unrelated(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  // The order must match the indexes HoldUntilSet uses. The array and the three handles have to
  // outlive the owner thread, which reads them until it ends.
  HANDLE ownerArgs[3] = {mutex.get(), owned.get(), release.get()};
  Handle owner(CreateThread(nullptr, 0, &HoldUntilSet, ownerArgs, 0, nullptr));
  ASSERT_TRUE(owner);
  ASSERT_EQ(WaitForSingleObject(owned.get(), kPatienceMs), WAIT_OBJECT_0);
  std::atomic<DWORD> result{0xDEAD};
  std::thread waiter([&] {
    // The mutex sits at index 1, so the expected result is WAIT_ABANDONED_0 + 1, which shows that
    // the index is reported along with the abandonment.
    const HANDLE handles[2] = {unrelated.get(), mutex.get()};
    result = WaitForMultipleObjects(2, handles, FALSE, kPatienceMs);
    // The release has to happen here, because the waiter's thread is the new owner.
    if (result == WAIT_ABANDONED_0 + 1) ReleaseMutex(mutex.get());
  });
  // Without this the owner could end first, and the waiter would find the mutex already abandoned
  // without ever having slept.
  AwaitSleepers(2);  // the owner on its event, the waiter on both
  ASSERT_TRUE(SetEvent(release.get()));
  waiter.join();
  EXPECT_EQ(result.load(), WAIT_ABANDONED_0 + 1);
  EXPECT_EQ(WaitForSingleObject(owner.get(), kPatienceMs), WAIT_OBJECT_0);
}

TEST_F(SemaphoreTest, CountsUpToItsMaximum) {
  Handle semaphore(CreateSemaphoreW(nullptr, 1, 3, L"Global\\slots"));
  ASSERT_TRUE(semaphore);
  LONG previous = -1;
  // The count goes from 1 to 3, the maximum, and the call hands back the count from before.
  EXPECT_TRUE(ReleaseSemaphore(semaphore.get(), 2, &previous));
  EXPECT_EQ(previous, 1);
  previous = -1;
  // One more would make 4 of 3, so the release is refused as a whole and the previous count is not
  // written.
  EXPECT_FALSE(ReleaseSemaphore(semaphore.get(), 1, &previous));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TOO_MANY_POSTS));
  EXPECT_EQ(previous, -1);
  EXPECT_FALSE(ReleaseSemaphore(semaphore.get(), 0, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

  // The name without its prefix reaches the same semaphore: three waits through this handle leave
  // nothing for the first one.
  Handle opened(OpenSemaphoreW(SEMAPHORE_ALL_ACCESS, FALSE, L"slots"));
  ASSERT_TRUE(opened);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(WaitForSingleObject(opened.get(), 0), WAIT_OBJECT_0) << i;
  EXPECT_EQ(WaitForSingleObject(semaphore.get(), 0), WAIT_TIMEOUT);
  EXPECT_TRUE(ReleaseSemaphore(opened.get(), 3, &previous));
  EXPECT_EQ(previous, 0);
}

TEST_F(SemaphoreTest, BadCountsAreRefused) {
  struct Case {
    LONG initial, maximum;
  };
  // In turn: initial above the maximum, negative initial, zero maximum, negative maximum.
  for (const auto& c : std::vector<Case>{{4, 3}, {-1, 3}, {0, 0}, {0, -2}}) {
    SCOPED_TRACE(::testing::Message() << c.initial << "/" << c.maximum);
    EXPECT_EQ(CreateSemaphoreW(nullptr, c.initial, c.maximum, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  }
}

}  // namespace
}  // namespace plat::kern::testing
