// The installed library when things go wrong: a server that is down, slow, faulty or not who it
// says it is; initialisation; what its log keeps; and its exports.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>

#include "comm/messages/include/jsontext.h"
#include "comm/serverlink/tests/installed_client.h"
#include "comm/serverlink/tests/peer_transport.h"

namespace {

using sltest::ConnectedClient;
using sltest::InstalledClient;
using sltest::ParseJson;

class FaultsTest : public ConnectedClient {};

TEST_F(FaultsTest, FaultsAreClearFailuresThatKeepTheRequest) {
  mgmtpeer::HttpReply drop;
  drop.fault = mgmtpeer::Fault::kDrop;
  mgmtpeer::HttpReply reset;
  reset.fault = mgmtpeer::Fault::kReset;
  mgmtpeer::HttpReply cut = mgmtpeer::JsonReply(Json::Value(std::string(2000, 'x')));
  cut.fault = mgmtpeer::Fault::kCutBody;
  cut.cutAfter = 10;
  mgmtpeer::HttpReply slow = mgmtpeer::JsonReply(Json::Value("late"));
  slow.delayMs = 4000;
  auto status = [](int code) {
    mgmtpeer::HttpReply r;
    r.status = code;
    return r;
  };
  struct Case {
    const char* name;
    std::vector<mgmtpeer::HttpReply> replies;
    bool result;
  };
  const std::vector<Case> cases = {
      {"204", {status(204)}, false},
      {"500", {status(500)}, false},
      {"empty body", {status(200)}, false},
      {"dropped", {drop}, false},
      {"reset", {reset}, false},
      {"cut mid-answer", {cut}, false},
      {"time-out", {slow}, false},
      {"401 then 200", {status(401), mgmtpeer::JsonReply(Json::Value(Json::objectValue))}, false},
      {"401 then accepted", {status(401), mgmtpeer::JsonReply(ParseJson(R"({"actionStatus": true})"))}, true},
  };
  // The test's transport keeps every check and only shortens the time-outs (the library's are
  // minutes long).
  sltest::PeerTransport shortTimeouts("", 500);
  sltest::ScopedTransport scope(shortTimeouts);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    for (const auto& r : k.replies) peer_.Script(r);
    CCSRespParser* response = nullptr;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(SendData(&response), k.result);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3000));
    const Json::Value kept = client_->GetLastErrorInfo();
    if (k.result) {
      EXPECT_TRUE(kept.isNull());
      client_->FreeRespObject(response);
      continue;
    }
    EXPECT_EQ(response, nullptr);
    // "401 then 200" delivered the request: only its empty answer failed to parse.
    if (std::string(k.name) == "401 then 200") {
      EXPECT_TRUE(kept.isNull());
      continue;
    }
    ASSERT_TRUE(kept.isObject());
    EXPECT_EQ(kept["type"].asString(), "setClientData");
    EXPECT_TRUE(client_->GetLastErrorInfo().isNull());  // taken once
  }
  EXPECT_NE(Log().find("DoCloudCommunication failed"), std::string::npos);
}

