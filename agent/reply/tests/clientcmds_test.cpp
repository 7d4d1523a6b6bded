// The client context's set commands and its command table, on an installed agent with the core's
// recording callback.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "agent/reply/tests/client_fixture.h"
#include "comm/messages/include/cspmsggen.h"
#include "comm/messages/include/cspmsgparser.h"
#include "comm/messages/include/responsegen.h"
#include "platform/kernel/sync.h"

namespace {

class ClientCommands : public ClientContextTest {};

constexpr const char* kUnrecognized = "Unrecognized cmd";

// Every id of the table as a set command: its result and the message that tells why it failed.
TEST_F(ClientCommands, EachIdAsSetCommand) {
  struct Case {
    DWORD id;
    const char* payload;
    BOOL result;
    const char* message;  // "" when the command succeeds or fails silently
  };
  const std::string dbPath = R"({"DBPath":"C:\\Program Files\\Vuzori\\Agent\\temp\\carpt.db","RecordCount":5})";
  const std::vector<Case> cases = {
      {101, "{}", FALSE, kUnrecognized},
      {102, "{}", FALSE, kUnrecognized},
      {103, "{}", FALSE, kUnrecognized},
      {104, "{}", FALSE, kUnrecognized},
      {105, "[]", TRUE, ""},
      {106, dbPath.c_str(), TRUE, ""},
      {107, "{}", TRUE, ""},
      {108, "{}", FALSE, kUnrecognized},
      {109, "2", TRUE, ""},
      {109, "{}", FALSE, "Unknown exception occured"},
      {110, "{}", TRUE, ""},
      {111, "{}", TRUE, ""},
      {112, "{}", FALSE, kUnrecognized},
      {113, R"({"cnksz":4096})", TRUE, ""},
      {114, "{}", FALSE, kUnrecognized},
      {115, "{}", FALSE, ""},
      {116, "{}", TRUE, ""},
      {117, "{}", TRUE, ""},
      {118, "{}", FALSE, kUnrecognized},
      {119, "{}", FALSE, kUnrecognized},
      {120, "{}", TRUE, ""},
      {121, "{}", FALSE, kUnrecognized},
      {122, "{}", FALSE, kUnrecognized},
      {123, "{}", TRUE, ""},
      {124, "{}", FALSE, "SetAssetTagName failed for Assign Tag"},
      {125, "{}", TRUE, ""},
      {126, "{}", FALSE, kUnrecognized},
      {127, R"({"fromClient":0})", FALSE, "AV is not downloaded so no need to start webserver"},
      {128, "{}", TRUE, ""},
      {129, "{}", TRUE, ""},
      {130, "{}", FALSE, kUnrecognized},
      {131, "{}", FALSE, kUnrecognized},
      {132, "{}", TRUE, ""},
      {133, "{}", TRUE, ""},
      {134, "{}", FALSE, kUnrecognized},
      {135, "{}", FALSE, kUnrecognized},
      {136, "{}", FALSE, kUnrecognized},
      {137, "{}", FALSE, kUnrecognized},
      {138, "{}", FALSE, kUnrecognized},
      {139, "{}", FALSE, kUnrecognized},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.id) + " " + c.payload);
    Logged();
    EXPECT_EQ(Set(c.id, c.payload), c.result);
    const std::string log = Logged();
    if (*c.message != '\0') {
      EXPECT_TRUE(HasMessage(log, c.message)) << log;
    }
    if (c.result) {
      EXPECT_TRUE(HasMessage(log, "End")) << log;
    }
  }
}

// A missing payload fails every id but 127 and 128, which read it as {}; text that is not JSON
// fails them all.
TEST_F(ClientCommands, NullAndUnparsablePayloads) {
  for (DWORD id = 101; id <= 139; ++id) {
    SCOPED_TRACE(id);
    Logged();
    const BOOL withoutPayload = Set(id, nullptr);
    const std::string log = Logged();
    if (id == 127) {
      // {} is "fromClient" 0: the peer status is switched on, then the missing download source ends it.
      EXPECT_FALSE(withoutPayload);
      EXPECT_TRUE(HasMessage(log, "AV is not downloaded so no need to start webserver")) << log;
    } else if (id == 128) {
      EXPECT_TRUE(withoutPayload);
    } else {
      EXPECT_FALSE(withoutPayload);
      EXPECT_TRUE(HasMessage(log, "Invalid parameter")) << log;
    }
    EXPECT_FALSE(Set(id, "{not json"));
    EXPECT_TRUE(HasMessage(Logged(), "parse failed"));
  }
}

