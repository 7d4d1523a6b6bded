// An installed agent in the simulated machine of the system root in force: serverlink.dll and its
// neighbours in the agent folder, the version file, the App Paths entry and the settings folder;
// and the connection record the core would build for a peer. Shared by the tests and the benchmark.
#pragma once

#include <string>

#include "comm/serverlink/serverlink.h"
#include "tools/mgmtpeer/peer.h"

namespace sltest {

inline constexpr const wchar_t* kAgentFolder = L"C:\\Program Files\\Vuzori\\Agent\\";
inline constexpr const char* kTenantId = "TENANT-7f3a-SECRET";
inline constexpr const char* kClientGuid = "5D1C7A9E-CLIENT-GUID-SECRET";

// False with a reason when the machine or the installation cannot be made.
bool InstallAgent(bool withAppPath, std::string& error);
// A host path below the agent folder.
std::string AgentHostPath(const std::string& relative);
// Writes the advanced settings file with the given lines of its section.
void WriteAdvancedSettings(const std::string& lines);
// Names the peer's CA file in the advanced settings (and nothing else).
void TrustPeerCa(const mgmtpeer::ManagementPeer& peer);
CS_CONNECTION_OBJECT ConnectionObjectFor(const mgmtpeer::ManagementPeer& peer);

}  // namespace sltest
