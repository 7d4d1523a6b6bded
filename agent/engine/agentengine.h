// agentengine.dll: the agent core. The service host loads it from the agent folder, binds the two
// exports by name, calls ClientAgentCoreStartUp once when the service starts and
// ClientAgentCoreCleanUp once when it stops; in between the core runs on threads of its own (the
// heartbeat loop, two task performers, the install-status thread). The text pointers stay the
// caller's and must live until clean-up has returned.
#pragma once

#include "platform/wintypes.h"

#define AGENTENGINE_API extern "C" __attribute__((visibility("default")))

// Arguments from the start-up options: certificate and key file paths (needed for connection modes 1
// and 2 only), server name, server address, the four 16-bit fields (server port first), the five
// 32-bit fields (the first is not used), the 8-bit field and the connection mode (0, 1 or 2).
// False when the arguments are refused or the core cannot run; no thread of the core is left then.
AGENTENGINE_API bool ClientAgentCoreStartUp(const WCHAR* certFile, const WCHAR* keyFile, const WCHAR* server,
                                            const char* serverIp, WORD serverPort, WORD webServerPort,
                                            WORD firstClientPort, WORD lastClientPort, DWORD value1, DWORD timeout1,
                                            DWORD timeout2, DWORD messageSize, DWORD queueSize, BYTE ssl,
                                            DWORD connectionMode);
// Stops and releases everything start-up made. The four texts must not be null (false, nothing
// stopped); the next five values are not read; `notifyOffline` only selects a log line. After it has
// returned, ClientAgentCoreStartUp may be called again in the same process.
AGENTENGINE_API bool ClientAgentCoreCleanUp(const WCHAR* certFile, const WCHAR* keyFile, const WCHAR* server,
                                            const char* serverIp, WORD serverPort, DWORD value1, DWORD value2,
                                            DWORD value3, DWORD connectionMode, BYTE notifyOffline);