TEST_F(ClientCommands, NotificationsReachTheCore) {
  struct Case {
    DWORD id;
    const char* payload;
    DWORD event;
  };
  const std::vector<Case> cases = {{105, "{}", 24}, {110, "{}", 27}, {111, "{}", 26}, {133, "{}", 28}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    CoreRecorder::Get().Reset();
    EXPECT_TRUE(Set(c.id, c.payload));
    EXPECT_EQ(Events(), std::vector<DWORD>{c.event});
    // Without a callback the command fails with nothing sent.
    EXPECT_FALSE(Set(c.id, c.payload, nullptr));
    EXPECT_TRUE(HasMessage(Logged(), "m_pfnNotifyClientCore is NULL"));
  }
}

TEST_F(ClientCommands, HeartbeatChunkSizeAndRelayConfigAreStoredWhole) {
  EXPECT_TRUE(Set(110, "{}"));
  EXPECT_EQ(Blob<int32_t>(DB_ID_CLIENT_HEARTBEAT_INTERVAL), 0);
  EXPECT_TRUE(Set(110, R"({"hb":-15})"));
  EXPECT_EQ(Blob<int32_t>(DB_ID_CLIENT_HEARTBEAT_INTERVAL), -15);
  EXPECT_FALSE(Set(110, R"({"hb":"15"})")) << "a text where a number belongs";
  EXPECT_EQ(Blob<int32_t>(DB_ID_CLIENT_HEARTBEAT_INTERVAL), -15);

  EXPECT_TRUE(Set(113, R"({"cnksz":65536})"));
  EXPECT_EQ(Blob<int32_t>(DB_ID_CLIENT_CHUNK_SIZE), 65536);

  EXPECT_TRUE(Set(132, R"({"rphb":300,"fcfg":-1,"rpreg":2})"));
  using Record = std::array<unsigned char, 12>;
  const Record expected = {0x2C, 0x01, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 2, 0, 0, 0};
  EXPECT_EQ(Blob<Record>(DB_ID_CA_RP_CONFIG_DATA), expected);
}

// Registration result: 1 or 2 store status 3 and make the product's status answers count as
// changed again; anything else only logs.
TEST_F(ClientCommands, RegistrationResult) {
  using Digest = std::array<unsigned char, 16>;
  const Digest sent = {1, 2, 3}, before = {9, 8, 7};
  for (DWORD id : {21u, 23u}) {
    ASSERT_TRUE(SetClientBlobData(id, sent.data(), 16));
    ASSERT_TRUE(SetClientBlobData(id + 1, before.data(), 16));
  }
  EXPECT_TRUE(Set(109, "0"));
  EXPECT_TRUE(HasMessage(Logged(), "Registration failed with RP (0)"));
  EXPECT_EQ(Blob<int32_t>(DB_ID_CLIENT_REG_STATUS), std::nullopt);
  EXPECT_EQ(Blob<Digest>(21), sent);

  EXPECT_TRUE(Set(109, "2"));
  EXPECT_EQ(Blob<int32_t>(DB_ID_CLIENT_REG_STATUS), 3);
  EXPECT_EQ(Blob<int32_t>(DB_ID_CLIENT_RP_REG_STATUS), std::nullopt) << "not the relay's status";
  EXPECT_EQ(Blob<Digest>(21), before);
  EXPECT_EQ(Blob<Digest>(23), before);

  EXPECT_FALSE(Set(109, "{}"));
  EXPECT_FALSE(Set(109, R"("2")"));
}

