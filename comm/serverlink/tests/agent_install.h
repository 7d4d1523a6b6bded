// The agent as the server link's tests install it with the installed-agent kit (serverlink.dll and
// its neighbours in the agent folder, the version file, the App Paths entry and the settings
// folder), the settings that point it at a peer, and the connection record the core would build for
// that peer. Shared by the tests and the benchmark.
#pragma once

#include <string>

#include "comm/serverlink/serverlink.h"
#include "tools/agentkit/install.h"
#include "tools/mgmtpeer/peer.h"

namespace sltest {

inline constexpr const char* kTenantId = "TENANT-7f3a-SECRET";
inline constexpr const char* kClientGuid = "5D1C7A9E-CLIENT-GUID-SECRET";

// serverlink.dll with the modules it loads; the App Paths entry unless `withAppPath` is false.
agentkit::AgentInstall ServerLinkInstall(bool withAppPath = true);
// The advanced settings file with the given lines of its section.
std::string AdvancedSettings(const std::string& lines);
void WriteAdvancedSettings(const agentkit::InstalledAgent& agent, const std::string& lines);
// The advanced settings line that names the peer's CA file.
std::string PeerCaSetting(const mgmtpeer::ManagementPeer& peer);
// Names the peer's CA file in the advanced settings (and nothing else).
void TrustPeerCa(const agentkit::InstalledAgent& agent, const mgmtpeer::ManagementPeer& peer);
CS_CONNECTION_OBJECT ConnectionObjectFor(const mgmtpeer::ManagementPeer& peer);

}  // namespace sltest
