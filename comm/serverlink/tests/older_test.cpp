// The older actions' answer reader and its five-entry error block.
#include <gtest/gtest.h>

#include <cstring>

#include "comm/messages/include/jsontext.h"
#include "comm/serverlink/csclient.h"
#include "tools/mgmtpeer/peer.h"

namespace {

// Entries start at 9, a value no case below expects, so an entry that ProcessResponse leaves
// unwritten shows as a mismatch instead of passing for a zero.
struct Block {
  int e[5] = {9, 9, 9, 9, 9};
  std::vector<int> v() const { return std::vector<int>(e, e + 5); }
};

TEST(OlderAnswerTest, ErrorBlockAndConfiguration) {
  struct Case {
    const char* action;
    const char* text;
    bool result;
    std::vector<int> errors;
    CONFIG_RESPONSE config;  // for myConfigClient
  };
  // Codes fill the block from the front and the rest becomes 0; of six codes only the first five
  // are kept. A malformed allErrorCodes or text that is not JSON gives false with 1001 in the last
  // entry, yet downloadDataClient accepts the same "not json" with all zeros. Numbers absent from
  // a myConfigClient answer read as -1, so heartbeatInterval 5 alone gives {5, -1, -1}.
  const std::vector<Case> cases = {
      {"myConfigClient", R"({"allErrorCodes": [], "heartbeatInterval": 5})", true, {0, 0, 0, 0, 0}, {5, -1, -1}},
      {"myConfigClient", "null", true, {0, 0, 0, 0, 0}, {-1, -1, -1}},
      {"myConfigClient",
       R"({"heartbeatInterval": 1, "fetchConfigInterval": 2, "maxBlobUploadSize": 3})",
       true,
       {0, 0, 0, 0, 0},
       {1, 2, 3}},
      {"imaliveClient", R"({"allErrorCodes": [{"errorCode": 3}]})", true, {3, 0, 0, 0, 0}, {}},
      {"deleteClientData",
       R"({"allErrorCodes": [{"errorCode": 1}, {"errorCode": 2}, {"errorCode": 3},
         {"errorCode": 4}, {"errorCode": 5}, {"errorCode": 6}]})",
       true,
       {1, 2, 3, 4, 5},
       {}},
      {"deleteClientData", R"({"allErrorCodes": "x"})", false, {0, 0, 0, 0, 1001}, {}},
      {"deleteClientData", R"({"allErrorCodes": [{"errorCode": "x"}]})", false, {0, 0, 0, 0, 1001}, {}},
      {"deleteClientData", "not json", false, {0, 0, 0, 0, 1001}, {}},
      {"downloadDataClient", "not json", true, {0, 0, 0, 0, 0}, {}},
      {"registerKVXClient", R"({"allErrorCodes": []})", true, {0, 0, 0, 0, 0}, {}},
  };
  CCSClient client;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.action) + " " + c.text);
    Block b;
    // Sevens match no expected setting, so a field left untouched cannot pass for the -1 that
    // marks an absent one.
    CONFIG_RESPONSE config{7, 7, 7};
    EXPECT_EQ(client.ProcessResponse(c.action, c.text, b.e, 1, &config), c.result);
    EXPECT_EQ(b.v(), c.errors);
    if (std::strcmp(c.action, "myConfigClient") == 0 && c.result) {
      EXPECT_EQ(config.heartbeatInterval, c.config.heartbeatInterval);
      EXPECT_EQ(config.fetchConfigInterval, c.config.fetchConfigInterval);
      EXPECT_EQ(config.maxBlobUploadSize, c.config.maxBlobUploadSize);
    }
  }
}

TEST(OlderAnswerTest, InvalidInputSetsTheLastEntry) {
  CCSClient client;
  struct Case {
    const char* action;
    const char* text;
    int mode;
  };
  // A null or empty action, a null text and mode -1 are each refused with 1010, distinct from the
  // 1001 of an unreadable answer.
  for (const Case c : {Case{nullptr, "{}", 0}, Case{"", "{}", 0}, Case{"x", nullptr, 0}, Case{"x", "{}", -1}}) {
    Block b;
    EXPECT_FALSE(client.ProcessResponse(c.action, c.text, b.e, c.mode, nullptr));
    EXPECT_EQ(b.e[4], 1010);
  }
  // Without a block there is nowhere to put a code, so the return value alone reports the failure.
  EXPECT_FALSE(client.ProcessResponse("x", "{}", nullptr, 0, nullptr));
}

