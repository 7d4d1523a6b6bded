// The thread that holds, for the whole life of the process, the locks by which the other processes
// of a system root tell that this one still runs. The host releases a robust lock when the thread
// holding it ends, not when its process does, and any thread of a process may end before the
// process (its first thread included); so a thread of the layer's own, which never ends, holds them.
#pragma once

#include <pthread.h>

#include <cstdint>

namespace plat::kern {

// Locks `life` (an initialised robust lock that nobody holds) from this process's holder thread,
// started on first use (again in a forked child). The holder's thread id, or 0 when the thread
// cannot be started.
int32_t HoldForLife(pthread_mutex_t* life);

}  // namespace plat::kern
