// Restarting and shutting down the machine. Nothing here touches the host: a request is recorded in
// the registry store (HKEY_LOCAL_MACHINE\SYSTEM\SimulatedMachine\Shutdown: Restart, Timeout and
// Force, DWORD; Message, SZ), where `tools/sysroot restart` finds it and carries out what a restart
// does to the machine (the file moves and deletions scheduled for it), and a test sees it.
#pragma once

#include "platform/wintypes.h"

#define ERROR_SHUTDOWN_IN_PROGRESS 1115L
#ifndef ERROR_PRIVILEGE_NOT_HELD
#define ERROR_PRIVILEGE_NOT_HELD 1314L
#endif

extern "C" {

// The local machine only (a null or empty name; else ERROR_BAD_NETPATH); the caller must have
// enabled SeShutdownPrivilege (else ERROR_PRIVILEGE_NOT_HELD). A request already recorded and not
// yet carried out: ERROR_SHUTDOWN_IN_PROGRESS.
BOOL InitiateSystemShutdownW(LPWSTR machineName, LPWSTR message, DWORD timeout, BOOL forceAppsClosed,
                             BOOL rebootAfterShutdown);

}  // extern "C"