// Unregistering: status 4 for server and relay, the peer web server stopped when peer updates are
// on, event 26; without a callback nothing at all.
TEST_F(ClientCommands, UnregisterStopsThePeerWebServer) {
  EXPECT_FALSE(Set(111, "{}", nullptr));
  EXPECT_EQ(Blob<int32_t>(DB_ID_CLIENT_REG_STATUS), std::nullopt);
  EXPECT_EQ(Blob<int32_t>(DB_ID_CLIENT_RP_REG_STATUS), std::nullopt);

  ASSERT_TRUE(Set(127, R"({"fromClient":1})"));
  ASSERT_TRUE(agentreply::IsWebServerStarted());
  WriteSettings("[ADMIN_CONSOLE_CLIENT_AGENT_SECTION]\r\nptpstatus=1\r\n");
  EXPECT_TRUE(Set(111, "{}"));
  EXPECT_EQ(Blob<int32_t>(DB_ID_CLIENT_REG_STATUS), 4);
  EXPECT_EQ(Blob<int32_t>(DB_ID_CLIENT_RP_REG_STATUS), 4);
  EXPECT_FALSE(agentreply::IsWebServerStarted());
  EXPECT_EQ(Events(), std::vector<DWORD>{26});

  // Peer updates off: the server is left alone.
  ASSERT_TRUE(Set(127, R"({"fromClient":1})"));
  WriteSettings("[ADMIN_CONSOLE_CLIENT_AGENT_SECTION]\r\nptpstatus=0\r\n");
  EXPECT_TRUE(Set(111, "{}"));
  EXPECT_TRUE(agentreply::IsWebServerStarted());
  EXPECT_TRUE(HasMessage(Logged(), "PTP feature is disable."));
}

TEST_F(ClientCommands, StartWebServerFromServerOrClient) {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, L"Global\\VZAV_Download_Info");
  ASSERT_NE(event, nullptr);

  // From the server without a download source: peer updates are on already, the server is not started.
  EXPECT_FALSE(Set(127, R"({"fromClient":0})"));
  EXPECT_NE(ReadSettings().find("ptpstatus=1"), std::string::npos) << ReadSettings();
  EXPECT_FALSE(agentreply::IsWebServerStarted());
  EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT));

  // From the client: the peer status stays as it is and the core's event is not set.
  WriteSettings("[ADMIN_CONSOLE_CLIENT_AGENT_SECTION]\r\nptpstatus=0\r\n");
  EXPECT_TRUE(Set(127, R"({"fromClient":1})"));
  EXPECT_TRUE(agentreply::IsWebServerStarted());
  EXPECT_NE(ReadSettings().find("ptpstatus=0"), std::string::npos);
  EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT));

  // From the server with a download source: the event tells the core.
  WriteAdvanced(
      "[WEB_SERVER_CONFIG_SECTION]\r\nwebsrvstartport=28620\r\n"
      "[ADMIN_CONSOLE_CLIENT_AGENT_ADV_SECTION]\r\navdlurlsrc=2\r\n");
  EXPECT_TRUE(Set(127, R"({"fromClient":0})"));
  EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_OBJECT_0));

  EXPECT_TRUE(Set(128, "{}"));
  EXPECT_FALSE(agentreply::IsWebServerStarted());
  EXPECT_NE(ReadSettings().find("ptpstatus=0"), std::string::npos);
  CloseHandle(event);

  // Without the core's event the command still succeeds.
  EXPECT_TRUE(Set(127, R"({"fromClient":0})"));
  EXPECT_TRUE(HasMessage(Logged(), "OpenEvent (AV_Download_INFO) failed - Error Code (2)."));
}

