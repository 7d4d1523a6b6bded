// Threads with the system's meaning: a thread's handle is signalled when the thread ends and gives
// its exit code. Thread ids are the host's thread ids (GetCurrentThreadId).
#pragma once

#include "platform/wintypes.h"

#ifndef STILL_ACTIVE
#define STILL_ACTIVE 259u
#endif
#ifndef CREATE_SUSPENDED
#define CREATE_SUSPENDED 0x00000004u
#endif
#ifndef STACK_SIZE_PARAM_IS_A_RESERVATION
#define STACK_SIZE_PARAM_IS_A_RESERVATION 0x00010000u
#endif

typedef DWORD (*LPTHREAD_START_ROUTINE)(LPVOID parameter);

extern "C" {

// Starts a thread at once. The stack size is a hint the host's default (larger) stack satisfies;
// CREATE_SUSPENDED is not supported (ERROR_NOT_SUPPORTED).
HANDLE CreateThread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stackSize, LPTHREAD_START_ROUTINE start, LPVOID parameter,
                    DWORD creationFlags, LPDWORD threadId);
// Ends the calling thread with an exit code; the thread's own C++ objects are destroyed on the way.
[[noreturn]] void ExitThread(DWORD exitCode);
// The pseudo-handle of the calling thread (not a handle of the table: it needs no closing).
HANDLE GetCurrentThread();
BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode);

// The C run-time's thread start: a CreateThread whose handle comes back as a number (0 on failure).
uintptr_t _beginthreadex(void* security, unsigned stackSize, unsigned (*start)(void*), void* argument,
                         unsigned initFlag, unsigned* threadId);

}  // extern "C"
