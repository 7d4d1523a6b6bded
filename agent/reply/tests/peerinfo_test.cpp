// The download and peer update information (130, 131) and the network machines (104) on an
// installed agent with sysprobe and netscan, a fixed machine profile, the adapters and browse
// fixtures and the manual clock.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "agent/core/clientblobs.h"
#include "agent/core/tenantinfo.h"
#include "agent/reply/captpinfo.h"
#include "agent/reply/resclnt.h"
#include "agent/reply/tests/status_fixture.h"
#include "comm/messages/include/jsontext.h"
#include "platform/base/clock.h"
#include "platform/base/module.h"
#include "platform/profile/profile.h"
#include "platform/security/logon.h"
#include "platform/testing/testkit.h"
#include "tools/agentkit/install.h"

namespace {

constexpr const char* kOsText = "Microsoft Windows 10 Professional Edition 64-bit  (Build 19045)";

class PeerInfo : public StatusDocTest {
 protected:
  PeerInfo()
      : StatusDocTest({"agentutil.dll", "editioninfo.dll", "tracelog.dll", "sysprobe.dll", "netscan.dll"}, nullptr) {}

  // The peer URLs of the settings (none: the key is left out).
  void WritePeerUrls(std::optional<std::string> ip, std::optional<std::string> host) {
    std::string text = "[ADMIN_CONSOLE_CLIENT_AGENT_SECTION]\r\n";
    if (ip) text += "peerhosturl_ip=" + *ip + "\r\n";
    if (host) text += "peerhosturl_host=" + *host + "\r\n";
    plat::testing::WriteHostFile(agent_.Settings(), text);
  }
  std::string Setting(const char* key) {
    char value[2048] = {};
    const std::wstring path = agent_.folder + L"config\\ovraconf.ini";
    std::string narrow(path.begin(), path.end());
    GetPrivateProfileStringA("ADMIN_CONSOLE_CLIENT_AGENT_SECTION", key, "(none)", value, sizeof value, narrow.c_str());
    return value;
  }
  static std::string Fact(DWORD id) {
    char fact[260] = {};
    if (!GetClientBlobData(id, fact, sizeof fact)) return "missing";
    fact[259] = 0;
    return fact;
  }
  static std::optional<uint16_t> Port() {
    uint16_t port = 0;
    if (!GetClientBlobData(DB_ID_CA_P2P_UPDATE_WEBSERVERPORT, &port, sizeof port)) return std::nullopt;
    return port;
  }
  // The facts of this machine as if they had been reported already.
  static void StoreCurrentFacts(const char* address, const char* name, uint16_t port) {
    auto store = [](DWORD id, const char* text) {
      char fact[260] = {};
      std::strncpy(fact, text, 259);
      ASSERT_TRUE(SetClientBlobData(id, fact, sizeof fact));
    };
    store(DB_ID_CA_P2P_UPDATE_IPADDRESS, address);
    store(DB_ID_CA_P2P_UPDATE_ENDPOINTNAME, name);
    store(DB_ID_CA_P2P_UPDATE_SUBNET, "255.0.0.0");
    store(DB_ID_CA_P2P_UPDATE_OSVERSION, kOsText);
    ASSERT_TRUE(SetClientBlobData(DB_ID_CA_P2P_UPDATE_WEBSERVERPORT, &port, sizeof port));
  }
};

const std::string kFullPeerText = std::string("{\"osv\":\"") + kOsText +
                                  "\",\"sbnet\":\"255.0.0.0\",\"srvurls\":{\"srvhosturl\":\"https://VM:8080\","
                                  "\"srvipurl\":\"https://192.168.1.10:8080\"}}\n";

// The first request reports and stores everything (the URLs rewritten to the current address and
// name); the next finds nothing; after a failed send has been reverted everything comes again.
TEST_F(PeerInfo, FirstRequestReportsEverythingOnceAndAgainAfterRevert) {
  WritePeerUrls("https://10.0.0.5:8080", "https://OLD-NAME:8080");
  BOOL ok = FALSE;
  const std::string first = Get(131, &ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(first, kFullPeerText);
  EXPECT_EQ(Setting("peerhosturl_ip"), "https://192.168.1.10:8080");
  EXPECT_EQ(Setting("peerhosturl_host"), "https://VM:8080");
  EXPECT_EQ(Fact(DB_ID_CA_P2P_UPDATE_IPADDRESS), "192.168.1.10");
  EXPECT_EQ(Fact(DB_ID_CA_P2P_UPDATE_ENDPOINTNAME), "VM");
  EXPECT_EQ(Fact(DB_ID_CA_P2P_UPDATE_SUBNET), "255.0.0.0");
  EXPECT_EQ(Fact(DB_ID_CA_P2P_UPDATE_OSVERSION), kOsText);
  EXPECT_EQ(Port(), std::optional<uint16_t>(8080));

  EXPECT_EQ(Get(131, &ok), "");
  EXPECT_FALSE(ok);

  Json::Value sent;
  ASSERT_TRUE(ReadJsonText(first, sent));
  ASSERT_TRUE(RevertP2PDataAfterSendingFailed(sent));
  EXPECT_EQ(Get(131, &ok), kFullPeerText);
  EXPECT_TRUE(ok);
  EXPECT_EQ(Get(131, &ok), "");
}

// What one changed fact reports and rewrites.
TEST_F(PeerInfo, ChangedFactsReportAndRewriteOnlyWhatChanged) {
  struct Case {
    const char* name;
    const char* storedAddress;
    const char* storedName;
    uint16_t storedPort;
    const char* ipUrl;
    const char* text;
    const char* ipUrlAfter;
  };
  const std::vector<Case> cases = {
      // A new port: both URLs as they stand, nothing rewritten.
      {"port", "192.168.1.10", "VM", 8081, "https://192.168.1.10:8080",
       "{\"srvurls\":{\"srvhosturl\":\"https://VM:8080\",\"srvipurl\":\"https://192.168.1.10:8080\"}}\n",
       "https://192.168.1.10:8080"},
      // A new address: only the address part is replaced; scheme and port stay.
      {"address", "10.0.0.5", "VM", 8080, "http://10.0.0.5:8080",
       "{\"srvurls\":{\"srvipurl\":\"http://192.168.1.10:8080\"}}\n", "http://192.168.1.10:8080"},
      {"address with a user part", "10.0.0.5", "VM", 8080, "https://user@10.0.0.5:8080",
       "{\"srvurls\":{\"srvipurl\":\"https://192.168.1.10:8080\"}}\n", "https://192.168.1.10:8080"},
      {"nothing", "192.168.1.10", "VM", 8080, "https://192.168.1.10:8080", "", "https://192.168.1.10:8080"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WritePeerUrls(c.ipUrl, "https://VM:8080");
    StoreCurrentFacts(c.storedAddress, c.storedName, c.storedPort);
    BOOL ok = FALSE;
    EXPECT_EQ(Get(131, &ok), c.text);
    EXPECT_EQ(ok, c.text[0] != 0);
    EXPECT_EQ(Setting("peerhosturl_ip"), c.ipUrlAfter);
    EXPECT_EQ(Setting("peerhosturl_host"), "https://VM:8080");
    EXPECT_EQ(Fact(DB_ID_CA_P2P_UPDATE_IPADDRESS), "192.168.1.10");
    EXPECT_EQ(Port(), std::optional<uint16_t>(8080));
  }
}

// 10.0.0.5:8080 becoming 10.0.0.7: scheme and port stay, and the port read afterwards is 8080.
TEST_F(PeerInfo, AddressRewriteKeepsSchemeAndPort) {
  WriteTenant("10.0.0.77");
  plat::testing::WriteHostFile(root_.Host("network/adapters.txt"), "eth0 00-1A-2B-3C-4D-5E 10.0.0.7/24 - Office\n");
  WritePeerUrls("https://10.0.0.5:8080", "https://VM:8080");
  CCAPTPInfo info;
  ASSERT_TRUE(info.PopulateP2PUpdateInfo());
  StoreCurrentFacts("10.0.0.5", "VM", 8080);
  ASSERT_TRUE(SetClientBlobData(DB_ID_CA_P2P_UPDATE_SUBNET, std::string(260, '\0').data(), 260));
  std::string text;
  info.AppendP2PUpdatedInfoToJSON(text);
  EXPECT_EQ(text, "{\"sbnet\":\"255.255.255.0\",\"srvurls\":{\"srvipurl\":\"https://10.0.0.7:8080\"}}\n");
  EXPECT_EQ(Setting("peerhosturl_ip"), "https://10.0.0.7:8080");
  CCAPTPInfo after;
  ASSERT_TRUE(after.PopulateWebServerPort());
  EXPECT_EQ(after.WebServerPort(), 8080);
}

// A peer URL that cannot be rewritten (empty, no address part, a result too long) is kept as it is
// and the address is not stored, so the change is found again at the next request.
TEST_F(PeerInfo, UnrewritableAddressIsKeptAndFoundAgain) {
  struct Case {
    const char* name;
    std::string ipUrl;
    std::string text;  // the answer; empty: none
  };
  const std::string longTail = ":8080/" + std::string(1000, 'p');
  const std::vector<Case> cases = {
      {"empty", "", ""},
      {"no slashes", "10.0.0.5:8080", "{\"srvurls\":{\"srvipurl\":\"10.0.0.5:8080\"}}\n"},
      {"no colon after the slashes", "https://10.0.0.5", "{\"srvurls\":{\"srvipurl\":\"https://10.0.0.5\"}}\n"},
      // 1015 characters that would become 1026: refused rather than cut.
      {"result longer than 1023", "https://h" + longTail,
       "{\"srvurls\":{\"srvipurl\":\"https://h" + longTail + "\"}}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WritePeerUrls(c.ipUrl, "https://VM:8080");
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      CCAPTPInfo info;
      // The port comes from the same value (none from an empty one): stored as it is, so that only
      // the address counts as changed.
      EXPECT_EQ(info.PopulateP2PUpdateInfo(), !c.ipUrl.empty());
      StoreCurrentFacts("10.0.0.5", "VM", info.WebServerPort());
      std::string text;
      info.AppendP2PUpdatedInfoToJSON(text);
      EXPECT_EQ(text, c.text);
      EXPECT_EQ(Setting("peerhosturl_ip"), c.ipUrl);
      EXPECT_EQ(Fact(DB_ID_CA_P2P_UPDATE_IPADDRESS), "10.0.0.5");
    }
  }
}

// The download information: its text byte for byte, digest 49 equal to md5sum of it, an unchanged
// text answered empty, and the settings that fail it.
TEST_F(PeerInfo, DownloadInformation) {
  struct Case {
    const char* name;
    std::string advanced;
    std::optional<std::string> ipUrl;
    BOOL result;
    const char* text;
  };
  const std::string section = "[ADMIN_CONSOLE_CLIENT_AGENT_ADV_SECTION]\r\n";
  const std::vector<Case> cases = {
      {"all set", section + "avdlurlsrc=1\r\navdlstart=1655526400\r\navdlend=1655526460\r\n",
       "https://192.168.1.10:8080", TRUE,
       "{\"dlendtime\":1655526460,\"dlsrc\":1,\"dlstarttime\":1655526400,\"srvurls\":{\"srvhosturl\":"
       "\"https://VM:8080\",\"srvipurl\":\"https://192.168.1.10:8080\"}}\n"},
      {"no source", section + "avdlstart=5\r\navdlend=6\r\n", "https://192.168.1.10:8080", TRUE,
       "{\"dlendtime\":6,\"dlsrc\":0,\"dlstarttime\":5,\"srvurls\":{\"srvhosturl\":\"https://VM:8080\","
       "\"srvipurl\":\"https://192.168.1.10:8080\"}}\n"},
      {"nothing recorded", "", std::nullopt, TRUE,
       "{\"dlendtime\":0,\"dlsrc\":0,\"dlstarttime\":0,\"srvurls\":{\"srvhosturl\":\"https://VM:8080\","
       "\"srvipurl\":\"0\"}}\n"},
      {"peer source, empty ip URL", section + "avdlurlsrc=2\r\navdlstart=7\r\navdlend=x\r\n", "", TRUE,
       "{\"dlendtime\":0,\"dlsrc\":2,\"dlstarttime\":7,\"srvurls\":{\"srvhosturl\":\"https://VM:8080\","
       "\"srvipurl\":\"\"}}\n"},
      {"server source, empty ip URL", section + "avdlurlsrc=1\r\navdlstart=7\r\navdlend=8\r\n", "", FALSE, ""},
      {"empty start", section + "avdlstart=\r\navdlend=8\r\n", "https://192.168.1.10:8080", FALSE, ""},
      {"empty end", section + "avdlstart=7\r\navdlend=\r\n", "https://192.168.1.10:8080", FALSE, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(SetClientBlobData(agentreply::kDigestOfDownloadInfo, std::string(16, '\0').data(), 16));
    plat::testing::WriteHostFile(agent_.AdvancedSettings(), c.advanced);
    WritePeerUrls(c.ipUrl, "https://VM:8080");
    BOOL ok = !c.result;
    EXPECT_EQ(Get(130, &ok), c.text);
    EXPECT_EQ(ok, c.result);
    if (c.result) {
      EXPECT_EQ(StoredMd5Hex(agentreply::kDigestOfDownloadInfo), Md5Hex(c.text));
      // Unchanged: a successful empty answer, registered or not.
      for (int32_t status : {0, 3}) {
        ASSERT_TRUE(SetClientRegStatus(&status, false));
        EXPECT_EQ(Get(130, &ok), "");
        EXPECT_TRUE(ok);
      }
    }
  }
}

// One domain with two machines: two objects in netscan's order and the time; the thread impersonates
// NetworkService for the browse only. No machine fails the command.
TEST_F(PeerInfo, NetworkMachines) {
  plat::testing::WriteHostFile(root_.Host("network/browse.txt"),
                               "domain CORP\n"
                               "machine CORP WS-01 10.0 0x401003\n"
                               "machine CORP DC-01 10.0 0x40100b\n");
  plat::ClearThreadIdentitySteps();
  BOOL ok = FALSE;
  EXPECT_EQ(Get(104, &ok),
            "{\"enmtm\":1330000000000000,\"mcinf\":[{\"dnm\":\"CORP\",\"enm\":\"WS-01\",\"os\":\"Windows 10\"},"
            "{\"dnm\":\"CORP\",\"enm\":\"DC-01\",\"os\":\"Windows Server 2016 Technical Preview\"}]}\n");
  EXPECT_TRUE(ok);
  const std::vector<std::string> steps = {"logon NT AUTHORITY\\NetworkService",
                                          "impersonate NT AUTHORITY\\NetworkService", "revert"};
  EXPECT_EQ(plat::ThreadIdentitySteps(), steps);
  EXPECT_FALSE(plat::CurrentThreadIdentity().impersonating);

  for (const char* browse : {"domain CORP\n", ""}) {
    SCOPED_TRACE(browse);
    plat::testing::WriteHostFile(root_.Host("network/browse.txt"), browse);
    plat::ClearThreadIdentitySteps();
    EXPECT_EQ(Get(104, &ok), "");
    EXPECT_FALSE(ok);
    EXPECT_EQ(plat::ThreadIdentitySteps(), steps);
    EXPECT_FALSE(plat::CurrentThreadIdentity().impersonating);
  }
}

}  // namespace
