// The level mask, one 32-bit value shared by every process of the system root. It is bound at the
// first call that needs it and kept in a pointer, so that a call whose level is masked out costs
// one load of the pointer, one of the mask and one test.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/kernel/sync.h"

namespace tracelog {

// Until the mask is bound this points at g_unboundMask, so the first call of any level reaches
// BoundLevelMask, which binds it.
// Hidden: the library's own code reaches both without going through its symbol table.
extern __attribute__((visibility("hidden"))) std::atomic<volatile LONG*> g_levelMask;
extern __attribute__((visibility("hidden"))) volatile LONG g_unboundMask;

// The shared mask, bound on first use. Read with ReadNoFence, changed with WriteNoFence.
volatile LONG& BoundLevelMask();

// True when `level` shares a bit with the mask.
inline bool LevelPasses(uint32_t level) {
  volatile LONG* mask = g_levelMask.load(std::memory_order_acquire);
  if (mask == &g_unboundMask) mask = &BoundLevelMask();  // once: the bound mask decides from then on
  return (level & static_cast<uint32_t>(ReadNoFence(mask))) != 0;
}

}  // namespace tracelog