TEST_F(ClientCommands, AssetTagOfAtMostSixteenCharacters) {
  struct Case {
    std::string tag;
    BOOL result;
  };
  const std::vector<Case> cases = {
      {std::string(16, 'A'), TRUE},
      {std::string(17, 'B'), FALSE},
      {"\xC3\xA9tiquette-\xE2\x82\xAC", TRUE},
      {"", FALSE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    const std::string before = ReadAdvanced();
    Json::Value payload(Json::objectValue);
    payload["tags"] = c.tag;
    EXPECT_EQ(Set(124, FastJsonText(payload).c_str()), c.result);
    if (c.result) {
      EXPECT_NE(ReadAdvanced().find("assettagname=" + c.tag), std::string::npos) << ReadAdvanced();
    } else {
      EXPECT_EQ(ReadAdvanced(), before);
    }
  }
  EXPECT_TRUE(Set(125, "{}"));
  std::string text;
  EXPECT_FALSE(Get(126, text)) << "status 0 is not a tag the server gave";
}

// Reactivation merges the payload into the tenant file (replacing and adding, removing nothing) and
// never logs a tenant value; a payload that is not an object leaves the file as it was.
TEST_F(ClientCommands, ReactivationMergesIntoTheTenantFile) {
  WriteTenant(R"({"tenantId":"T-1","csUrl":"cs.example","pk":"secret-key-1"})");
  EXPECT_TRUE(Set(133, R"({"pk":"secret-key-2","groupId":"G-9"})"));
  EXPECT_EQ(ReadTenant(),
            "{\"csUrl\":\"cs.example\",\"groupId\":\"G-9\",\"pk\":\"secret-key-2\",\"tenantId\":\"T-1\"}\n");
  EXPECT_EQ(Events(), std::vector<DWORD>{28});
  const std::string log = Logged();
  for (const char* secret : {"secret-key", "G-9", "cs.example", "T-1"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }

  const std::string before = plat::testing::ReadHostFile(agent_.Tenant());
  for (const char* payload : {"[1,2]", "\"text\"", "7", "null"}) {
    SCOPED_TRACE(payload);
    EXPECT_FALSE(Set(133, payload));
    EXPECT_EQ(plat::testing::ReadHostFile(agent_.Tenant()), before);
  }
  EXPECT_EQ(Events(), std::vector<DWORD>{28});
}

// A server batch as the core runs it: parsed by msgreader, carried out by one generator, the answers
// written by msgwriter. Set commands leave no answer; one refused command fails the whole batch.
TEST_F(ClientCommands, BatchesThroughTheGenerator) {
  IResponseGen* gen = nullptr;
  ASSERT_TRUE(CreateCAResponseGenObjNew(&gen, &CoreRecorder::Notify));
  ASSERT_TRUE(gen->Init());
  // The response text of one batch; "refused" when the generator fails it.
  auto run = [&](const std::string& text) {
    ICSPMsgParser* parser = nullptr;
    if (!CreateICSPMsgParserObj(&parser)) return std::string("no parser");
    REQUEST_DETAILS* list = nullptr;
    std::string answer = "unparsed";
    if (parser->OpenMsg(text.c_str()) && parser->ParseRequestMsg(&list)) {
      REQUEST_MSG batch{list};
      RESPONSE_MSG response{0, nullptr};
      answer = "refused";
      ICSPMsgGen* writer = nullptr;
      char* json = nullptr;
      if (gen->CreateResponse(&batch, &response) && CreateICSPMsgGenObj(&writer)) {
        answer = writer->CreateResponseMsg(&response, &json) ? json : "unwritten";
        if (json != nullptr) writer->FreeResponseMsg(json);
        DeleteICSPMsgGenObj(writer);
        gen->FreeResponse(&response);
      }
    }
    parser->FreeRequestMsg(&list);
    parser->CloseMsg();
    DeleteICSPMsgParserObj(parser);
    return answer;
  };
  EXPECT_EQ(run(R"({"cmds":[{"id":110,"context":1,"type":2,"data":{"hb":30}},)"
                R"({"id":139,"context":1,"type":1,"data":{}},{"id":137,"context":1,"type":1,"data":{}}]})"),
            "[\n   {\n      \"dataId\" : 139,\n      \"payload\" : {\n         \"inst\" : 1\n      }\n   },\n"
            "   {\n      \"dataId\" : 137,\n      \"payload\" : {\n         \"ecd\" : 0\n      }\n   }\n]\n");
  EXPECT_EQ(Blob<int32_t>(DB_ID_CLIENT_HEARTBEAT_INTERVAL), 30);
  EXPECT_EQ(Events(), std::vector<DWORD>{27});
  EXPECT_EQ(run(R"({"cmds":[{"id":138,"context":1,"type":1,"data":{}},{"id":108,"context":1,"type":2,"data":{}}]})"),
            "refused");
  ASSERT_TRUE(gen->Deinit());
  ASSERT_TRUE(DeleteCAResponseGenObj(gen));
}

}  // namespace
