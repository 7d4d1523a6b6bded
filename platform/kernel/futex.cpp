#include "platform/kernel/futex.h"

#include <errno.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>

#ifndef SYS_futex_waitv
#define SYS_futex_waitv 449
#endif

namespace plat::kern {

static_assert(sizeof(std::atomic<uint32_t>) == 4, "futex words are plain 32-bit words");

bool FutexWaitAny(const FutexWord* words, size_t count, const timespec* until) {
  futex_waitv vec[kMaxFutexWords];
  if (count > kMaxFutexWords) count = kMaxFutexWords;
  for (size_t i = 0; i < count; ++i) {
    vec[i].val = words[i].expected;
    vec[i].uaddr = reinterpret_cast<uintptr_t>(words[i].word);
    vec[i].flags = FUTEX_32 | (words[i].processPrivate ? FUTEX_PRIVATE_FLAG : 0);
    vec[i].__reserved = 0;
  }
  const long rc =
      syscall(SYS_futex_waitv, vec, static_cast<unsigned>(count), 0u, until, static_cast<long>(CLOCK_MONOTONIC));
  // A woken word, a changed value (EAGAIN), a signal or the time limit all send the caller back to
  // re-check its condition.
  return !(rc < 0 && errno == ENOSYS);
}

void FutexWakeAll(const std::atomic<uint32_t>* word, bool processPrivate) {
  syscall(SYS_futex, word, processPrivate ? FUTEX_WAKE_PRIVATE : FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

}  // namespace plat::kern
