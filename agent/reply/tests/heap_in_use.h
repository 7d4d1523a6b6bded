// Test support: the bytes of heap the process holds right now, exact in every build, so that a test
// can hold a piece of work to giving back all it took.
#pragma once

#include <cstddef>

// Live heap bytes. Only differences between two calls mean anything: the count may wrap.
size_t HeapInUse();
