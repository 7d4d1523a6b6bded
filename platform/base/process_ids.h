// Identifiers of the calling process and thread, as the host gives them: the thread id is the
// host's id of the thread (stable for its life, distinct between live threads of the machine).
#pragma once

#include "platform/wintypes.h"

extern "C" DWORD GetCurrentProcessId();
extern "C" DWORD GetCurrentThreadId();
