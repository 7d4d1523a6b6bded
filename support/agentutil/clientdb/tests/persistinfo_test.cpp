// The group GUID, persistent information, upgrade result, product data, master key and server
// address exports of agentutil, loaded from the agent folder of a simulated machine.
#include "support/agentutil/clientdb/persistinfo.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "agent/core/tests/openssl_reference.h"
#include "platform/profile/profile.h"
#include "platform/registry/registry.h"
#include "standins/testing/install.h"
#include "support/agentutil/tests/agent_machine.h"

namespace {

using namespace agentutil_test;

constexpr char kConfSection[] = "[ADMIN_CONSOLE_CLIENT_AGENT_SECTION]\r\n";
constexpr char kDataSection[] = "[DATA_FOR_CLIENT]\r\n";

// Each test gets a simulated machine of its own, puts the files it needs on it, calls the exports,
// and reads stored values back with the profile functions.
class PersistentInfo : public ::testing::Test {
 protected:
  // Empty text leaves a file with just its section header, so each key in it counts as missing.
  void Files(const std::string& conf, const std::string& data) {
    WriteFile(machine_.Conf(), std::string(kConfSection) + conf);
    WriteFile(machine_.ClientData(), std::string(kDataSection) + data);
  }
  // Any name but "conf" and "adv" means clntdata.ini. The default "<missing>" tells a key that is
  // not there from one with an empty value.
  std::wstring Value(const std::string& file, const wchar_t* section, const wchar_t* key) {
    const std::wstring path = file == "conf"  ? std::wstring(kRootFolder) + L"config\\ovraconf.ini"
                              : file == "adv" ? std::wstring(kRootFolder) + L"config\\ovraadv.ini"
                                              : L"C:\\ProgramData\\Kestrix\\clntdata.ini";
    wchar_t buffer[MAX_PATH];
    GetPrivateProfileStringW(section, key, L"<missing>", buffer, MAX_PATH, path.c_str());
    return buffer;
  }
  // On failure the buffer is returned after the mark, so "<false>:" alone says that the export
  // emptied it; a buffer left alone would give "<false>:untouched".
  std::string GroupGuid() {
    char buffer[64] = "untouched";
    return AU(GetClientGroupGUID)(buffer, sizeof(buffer)) ? buffer : std::string("<false>:") + buffer;
  }

  AgentMachine machine_;
};

TEST_F(PersistentInfo, GroupGuidFromEitherFile) {
  struct Case {
    std::string conf;
    std::string data;
    std::string guid;
  };
  // ovraconf.ini wins, and clntdata.ini is used when the value there is empty or missing. In the
  // last case 70 characters do not fit the buffer of 64, clntdata.ini has nothing to offer either,
  // and the call fails.
  const std::vector<Case> cases = {
      {"clientgrpguid=conf-guid\r\n", "clientgrpguid=data-guid\r\n", "conf-guid"},
      {"clientgrpguid=\r\n", "clientgrpguid=data-guid\r\n", "data-guid"},
      {"", "clientgrpguid=data-guid\r\n", "data-guid"},
      {"", "", "<false>:"},
      {"clientgrpguid=" + std::string(70, 'g') + "\r\n", "", "<false>:"},  // does not fit 64
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.conf);
    Files(c.conf, c.data);
    EXPECT_EQ(GroupGuid(), c.guid);
  }
  EXPECT_FALSE(AU(GetClientGroupGUID)(nullptr, 10));

  Files("", "");
  EXPECT_TRUE(AU(SetClientGroupGUID)("new-guid", PERSISTENT_INFO_IN_CONF | PERSISTENT_INFO_IN_CLNTDATA));
  EXPECT_EQ(Value("conf", L"ADMIN_CONSOLE_CLIENT_AGENT_SECTION", L"clientgrpguid"), L"new-guid");
  EXPECT_EQ(Value("data", L"DATA_FOR_CLIENT", L"clientgrpguid"), L"new-guid");
  // The flags choose the files written: this call must leave the GUID stored in ovraconf.ini as it
  // was.
  EXPECT_TRUE(AU(SetClientGroupGUID)("only-data", PERSISTENT_INFO_IN_CLNTDATA));
  EXPECT_EQ(Value("conf", L"ADMIN_CONSOLE_CLIENT_AGENT_SECTION", L"clientgrpguid"), L"new-guid");
  // A GUID too long for its field is refused and erases nothing.
  EXPECT_FALSE(AU(SetClientGroupGUID)(std::string(100, 'x').c_str(), PERSISTENT_INFO_IN_CONF));
  EXPECT_EQ(Value("conf", L"ADMIN_CONSOLE_CLIENT_AGENT_SECTION", L"clientgrpguid"), L"new-guid");
  EXPECT_FALSE(AU(SetClientGroupGUID)(nullptr, PERSISTENT_INFO_IN_CONF));
}