TEST_F(FaultsTest, PeerDownAndTheUndeliveredRequest) {
  EXPECT_TRUE(client_->GetLastErrorInfo().isNull());
  peer_.Stop();
  CCSRespParser* response = nullptr;
  std::string resp = "[{\"r\":1}]";
  EXPECT_FALSE(client_->Register(resp, &response));
  EXPECT_FALSE(SendData(&response));
  // The last failure replaces the earlier one.
  Json::Value kept = client_->GetLastErrorInfo();
  EXPECT_EQ(kept["type"].asString(), "setClientData");
  EXPECT_EQ(kept["tenantId"].asString(), sltest::kTenantId);  // the request itself is whole
  // A failure, then a success: the stored request stays until taken.
  EXPECT_FALSE(client_->Register(resp, &response));
  std::string error;
  ASSERT_TRUE(peer_.Start(&error)) << error;  // a new port and CA: trust it and make a new client
  TrustPeerCa();
  IClientComm* other = NewClient();
  ASSERT_TRUE(other->Register(resp, &response));
  other->FreeRespObject(response);
  free_(other, nullptr);
  EXPECT_EQ(client_->GetLastErrorInfo()["type"].asString(), "regClient");
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_F(FaultsTest, InitialisationOnceAndItsFailures) {
  // A second initialisation keeps the first settings, and says which ones are in force.
  const size_t initLines = Count(Log(), "Init Data: CSIP: ");
  CS_CONNECTION_OBJECT other = ConnectionObject();
  std::snprintf(other.info.csUrl, sizeof other.info.csUrl, "elsewhere.invalid");
  EXPECT_TRUE(client_->InitCSClient(&other));
  CCSRespParser* response = nullptr;
  ASSERT_TRUE(SendData(&response));
  client_->FreeRespObject(response);
  EXPECT_NE(Log().find("Already initialized."), std::string::npos);
  EXPECT_EQ(Count(Log(), "Init Data: CSIP: "), initLines + 1);
  EXPECT_EQ(Log().find("elsewhere.invalid"), std::string::npos);

  struct Case {
    const char* name;
    std::function<void(CS_CONNECTION_OBJECT&)> spoil;
  };
  const std::vector<Case> cases = {
      {"no server", [](CS_CONNECTION_OBJECT& o) { o.info.csUrl[0] = '\0'; }},
      {"server name not UTF-8", [](CS_CONNECTION_OBJECT& o) { o.info.csUrl[0] = '\xff'; }},
      {"service name not UTF-8", [](CS_CONNECTION_OBJECT& o) { o.info.csSrvCl[0] = '\xc3'; }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    IClientComm* fresh = NewClient(false);
    CS_CONNECTION_OBJECT init = ConnectionObject();
    k.spoil(init);
    EXPECT_FALSE(fresh->InitCSClient(&init));
    // Not initialised: a later good record is taken.
    const CS_CONNECTION_OBJECT good = ConnectionObject();
    EXPECT_TRUE(fresh->InitCSClient(&good));
    free_(fresh, nullptr);
  }
  IClientComm* fresh = NewClient(false);
  EXPECT_FALSE(fresh->InitCSClient(nullptr));
  // Before initialisation the actions fail in the transport (no host), nothing is sent.
  peer_.ClearRequests();
  const CS_CLIENT_DATA d{2, 1, "{}"};
  EXPECT_FALSE(fresh->SetClientData(&d, 0, &response, true));
  EXPECT_EQ(peer_.RequestCount(), 0u);
  EXPECT_TRUE(fresh->DeInitializeServerlink());
  free_(fresh, nullptr);
  EXPECT_NE(Log().find("Initialization error."), std::string::npos);
}

TEST_F(FaultsTest, TheLogKeepsNoSecret) {
  // A command answer that carries tenant data and a password, as command 133 and others do.
  peer_.QueueCommands(ParseJson(R"([{"cmdGuid": "C-1", "cmdPayload": {"cmd": {"id": 133,
      "data": {"pk": "RELAY-KEY-SECRET", "csUrl": "srv"}}}},
      {"cmdGuid": "C-2", "cmdPayload": {"cmd": {"id": 120, "data": {"uninstallPassword": "PW-SECRET"}}}}])"));
  CCSRespParser* response = nullptr;
  ASSERT_TRUE(SendData(&response));
  client_->FreeRespObject(response);
  std::string resp = R"([{"ca": {"udiId": "DEVICE-SECRET", "name": "pc"}}])";
  ASSERT_TRUE(client_->Register(resp, &response));
  client_->FreeRespObject(response);
  COMMANDS_RESPONSE older{};
  int errors[5];
  ASSERT_TRUE(client_->SendHeartbeat(&older, errors));
  client_->FreeCommands(older.commands);

  const std::string log = Log();
  ASSERT_NE(log.find("Request: "), std::string::npos);
  for (const char* secret : {sltest::kTenantId, sltest::kClientGuid, "SECRET"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
  EXPECT_NE(log.find("\"csUrl\":\"srv\""), std::string::npos);  // the rest of the answer is there
  // Every entry begins with the time, thread, module and level, and ends with file, function and
  // line; a styled request in between spans several lines.
  const std::regex head(R"(\d\d-\d\d \d\d:\d\d:\d\d\.\d\d\d:[0-9A-F]{8} serverlink\.dll ( \[INFO\]|\[ERROR\]) )");
  const std::regex tail(R"( \[[A-Za-z_]+\.cpp [A-Za-z_:]+:\d+\]\r\n$)");
  std::vector<std::string> entries;
  for (size_t at = 0; at < log.size();) {
    size_t end = log.find('\n', at);
    end = end == std::string::npos ? log.size() : end + 1;
    const std::string one = log.substr(at, end - at);
    at = end;
    if (std::regex_search(one, head, std::regex_constants::match_continuous) || entries.empty()) {
      entries.push_back(one);
    } else {
      entries.back() += one;
    }
  }
  size_t lines = 0;
  for (const auto& entry : entries) {
    ++lines;
    EXPECT_TRUE(std::regex_search(entry, head, std::regex_constants::match_continuous)) << entry;
    EXPECT_TRUE(std::regex_search(entry, tail)) << entry;
  }
  EXPECT_GT(lines, 10u);
}

TEST_F(FaultsTest, FailuresAreLoggedUnderTheActionThatMetThem) {
  // An answer that cannot be read, then a server that is gone.
  peer_.Script(mgmtpeer::JsonReply(Json::Value(Json::objectValue)));
  CCSRespParser* response = nullptr;
  std::string payload;
  EXPECT_FALSE(client_->SendNotification(24, 112, payload, &response));
  peer_.Stop();
  EXPECT_FALSE(SendData(&response));
  CMD_ACK_DETAILS ack{};
  std::snprintf(ack.cmdGuid, sizeof ack.cmdGuid, "G-1");
  ack.cmdStus = 1;
  EXPECT_FALSE(client_->SendCommandAck(&ack, &response));
  const std::string log = Log();
  struct Case {
    const char* message;
    const char* function;
  };
  for (const Case c : {Case{"Client object created.", "CreateCSClientObject"},
                       Case{"ParseResponse failed", "CCSClient::SendNotification"},
                       Case{"DoCloudCommunication failed", "CCSClient::SetClientData"},
                       Case{"DoCloudCommunication failed", "CCSClient::SendCommandAck"}}) {
    SCOPED_TRACE(std::string(c.message) + " " + c.function);
    const std::regex line(std::string(c.message) + R"( \[[a-z_]+\.cpp )" + c.function + R"(:\d+\]\r\n)");
    EXPECT_TRUE(std::regex_search(log, line)) << log;
  }
}

TEST_F(FaultsTest, Exports) {
  EXPECT_TRUE(free_(nullptr, nullptr));
  EXPECT_FALSE(create_(nullptr));
}

class TlsSettingsTest : public InstalledClient {
 protected:
  TlsSettingsTest() : InstalledClient(Config()) {}
  static mgmtpeer::PeerConfig Config() {
    mgmtpeer::PeerConfig c;
    c.cert = mgmtpeer::CertKind::kWrongHost;
    return c;
  }
};

TEST_F(TlsSettingsTest, WrongHostIsRefusedUnlessTheSettingRelaxesIt) {
  client_ = NewClient();
  const CS_CLIENT_DATA d{2, 1, "{}"};
  CCSRespParser* response = nullptr;
  EXPECT_FALSE(client_->SetClientData(&d, 0, &response, true));
  EXPECT_EQ(peer_.RequestCount(), 0u);
  const std::string ca = sltest::PeerCaSetting(peer_);
  sltest::WriteAdvancedSettings(agent_, ca + "servertlsrelaxed=0\r\n");
  EXPECT_FALSE(client_->SetClientData(&d, 0, &response, true));
  sltest::WriteAdvancedSettings(agent_, ca + "servertlsrelaxed=1\r\n");
  EXPECT_TRUE(client_->SetClientData(&d, 0, &response, true));
  client_->FreeRespObject(response);
  EXPECT_EQ(peer_.RequestCount(), 1u);
  EXPECT_NE(Log().find("Certificate checks of the server are off by setting."), std::string::npos);
}

class NoInstallationTest : public InstalledClient {
 protected:
  NoInstallationTest() : InstalledClient({}, false) {}
};

TEST_F(NoInstallationTest, WithoutTheEventLogFolderNoObjectAndNoLog) {
  // agentutil learns the agent's folder once per process: a process of its own sees a machine
  // without the installation's entry.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        IClientComm* client = reinterpret_cast<IClientComm*>(0x1);
        const bool created = create_(&client);
        const bool untouched = client == reinterpret_cast<IClientComm*>(0x1);
        const int verdict = !created && untouched && Log().empty() ? 0 : 1;
        // The child built a machine and a peer folder of its own, and std::exit skips the fixture's
        // clean-up: it goes first, or every run leaves both behind.
        TearDown();
        std::error_code ignored;
        std::filesystem::remove_all(root_.dir(), ignored);
        std::exit(verdict);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
