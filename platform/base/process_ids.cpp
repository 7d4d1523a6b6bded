#include "platform/base/process_ids.h"

#include <pthread.h>
#include <unistd.h>

namespace {

// Each thread asks the host once (a log line asks for every line). 0 is no thread's id: not asked yet.
thread_local DWORD t_threadId = 0;

// A child made by fork() keeps the parent's thread-local values but has a thread id of its own:
// the one thread it starts with forgets the parent's.
void ForgetThreadIdInChild() { t_threadId = 0; }

const bool g_watchingForks = pthread_atfork(nullptr, nullptr, ForgetThreadIdInChild) == 0;

}  // namespace

extern "C" DWORD GetCurrentProcessId() { return static_cast<DWORD>(getpid()); }

extern "C" DWORD GetCurrentThreadId() {
  // Without the fork hook a kept id could be the parent's: ask every time then.
  if (!g_watchingForks) return static_cast<DWORD>(gettid());
  if (t_threadId == 0) t_threadId = static_cast<DWORD>(gettid());
  return t_threadId;
}
