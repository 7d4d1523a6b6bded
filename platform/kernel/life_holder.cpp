#include "platform/kernel/life_holder.h"

#include <linux/futex.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>

#include "platform/base/process_ids.h"

namespace plat::kern {
namespace {

// One request at a time: the requester names the lock and bumps `g_asked`; the holder locks it and
// copies `g_asked` into `g_done`. Plain futex words, so that a forked child starts from a clean slate.
pthread_mutex_t g_requestLock = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t* g_request = nullptr;
std::atomic<uint32_t> g_asked{0};
std::atomic<uint32_t> g_done{0};
std::atomic<uint32_t> g_holderTid{0};
pid_t g_holderPid = 0;  // the process whose holder thread runs; a forked child has none

void SleepWhile(const std::atomic<uint32_t>& word, uint32_t value) {
  while (word.load(std::memory_order_acquire) == value) {
    syscall(SYS_futex, &word, FUTEX_WAIT_PRIVATE, value, nullptr, nullptr, 0);
  }
}

void WakeAll(const std::atomic<uint32_t>& word) {
  syscall(SYS_futex, &word, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

void* Hold(void*) {
  uint32_t served = g_asked.load(std::memory_order_acquire);
  g_holderTid.store(GetCurrentThreadId(), std::memory_order_release);
  WakeAll(g_holderTid);
  for (;;) {
    SleepWhile(g_asked, served);
    served = g_asked.load(std::memory_order_acquire);
    // Never unlocked: the host marks it "owner died" once the process has ended.
    pthread_mutex_lock(g_request);
    g_done.store(served, std::memory_order_release);
    WakeAll(g_done);
  }
  return nullptr;
}

bool StartHolder() {
  g_asked.store(0);
  g_done.store(0);
  g_holderTid.store(0);
  // The holder takes no signal meant for the process.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, &Hold, nullptr);
  pthread_attr_destroy(&attr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (rc != 0) return false;
  pthread_setname_np(thread, "kernel-holder");
  SleepWhile(g_holderTid, 0);
  g_holderPid = getpid();
  return true;
}

// A fork while a request is under way must not leave the child's request lock taken.
void BeforeFork() { pthread_mutex_lock(&g_requestLock); }
void AfterForkInParent() { pthread_mutex_unlock(&g_requestLock); }
void AfterForkInChild() { pthread_mutex_init(&g_requestLock, nullptr); }

}  // namespace

int32_t HoldForLife(pthread_mutex_t* life) {
  static const bool forkHandlers = [] {
    return pthread_atfork(&BeforeFork, &AfterForkInParent, &AfterForkInChild) == 0;
  }();
  (void)forkHandlers;
  pthread_mutex_lock(&g_requestLock);
  int32_t tid = 0;
  if (g_holderPid == getpid() || StartHolder()) {
    g_request = life;
    const uint32_t ticket = g_asked.load(std::memory_order_relaxed) + 1;
    g_asked.store(ticket, std::memory_order_release);
    WakeAll(g_asked);
    SleepWhile(g_done, ticket - 1);
    tid = static_cast<int32_t>(g_holderTid.load(std::memory_order_acquire));
  }
  pthread_mutex_unlock(&g_requestLock);
  return tid;
}

}  // namespace plat::kern
