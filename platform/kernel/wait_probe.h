// For tests: how many threads of this process are asleep inside a wait function right now. A test
// that advances a manual clock first lets its waiter fall asleep, so that the wait's deadline is
// known to be measured from before the advance.
#pragma once

#include <cstdint>

namespace plat::kern {

uint32_t SleepingWaiters();

}  // namespace plat::kern
