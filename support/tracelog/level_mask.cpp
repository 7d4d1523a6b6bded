#include "support/tracelog/level_mask.h"

#include "platform/kernel/shared_value.h"
#include "platform/kernel/sync.h"

namespace tracelog {
namespace {

// The mask's name among the system root's shared values, and its value in a new system root.
constexpr const char* kMaskName = "KVX_Log";
constexpr LONG kInitialMask = 3;

}  // namespace

volatile LONG g_unboundMask = ~0;
std::atomic<volatile LONG*> g_levelMask{&g_unboundMask};

volatile LONG& BoundLevelMask() {
  static volatile LONG* const bound = [] {
    volatile LONG* shared = GetSharedSectionValue(kMaskName, kInitialMask);
    g_levelMask.store(shared, std::memory_order_release);
    return shared;
  }();
  return *bound;
}

}  // namespace tracelog