TEST_F(PersistentInfo, PersistentRecordReadsWhereItIsAsked) {
  const std::string conf = "clientgrpguid=conf-guid\r\nclientdlpstatus=2\r\nserver_ip=10.0.0.5\r\n";
  const std::string data = "clientgrpguid=data-guid\r\nclientdlpstatus=1\r\nclntinstnetwk=-7\r\nserver_ip=10.9.9.9\r\n";
  struct Case {
    DWORD where;
    DWORD what;
    std::string guid;
    int dlp;
    int network;
    std::wstring server;
  };
  // For the server address, 1 reads ovraconf.ini, 2 reads clntdata.ini, 3 prefers ovraconf.ini,
  // and 0 reads nothing yet succeeds. For the other three fields, 2 means ovraconf.ini first and
  // clntdata.ini for what is missing there, so the GUID is "conf-guid" and the network value -7.
  // With 1 there is no second file to turn to, and the missing network value becomes 0.
  const std::vector<Case> cases = {
      {1, 8, "keep", 9, 9, L"10.0.0.5"},
      {2, 8, "keep", 9, 9, L"10.9.9.9"},
      {3, 8, "keep", 9, 9, L"10.0.0.5"},
      {1, 1 | 2 | 4, "conf-guid", 0, 0, L"keep"},   // "2" reads as off; no network value in ovraconf.ini
      {2, 1 | 2 | 4, "conf-guid", 0, -7, L"keep"},  // ovraconf.ini first; its "2" is a value, not missing
      {0, 8, "keep", 9, 9, L"keep"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.where << "/" << c.what);
    Files(conf, data);
    // The fields start with marks, "keep" and 9, so that a field that was not asked for can be
    // seen to stay untouched.
    CLIENT_AGENT_PERSISTENT_INFO info;
    std::strcpy(info.clientgrpguid, "keep");
    info.clientdlpstatus = 9;
    info.clntinstnetwk = 9;
    const std::wstring keep = L"keep";
    std::memcpy(info.server_ip, keep.c_str(), (keep.size() + 1) * sizeof(WCHAR));
    ASSERT_TRUE(AU(GetClientAgentPersistentInfo)(c.where, c.what, &info));
    EXPECT_STREQ(info.clientgrpguid, c.guid.c_str());
    EXPECT_EQ(int{info.clientdlpstatus}, c.dlp);
    EXPECT_EQ(int{info.clntinstnetwk}, c.network);
    WCHAR server[MAX_PATH];
    std::memcpy(server, info.server_ip, sizeof(server));
    EXPECT_EQ(std::wstring(server), c.server);
  }

  Files("", "clientdlpstatus=1\r\n");
  CLIENT_AGENT_PERSISTENT_INFO info{};
  ASSERT_TRUE(AU(GetClientAgentPersistentInfo)(PERSISTENT_INFO_IN_CLNTDATA, PERSISTENT_INFO_DLP_STATUS, &info));
  EXPECT_EQ(int{info.clientdlpstatus}, 1) << "missing in ovraconf.ini: from clntdata.ini";
  EXPECT_FALSE(AU(GetClientAgentPersistentInfo)(1, 15, nullptr));
}

TEST_F(PersistentInfo, PersistentRecordIsWrittenWhereItIsAsked) {
  Files("", "");
  CLIENT_AGENT_PERSISTENT_INFO info{};
  std::strcpy(info.clientgrpguid, "g-1");
  info.clientdlpstatus = 5;
  info.clntinstnetwk = -3;
  const std::wstring server = L"srv.example.test";
  std::memcpy(info.server_ip, server.c_str(), (server.size() + 1) * sizeof(WCHAR));
  // 15 is 1 | 2 | 4 | 8 and asks for all four fields. The later call for ovraconf.ini asks for the
  // network value alone, which must not bring the server address with it.
  ASSERT_TRUE(AU(SetClientAgentPersistentInfo)(PERSISTENT_INFO_IN_CLNTDATA, 15, &info));
  EXPECT_EQ(Value("data", L"DATA_FOR_CLIENT", L"clientgrpguid"), L"g-1");
  EXPECT_EQ(Value("data", L"DATA_FOR_CLIENT", L"clientdlpstatus"), L"0") << "only 1 is on";
  EXPECT_EQ(Value("data", L"DATA_FOR_CLIENT", L"clntinstnetwk"), L"-3");
  EXPECT_EQ(Value("data", L"DATA_FOR_CLIENT", L"server_ip"), L"srv.example.test");
  EXPECT_EQ(Value("conf", L"ADMIN_CONSOLE_CLIENT_AGENT_SECTION", L"clientgrpguid"), L"<missing>");
  ASSERT_TRUE(AU(SetClientAgentPersistentInfo)(PERSISTENT_INFO_IN_CONF, PERSISTENT_INFO_INST_NETWORK, &info));
  EXPECT_EQ(Value("conf", L"ADMIN_CONSOLE_CLIENT_AGENT_SECTION", L"clntinstnetwk"), L"-3");
  EXPECT_EQ(Value("conf", L"ADMIN_CONSOLE_CLIENT_AGENT_SECTION", L"server_ip"), L"<missing>");
  EXPECT_FALSE(AU(SetClientAgentPersistentInfo)(1, 15, nullptr));
}

