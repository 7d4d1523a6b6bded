/*
 * Runs each new thread as a detached host thread tied to a shared object that its handle refers
 * to. CreateThread passes that object and the routine to RunThread in a heap block. When the
 * routine ends, by returning or through ExitThread, Finish stores the exit code and signals the
 * object, and GetExitCodeThread reads the code back through the handle.
 */
#include "platform/kernel/threads.h"

#include <errno.h>
#include <pthread.h>

#include <atomic>
#include <memory>

#include "platform/base/process_ids.h"
#include "platform/kernel/waitable.h"

namespace plat {

void CompletionObject::Complete() {
  kern::TableGuard guard(table());
  kern::ObjectSlot* state = State();
  // The count only goes from 0 to 1, so a second call changes nothing and wakes nobody.
  if (state == nullptr || state->count != 0) return;
  state->count = 1;
  table()->Changed(slot(), guard.wakes());
}

bool CompletionObject::Completed() {
  kern::TableGuard guard(table());
  kern::ObjectSlot* state = State();
  return state != nullptr && state->count != 0;
}

namespace {

// The value the system gives the calling thread's pseudo-handle.
HANDLE PseudoCurrentThread() { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2)); }

class ThreadObject : public CompletionObject {
 public:
  std::atomic<DWORD> exitCode{STILL_ACTIVE};
  std::atomic<uint32_t> tid{0};
};

// Its shared pointer keeps the thread object alive until the thread has finished, even if every
// handle is closed before then.
struct Start {
  std::shared_ptr<ThreadObject> thread;
  LPTHREAD_START_ROUTINE routine;
  LPVOID parameter;
};

// Runs when the thread's routine returns and when ExitThread unwinds it: the mutexes it still owns
// are abandoned before its handle is signalled, so a waiter on the handle finds them abandoned.
struct Finish {
  ThreadObject* thread;
  DWORD code = 0;
  ~Finish() {
    kern::EndCurrentThread();
    // The code is stored before the signal, so whoever sees the object completed reads the final
    // code.
    thread->exitCode.store(code);
    thread->Complete();
  }
};

// Points into RunThread's stack frame while the routine runs; null on threads that CreateThread
// did not start.
thread_local Finish* tl_finish = nullptr;

void* RunThread(void* raw) {
  std::unique_ptr<Start> start(static_cast<Start*>(raw));
  // Published before the routine runs, since CreateThread may be blocked until this is no longer
  // 0.
  start->thread->tid.store(GetCurrentThreadId());
  start->thread->tid.notify_all();
  // Declared after start and so destroyed before it: the object is still alive when the destructor
  // signals it.
  Finish finish{start->thread.get()};
  tl_finish = &finish;
  finish.code = start->routine(start->parameter);
  tl_finish = nullptr;
  return nullptr;
}

}  // namespace
}  // namespace plat

extern "C" HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE start, LPVOID parameter,
                               DWORD creationFlags, LPDWORD threadId) {
  if (start == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if ((creationFlags & CREATE_SUSPENDED) != 0) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  auto thread = std::make_shared<plat::ThreadObject>();
  if (!thread->valid()) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  auto* block = new plat::Start{thread, start, parameter};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t host;
  const int rc = pthread_create(&host, &attr, &plat::RunThread, block);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // No thread took the block over, so it is freed here.
    delete block;
    SetLastError(rc == EAGAIN ? ERROR_NOT_ENOUGH_MEMORY : ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (threadId != nullptr) {
    thread->tid.wait(0);
    *threadId = thread->tid.load();
  }
  return plat::InsertHandle(thread);
}

extern "C" void ExitThread(DWORD exitCode) {
  // Set before pthread_exit, whose unwinding runs the Finish destructor that reads it.
  if (plat::tl_finish != nullptr) plat::tl_finish->code = exitCode;
  pthread_exit(nullptr);
}

extern "C" HANDLE GetCurrentThread() { return plat::PseudoCurrentThread(); }

extern "C" BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode) {
  if (exitCode == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Answered before the lookup because the pseudo-handle is not in the table; a thread that asks
  // about itself is still running.
  if (thread == plat::PseudoCurrentThread()) {
    *exitCode = STILL_ACTIVE;
    return TRUE;
  }
  const auto object = plat::LookupHandleAs<plat::ThreadObject>(thread);
  if (!object) return FALSE;
  *exitCode = object->Completed() ? object->exitCode.load() : STILL_ACTIVE;
  return TRUE;
}

extern "C" uintptr_t _beginthreadex(void* security, unsigned stackSize, unsigned (*start)(void*), void* argument,
                                    unsigned initFlag, unsigned* threadId) {
  DWORD id = 0;
  HANDLE handle = CreateThread(static_cast<LPSECURITY_ATTRIBUTES>(security), stackSize, start, argument, initFlag,
                               threadId != nullptr ? &id : nullptr);
  if (handle == nullptr) {
    errno = GetLastError() == ERROR_NOT_ENOUGH_MEMORY ? EAGAIN : EINVAL;
    return 0;
  }
  if (threadId != nullptr) *threadId = id;
  return reinterpret_cast<uintptr_t>(handle);
}
