// Reading the answers of the current actions: verdict, error codes, and the commands with their
// digest.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <filesystem>

#include "comm/messages/include/jsontext.h"
#include "comm/serverlink/serverlink.h"
#include "comm/serverlink/sllog.h"
#include "platform/testing/testkit.h"
#include "tools/mgmtpeer/peer.h"

namespace {

// Feeds answer texts to CCSRespParser::ParseResponse and checks the verdict, error codes and
// command list it fills in. Texts are built in layers: mgmtpeer::CommandPayload pairs commands
// with a digest, and Answer puts such a payload into the outer object, so a case can spoil one
// member and keep the rest valid. The data id given with the text decides whether the commands are
// read at all. The digest is logged as matching or not but does not hold commands back, which one
// test confirms by reading the library's log from a temporary root.
Json::Value Parse(const std::string& text) {
  Json::Value v;
  EXPECT_TRUE(ReadJsonText(text, v)) << text;
  return v;
}

// Builds the outer object without "allErrorCodes", so even an answer with a false verdict brings
// no codes of its own.
std::string Answer(const Json::Value& payload, bool status = true) {
  Json::Value root(Json::objectValue);
  root["actionStatus"] = status;
  root["payload"] = payload;
  return FastJsonText(root);
}

TEST(RespParserTest, VerdictAndErrorCodes) {
  struct Case {
    const char* text;
    int dataId;
    bool parsed;
    bool status;
    std::vector<int> codes;
  };
  // A false `parsed` means the text was refused, which is separate from a false verdict in a
  // readable answer. In the first row -1 is dropped and 5 and 7 stay. Codes that are null or a
  // plain text are ignored, but an array holding a text fails the parse. A verdict that is not a
  // boolean reads as false. An empty array or object is refused, while [1] is accepted with a
  // false verdict.
  const std::vector<Case> cases = {
      {R"({"actionStatus": false, "allErrorCodes": [5, -1, 7]})", 0, true, false, {5, 7}},
      {R"({"actionStatus": true, "allErrorCodes": [5]})", 0, true, true, {}},  // codes count only on failure
      {R"({"actionStatus": false, "allErrorCodes": null})", 0, true, false, {}},
      {R"({"actionStatus": false, "allErrorCodes": "5"})", 0, true, false, {}},
      {R"({"actionStatus": false, "allErrorCodes": ["x"]})", 0, false, false, {}},
      {R"({"actionStatus": "yes"})", 0, true, false, {}},
      {R"({"status": "x"})", 0, true, false, {}},
      {R"({"actionStatus": true, "payload": {}})", 201, true, true, {}},
      {R"([1])", 0, true, false, {}},
      {"[]", 0, false, false, {}},
      {"{}", 0, false, false, {}},
      {"", 0, false, false, {}},
      {"<html>oops</html>", 0, false, false, {}},
      {"17", 0, false, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    CCSRespParser response;
    EXPECT_EQ(response.ParseResponse(c.text, c.dataId), c.parsed);
    // After a refused text nothing more is checked, so these cases promise nothing about the
    // fields it leaves.
    if (!c.parsed) continue;
    EXPECT_EQ(response.actionStatus, c.status);
    EXPECT_EQ(response.errorCodes, c.codes);
    // This also holds for the row with data id 201, whose commands would be read: an empty payload
    // object is accepted and leaves the list null.
    EXPECT_EQ(response.commands, nullptr);
    EXPECT_EQ(response.dataId, c.dataId);
  }
  CCSRespParser none;
  EXPECT_FALSE(none.ParseResponse(nullptr, 2));
}

TEST(RespParserTest, CommandsAreReadOnlyForHeartbeatPolicyAndRegistration) {
  Json::Value cmds = Parse(R"([{"cmdGuid": "g", "cmdPayload": {"id": 1}}])");
  // One valid text serves all ids, so a difference in the result can come only from the data id.
  const std::string good = Answer(mgmtpeer::CommandPayload(cmds));
  struct Case {
    int dataId;
    bool listed;
  };
  for (const Case c : {Case{2, true}, Case{10, true}, Case{201, true}, Case{3, false}, Case{4, false}, Case{23, false},
                       Case{0, false}}) {
    SCOPED_TRACE(c.dataId);
    CCSRespParser response;
    // An id whose commands are not read still parses successfully; the payload is passed over, not
    // refused.
    ASSERT_TRUE(response.ParseResponse(good.c_str(), c.dataId));
    EXPECT_EQ(response.commands != nullptr, c.listed);
  }
}

TEST(RespParserTest, CommandPayloads) {
  // Seven elements, of which two survive. An unusable element is skipped on its own and does not
  // fail the answer or stop the elements after it.
  const Json::Value cmds = Parse(R"([{}, {"cmdGuid": "g", "cmdPayload": {"id": 1}}, 5, "text",
                                    {"cmdLogActn": 300, "cmdGuid": "h"}, null, {"cmdLogActn": "x"}])");
  const Json::Value good = mgmtpeer::CommandPayload(cmds);
  CCSRespParser response;
  ASSERT_TRUE(response.ParseResponse(Answer(good).c_str(), 2));
  ASSERT_NE(response.commands, nullptr);
  const auto& list = *response.commands;
  ASSERT_EQ(list.size(), 2u);  // {}, 5, "text", null and the unreadable cmdLogActn are left out
  EXPECT_EQ(list[0].cmdLogActn, 0);
  EXPECT_EQ(list[0].cmdGuid, "g");
  EXPECT_EQ(list[0].cmdData, "{\"id\":1}\n");
  // Only the low byte is kept: 300 is 256 + 44, so the field holds 44.
  EXPECT_EQ(list[1].cmdLogActn, 300 & 0xFF);
  EXPECT_EQ(list[1].cmdGuid, "h");
  EXPECT_EQ(list[1].cmdData, "\"{}\"\n");  // a missing payload is the JSON string {}

  struct Case {
    const char* name;
    Json::Value payload;
    bool parsed;
    size_t count;
  };
  // Each variant is a copy of the good payload with one change, so its result can be put down to
  // that change.
  Json::Value noMd5 = good;
  noMd5.removeMember("md5");
  Json::Value emptyMd5 = good;
  emptyMd5["md5"] = "";
  Json::Value wrongMd5 = good;
  wrongMd5["md5"] = "x";
  Json::Value upperMd5 = good;
  std::string upper = good["md5"].asString();
  // The cast to unsigned char comes first because toupper is undefined for negative values other
  // than EOF.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  upperMd5["md5"] = upper;
  // The digest is a real one but belongs to an empty array; the commands are swapped in
  // afterwards, so digest and commands disagree.
  Json::Value otherCommandsMd5 = mgmtpeer::CommandPayload(Parse("[]"));
  otherCommandsMd5["cmds"] = cmds;
  Json::Value noCmds = good;
  noCmds.removeMember("cmds");
  Json::Value objectCmds = mgmtpeer::CommandPayload(Parse(R"({"a": 1})"));
  Json::Value emptyCmds = mgmtpeer::CommandPayload(Parse("[]"));
  // Null "cmds" counts as an empty list, while a missing "cmds" or an object in its place is
  // refused.
  Json::Value nullCmds = mgmtpeer::CommandPayload(Json::Value());
  const std::vector<Case> cases = {
      {"no md5", noMd5, false, 0},
      {"empty md5", emptyMd5, false, 0},
      {"wrong md5", wrongMd5, true, 2},  // the commands come whatever text the server digested
      {"md5 of other commands", otherCommandsMd5, true, 2},
      {"upper-case md5", upperMd5, true, 2},
      {"no cmds", noCmds, false, 0},
      {"cmds not an array", objectCmds, false, 0},
      {"empty cmds", emptyCmds, true, 0},
      {"null cmds", nullCmds, true, 0},
      {"payload a text", Json::Value("x"), false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CCSRespParser r;
    EXPECT_EQ(r.ParseResponse(Answer(c.payload).c_str(), 2), c.parsed);
    if (c.parsed) {
      // An accepted payload gives a list even when it holds no commands, so null means "not read"
      // and size 0 means "none sent".
      ASSERT_NE(r.commands, nullptr);
      EXPECT_EQ(r.commands->size(), c.count);
    }
  }
}

// The digest decides nothing but the log line: a payload whose "md5" is not the digest of its
// commands still delivers every one of them.
TEST(RespParserTest, TheMd5OnlyDecidesTheLogLine) {
  plat::testing::TempSysroot root;
  // The folder is made before the paths are set, so that the log file can be created in it when
  // the first line is written.
  std::filesystem::create_directories(root.Host("c/logs"));
  serverlink::SetLogPaths(L"C:\\logs\\serverlink.log", L"C:\\logs\\serverlink.bak");
  const Json::Value cmds = Parse(R"([{"cmdGuid": "g1", "cmdPayload": {"id": 1}}, {"cmdGuid": "g2"}])");
  Json::Value upper = mgmtpeer::CommandPayload(cmds);
  std::string digits = upper["md5"].asString();
  for (char& ch : digits) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  upper["md5"] = digits;
  struct Case {
    const char* name;
    std::string md5;
    const char* line;
  };
  // The digest is compared without regard to case: the same digits in capitals count as a match,
  // while a genuine digest of another text does not.
  const std::vector<Case> cases = {
      {"own digest", mgmtpeer::CommandPayload(cmds)["md5"].asString(), "[INFO] md5 match."},
      {"own digest in capitals", digits, "[INFO] md5 match."},
      {"a digest of another text", mgmtpeer::Md5Hex("{\"other\":1}"), "[ERROR] md5 mismatch."},
      {"not a digest", "x", "[ERROR] md5 mismatch."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without a log, so the search below sees its own lines only. In the first
    // case there is no file yet and the failed removal does no harm.
    std::remove(root.Host("c/logs/serverlink.log").c_str());
    Json::Value payload(Json::objectValue);
    payload["md5"] = c.md5;
    payload["cmds"] = cmds;
    CCSRespParser response;
    ASSERT_TRUE(response.ParseResponse(Answer(payload).c_str(), 2));
    ASSERT_NE(response.commands, nullptr);
    ASSERT_EQ(response.commands->size(), 2u);
    EXPECT_EQ((*response.commands)[0].cmdGuid, "g1");
    EXPECT_EQ((*response.commands)[0].cmdData, "{\"id\":1}\n");
    EXPECT_EQ((*response.commands)[1].cmdGuid, "g2");
    const std::string log = plat::testing::ReadHostFile(root.Host("c/logs/serverlink.log"));
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    // "md5 m" begins both possible messages, so equal first and last positions rule out a second
    // verdict of either kind.
    EXPECT_EQ(log.find("md5 m"), log.rfind("md5 m")) << log;  // one verdict per payload
  }
  // The library would otherwise keep paths that belong to this test's temporary root.
  serverlink::ClearLogPaths();
}

TEST(RespParserTest, ClearResetsEverything) {
  CCSRespParser r;
  // The verdict is false, yet the commands are still read, as the check on the list below shows.
  const std::string text = Answer(mgmtpeer::CommandPayload(Parse(R"([{"cmdGuid": "g"}])")), false);
  ASSERT_TRUE(r.ParseResponse(text.c_str(), 2));
  ASSERT_NE(r.commands, nullptr);
  // The answer carried no codes, so one is added by hand to give Clear something to remove.
  r.errorCodes.push_back(1);
  r.Clear();
  EXPECT_EQ(r.commands, nullptr);
  // The cleared data id is -1 and not 0, since 0 is an id that ParseResponse accepts.
  EXPECT_EQ(r.dataId, -1);
  EXPECT_FALSE(r.actionStatus);
  EXPECT_TRUE(r.errorCodes.empty());
}

}  // namespace
