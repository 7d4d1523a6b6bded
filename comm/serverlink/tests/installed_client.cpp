#include "comm/serverlink/tests/installed_client.h"

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "platform/base/paths.h"
#include "platform/base/textconv.h"
#include "platform/registry/registry.h"
#include "standins/testing/install.h"
#include "support/editioninfo/tests/vercnf_fixture.h"
#include "tools/sysroot/machine.h"

namespace sltest {
namespace {

// The App Paths entry of the installed version's service (version 10.6 of the ver.cnf fixture).
constexpr const wchar_t* kAppPathsKey = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\agentsvc1006.exe";

void SetAppPath(const wchar_t* path) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kAppPathsKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  const std::wstring text(path);
  RegSetValueExW(key, L"Path", 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                 static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR)));
  RegCloseKey(key);
}

void CopyText(char* out, size_t size, const std::string& text) {
  std::memset(out, 0, size);
  std::memcpy(out, text.data(), std::min(text.size(), size - 1));
}

}  // namespace

InstalledClient::InstalledClient(mgmtpeer::PeerConfig config, bool withAppPath)
    : peer_(config), withAppPath_(withAppPath) {}

InstalledClient::~InstalledClient() = default;

std::string InstalledClient::Agent(const std::string& relative) const {
  return root_.Host("c/Program Files/Vuzori/Agent/" + relative);
}

void InstalledClient::WriteAdvancedSettings(const std::string& lines) {
  plat::testing::WriteHostFile(Agent("config/ovraadv.ini"),
                               "[ADMIN_CONSOLE_CLIENT_AGENT_ADV_SECTION]\r\n" + lines);
}

void InstalledClient::TrustPeerCa() {
  WriteAdvancedSettings("servercafile=" + plat::WideToUtf8Lossy(plat::HostToWindowsPath(peer_.caFile())) + "\r\n");
}

void InstalledClient::SetUp() {
  ASSERT_TRUE(sysroot::BuildMachineHere());
  for (const char* name :
       {"serverlink.dll", "agentutil.dll", "editioninfo.dll", "tracelog.dll", "registry.dll", "agentres.dll"}) {
    standins::testing::InstallModule(Agent(""), name);
  }
  plat::testing::WriteHostFile(Agent("ver.cnf"), editioninfo_test::MakeVerCnf());
  std::filesystem::create_directories(Agent("config"));
  if (withAppPath_) SetAppPath(L"C:\\Program Files\\Vuzori\\Agent");
  std::string error;
  ASSERT_TRUE(peer_.Start(&error)) << error;
  TrustPeerCa();
  module_ = LoadLibraryW((std::wstring(kAgentFolder) + L"serverlink.dll").c_str());
  ASSERT_NE(module_, nullptr);
  create_ = reinterpret_cast<CreateFn>(GetProcAddress(module_, "CreateCSClientObject"));
  free_ = reinterpret_cast<FreeFn>(GetProcAddress(module_, "FreeServerlinkObject"));
  ASSERT_NE(create_, nullptr);
  ASSERT_NE(free_, nullptr);
}

void InstalledClient::TearDown() {
  if (client_ != nullptr) free_(client_, nullptr);
  client_ = nullptr;
  peer_.Stop();
  if (module_ != nullptr) FreeLibrary(module_);
  module_ = nullptr;
}

CS_CONNECTION_OBJECT InstalledClient::ConnectionObject() const {
  CS_CONNECTION_OBJECT init{};
  CopyText(init.tenantId, sizeof init.tenantId, kTenantId);
  CopyText(init.clientGuid, sizeof init.clientGuid, kClientGuid);
  CopyText(init.clientVersion, sizeof init.clientVersion, "10.6");
  CopyText(init.locale, sizeof init.locale, "en-US");
  const auto& c = peer_.config();
  CopyText(init.info.csUrl, sizeof init.info.csUrl, "localhost");
  CopyText(init.info.csAppNm, sizeof init.info.csAppNm, c.app);
  CopyText(init.info.csSrvCl, sizeof init.info.csSrvCl, c.clientService);
  CopyText(init.info.csSrvRp, sizeof init.info.csSrvRp, c.reportService);
  CopyText(init.info.csSrvNe, sizeof init.info.csSrvNe, c.responseService);
  CopyText(init.info.csSrvPo, sizeof init.info.csSrvPo, c.policyService);
  CopyText(init.info.csSrvGn, sizeof init.info.csSrvGn, c.generalService);
  init.info.csPrtNo = peer_.port();
  return init;
}

IClientComm* InstalledClient::NewClient(bool initialise) {
  IClientComm* client = nullptr;
  if (!create_(&client) || client == nullptr) return nullptr;
  if (initialise) {
    const CS_CONNECTION_OBJECT init = ConnectionObject();
    EXPECT_TRUE(client->InitCSClient(&init));
  }
  return client;
}

}  // namespace sltest
