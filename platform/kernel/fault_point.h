// Points between the steps by which an object table changes, where a process may be killed while
// it holds the table's lock. A test makes its own process die at one of them, to show that the
// next process to take the lock finds a table it can put right.
#pragma once

#include <cstdint>

namespace plat::kern {

// From now on, the calling process kills itself (SIGKILL) at the n-th point it reaches inside the
// lock of a system root's table; 0 turns that off.
void DieAtFaultPoint(uint32_t n);

}  // namespace plat::kern
