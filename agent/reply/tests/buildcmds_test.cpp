// The build, service-pack and upgrade commands: the address records slot by slot, the versions
// kept, the upgrade data in clntdata.ini, and what prepsetup hands to the recording build fetcher.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "agent/reply/tests/client_fixture.h"

namespace {

// With registration status 3 this tenant makes the roaming cases; with status 0 it is a plain
// on-premises client.
constexpr const char* kOnPremTenant = R"({"tenantId":"T-1","csUrl":"cs.example","onPrem":true})";

// A build-address record with the given slots (offset, text).
std::string Record(const std::vector<std::pair<size_t, std::string>>& slots) {
  // The block starts as zero bytes, and replace swaps exactly as many bytes as it writes, so the
  // size stays kBuildUrlBlockSize. A 12-character text at offset 1024 fills bytes 1024 to 1035 and
  // the rest stays zero. Tests compare whole blocks, so stray bytes in an unused slot fail them
  // too.
  std::string block(kBuildUrlBlockSize, '\0');
  for (const auto& [offset, text] : slots) block.replace(offset, text.size(), text);
  return block;
}

// Base for tests that send a command through Set and then check the stored records and the
// arguments the recording fetcher was given.
class BuildCommands : public ClientContextTest {
 protected:
  // Roaming takes both parts: an on-premises tenant file and registration status 3.
  void Roam() {
    WriteTenant(kOnPremTenant);
    const int32_t registered = 3;
    ASSERT_TRUE(SetClientRegStatus(&registered, true));
  }
};

// Command 115 fills one record of 1024-byte slots: avua at 0, avin at 1024, avser at 2048 and two
// avpr entries at 3072 and 4096. The cloud cases succeed with avin or a peer and fail without
// both. On premises, avin alone is refused unless the client roams, and is accepted once avser
// comes with it.
TEST_F(BuildCommands, ProductBuildAddresses) {
  // Longer than a slot: of the 1500 characters 1023 are kept, which leaves the last of the slot's
  // 1024 bytes for the terminating zero.
  const std::string longText(1500, 'L');
  struct Case {
    const char* name;
    const char* tenant;
    bool roaming;
    std::string payload;
    BOOL result;
    std::optional<std::string> record;  // none: nothing stored
  };
  const char* cloud = R"({"tenantId":"T-1","onPrem":false})";
  // In the case with every slot filled, the third peer is missing from the expected record,
  // because there are two peer slots.
  const std::vector<Case> cases = {
      {"only avin", cloud, false, R"({"avin":"http://in/av"})", TRUE, Record({{1024, "http://in/av"}})},
      {"ua and server without avin or avpr", cloud, false, R"({"avua":"http://ua","avser":"http://ser"})", FALSE,
       std::nullopt},
      {"one peer", cloud, false, R"({"avpr":["http://p1"]})", TRUE, Record({{3072, "http://p1"}})},
      {"every slot", cloud, false,
       R"({"avua":"http://ua","avin":"http://in","avser":"http://ser","avpr":["http://p1","http://p2","http://p3"]})",
       TRUE,
       Record({{0, "http://ua"}, {1024, "http://in"}, {2048, "http://ser"}, {3072, "http://p1"}, {4096, "http://p2"}})},
      {"empty peer array", cloud, false, R"({"avpr":[]})", FALSE, std::nullopt},
      {"on premises without ua or server", kOnPremTenant, false, R"({"avin":"http://in"})", FALSE, std::nullopt},
      {"on premises and roaming", kOnPremTenant, true, R"({"avin":"http://in"})", TRUE, Record({{1024, "http://in"}})},
      {"on premises with server", kOnPremTenant, false, R"({"avin":"http://in","avser":"http://ser"})", TRUE,
       Record({{1024, "http://in"}, {2048, "http://ser"}})},
      {"long value cut at 1023", cloud, false, "{\"avin\":\"" + longText + "\"}", TRUE,
       Record({{1024, longText.substr(0, 1023)}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one installed agent. Without the deletion a refused command would leave the
    // previous case's record in place, and the check for nothing stored would fail.
    DeleteClientBlobData(DB_ID_CLIENT_BUILD_URLS);
    WriteTenant(c.tenant);
    const int32_t relay = c.roaming ? 3 : 0;
    ASSERT_TRUE(SetClientRegStatus(&relay, true));
    // Discards what was logged so far, so the message check below sees only the text this command
    // caused.
    Logged();
    EXPECT_EQ(Set(115, c.payload.c_str()), c.result);
    EXPECT_EQ(StoredRecord(DB_ID_CLIENT_BUILD_URLS), c.record);
    // Other refused cases are judged by their result and record alone.
    if (std::string(c.name) == "on premises without ua or server") {
      EXPECT_TRUE(HasMessage(Logged(), "ClientBuildURL's and szAVBuildUrlUA's are empty"));
    }
  }
}

TEST_F(BuildCommands, UpdateBuildAddresses) {
  // Seeded so that the first command, which carries only a major member, can be shown to leave the
  // minor record untouched.
  const std::string minorBefore = Record({{1024, "http://old-minor"}});
  ASSERT_TRUE(SetClientBlobData(DB_ID_CLIENT_MINOR_BUILD_URLS, minorBefore.data(), kBuildUrlBlockSize));
  // Command 123 puts avua at 0 and avin at 1024 as command 115 does, and adds uaua at 5120 and
  // uain at 6144. The slots between stay zero.
  EXPECT_TRUE(Set(123, R"({"major":{"avua":"http://ua/av","avin":"http://in/av","uaua":"http://ua/ua",)"
                       R"("uain":"http://in/ua"}})"));
  const std::string major =
      Record({{0, "http://ua/av"}, {1024, "http://in/av"}, {5120, "http://ua/ua"}, {6144, "http://in/ua"}});
  EXPECT_EQ(StoredRecord(DB_ID_CLIENT_BUILD_URLS), major);
  EXPECT_EQ(StoredRecord(DB_ID_CLIENT_MINOR_BUILD_URLS), minorBefore);

  EXPECT_TRUE(Set(123, R"({"major":{},"minor":{"avin":"http://in/minor"}})"));
  EXPECT_EQ(StoredRecord(DB_ID_CLIENT_BUILD_URLS), major) << "an empty member leaves its record";
  EXPECT_EQ(StoredRecord(DB_ID_CLIENT_MINOR_BUILD_URLS), Record({{1024, "http://in/minor"}}));
  // An object with neither member is accepted as well.
  EXPECT_TRUE(Set(123, "{}"));
}

// Command 116 without an address handles just the version, kept as a major and a minor byte.
// Stored 5.0 with spv 5.1 becomes 5.1 and the download flag is cleared. Stored 5.1 or 6.0 stays,
// and so does the flag. With nothing stored 5.1 counts as new, and a bare 6 is read as 6.0.
TEST_F(BuildCommands, ServicePackVersionAndDownloadFlag) {
  struct Case {
    std::optional<std::array<BYTE, 2>> stored;
    const char* spv;
    std::array<BYTE, 2> version;
    uint32_t flag;
  };
  const std::vector<Case> cases = {
      {std::array<BYTE, 2>{5, 0}, "5.1", {5, 1}, 0}, {std::array<BYTE, 2>{5, 1}, "5.1", {5, 1}, 1},
      {std::array<BYTE, 2>{6, 0}, "5.1", {6, 0}, 1}, {std::nullopt, "5.1", {5, 1}, 0},
      {std::array<BYTE, 2>{5, 0}, "6", {6, 0}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spv);
    // The case with no stored version would otherwise start with the one the case before it left.
    DeleteClientBlobData(DB_ID_CLIENT_SP_VERSION);
    if (c.stored) {
      ASSERT_TRUE(SetClientBlobData(DB_ID_CLIENT_SP_VERSION, c.stored->data(), 2));
    }
    // Starts at 1 in each case, so a 0 afterwards shows that the command cleared it.
    const uint32_t downloaded = 1;
    ASSERT_TRUE(SetClientBlobData(DB_ID_CLIENT_SP_DOWNLOAD_FLAG, &downloaded, 4));
    EXPECT_TRUE(Set(116, (std::string("{\"spv\":\"") + c.spv + "\"}").c_str()));
    EXPECT_EQ((Blob<std::array<BYTE, 2>>(DB_ID_CLIENT_SP_VERSION)), c.version);
    EXPECT_EQ(Blob<uint32_t>(DB_ID_CLIENT_SP_DOWNLOAD_FLAG), c.flag);
  }
  EXPECT_FALSE(FetcherStarted()) << "no address: nothing started";
}

// The addresses the build fetcher gets for a service pack: with the product installed the pair;
// without it each joined with the product's build address; unusable ones count as missing.
TEST_F(BuildCommands, ServicePackAddresses) {
  // The cases without the product need both addresses: avua becomes the second half of a joined
  // spua, avin that of a joined spin.
  const std::string product = Record({{0, "http://ua/av"}, {1024, "http://in/av"}});
  ASSERT_TRUE(SetClientBlobData(DB_ID_CLIENT_BUILD_URLS, product.data(), kBuildUrlBlockSize));
  struct Case {
    const char* name;
    bool installed;
    bool roaming;
    std::string payload;
    std::vector<std::string> args;  // empty: the fetcher is not started
  };
  // spua gets /update/build/ appended, while spin is passed unchanged. When roaming, spua is the
  // first argument and spin the second; if one of them is missing or unusable, the other fills
  // both places. Without the product, the first argument becomes spua with its suffix, the mark
  // [#^#], then avua with its suffix; a joined spin is spin, the mark and avin, without suffixes.
  const std::vector<Case> cases = {
      {"installed, roaming",
       true,
       true,
       R"({"spua":"http://ua/sp","spin":"http://in/sp/"})",
       {"http://ua/sp/update/build/", "http://in/sp/", "-CASP"}},
      {"installed, cloud: the internet address",
       true,
       false,
       R"({"spin":"http://in/sp/"})",
       {"http://in/sp/", "http://in/sp/", "-CASP"}},
      {"not installed: joined with the product's",
       false,
       false,
       R"({"spua":"http://ua/sp"})",
       {"http://ua/sp/update/build/[#^#]http://ua/av/update/build/",
        "http://ua/sp/update/build/[#^#]http://ua/av/update/build/", "-CASP"}},
      {"not installed, roaming",
       false,
       true,
       R"({"spua":"http://ua/sp","spin":"http://in/sp/"})",
       {"http://ua/sp/update/build/[#^#]http://ua/av/update/build/", "http://in/sp/[#^#]http://in/av", "-CASP"}},
      {"roaming, a character beyond the C locale: spin twice",
       true,
       true,
       "{\"spua\":\"http://ua/\xC4\x80\",\"spin\":\"http://in/sp/\"}",
       {"http://in/sp/", "http://in/sp/", "-CASP"}},
      {"a blank makes the address missing",
       true,
       true,
       R"({"spua":"http://ua/a b","spin":"http://in/sp/"})",
       {"http://in/sp/", "http://in/sp/", "-CASP"}},
      {"a quote makes it missing", true, false, R"({"spin":"http://in/\"x"})", {}},
      {"the joining mark makes it missing", true, false, R"({"spin":"http://in/[#^#]x"})", {}},
      {"a control character makes it missing", true, false, R"({"spin":"http://in/\tx"})", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.installed) {
      InstallProduct();
    } else {
      // Removes the key that InstallProduct wrote for an earlier case. The result is ignored
      // because the key may not exist.
      RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\Scanner.exe");
    }
    if (c.roaming) {
      Roam();
    } else {
      WriteTenant(R"({"tenantId":"T-1","onPrem":false})");
    }
    // Cases whose only address is unusable still return TRUE; that the address was turned down
    // shows in the fetcher not being started.
    EXPECT_TRUE(Set(116, c.payload.c_str()));
    // A fetcher that was started writes its arguments within moments.
    EXPECT_EQ(FetcherArgs(c.args.empty() ? std::chrono::milliseconds(1500) : std::chrono::seconds(10)), c.args);
  }
}

// The product is not installed and no product build record is stored, so there is nothing to join
// spin with. Unlike an unusable service-pack address, this fails the command.
TEST_F(BuildCommands, ServicePackWithoutProductAddressesFails) {
  EXPECT_FALSE(Set(116, R"({"spin":"http://in/sp/"})"));
  EXPECT_TRUE(HasMessage(Logged(), "Empty AV build urls"));
  EXPECT_FALSE(FetcherStarted());
}

// Uses an agent of version 2.1, so 2.2 and 3.0 count as upgrades. SetUp runs on the complete
// object, so its call to Version reaches this override.
class UpgradeCommands : public BuildCommands {
 protected:
  agentkit::VerCnfContent Version() const override {
    agentkit::VerCnfContent version;
    version.major = 2;
    version.minor = 1;
    return version;
  }
  std::optional<std::string> ClientData() {
    // Searches by file name through the whole tree, so the tests do not depend on the folder the
    // agent picks. Having no such file is a valid result, which the test for versions that are not
    // newer accepts.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root_.Host("c/ProgramData"))) {
      if (entry.path().filename() == "clntdata.ini") return plat::testing::ReadHostFile(entry.path().string());
    }
    return std::nullopt;
  }
};

TEST_F(UpgradeCommands, NotNewerDoesNothing) {
  for (const char* version : {"2.1.0.5", "2.0.9.9", "1.9", ""}) {
    SCOPED_TRACE(version);
    for (DWORD id : {117u, 120u}) {
      EXPECT_TRUE(Set(id, (std::string(R"({"caua":"http://ua","newv":")") + version + "\"}").c_str()));
      // Logged returns new text only, so each pass has to produce its own message.
      EXPECT_TRUE(HasMessage(Logged(), "Upgrade cmd is not for client of this version"));
    }
  }
  // The commands returned TRUE, so these checks carry the proof that no version, upgrade data or
  // fetcher start came of them.
  EXPECT_EQ(Blob<uint16_t>(DB_ID_CLIENT_UP_VERSION), std::nullopt);
  const auto data = ClientData();
  // The file may be there for other reasons; it is the upgrade section that must be absent.
  EXPECT_TRUE(!data || data->find("DATA_FOR_UPGRADE") == std::string::npos);
  EXPECT_FALSE(FetcherStarted());
}

// An upgrade to 2.2 on premises without an update-agent address: the server's address for both,
// the upgrade data in clntdata.ini, the version kept with the download flag cleared.
TEST_F(UpgradeCommands, UpgradeOnPremisesUsesTheServer) {
  WriteTenant(kOnPremTenant);
  // Starts at 1, so the 0 expected below shows that the command cleared it.
  const uint32_t downloaded = 1;
  ASSERT_TRUE(SetClientBlobData(DB_ID_CLIENT_UP_DOWNLOAD_FLAG, &downloaded, 4));
  // caua is present but empty and counts as missing, so caser fills both places, without the
  // /update/build/ suffix. ca is given as well, yet this on-premises tenant is expected to use the
  // server.
  EXPECT_TRUE(Set(120, R"({"type":1,"oldv":"2.1.0.0","newv":"2.2.0.1","ca":"http://cdn/ca","av":"http://cdn/av",)"
                       R"("ua":"http://cdn/ua","caua":"","avua":"http://ua/av","uaua":"http://ua/ua",)"
                       R"("caser":"http://ser/ca","avser":"http://ser/av","uaser":"http://ser/ua"})"));
  EXPECT_EQ(FetcherArgs(), (std::vector<std::string>{"http://ser/ca", "http://ser/ca", "-CAUPG"}));
  EXPECT_EQ((Blob<std::array<BYTE, 2>>(DB_ID_CLIENT_UP_VERSION)), (std::array<BYTE, 2>{2, 2}));
  EXPECT_EQ(Blob<uint32_t>(DB_ID_CLIENT_UP_DOWNLOAD_FLAG), 0u);
  // Compared as a whole file, so the key order, the CRLF line ends and the empty cafromua line
  // matter too.
  EXPECT_EQ(ClientData(),
            "[DATA_FOR_UPGRADE]\r\n"
            "clientguid=\r\n"
            "type=1\r\n"
            "oldversion=2.1.0.0\r\n"
            "newversion=2.2.0.1\r\n"
            "cafromcdn=http://cdn/ca\r\n"
            "avfromcdn=http://cdn/av\r\n"
            "uafromcdn=http://cdn/ua\r\n"
            "cafromua=\r\n"
            "avfromua=http://ua/av\r\n"
            "uafromua=http://ua/ua\r\n"
            "cafromser=http://ser/ca\r\n"
            "avfromser=http://ser/av\r\n"
            "uafromser=http://ser/ua\r\n");
}

// All cases upgrade to 3.0 with command 117. caua gets /update/build/ appended and ca is passed
// unchanged. In the cloud a usable caua fills both places even if ca is given, and ca fills both
// when caua is missing or contains a blank. When roaming, caua comes first and ca second.
TEST_F(UpgradeCommands, UpgradeAddresses) {
  struct Case {
    const char* name;
    const char* tenant;
    bool roaming;
    const char* payload;
    std::vector<std::string> args;
  };
  const char* cloud = R"({"tenantId":"T-1","onPrem":false})";
  const std::vector<Case> cases = {
      {"update agent first",
       cloud,
       false,
       R"({"newv":"3.0","caua":"http://ua/ca","ca":"http://cdn/ca"})",
       {"http://ua/ca/update/build/", "http://ua/ca/update/build/", "-CAUPG"}},
      {"cloud: the content network",
       cloud,
       false,
       R"({"newv":"3.0","ca":"http://cdn/ca"})",
       {"http://cdn/ca", "http://cdn/ca", "-CAUPG"}},
      {"roaming: the content network second",
       kOnPremTenant,
       true,
       R"({"newv":"3.0","caua":"http://ua/ca","ca":"http://cdn/ca"})",
       {"http://ua/ca/update/build/", "http://cdn/ca", "-CAUPG"}},
      {"an unusable update-agent address",
       cloud,
       false,
       R"({"newv":"3.0","caua":"http://ua/c a","ca":"http://cdn/ca"})",
       {"http://cdn/ca", "http://cdn/ca", "-CAUPG"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Tenant and status are both rewritten, so the roaming case does not carry over into the cloud
    // case after it.
    WriteTenant(c.tenant);
    const int32_t relay = c.roaming ? 3 : 0;
    ASSERT_TRUE(SetClientRegStatus(&relay, true));
    EXPECT_TRUE(Set(117, c.payload));
    EXPECT_EQ(FetcherArgs(), c.args);
  }
  // Nothing usable: prepsetup refuses, and so does the command.
  EXPECT_FALSE(Set(117, R"({"newv":"3.0"})"));
  EXPECT_TRUE(HasMessage(Logged(), "PrepSetupApplyUpgrade failed."));
}

}  // namespace