TEST(OlderAnswerTest, ProductInformationIsCutToItsBuffers) {
  CCSClient client;
  const std::string guid(150, 'G');
  Json::Value answer;
  answer["newInstallationNumer"] = "N-1";
  answer["productGUID"] = guid;
  char installation[100];
  char product[100];
  // The result for this action is a pair of pointers, installation number first. No length is
  // passed, so both sides must agree on 100 bytes per buffer.
  struct {
    char* a;
    char* b;
  } buffers{installation, product};
  Block b;
  ASSERT_TRUE(client.ProcessResponse("getKVXInformation", FastJsonText(answer).c_str(), b.e, 2, &buffers));
  EXPECT_STREQ(installation, "N-1");
  // The 150 characters are cut to 99, leaving the last byte of the buffer for the terminating
  // zero.
  EXPECT_EQ(std::string(product), guid.substr(0, 99));
}

TEST(OlderAnswerTest, CommandsAreKeptEvenWhenTheirDigestDiffers) {
  auto command = [](const char* id, const std::string& data, const std::string& md5) {
    Json::Value info;
    info["data"] = data;
    info["md5Hash"] = md5;
    Json::Value c;
    c["commandId"] = id;
    c["source"] = "SRC-GUID-0001";
    c["target"] = "TGT-GUID-0002";
    c["type"] = 4;
    // commandInfo is JSON text held in a string, so the reader has to parse it a second time to
    // reach data and md5Hash.
    c["commandInfo"] = FastJsonText(info);
    c["entryTime"] = 1700000000;
    return c;
  };
  Json::Value answer;
  answer["allErrorCodes"] = Json::Value(Json::arrayValue);
  answer["commands"].append(command("c1", "{\"a\":1}", mgmtpeer::Md5Hex("{\"a\":1}")));
  // This digest does not match the data, yet the command must still be counted and its data
  // delivered, as the checks on entry 1 show.
  answer["commands"].append(command("c2", "{\"b\":2}", "00000000000000000000000000000000"));
  answer["moreCommands"] = true;
  CCSClient client;
  COMMANDS_RESPONSE out{};
  Block b;
  ASSERT_TRUE(client.ProcessResponse("imaliveClient", FastJsonText(answer).c_str(), b.e, 1, &out));
  ASSERT_NE(out.commands, nullptr);
  ASSERT_EQ(out.count, 2u);
  EXPECT_TRUE(out.moreCommands);
  EXPECT_STREQ((*out.commands)[0].commandId, "c1");
  EXPECT_STREQ((*out.commands)[1].target, "TGT-GUID-0002");
  EXPECT_EQ((*out.commands)[1].data, "{\"b\":2}");
  EXPECT_EQ((*out.commands)[1].type, 4);
  EXPECT_EQ((*out.commands)[0].entryTime, 1700000000.0);
  // The commands belong to the caller until handed back here, so every check that reads them has
  // to come before.
  client.FreeCommands(out.commands);

  struct Case {
    const char* name;
    std::string text;
    bool result;
    uint32_t count;
  };
  // Absent or empty commands count as success, while a wrong type or an unreadable commandInfo
  // fails with 1001. All four leave count 0 and a null pointer, so there is nothing to free.
  const std::vector<Case> cases = {
      {"no commands", R"({"allErrorCodes": []})", true, 0},
      {"empty commands", R"({"commands": []})", true, 0},
      {"commands not an array", R"({"commands": {"a": 1}})", false, 0},
      {"command info not JSON", R"({"commands": [{"commandId": "x", "commandInfo": "{oops"}]})", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    COMMANDS_RESPONSE r{};
    Block e;
    EXPECT_EQ(client.ProcessResponse("getCommandsClient", c.text.c_str(), e.e, 1, &r), c.result);
    EXPECT_EQ(r.count, c.count);
    EXPECT_EQ(r.commands, nullptr);
    if (!c.result) {
      EXPECT_EQ(e.e[4], 1001);
    }
  }
}

}  // namespace
