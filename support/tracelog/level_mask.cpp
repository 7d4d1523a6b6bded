#include "support/tracelog/level_mask.h"

#include "platform/kernel/shared_value.h"

namespace tracelog {
namespace {

// The mask's name among the system root's shared values, and its value in a new system root.
constexpr const char* kMaskName = "KVX_Log";
constexpr uint32_t kInitialMask = 3;

std::atomic<uint32_t> g_unbound{~0u};

}  // namespace

std::atomic<std::atomic<uint32_t>*> g_levelMask{&g_unbound};

std::atomic<uint32_t>& BoundLevelMask() {
  static std::atomic<uint32_t>* const bound = [] {
    std::atomic<uint32_t>* shared = plat::SharedDword(kMaskName, kInitialMask);
    if (shared == nullptr) {
      // Without a value of the system root the process still logs, with a mask of its own.
      static std::atomic<uint32_t> own{kInitialMask};
      shared = &own;
    }
    g_levelMask.store(shared, std::memory_order_release);
    return shared;
  }();
  return *bound;
}

}  // namespace tracelog
