// What the installed library makes of the server's answers: commands, verdicts and error codes.
#include <gtest/gtest.h>

#include "comm/messages/include/jsontext.h"
#include "comm/serverlink/tests/installed_client.h"

namespace {

using sltest::ConnectedClient;
using sltest::ParseJson;

class AnswersTest : public ConnectedClient {};

// Heartbeat, policy and registration answers can all carry commands, and each must deliver them in
// the order they were queued.
TEST_F(AnswersTest, CommandsReachTheCallerInTheServersOrder) {
  // The second command has no "cmdLogActn" and uses "cmd" in place of "cmds"; both shapes must
  // come through.
  const Json::Value cmds = ParseJson(R"([
    {"cmdLogActn": 1, "cmdGuid": "A-1", "cmdPayload": {"cmds": [{"id": 101}]}},
    {"cmdGuid": "B-2", "cmdPayload": {"cmd": {"id": 130, "data": "x"}}}])");
  struct Case {
    const char* name;
    std::function<bool(IClientComm*, CCSRespParser**)> act;
  };
  const std::vector<Case> cases = {
      {"heartbeat", [this](IClientComm*, CCSRespParser** out) { return SendData(out); }},
      {"policy", [this](IClientComm*, CCSRespParser** out) { return SendData(out, 10); }},
      {"registration",
       [](IClientComm* c, CCSRespParser** out) {
         std::string resp = "[{\"r\":1}]";
         return c->Register(resp, out);
       }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // One answer takes the queued commands with it, so they are queued again for each row; the
    // send after the loop relies on the queue being empty.
    peer_.QueueCommands(cmds);
    CCSRespParser* response = nullptr;
    ASSERT_TRUE(k.act(client_, &response));
    ASSERT_NE(response->commands, nullptr);
    ASSERT_EQ(response->commands->size(), 2u);
    const auto& first = (*response->commands)[0];
    EXPECT_EQ(first.cmdLogActn, 1);
    EXPECT_EQ(first.cmdGuid, "A-1");
    // The payload is handed over as compact text with a line break at the end, not as the server
    // spelled it.
    EXPECT_EQ(first.cmdData, "{\"cmds\":[{\"id\":101}]}\n");
    EXPECT_EQ((*response->commands)[1].cmdGuid, "B-2");
    client_->FreeRespObject(response);
  }
  // Without pending commands the answer's payload is empty: no list.
  CCSRespParser* response = nullptr;
  ASSERT_TRUE(SendData(&response));
  EXPECT_EQ(response->commands, nullptr);
  client_->FreeRespObject(response);
}

// Separates two results: the return value says whether the answer could be read, and actionStatus
// carries the server's verdict. A refusal with error codes therefore returns true with a status of
// false.
TEST_F(AnswersTest, VerdictsAndPayloadsAsTheServerSendsThem) {
  const Json::Value someCmds = ParseJson(R"([{"cmdGuid": "Z", "cmdPayload": {}}])");
  auto answer = [](const std::string& text) { return mgmtpeer::JsonReply(ParseJson(text)); };
  Json::Value withCommands(Json::objectValue);
  withCommands["actionStatus"] = true;
  withCommands["payload"] = mgmtpeer::CommandPayload(someCmds);
  // The same commands under a digest that does not belong to them: the mismatch is logged, yet the
  // call succeeds and the commands are listed.
  Json::Value wrongDigest = withCommands;
  wrongDigest["payload"]["md5"] = "0123456789abcdef0123456789abcdef";
  struct Case {
    const char* name;
    mgmtpeer::HttpReply reply;
    uint32_t dataId;
    bool result;
    bool status;
    std::vector<int> codes;
    bool listed;
  };
  // Of the codes 20016, -1 and 20039 the negative one is dropped. A payload may be empty, but one
  // with content needs both "md5" and "cmds", or the whole answer fails. An answer to data ID 3
  // never yields a list, even where the same reply to data ID 2 does.
  const std::vector<Case> cases = {
      {"refused with codes",
       answer(R"({"actionStatus": false, "allErrorCodes": [20016, -1, 20039]})"),
       2,
       true,
       false,
       {20016, 20039},
       false},
      {"accepted", answer(R"({"actionStatus": true})"), 2, true, true, {}, false},
      {"no verdict", answer(R"({"payload": {}})"), 2, true, false, {}, false},
      {"status only", answer(R"({"status": "maintenance"})"), 2, true, false, {}, false},
      {"payload without md5", answer(R"({"actionStatus": true, "payload": {"cmds": []}})"), 2, false, false, {}, false},
      {"payload without cmds",
       answer(R"({"actionStatus": true, "payload": {"md5": "x"}})"),
       2,
       false,
       false,
       {},
       false},
      {"commands whose digest is another text's", mgmtpeer::JsonReply(wrongDigest), 2, true, true, {}, true},
      {"reports answer with commands: none read", mgmtpeer::JsonReply(withCommands), 3, true, true, {}, false},
      {"heartbeat answer with commands", mgmtpeer::JsonReply(withCommands), 2, true, true, {}, true},
      {"empty object", answer("{}"), 2, false, false, {}, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    peer_.Script(k.reply);
    // A non-null start shows that an unreadable answer sets the pointer to null.
    CCSRespParser* response = reinterpret_cast<CCSRespParser*>(0x1);
    EXPECT_EQ(SendData(&response, k.dataId), k.result);
    if (!k.result) {
      EXPECT_EQ(response, nullptr);
      EXPECT_TRUE(client_->GetLastErrorInfo().isNull());  // the request was delivered
      continue;
    }
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->actionStatus, k.status);
    EXPECT_EQ(response->errorCodes, k.codes);
    EXPECT_EQ(response->commands != nullptr, k.listed);
    client_->FreeRespObject(response);
  }
  EXPECT_NE(Log().find("md5 mismatch."), std::string::npos);
}

// The older actions have no response object, so server codes come back through the caller's five
// integers. Code 3 in the array lands in the first entry and the others are set to 0. When
// "allErrorCodes" is an object instead of an array, the last entry receives 1001.
TEST_F(AnswersTest, OlderActionsReportServerCodesInTheErrorBlock) {
  peer_.Script(mgmtpeer::JsonReply(ParseJson(R"({"allErrorCodes": [{"errorCode": 3}]})")));
  COMMANDS_RESPONSE out{};
  int errors[5];
  EXPECT_FALSE(client_->SendHeartbeat(&out, errors));
  EXPECT_EQ(std::vector<int>(errors, errors + 5), (std::vector<int>{3, 0, 0, 0, 0}));
  EXPECT_NE(Log().find("Parsing skipped due to error code."), std::string::npos);
  peer_.Script(mgmtpeer::JsonReply(ParseJson(R"({"allErrorCodes": {"x": 1}})")));
  CONFIG_RESPONSE config{};
  EXPECT_FALSE(client_->GetClientConfig(&config, errors));
  EXPECT_EQ(errors[4], 1001);
}

}  // namespace
