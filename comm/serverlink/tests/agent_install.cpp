/*
 * Prepares what a server link test needs around the library: the installation to build, the
 * settings file that names the peer's CA, and a connection record for the running peer. The
 * settings helpers build on one another, from a single line through the section text to the
 * written file. The record takes its service names and port from the peer, so both sides agree on
 * the paths.
 */
#include "comm/serverlink/tests/agent_install.h"

#include <algorithm>
#include <cstring>

#include "platform/base/paths.h"
#include "platform/base/textconv.h"
#include "platform/testing/testkit.h"

namespace sltest {
namespace {

// Cuts the text to leave a terminating zero: 12 characters into an 8-byte field keep the first 7.
// `size` must be at least 1, or size - 1 wraps.
void CopyText(char* out, size_t size, const std::string& text) {
  std::memset(out, 0, size);
  std::memcpy(out, text.data(), std::min(text.size(), size - 1));
}

}  // namespace

agentkit::AgentInstall ServerLinkInstall(bool withAppPath) {
  agentkit::AgentInstall install{.modules = {"serverlink.dll", "agentutil.dll", "editioninfo.dll", "tracelog.dll",
                                             "registry.dll", "agentres.dll"}};
  if (!withAppPath) install.appPath.reset();
  return install;
}

std::string AdvancedSettings(const std::string& lines) {
  return "[ADMIN_CONSOLE_CLIENT_AGENT_ADV_SECTION]\r\n" + lines;
}

void WriteAdvancedSettings(const agentkit::InstalledAgent& agent, const std::string& lines) {
  plat::testing::WriteHostFile(agent.AdvancedSettings(), AdvancedSettings(lines));
}

std::string PeerCaSetting(const mgmtpeer::ManagementPeer& peer) {
  // The peer knows its CA file by a host path, while the setting takes a Windows path. The closing
  // line break lets callers append further settings.
  return "servercafile=" + plat::WideToUtf8Lossy(plat::HostToWindowsPath(peer.caFile())) + "\r\n";
}

void TrustPeerCa(const agentkit::InstalledAgent& agent, const mgmtpeer::ManagementPeer& peer) {
  WriteAdvancedSettings(agent, PeerCaSetting(peer));
}

// The port is read at the time of the call, so a peer that was restarted needs a new record.
CS_CONNECTION_OBJECT ConnectionObjectFor(const mgmtpeer::ManagementPeer& peer) {
  CS_CONNECTION_OBJECT init{};
  CopyText(init.tenantId, sizeof init.tenantId, kTenantId);
  CopyText(init.clientGuid, sizeof init.clientGuid, kClientGuid);
  CopyText(init.clientVersion, sizeof init.clientVersion, "10.6");
  CopyText(init.locale, sizeof init.locale, "en-US");
  const auto& c = peer.config();
  CopyText(init.info.csUrl, sizeof init.info.csUrl, "localhost");
  CopyText(init.info.csAppNm, sizeof init.info.csAppNm, c.app);
  CopyText(init.info.csSrvCl, sizeof init.info.csSrvCl, c.clientService);
  CopyText(init.info.csSrvRp, sizeof init.info.csSrvRp, c.reportService);
  CopyText(init.info.csSrvNe, sizeof init.info.csSrvNe, c.responseService);
  CopyText(init.info.csSrvPo, sizeof init.info.csSrvPo, c.policyService);
  CopyText(init.info.csSrvGn, sizeof init.info.csSrvGn, c.generalService);
  init.info.csPrtNo = peer.port();
  return init;
}

}  // namespace sltest
