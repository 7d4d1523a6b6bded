// The client context's get commands built here: installation status, asset tag, download state,
// the notification documents, and the tenant questions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/reply/tests/client_fixture.h"

namespace {

// Sends the client context's get commands on an installed agent and compares both the result and
// the exact answer text. Each test first lays down the state an answer is built from (the
// installation status file, the settings, the stored blobs or the tenant file), then calls Get, or
// the static tenant questions, and reads the text back. Some answers change that state: a sent
// installation status leaves a digest that silences the next equal one, and a reported attack id
// is deleted. The order of the Get calls inside a test therefore matters.
class ClientQueries : public ClientContextTest {
 protected:
  std::string StatusFile() const { return agent_.Host("INSTSTS.JSON"); }
};

// Every id as a get command: which answer and which refuse (those without a builder silently).
TEST_F(ClientQueries, EachIdAsGetCommand) {
  struct Case {
    DWORD id;
    BOOL result;
    const char* text;
  };
  // The status documents 101, 102, 118 and 122 are not in this table; the ClientInfo tests compare
  // them byte for byte.
  const std::vector<Case> cases = {
      {103, FALSE, ""},
      {105, FALSE, ""},
      {106, FALSE, ""},
      {107, FALSE, ""},
      {108, FALSE, ""},
      {109, FALSE, ""},
      {110, FALSE, ""},
      {111, FALSE, ""},
      {112, FALSE, ""},
      {113, FALSE, ""},
      {114, FALSE, ""},
      {115, FALSE, ""},
      {116, FALSE, ""},
      {117, FALSE, ""},
      {119, FALSE, ""},
      {120, FALSE, ""},
      {121, FALSE, ""},
      {123, FALSE, ""},
      {124, FALSE, ""},
      {125, FALSE, ""},
      {126, FALSE, ""},
      {127, FALSE, ""},
      {128, FALSE, ""},
      {129, FALSE, ""},
      {132, FALSE, ""},
      {133, FALSE, ""},
      {134, TRUE, "{\"current_url\":\"\",\"force\":0,\"p2p\":0}\n"},
      {135, FALSE, ""},
      {136, FALSE, ""},
      {137, TRUE, "{\"ecd\":0}\n"},
      {138, TRUE, "{\"uninst\":1}\n"},
      {139, TRUE, "{\"inst\":1}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // The result is dropped on purpose: what earlier ids logged must not count against this one.
    Logged();
    std::string text;
    EXPECT_EQ(Get(c.id, text), c.result);
    EXPECT_EQ(text, c.text);
    const std::string log = Logged();
    // Ids exempt from the log check below. For example 135 refuses but is exempt because it is at
    // least 134, while 105 has to refuse without "Invalid parameter" in the log.
    const bool builder = c.id == 103 || c.id == 114 || c.id == 119 || c.id == 126 || c.id >= 134;
    if (!builder) {
      EXPECT_FALSE(HasMessage(log, "Invalid parameter")) << log;
    }
  }
}

TEST_F(ClientQueries, InstallationStatusFile) {
  struct Case {
    const char* name;
    // A missing file and an empty one are different cases: the first fails at opening, the second
    // at reading.
    std::optional<std::string> file;  // none: missing
    BOOL result;
    std::string text;
    const char* message;
  };
  const std::string big = std::string(3000, 'x');
  // The last two rows expect text-mode reading: CR LF shrinks to LF, and the byte 0x1A ends the
  // text, so " trailing" is not returned.
  const std::vector<Case> cases = {
      {"missing", std::nullopt, FALSE, "", "_wopen failed"},
      {"empty", std::string(), FALSE, "", "_read failed"},
      {"3000 bytes: the first 1024", big, TRUE, std::string(1024, 'x'), ""},
      {"CR LF read as LF", std::string("{\r\n\"st\":1\r\n}\r\n"), TRUE, "{\n\"st\":1\n}\n", ""},
      {"Ctrl-Z ends the text", std::string("{\"st\":2}\x1A trailing"), TRUE, "{\"st\":2}", ""},
  };
  for (DWORD id : {114u, 119u}) {
    // Within one id the successful texts must all differ. A row repeating the previous text would
    // get TRUE with an empty answer, because unchanged status is not sent again. Id 119 can reuse
    // the rows of 114 since its digest is separate.
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(id) + " " + c.name);
      // Without this the "missing" row of 119 would find the file left by the last row of 114.
      std::filesystem::remove(StatusFile());
      if (c.file) plat::testing::WriteHostFile(StatusFile(), *c.file);
      Logged();
      std::string text;
      EXPECT_EQ(Get(id, text), c.result);
      EXPECT_EQ(text, c.text);
      if (*c.message != '\0') {
        EXPECT_TRUE(HasMessage(Logged(), c.message));
      }
    }
  }
  std::filesystem::remove(StatusFile());
}

// The same text twice: sent once, then TRUE with the empty text; a change is sent again. The
// product's and the update agent's answers keep digests of their own.
TEST_F(ClientQueries, UnchangedInstallationStatusIsNotSentAgain) {
  plat::testing::WriteHostFile(StatusFile(), "{\"status\":1}");
  std::string text;
  EXPECT_TRUE(Get(114, text));
  EXPECT_EQ(text, "{\"status\":1}");
  // The variable still holds the first answer, so the empty text shows that Get replaced it.
  EXPECT_TRUE(Get(114, text));
  EXPECT_EQ(text, "");
  EXPECT_TRUE(Get(119, text));
  EXPECT_EQ(text, "{\"status\":1}");
  plat::testing::WriteHostFile(StatusFile(), "{\"status\":2}");
  EXPECT_TRUE(Get(114, text));
  EXPECT_EQ(text, "{\"status\":2}");
  std::filesystem::remove(StatusFile());
}

