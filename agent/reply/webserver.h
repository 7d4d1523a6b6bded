// Control of the peer web server: the maker's peerhost.dll in the agent folder serves the builds this
// client downloaded to the other clients of its network. agentreply only loads it, settles a free TCP
// port for it in the advanced settings, starts and stops it. Callers must not start and stop it from two
// threads at once (the started flag is one process-wide byte, as the core expects).
#pragma once

#include <cstdint>

#include "platform/wintypes.h"

namespace agentreply {

// Starts the web server unless this process started it already and the settings say it is installed.
BOOL LoadWebServer();
// Stops it when this process started it or the settings say it is installed.
BOOL UnloadWebServer();
// Chooses a free port from "websrvstartport" (and the nine after it, then 40000 to 40009) and writes it
// as "listening_ports" of the given settings file; an empty value when none is free. TRUE unless the
// path is null.
BOOL SetWebServerPort(const char* iniPath);
// Test bind of every local IPv4 address on `port`; on failure *error holds the Winsock error (0 when
// no socket could be made).
BOOL IsPortAvailable(uint16_t port, DWORD* error);
// Whether this process started the web server (and has not stopped it since).
bool IsWebServerStarted();

}  // namespace agentreply
