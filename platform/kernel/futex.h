// Futex calls behind every wait of the kernel objects: one thread sleeps on several 32-bit words at
// once (the objects it waits for, the clock's word, the life words of mutex owners) and wakes when
// any of them changes. Words in the object tables are shared between processes; the clock's word
// is private to the process.
#pragma once

#include <time.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace plat::kern {

struct FutexWord {
  const std::atomic<uint32_t>* word;
  uint32_t expected;  // the thread sleeps only while the word still holds this value
  bool processPrivate;
};

// The most words one sleep can watch.
constexpr size_t kMaxFutexWords = 128;

// Sleeps until one of the words changes or is woken, or until the absolute CLOCK_MONOTONIC time
// `until` (null: no limit). Spurious returns are possible; callers re-check their condition.
// Returns false only when the host cannot wait on several words (an old kernel).
bool FutexWaitAny(const FutexWord* words, size_t count, const timespec* until);

// Wakes every thread sleeping on the word.
void FutexWakeAll(const std::atomic<uint32_t>* word, bool processPrivate);

}  // namespace plat::kern