TEST_F(ClientQueries, AssetTagNeedsTheServersStatus) {
  WriteAdvanced("[CA_MISC]\r\nassettagname=Desk-7\r\nassetstatus=0\r\n");
  std::string text;
  EXPECT_FALSE(Get(126, text));
  EXPECT_TRUE(HasMessage(Logged(), " NOT a ASSET_TAG_NAME_UPDATED_FROM_SERVER"));
  // Only assetstatus differs from the refused case, so the status decides and not the tag.
  WriteAdvanced("[CA_MISC]\r\nassettagname=Desk-7\r\nassetstatus=1\r\n");
  EXPECT_TRUE(Get(126, text));
  EXPECT_EQ(text, "{\"tags\":\"Desk-7\"}\n");
}

// Command 134: FALSE when the last download came from the server; "p2p" 1 once the peer retries
// reached the maximum; "current_url" always empty.
TEST_F(ClientQueries, DownloadAddressesState) {
  std::string block(kBuildUrlBlockSize, '\0');
  // The address is exactly 13 characters, so replacing 13 bytes keeps the block at
  // kBuildUrlBlockSize. Even with it stored, "current_url" is expected empty.
  block.replace(3072, 13, "http://peer/1");
  ASSERT_TRUE(SetClientBlobData(DB_ID_CLIENT_BUILD_URLS, block.data(), kBuildUrlBlockSize));
  WriteAdvanced("[WEB_SERVER_CONFIG_SECTION]\r\nmaxpeerretry=3\r\n");
  struct Case {
    int32_t retries;
    int32_t source;
    BOOL result;
    const char* text;
  };
  // "force" repeats the stored source. With a maximum of 3, retries of 2 give "p2p" 0, while 3 and
  // 9 give 1; source 3 refuses although its retries reached the maximum.
  const std::vector<Case> cases = {
      {0, 0, TRUE, "{\"current_url\":\"\",\"force\":0,\"p2p\":0}\n"},
      {2, 1, TRUE, "{\"current_url\":\"\",\"force\":1,\"p2p\":0}\n"},
      {3, 2, TRUE, "{\"current_url\":\"\",\"force\":2,\"p2p\":1}\n"},
      {3, 3, FALSE, ""},
      {9, 4, TRUE, "{\"current_url\":\"\",\"force\":4,\"p2p\":1}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.retries) + "/" + std::to_string(c.source));
    ASSERT_TRUE(SetClientBlobData(DB_ID_CLIENT_AV_DOWNLOAD_RETRY, &c.retries, 4));
    ASSERT_TRUE(SetClientBlobData(DB_ID_CLIENT_AV_DOWNLOAD_SRC, &c.source, 4));
    std::string text;
    EXPECT_EQ(Get(134, text), c.result);
    EXPECT_EQ(text, c.text);
  }
}

TEST_F(ClientQueries, AttackIdIsReportedOnce) {
  const int32_t attack = 17;
  ASSERT_TRUE(SetClientBlobData(DB_ID_CLIENT_EMG_ATTACK_DETECTED, &attack, 4));
  std::string text;
  EXPECT_TRUE(Get(137, text));
  EXPECT_EQ(text, "{\"ecd\":17}\n");
  // The first answer removed the blob, so the next one reports 0, as when nothing was stored.
  EXPECT_EQ(Blob<int32_t>(DB_ID_CLIENT_EMG_ATTACK_DETECTED), std::nullopt);
  EXPECT_TRUE(Get(137, text));
  EXPECT_EQ(text, "{\"ecd\":0}\n");
}

// On premises and roaming from the tenant and the relay's registration status.
TEST_F(ClientQueries, TenantQuestions) {
  struct Case {
    const char* tenant;
    std::optional<int32_t> relay;
    bool onPrem;
    bool roaming;
  };
  // Roaming needs both an on-premises tenant and relay status 3; status 1, no status, or a tenant
  // without "onPrem" each give false.
  const std::vector<Case> cases = {
      {R"({"tenantId":"T","onPrem":false})", 3, false, false},
      {R"({"tenantId":"T","onPrem":true})", 3, true, true},
      {R"({"tenantId":"T","onPrem":true})", 1, true, false},
      {R"({"tenantId":"T","onPrem":true})", std::nullopt, true, false},
      {R"({"tenantId":"T"})", 3, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tenant);
    WriteTenant(c.tenant);
    // Otherwise the row without a relay status would run on the 1 stored by the row before it.
    DeleteClientBlobData(DB_ID_CLIENT_RP_REG_STATUS);
    if (c.relay) {
      ASSERT_TRUE(SetClientRegStatus(&*c.relay, true));
    }
    // Both start as the opposite of what is expected, so a call that returns TRUE without writing
    // its answer fails the test.
    bool onPrem = !c.onPrem, roaming = !c.roaming;
    EXPECT_TRUE(CCSPResponseDetailsForClient::IsOnPrem(onPrem));
    EXPECT_TRUE(CCSPResponseDetailsForClient::CheckIfRoaming(roaming));
    EXPECT_EQ(onPrem, c.onPrem);
    EXPECT_EQ(roaming, c.roaming);
  }
  std::filesystem::remove(agent_.Tenant());
  // Starts as true for the same reason: a missing tenant file must still succeed and write false.
  bool onPrem = true;
  EXPECT_TRUE(CCSPResponseDetailsForClient::IsOnPrem(onPrem));
  EXPECT_FALSE(onPrem);
}

}  // namespace
