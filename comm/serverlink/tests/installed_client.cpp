/*
 * Drives the installed library through its two exports, so objects are created and freed by the
 * DLL itself. SetUp starts the peer, installs the agent with settings built from that peer, then
 * loads the DLL from the agent's folder. NewClient needs the exports SetUp resolved; TearDown
 * undoes the work.
 */
#include "comm/serverlink/tests/installed_client.h"

#include "comm/messages/include/jsontext.h"

namespace sltest {

void InstalledClient::SetUp() {
  std::string error;
  ASSERT_TRUE(peer_.Start(&error)) << error;
  // Installed with settings that trust the peer's CA.
  agentkit::AgentInstall install = ServerLinkInstall(withAppPath_);
  install.advancedSettings = AdvancedSettings(PeerCaSetting(peer_));
  agent_ = agentkit::InstallAgent(install);
  module_ = LoadLibraryW((agent_.folder + L"serverlink.dll").c_str());
  ASSERT_NE(module_, nullptr);
  create_ = reinterpret_cast<CreateFn>(GetProcAddress(module_, "CreateCSClientObject"));
  free_ = reinterpret_cast<FreeFn>(GetProcAddress(module_, "FreeServerlinkObject"));
  ASSERT_NE(create_, nullptr);
  ASSERT_NE(free_, nullptr);
}

void InstalledClient::TearDown() {
  // Must come before FreeLibrary, since free_ points into the module. Only client_ is freed here;
  // a test frees other NewClient results itself.
  if (client_ != nullptr) free_(client_, nullptr);
  client_ = nullptr;
  peer_.Stop();
  if (module_ != nullptr) FreeLibrary(module_);
  module_ = nullptr;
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

Json::Value ParseJson(const std::string& text) {
  Json::Value v;
  EXPECT_TRUE(ReadJsonText(text, v)) << text;
  return v;
}

}  // namespace sltest
