// peerhost.dll: the maker's peer web server, loaded from the agent folder. It serves one folder of the
// machine read-only over HTTP (GET and HEAD, single byte ranges) to the other clients of the network,
// on the port named by "listening_ports" of [WEB_SERVER_CONFIG_SECTION] of the settings file it is
// given. The server runs on threads of the module from a successful InstallWebServer until
// UninstallWebServer (or the module's unload).
//
// This stand-in is set up by the file "peerhost.ini" beside the module, section [PeerHost]:
//
//   [PeerHost]
//   Folder=C:\ProgramData\Vuzori\Builds   ; the folder served (required)
//   Address=127.0.0.1                     ; the IPv4 address it listens on and publishes (default)
//   HostName=peer-01                      ; the endpoint name it publishes (default: the machine's name)
//   Journal=C:\peerhost.log               ; when given, one line per call: "<entry> <path>"
//
// On start it writes "peerhosturl_ip" and "peerhosturl_host" ("http://<address or name>:<port>") into
// [ADMIN_CONSOLE_CLIENT_AGENT_SECTION] of "ovraconf.ini" beside the given file, each only when missing.
// Only regular files inside the folder are served: no listing, no "..", no drive or absolute paths, no
// symbolic link on the way.
#pragma once

#include "platform/wintypes.h"

#define PEERHOST_API extern "C" __attribute__((visibility("default")))

// Starts the server; non-zero when it runs (also when it already ran). Fails for a missing or empty
// port, port 0, a missing folder setting, or a port it cannot listen on.
PEERHOST_API BYTE InstallWebServer(const char* iniPath);
// Stops the server and returns once its port is closed; non-zero (also when it did not run).
PEERHOST_API BYTE UninstallWebServer(const char* iniPath);
