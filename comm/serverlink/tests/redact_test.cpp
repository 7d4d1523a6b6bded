// What of a request or an answer may reach the log.
#include <gtest/gtest.h>

#include <cstring>

#include "comm/messages/include/jsontext.h"
#include "comm/serverlink/logredact.h"

namespace {

TEST(RedactTest, SecretsLeaveEveryEnvelopeForm) {
  Json::Value request;
  ASSERT_TRUE(ReadJsonText(R"({
    "type": "setClientData", "tenantId": "TENANT-SECRET", "clientGuid": "GUID-SECRET", "v": "10.6", "loc": "en",
    "resp": [{"payload": {"ca": {"udiId": "DEVICE-SECRET", "name": "pc"}}}],
    "action": "x", "clientGUID": "GUID-SECRET", "prodKey": "KEY-SECRET", "productGUID": "p",
    "sid": {"pid": 1, "pk": "RELAY-SECRET"}, "eguids": ["GUID-SECRET"],
    "proxy": {"proxyUser": "USER-SECRET", "proxyUserName": "USER2-SECRET", "proxyServer": "px",
              "ProxyPassword": "PW-SECRET", "uninstallPwd": "PW2-SECRET"},
    "cmdPayload": "{\"pk\": \"NESTED-SECRET\", \"groupId\": \"g\"}",
    "apiToken": "TOKEN-SECRET"
  })",
                           request));
  serverlink::RedactSecrets(request);
  const std::string text = FastJsonText(request);
  EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
  for (const char* kept : {"\"type\":\"setClientData\"", "\"v\":\"10.6\"", "\"name\":\"pc\"", "\"pid\":1",
                           "\"productGUID\":\"p\"", "groupId", "\"proxyServer\":\"px\""}) {
    EXPECT_NE(text.find(kept), std::string::npos) << kept << " in " << text;
  }
}

// A name is taken whole: a zero inside it neither hides a secret nor cuts the name short.
TEST(RedactTest, NamesWithAZeroInside) {
  struct Case {
    const char* json;
    bool secret;
  };
  const std::vector<Case> cases = {
      {R"({"pk\u0000": "S"})", true},
      {R"({"PK\u0000tail": "S"})", true},
      {R"({"x\u0000pk": "S"})", true},
      {R"({"tenantId\u0000": "S"})", true},
      {R"({"sid": {"pk\u0000": "S", "pk": "S"}})", true},
      {R"({"my\u0000Password": "S"})", true},  // a name containing a secret part, as for any other name
      {R"({"uninstallpwd\u0000x": "S"})", true},
      {R"({"pkg\u0000": "S"})", false},
      {R"({"a\u0000b": "S"})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    Json::Value value;
    ASSERT_TRUE(ReadJsonText(c.json, value));
    serverlink::RedactSecrets(value);
    const std::string text = FastJsonText(value);
    EXPECT_EQ(text.find("\"S\"") != std::string::npos, !c.secret) << text;
    const std::string answer = serverlink::AnswerForLog(c.json, std::strlen(c.json));
    EXPECT_EQ(answer.find("\"S\"") != std::string::npos, !c.secret) << answer;
  }
}

// JSON text inside a string is redacted however it starts: the reader skips comments before it.
TEST(RedactTest, JsonTextBehindAComment) {
  struct Case {
    const char* json;
    const char* secret;
  };
  const std::vector<Case> cases = {
      {R"({"data":"// x\n{\"prodKey\":\"S\",\"a\":1}"})", "prodKey"},
      {R"({"data":" /* c */ [{\"pk\":\"S\"}]"})", "pk"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    const std::string answer = serverlink::AnswerForLog(c.json, std::strlen(c.json));
    EXPECT_EQ(answer.find(c.secret), std::string::npos) << answer;
    EXPECT_EQ(answer.find("S\\\""), std::string::npos) << answer;
  }
  // A comment before a plain value is no JSON object to redact: the string stays as it came.
  const std::string plain = R"({"note":"/* c */ 5"})";
  EXPECT_EQ(serverlink::AnswerForLog(plain.c_str(), plain.size()), plain);
}

TEST(RedactTest, AnswersForTheLog) {
  const std::string json = R"({"actionStatus":true,"payload":{"cmds":[{"cmdPayload":{"pk":"P","csUrl":"u"}}]}})";
  const std::string shown = serverlink::AnswerForLog(json.c_str(), json.size());
  EXPECT_EQ(shown, R"({"actionStatus":true,"payload":{"cmds":[{"cmdPayload":{"csUrl":"u"}}]}})");
  const std::string html = "<html>password=hunter2</html>";
  EXPECT_EQ(serverlink::AnswerForLog(html.c_str(), html.size()), "(answer of 29 bytes, not JSON)");
  EXPECT_EQ(serverlink::MaskId("0123456789"), "****6789");
  EXPECT_EQ(serverlink::MaskId("abc"), "***");
}

}  // namespace
