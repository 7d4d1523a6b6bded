#include "platform/base/process_ids.h"

#include <unistd.h>

extern "C" DWORD GetCurrentProcessId() { return static_cast<DWORD>(getpid()); }

// Asked afresh every time rather than cached per thread: a child made by fork() keeps the
// parent's thread-local values but has a thread id of its own.
extern "C" DWORD GetCurrentThreadId() { return static_cast<DWORD>(gettid()); }
