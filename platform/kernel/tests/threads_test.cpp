/*
 * Checks threads started through CreateThread and _beginthreadex, then critical sections and the
 * interlocked operations. The thread cases treat the handle as a waitable object: it is
 * unsignalled while the thread runs, and signalled for good once the thread has ended and its exit
 * code is set. Results a thread leaves in memory shared with the test are read after waiting on
 * its handle or joining it.
 */
#include <thread>

#include "platform/base/process_ids.h"
#include "platform/kernel/tests/kernel_fixture.h"
#include "platform/kernel/threads.h"

namespace plat::kern::testing {
namespace {

using ThreadTest = KernelTest;

// Shared between the test and its thread: the test fills the first two members, the thread writes
// the others, and the test reads those after its wait on the thread handle has succeeded.
struct Job {
  HANDLE go;
  bool viaExitThread;
  DWORD seenId = 0;
  bool cleanedUp = false;
};

// Records that the thread's stack was unwound, as the flag is set by the destructor alone.
struct CleanUp {
  bool* flag;
  ~CleanUp() { *flag = true; }
};

DWORD RunJob(LPVOID raw) {
  auto* job = static_cast<Job*>(raw);
  job->seenId = GetCurrentThreadId();
  CleanUp cleanUp{&job->cleanedUp};
  WaitForSingleObject(job->go, INFINITE);
  // This leaves from the middle of the function, yet the test expects cleanUp to be destroyed just
  // as on a plain return.
  if (job->viaExitThread) ExitThread(7);
  return 42;
}

TEST_F(ThreadTest, HandleIsSignalledWhenTheThreadEndsAndGivesItsExitCode) {
  for (const bool viaExitThread : {false, true}) {
    SCOPED_TRACE(viaExitThread ? "ExitThread" : "return");
    Handle go(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    Job job{go.get(), viaExitThread};
    DWORD id = 0;
    Handle thread(CreateThread(nullptr, 0, &RunJob, &job, 0, &id));
    ASSERT_TRUE(thread);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(thread.get(), &code));
    // The thread cannot have ended yet, since it blocks until go is set.
    EXPECT_EQ(code, STILL_ACTIVE);
    EXPECT_EQ(WaitForSingleObject(thread.get(), 0), WAIT_TIMEOUT);
    ASSERT_TRUE(SetEvent(go.get()));
    ASSERT_EQ(WaitForSingleObject(thread.get(), kPatienceMs), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(thread.get(), 0), WAIT_OBJECT_0);  // stays signalled
    EXPECT_TRUE(GetExitCodeThread(thread.get(), &code));
    EXPECT_EQ(code, viaExitThread ? 7u : 42u);
    EXPECT_EQ(job.seenId, id);
    EXPECT_TRUE(job.cleanedUp);
    EXPECT_FALSE(SetEvent(thread.get()));  // a thread is not an event
  }
}

unsigned Twice(void* raw) { return *static_cast<unsigned*>(raw) * 2; }

TEST_F(ThreadTest, RunTimeThreadStartGivesAWaitableHandle) {
  unsigned input = 21;
  unsigned id = 0;
  // The handle comes back as an integer, with 0 for failure, and the caller has to close it.
  const uintptr_t handle = _beginthreadex(nullptr, 0, &Twice, &input, 0, &id);
  ASSERT_NE(handle, 0u);
  HANDLE thread = reinterpret_cast<HANDLE>(handle);
  EXPECT_EQ(WaitForSingleObject(thread, kPatienceMs), WAIT_OBJECT_0);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(thread, &code));
  EXPECT_EQ(code, 42u);
  EXPECT_NE(id, 0u);
  EXPECT_TRUE(CloseHandle(thread));
  // The calling thread is still running, so its own exit code reads as STILL_ACTIVE.
  EXPECT_TRUE(GetExitCodeThread(GetCurrentThread(), &code));
  EXPECT_EQ(code, STILL_ACTIVE);
}

TEST(CriticalSectionTest, RecursiveForItsOwnerAndExclusiveForOthers) {
  CRITICAL_SECTION section;
  InitializeCriticalSectionAndSpinCount(&section, 4000);
  EnterCriticalSection(&section);
  EXPECT_TRUE(TryEnterCriticalSection(&section));
  // Tries from a new thread, because the owner itself would simply enter again. On success it
  // leaves at once, on the thread that entered, so the section is free afterwards.
  auto tryOther = [&] {
    BOOL got = FALSE;
    std::thread([&] {
      got = TryEnterCriticalSection(&section);
      if (got) LeaveCriticalSection(&section);
    }).join();
    return got;
  };
  EXPECT_FALSE(tryOther());
  LeaveCriticalSection(&section);
  EXPECT_FALSE(tryOther());  // still entered once
  LeaveCriticalSection(&section);
  EXPECT_TRUE(tryOther());
  DeleteCriticalSection(&section);
}

// Each round adds 2 and takes 1, so 4 threads of 20000 rounds leave 80000; a lost update would
// show as another total. Increment and decrement return the new value, exchange and
// compare-exchange the old one.
TEST(InterlockedTest, OperationsAreAtomicAndReturnTheSystemsValues) {
  volatile LONG counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        InterlockedIncrement(&counter);
        InterlockedIncrement(&counter);
        InterlockedDecrement(&counter);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 80000);
  EXPECT_EQ(InterlockedIncrement(&counter), 80001);
  EXPECT_EQ(InterlockedDecrement(&counter), 80000);
  EXPECT_EQ(InterlockedExchange(&counter, 5), 80000);
  EXPECT_EQ(InterlockedCompareExchange(&counter, 9, 4), 5);  // no match: unchanged
  EXPECT_EQ(counter, 5);
  EXPECT_EQ(InterlockedCompareExchange(&counter, 9, 5), 5);
  EXPECT_EQ(counter, 9);
}

}  // namespace
}  // namespace plat::kern::testing
