// agentlayout: lays the agent out in a simulated machine as the installer would, until the installer
// exists: every deliverable of the build's agent folder into the agent folder, its version file, its
// App Paths entry, its settings (talking to a management server on this machine), its log settings
// and its tenant file; and the protection product's stand-ins in the product's folder with the
// product's App Paths entry. Not part of the agent.
//
//   AGENT_SYSROOT=<root> AGENT_BIN_DIR=<build>/agent agentlayout --port N --ca FILE [--address IP]
//       [--heartbeat MIN]
// --address is the IPv4 address the server listens on (127.0.0.1 by default).
#include <json/json.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/core/tenantinfo.h"
#include "platform/base/paths.h"
#include "platform/base/textconv.h"
#include "platform/registry/registry.h"
#include "standins/testing/install.h"
#include "tools/agentkit/install.h"
#include "tools/mgmtpeer/peer.h"

namespace {

constexpr char kProductFolder[] = "C:\\Program Files\\Helmora\\Scanner";

int Usage() {
  std::fprintf(stderr,
               "usage: AGENT_SYSROOT=<root> AGENT_BIN_DIR=<agent folder> agentlayout --port N --ca FILE "
               "[--address IP] [--heartbeat MINUTES]\n");
  return 2;
}

std::string TenantText(const std::string& address, uint16_t port, int heartbeatMinutes) {
  mgmtpeer::PeerConfig peer;
  peer.address = address;
  const Json::Value tenant = mgmtpeer::TenantDocument(peer, port, "DEMO-TENANT-0001", heartbeatMinutes);
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  std::string text = Json::writeString(builder, tenant);
  char sealed[kTenantFileBufferSize] = {};
  if (!EncryptEncodeTenantInfo(text.c_str(), sealed, sizeof sealed)) return "";
  return sealed;
}

bool SetAppPath(const wchar_t* program, const std::wstring& folder) {
  const std::wstring key = std::wstring(L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\") + program;
  HKEY handle = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &handle, nullptr) !=
      ERROR_SUCCESS) {
    return false;
  }
  const LSTATUS rc = RegSetValueExW(handle, L"Path", 0, REG_SZ, reinterpret_cast<const BYTE*>(folder.c_str()),
                                    static_cast<DWORD>((folder.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(handle);
  return rc == ERROR_SUCCESS;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned port = 0;
  std::string ca;
  std::string address = "127.0.0.1";
  int heartbeat = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--port") {
      port = static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 10));
    } else if (arg == "--address") {
      address = argv[i + 1];
    } else if (arg == "--ca") {
      ca = argv[i + 1];
    } else if (arg == "--heartbeat") {
      heartbeat = std::atoi(argv[i + 1]);
    } else {
      return Usage();
    }
  }
  const char* bin = std::getenv("AGENT_BIN_DIR");
  if (port == 0 || port > 65535 || ca.empty() || bin == nullptr || !plat::SysrootDir() || heartbeat < 1) return Usage();
  try {
    agentkit::AgentInstall install;
    install.modules = agentkit::AgentDeliverables(bin);
    install.settings =
        "[ADMIN_CONSOLE_CLIENT_AGENT_SECTION]\r\nSSL_ENABLED=0\r\nserver_ip=" + address +
        "\r\nserverport=" + std::to_string(port) +
        "\r\n[ADMIN_CONSOLE_CLIENT_AGENT_LOG_SECTION]\r\nlogfile=agentsvc.log\r\nlogtracelevel_info=1\r\n";
    const std::string caPath = plat::WideToUtf8Lossy(plat::HostToWindowsPath(std::filesystem::absolute(ca).string()));
    install.advancedSettings = "[ADMIN_CONSOLE_CLIENT_AGENT_ADV_SECTION]\r\nservercafile=" + caPath + "\r\n";
    install.tenant = TenantText(address, static_cast<uint16_t>(port), heartbeat);
    if (install.tenant->empty()) throw std::runtime_error("cannot seal the tenant file");
    const agentkit::InstalledAgent agent = agentkit::InstallAgent(install);

    std::string productHost;
    if (!plat::MapPath(plat::Utf8ToWideLossy(kProductFolder), productHost))
      throw std::runtime_error("no product folder");
    for (const std::string& module : agentkit::ProductModules()) {
      if (std::filesystem::exists(std::string(bin) + "/" + module))
        standins::testing::InstallModule(productHost, module);
    }
    if (!SetAppPath(L"SCANNER.EXE", plat::Utf8ToWideLossy(kProductFolder))) {
      throw std::runtime_error("cannot write the product's App Paths entry");
    }
    std::printf("agent folder: %s (%zu modules)\nproduct folder: %s\n", agent.hostFolder.c_str(),
                install.modules.size(), productHost.c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "agentlayout: %s\n", e.what());
    return 1;
  }
  return 0;
}
