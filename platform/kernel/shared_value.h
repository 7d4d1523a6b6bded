// 32-bit values shared by every process of one system root (a data section shared by all the
// processes that load a module, as the system offers it). A value is created with its initial
// content by the first process that asks for it; later processes see the current content.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/wintypes.h"

namespace plat {

// The shared value called `name` (at most 31 characters) of the system root in force at the call.
// The pointer stays valid for the life of the process and reads through it take no lock, so a
// caller that tests the value often keeps the pointer. Without a system root the value is private
// to the process.
std::atomic<uint32_t>* SharedDword(const char* name, uint32_t initial);

}  // namespace plat

// An extension of this platform, in place of the data section that the system lets every process
// loading a module share (its linker makes such sections, this platform's does not): the shared
// value called `name`, as above, created holding `initial`. Read it with ReadNoFence and change it
// with WriteNoFence or the Interlocked functions (platform/kernel/sync.h). Never null.
extern "C" volatile LONG* GetSharedSectionValue(const char* name, LONG initial);
