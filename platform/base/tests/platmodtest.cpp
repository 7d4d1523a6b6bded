// A module for the loader's tests: exports by name, keeps state that a reload must reset, and
// depends on the platform layer (whose exports must not be reachable through it).
#include "platform/wintypes.h"

namespace {
int g_calls = 0;
}

extern "C" __attribute__((visibility("default"))) int PlatModTestAdd(int a, int b) { return a + b; }

// Counts its calls since the module was loaded.
extern "C" __attribute__((visibility("default"))) int PlatModTestCount() {
  SetLastError(ERROR_SUCCESS);
  return ++g_calls;
}
