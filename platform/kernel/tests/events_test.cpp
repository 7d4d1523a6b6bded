/*
 * Checks how events behave within one process: reset modes, names, lifetime, separation by system
 * root, and the errors for bad input. State is mostly read by waiting with a time-out of 0, which
 * returns at once; on an auto-reset event such a read also uses up the signal, so the order of the
 * checks matters. Names are looked up in the table of the system root in force at the time of the
 * call, and some tests switch roots halfway. Handles opened earlier go on referring to their own
 * objects, and these keep the names alive.
 */
#include <cstdlib>
#include <functional>
#include <thread>

#include "platform/kernel/shared_value.h"
#include "platform/kernel/tests/kernel_fixture.h"

namespace plat::kern::testing {
namespace {

using EventTest = KernelTest;

TEST_F(EventTest, ResetModesAndInitialState) {
  struct Case {
    BOOL manual, initial;
    DWORD first, second;  // two waits in a row
  };
  const std::vector<Case> cases = {
      {TRUE, TRUE, WAIT_OBJECT_0, WAIT_OBJECT_0},  // stays set
      {FALSE, TRUE, WAIT_OBJECT_0, WAIT_TIMEOUT},  // a satisfied wait resets it
      {TRUE, FALSE, WAIT_TIMEOUT, WAIT_TIMEOUT},
      {FALSE, FALSE, WAIT_TIMEOUT, WAIT_TIMEOUT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "manual " << c.manual << " initial " << c.initial);
    Handle event(CreateEventW(nullptr, c.manual, c.initial, nullptr));
    ASSERT_TRUE(event);
    EXPECT_EQ(WaitForSingleObject(event.get(), 0), c.first);
    EXPECT_EQ(WaitForSingleObject(event.get(), 0), c.second);
    ASSERT_TRUE(SetEvent(event.get()));
    ASSERT_TRUE(SetEvent(event.get()));  // setting a set event changes nothing
    EXPECT_EQ(WaitForSingleObject(event.get(), 0), WAIT_OBJECT_0);
    // The auto-reset cases are already unset here, because the wait above took the signal; the
    // call must succeed for them too. For the manual cases this is what clears the event.
    ASSERT_TRUE(ResetEvent(event.get()));
    EXPECT_EQ(WaitForSingleObject(event.get(), 0), WAIT_TIMEOUT);
  }
}

TEST_F(EventTest, AutoResetEventReleasesOneWaiterPerSet) {
  Handle event(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  Handle done(CreateSemaphoreW(nullptr, 0, 10, nullptr));
  std::atomic<int> released{0};
  // The count goes up before the semaphore is released, so whoever gets through on "done" sees it.
  // A waiter that times out releases the semaphore as well and shows up as a missing count.
  auto waiter = [&] {
    if (WaitForSingleObject(event.get(), kPatienceMs) == WAIT_OBJECT_0) ++released;
    ReleaseSemaphore(done.get(), 1, nullptr);
  };
  std::thread a(waiter), b(waiter);
  // It does not matter whether the threads are waiting yet: the event stays set until one of them
  // takes it.
  ASSERT_TRUE(SetEvent(event.get()));
  ASSERT_EQ(WaitForSingleObject(done.get(), kPatienceMs), WAIT_OBJECT_0);
  EXPECT_EQ(released.load(), 1);
  EXPECT_EQ(WaitForSingleObject(event.get(), 0), WAIT_TIMEOUT);  // taken by the one it released
  // The waiter left over needs a set of its own, which brings the count from 1 to 2.
  ASSERT_TRUE(SetEvent(event.get()));
  a.join();
  b.join();
  EXPECT_EQ(released.load(), 2);
}

TEST_F(EventTest, PrefixesShareOneCaseSensitiveNamespace) {
  Handle global(CreateEventW(nullptr, TRUE, FALSE, L"Global\\agent.evt"));
  ASSERT_TRUE(global);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  Handle local(CreateEventW(nullptr, FALSE, TRUE, L"Local\\agent.evt"));  // arguments of an existing one are ignored
  ASSERT_TRUE(local);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  Handle bare(OpenEventW(EVENT_ALL_ACCESS, FALSE, L"agent.evt"));
  ASSERT_TRUE(bare);
  EXPECT_EQ(WaitForSingleObject(local.get(), 0), WAIT_TIMEOUT);
  // Set through one handle and seen through the other two: all three spellings lead to one object.
  ASSERT_TRUE(SetEvent(bare.get()));
  EXPECT_EQ(WaitForSingleObject(global.get(), 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(local.get(), 0), WAIT_OBJECT_0);  // manual reset, as first created

  EXPECT_EQ(OpenEventW(EVENT_ALL_ACCESS, FALSE, L"Agent.evt"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  // Differs from "agent.evt" in case alone, so it is a new object, and it starts unset although
  // the other one is set by now. The narrow and wide calls share the namespace and treat the
  // prefix alike.
  Handle other(CreateEventA(nullptr, TRUE, FALSE, "AGENT.evt"));
  ASSERT_TRUE(other);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(WaitForSingleObject(other.get(), 0), WAIT_TIMEOUT);
  Handle narrow(OpenEventA(EVENT_ALL_ACCESS, FALSE, "Global\\AGENT.evt"));
  EXPECT_TRUE(narrow);
}

TEST_F(EventTest, NameOfAnotherKindIsRefused) {
  Handle mutex(CreateMutexW(nullptr, FALSE, L"Global\\shared.name"));
  ASSERT_TRUE(mutex);
  struct Attempt {
    const char* what;
    // A plain function pointer is enough, as the lambdas below capture nothing.
    HANDLE (*call)();
  };
  const std::vector<Attempt> attempts = {
      {"CreateEventW", [] { return CreateEventW(nullptr, TRUE, FALSE, L"shared.name"); }},
      {"OpenEventW", [] { return OpenEventW(EVENT_ALL_ACCESS, FALSE, L"shared.name"); }},
      {"CreateSemaphoreW", [] { return CreateSemaphoreW(nullptr, 0, 1, L"shared.name"); }},
      {"OpenSemaphoreW", [] { return OpenSemaphoreW(SEMAPHORE_ALL_ACCESS, FALSE, L"shared.name"); }},
  };
  for (const auto& a : attempts) {
    SCOPED_TRACE(a.what);
    // Cleared so that the error checked below must come from this attempt and not from the one
    // before.
    SetLastError(0);
    EXPECT_EQ(a.call(), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  }
  // The refused calls must leave the mutex and its name as they were.
  Handle again(OpenMutexW(MUTEX_ALL_ACCESS, FALSE, L"shared.name"));
  EXPECT_TRUE(again);
}

TEST_F(EventTest, NamedObjectEndsWithItsLastHandle) {
  Handle first(CreateEventW(nullptr, TRUE, TRUE, L"Global\\short.lived"));
  Handle second(OpenEventW(EVENT_ALL_ACCESS, FALSE, L"Global\\short.lived"));
  ASSERT_TRUE(first && second);
  // The creator's handle goes first: the object's life depends on there being an open handle, not
  // on which one.
  first.reset();
  Handle third(OpenEventW(EVENT_ALL_ACCESS, FALSE, L"Global\\short.lived"));
  ASSERT_TRUE(third);
  second.reset();
  EXPECT_EQ(WaitForSingleObject(third.get(), 0), WAIT_OBJECT_0);  // still the same, set, event
  third.reset();
  EXPECT_EQ(OpenEventW(EVENT_ALL_ACCESS, FALSE, L"Global\\short.lived"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  // Nothing of the old event may survive under the name: that one was set, this one must start
  // unset.
  Handle fresh(CreateEventW(nullptr, TRUE, FALSE, L"Global\\short.lived"));
  ASSERT_TRUE(fresh);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(WaitForSingleObject(fresh.get(), 0), WAIT_TIMEOUT);
}

TEST_F(EventTest, SystemRootsKeepObjectsAndValuesApart) {
  Handle mine(CreateEventW(nullptr, TRUE, TRUE, L"Global\\per.machine"));
  SharedDword("per.machine", 1)->store(5);
  {
    // Takes over as the current system root until the end of the block, while "mine" stays open in
    // the first one.
    plat::testing::TempSysroot other;
    EXPECT_EQ(OpenEventW(EVENT_ALL_ACCESS, FALSE, L"Global\\per.machine"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    Handle theirs(CreateEventW(nullptr, TRUE, FALSE, L"Global\\per.machine"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    // The second argument counts only when the value is first created: 1 here in the new root,
    // whereas the first root still answers 5 below.
    EXPECT_EQ(SharedDword("per.machine", 1)->load(), 1u);
  }
  Handle again(OpenEventW(EVENT_ALL_ACCESS, FALSE, L"Global\\per.machine"));
  ASSERT_TRUE(again);
  EXPECT_EQ(WaitForSingleObject(again.get(), 0), WAIT_OBJECT_0);
  EXPECT_EQ(SharedDword("per.machine", 1)->load(), 5u);
}

// The system's code reaches a shared value as a module's shared data: the same word, with the
// system's reads and interlocked writes.
TEST_F(EventTest, SharedSectionValuesAreTheSystemRootsSharedValues) {
  volatile LONG* value = GetSharedSectionValue("section.value", 7);
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(ReadNoFence(value), 7);
  EXPECT_EQ(GetSharedSectionValue("section.value", 9), value) << "created once, then found";
  WriteNoFence(value, 11);
  EXPECT_EQ(SharedDword("section.value", 0)->load(), 11u);
  EXPECT_EQ(InterlockedExchange(value, -1), 11);
  // The same 32 bits seen as unsigned: the -1 written as a LONG reads back as 0xFFFFFFFF.
  EXPECT_EQ(SharedDword("section.value", 0)->load(), 0xFFFFFFFFu);
  {
    plat::testing::TempSysroot other;
    EXPECT_EQ(ReadNoFence(GetSharedSectionValue("section.value", 3)), 3) << "another machine's own";
  }
}

TEST_F(EventTest, WithoutSystemRootNamesArePrivateToTheProcess) {
  // With no system root, Table::Current() falls back to the process's private table.
  plat::testing::ScopedEnv sysroot("AGENT_SYSROOT", nullptr);
  {
    // The block closes both handles at its end, so the name must be gone from the private table
    // afterwards.
    Handle a(CreateEventW(nullptr, TRUE, FALSE, L"Global\\no.root"));
    ASSERT_TRUE(a);
    Handle b(OpenEventW(EVENT_ALL_ACCESS, FALSE, L"no.root"));
    ASSERT_TRUE(b);
    SetEvent(b.get());
    EXPECT_EQ(WaitForSingleObject(a.get(), 0), WAIT_OBJECT_0);
  }
  EXPECT_EQ(OpenEventW(EVENT_ALL_ACCESS, FALSE, L"no.root"), nullptr);
  // Back on the fixture's root, whose table must not know the name either.
  sysroot.Set(root_.dir().c_str());
  EXPECT_EQ(OpenEventW(EVENT_ALL_ACCESS, FALSE, L"no.root"), nullptr);
}

TEST_F(EventTest, BadHandlesAndArgumentsFail) {
  Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  Handle mutex(CreateMutexW(nullptr, FALSE, nullptr));
  // Created set, so a wait that still reached the object through the stale handle would return
  // WAIT_OBJECT_0 instead of failing.
  HANDLE closed = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  CloseHandle(closed);
  const HANDLE twice[2] = {event.get(), event.get()};
  struct Case {
    const char* what;
    // Results of type BOOL and HANDLE are cast to DWORD to fit one table; FALSE and a null handle
    // both compare as 0.
    DWORD result, error;
    std::function<DWORD()> call;
  };
  const std::vector<Case> cases = {
      {"null handle", WAIT_FAILED, ERROR_INVALID_HANDLE, [] { return WaitForSingleObject(nullptr, 0); }},
      {"closed handle", WAIT_FAILED, ERROR_INVALID_HANDLE, [&] { return WaitForSingleObject(closed, 0); }},
      {"no handles", WAIT_FAILED, ERROR_INVALID_PARAMETER, [&] { return WaitForMultipleObjects(0, twice, FALSE, 0); }},
      {"too many", WAIT_FAILED, ERROR_INVALID_PARAMETER,
       [&] { return WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS + 1, twice, FALSE, 0); }},
      {"one object twice, all", WAIT_FAILED, ERROR_INVALID_PARAMETER,
       [&] { return WaitForMultipleObjects(2, twice, TRUE, 0); }},
      {"one object twice, any", WAIT_TIMEOUT, 0, [&] { return WaitForMultipleObjects(2, twice, FALSE, 0); }},
      {"set a mutex", FALSE, ERROR_INVALID_HANDLE, [&] { return static_cast<DWORD>(SetEvent(mutex.get())); }},
      {"release an event", FALSE, ERROR_INVALID_HANDLE, [&] { return static_cast<DWORD>(ReleaseMutex(event.get())); }},
      {"open without a name", 0, ERROR_INVALID_PARAMETER,
       [] { return static_cast<DWORD>(reinterpret_cast<uintptr_t>(OpenEventW(EVENT_ALL_ACCESS, FALSE, nullptr))); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The "any" case with a repeated handle expects error 0: a time-out is a normal result and
    // must leave the last error alone.
    SetLastError(0);
    EXPECT_EQ(c.call(), c.result);
    EXPECT_EQ(GetLastError(), c.error);
  }
}

}  // namespace
}  // namespace plat::kern::testing
