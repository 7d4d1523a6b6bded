// The client object's own settings, apart from any exchange.
#include <gtest/gtest.h>

#include <cstring>

#include "comm/serverlink/csclient.h"

namespace {

int ProxyCallback(ALTERNATE_PROXY_SETTINGS*) { return 0; }

TEST(ClientObjectTest, SettingsOfTheObject) {
  CCSClient client;
  EXPECT_EQ(client.filePartLimit(), 16777216u);
  client.SetFilePartLimit(1024);
  EXPECT_EQ(client.filePartLimit(), 1048576u);
  client.SetFilePartLimit(4194304);  // 4 GiB does not fit 32 bits: the shift wraps, as it always has
  EXPECT_EQ(client.filePartLimit(), 0u);

  EXPECT_TRUE(client.GetLastErrorInfo().isNull());
  EXPECT_FALSE(client.SetCallbackForProxy(nullptr));
  EXPECT_TRUE(client.SetCallbackForProxy(&ProxyCallback));
  client.FreeRespObject(nullptr);
  client.FreeRespObject(new CCSRespParser());
  EXPECT_FALSE(client.GetRPConfig(nullptr));
  EXPECT_FALSE(client.UnRegisterFromRP());
  EXPECT_TRUE(client.Initialize());

  CS_CONNECTION_OBJECT init{};
  std::memset(init.clientGuid, 'G', sizeof init.clientGuid);  // unterminated: read up to the field's end
  std::memcpy(init.clientVersion, "10.6", 4);
  client.SetClientIdentity(&init);
  CS_INIT_DATA data;
  std::memset(&data, 'x', sizeof data);
  client.GetInitializationData(&data);
  EXPECT_EQ(std::string(data.clientGUID), std::string(99, 'G'));
  EXPECT_STREQ(data.version, "10.6");
  EXPECT_STREQ(data.productGUID, "");
  EXPECT_STREQ(data.prodKey, "");
}

TEST(ClientObjectTest, RequestPathsFromTheConnectionRecord) {
  struct Case {
    const char* app;
    const char* general;
    bool ok;
  };
  for (const Case c : {Case{"app", "gen", true}, Case{"", "gen", true}, Case{"app", "g\xff", false}}) {
    SCOPED_TRACE(c.app);
    CCSClient client;
    CS_CONNECTION_INFO info{};
    std::strcpy(info.csUrl, "srv.example");
    std::strcpy(info.csAppNm, c.app);
    std::strcpy(info.csSrvGn, c.general);
    EXPECT_EQ(client.SetConfigParams(&info), c.ok);
  }
  // Transfers in parts (transfers_test.cpp) travel on the general service.
  CCSClient client;
  client.FreeUploadResponse(nullptr);
}

}  // namespace
