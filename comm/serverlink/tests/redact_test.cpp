// What of a request or an answer may reach the log.
#include <gtest/gtest.h>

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
  })", request));
  serverlink::RedactSecrets(request);
  const std::string text = FastJsonText(request);
  EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
  for (const char* kept : {"\"type\":\"setClientData\"", "\"v\":\"10.6\"", "\"name\":\"pc\"", "\"pid\":1",
                           "\"productGUID\":\"p\"", "groupId", "\"proxyServer\":\"px\""}) {
    EXPECT_NE(text.find(kept), std::string::npos) << kept << " in " << text;
  }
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
