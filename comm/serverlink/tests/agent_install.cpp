#include "comm/serverlink/tests/agent_install.h"

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "platform/base/paths.h"
#include "platform/base/textconv.h"
#include "platform/registry/registry.h"
#include "platform/testing/testkit.h"
#include "standins/testing/install.h"
#include "support/editioninfo/tests/vercnf_fixture.h"
#include "tools/sysroot/machine.h"

namespace sltest {
namespace {

// The App Paths entry of the installed version's service (version 10.6 of the ver.cnf fixture).
constexpr const wchar_t* kAppPathsKey = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\agentsvc1006.exe";

bool SetAppPath(const wchar_t* path) {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kAppPathsKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
      ERROR_SUCCESS) {
    return false;
  }
  const std::wstring text(path);
  const bool ok = RegSetValueExW(key, L"Path", 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                                 static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR))) == ERROR_SUCCESS;
  RegCloseKey(key);
  return ok;
}

void CopyText(char* out, size_t size, const std::string& text) {
  std::memset(out, 0, size);
  std::memcpy(out, text.data(), std::min(text.size(), size - 1));
}

}  // namespace

std::string AgentHostPath(const std::string& relative) {
  return plat::SysrootDir().value_or("") + "/c/Program Files/Vuzori/Agent/" + relative;
}

bool InstallAgent(bool withAppPath, std::string& error) {
  if (!sysroot::BuildMachineHere(sysroot::kDefaultProfile, &error)) return false;
  try {
    for (const char* name :
         {"serverlink.dll", "agentutil.dll", "editioninfo.dll", "tracelog.dll", "registry.dll", "agentres.dll"}) {
      standins::testing::InstallModule(AgentHostPath(""), name);
    }
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
  plat::testing::WriteHostFile(AgentHostPath("ver.cnf"), editioninfo_test::MakeVerCnf());
  std::filesystem::create_directories(AgentHostPath("config"));
  if (withAppPath && !SetAppPath(L"C:\\Program Files\\Vuzori\\Agent")) {
    error = "cannot write the App Paths entry";
    return false;
  }
  return true;
}

void WriteAdvancedSettings(const std::string& lines) {
  plat::testing::WriteHostFile(AgentHostPath("config/ovraadv.ini"),
                               "[ADMIN_CONSOLE_CLIENT_AGENT_ADV_SECTION]\r\n" + lines);
}

void TrustPeerCa(const mgmtpeer::ManagementPeer& peer) {
  WriteAdvancedSettings("servercafile=" + plat::WideToUtf8Lossy(plat::HostToWindowsPath(peer.caFile())) + "\r\n");
}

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