TEST_F(PersistentInfo, UpgradeResultAndStatus) {
  UPGRD_CMD_INFO info;
  WriteFile(machine_.Agent("config/UPResult.ini"), "[UPGRD_RESULT_INFO]\r\nUPCMDGUID=cmd-42\r\nUPActLog=3\r\n");
  ASSERT_TRUE(AU(GetUpgrdCmdInfoFromINI)((std::wstring(kRootFolder) + L"config\\UPResult.ini").c_str(), &info));
  EXPECT_EQ(int{info.UPActLog}, 3);
  EXPECT_STREQ(info.UPCMDGUID, "cmd-42");

  // The file now has no upgrade section. The call still succeeds and sets both fields, to 0 and to
  // empty text, so what the caller had in them does not survive.
  WriteFile(machine_.ClientData(), "[OTHER]\r\nx=1\r\n");
  std::strcpy(info.UPCMDGUID, "stale");
  ASSERT_TRUE(AU(GetUpgrdCmdInfoFromINI)(nullptr, &info));
  EXPECT_EQ(int{info.UPActLog}, 0);
  EXPECT_STREQ(info.UPCMDGUID, "");
  ASSERT_TRUE(AU(GetUpgrdCmdInfoFromINI)(L"C:\\none.ini", &info));
  EXPECT_EQ(int{info.UPActLog}, 0);
  EXPECT_FALSE(AU(GetUpgrdCmdInfoFromINI)(nullptr, nullptr));

  // Above 2147483647, the largest signed 32-bit number: written as a signed value it would be
  // stored as -294967296.
  ASSERT_TRUE(AU(SetAVUpgradeStatus)(4000000000u));
  EXPECT_EQ(Value("adv", L"AV_CONFIG_FLAGS", L"upgradestatus"), L"4000000000");
}

TEST_F(PersistentInfo, ProductDataFromTheProductsModule) {
  char text[64] = "untouched";
  EXPECT_FALSE(AU(GetAvData)(text, sizeof(text))) << "no product installed";

  // The product is found through the registry: the Path value under App Paths names the folder,
  // and the module in it supplies the version text. Module, version file and key are all in place
  // before the export is asked again.
  standins::testing::InstallModule(machine_.Root("c/Program Files/Norvale"), "prodquery.dll");
  WriteFile(machine_.Root("c/Program Files/Norvale/prodquery.ini"), "[ProductQuery]\r\nVersion=22.1.0.14\r\n");
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\Scanner.exe",
                            0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  const std::wstring folder = L"C:\\Program Files\\Norvale\\";
  RegSetValueExW(key, L"Path", 0, REG_SZ, reinterpret_cast<const BYTE*>(folder.c_str()),
                 static_cast<DWORD>((folder.size() + 1) * sizeof(WCHAR)));
  RegCloseKey(key);

  ASSERT_TRUE(AU(GetAvData)(text, sizeof(text)));
  EXPECT_STREQ(text, "22.1.0.14");
  // The version needs 9 characters and a terminator. When it does not fit, the buffer keeps its
  // old text, unlike the group GUID's buffer, which is emptied on failure.
  char small[5] = "keep";
  EXPECT_FALSE(AU(GetAvData)(small, sizeof(small)));
  EXPECT_STREQ(small, "keep");
  EXPECT_FALSE(AU(GetAvData)(nullptr, 10));
}

// The interleaved text runs from the ends of both texts; once the shorter one is used up, the
// padding character "#" takes its place, so the padding fills the final pairs.
TEST_F(PersistentInfo, MasterKeyIsTheDigestOfTheInterleavedTexts) {
  // Traced for "abc" and "vwxyz": the pairs cz, by and ax come from the ends, then "#" is paired
  // with w and v, giving "czbyax#w#v". Swapping the texts swaps the letters of each pair, so the
  // order of the arguments matters.
  struct Case {
    std::string first;
    std::string second;
    bool ok;
    std::string interleaved;
  };
  // 103 characters against one give "ab" and 102 pairs "a#", 206 characters in all. One character
  // more in the first text and the call fails.
  std::string longest = "ab";
  for (int i = 0; i < 102; ++i) longest += "a#";
  const std::vector<Case> cases = {
      {"abc", "vwxyz", true, "czbyax#w#v"},
      {"vwxyz", "abc", true, "zcybxaw#v#"},
      {"", "", true, ""},
      {"00:1A:2B", "guid", true, "Bd2i:uAg1#:#0#0#"},
      {std::string(103, 'a'), "b", true, longest},
      {std::string(104, 'a'), "b", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first + " / " + c.second);
    BYTE key[20];
    // Filled with 0xEE so that the clearing on failure shows: all 20 bytes must be zero then, not
    // just the 16 of a digest.
    std::memset(key, 0xEE, sizeof(key));
    // Holds the size of the buffer on entry and the 16 bytes of the MD5 digest on success; a
    // buffer of 8 is refused below.
    DWORD size = sizeof(key);
    ASSERT_EQ(AU(DeriveMasterKey)(c.first.c_str(), c.second.c_str(), key, &size), c.ok);
    if (!c.ok) {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(key), sizeof(key)), std::string(sizeof(key), '\0')) << "cleared";
      continue;
    }
    EXPECT_EQ(size, 16u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(key), 16), reference::Md5(c.interleaved));
  }
  BYTE key[16];
  DWORD small = 8;
  EXPECT_FALSE(AU(DeriveMasterKey)("a", "b", key, &small));
  DWORD size = 16;
  EXPECT_FALSE(AU(DeriveMasterKey)(nullptr, "b", key, &size));
  EXPECT_FALSE(AU(DeriveMasterKey)("a", "b", key, nullptr));
}

TEST_F(PersistentInfo, BuildAddressesPointAtTheConfiguredServer) {
  struct Case {
    const char* url;
    DWORD size;
    bool ok;
    const char* result;
  };
  const std::vector<Case> cases = {
      {"https://buildhost:8443/builds/agent.exe", 128, true, "https://10.0.0.5:8443/builds/agent.exe"},
      {"https://10.0.0.5:8443/builds/agent.exe", 128, true, "https://10.0.0.5:8443/builds/agent.exe"},
      {"https://10.0.0.55:8443/x", 128, true, "https://10.0.0.5:8443/x"},
      {"https://BuildHost/builds/a.exe", 128, true, "https://10.0.0.5/builds/a.exe"},
      {"http://[fe80::1]:8080/a", 128, true, "http://10.0.0.5:8080/a"},
      {"https://h:1/a:b", 128, true, "https://10.0.0.5:1/a:b"},
      {"no-host-here", 128, false, "no-host-here"},
      {"https://b:1/x", 14, false, "https://b:1/x"},  // 10.0.0.5 does not fit: left whole
  };
  WriteFile(machine_.Conf(), std::string(kConfSection) + "server_ip=10.0.0.5\r\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    char narrow[128];
    std::strcpy(narrow, c.url);
    EXPECT_EQ(AU(ModifyServerURLA)(narrow, c.size), c.ok);
    EXPECT_STREQ(narrow, c.result);
    wchar_t wide[128];
    const std::string url(c.url);
    const std::string result(c.result);
    // copy() adds no terminator, so the next line sets it. Widening character by character is
    // enough because the URLs are plain ASCII.
    std::wstring(url.begin(), url.end()).copy(wide, url.size());
    wide[url.size()] = L'\0';
    EXPECT_EQ(AU(ModifyServerURL)(wide, c.size), c.ok);
    EXPECT_EQ(std::wstring(wide), std::wstring(result.begin(), result.end()));
  }
  WriteFile(machine_.Conf(), std::string(kConfSection) + "server_ip=\r\n");
  char url[64] = "https://buildhost:8443/x";
  EXPECT_FALSE(AU(ModifyServerURLA)(url, sizeof(url))) << "no server configured";
  EXPECT_STREQ(url, "https://buildhost:8443/x");
  EXPECT_FALSE(AU(ModifyServerURLA)(nullptr, 10));
}

}  // namespace
