// The relay wrapper of the installed library: direct first, then the relay with its envelope, and
// what each outcome and relay error code leaves in the settings and the client database.
#include <gtest/gtest.h>

#include <functional>

#include "agent/core/clientblobs.h"
#include "agent/core/tenantinfo.h"
#include "comm/messages/include/jsontext.h"
#include "comm/serverlink/tests/installed_client.h"
#include "tools/mgmtpeer/relayroutes.h"

namespace sltest {
namespace {

// Drives wrappers made by the library's CreateServerlinkObject export against one local peer that
// plays both the direct server and the relay. SetUp attaches the relay routes to that peer and
// writes the tenant file, so a wrapper finds both when a test creates it. A test then calls the
// wrapper and reads the outcome from the recorded envelopes, the settings file, the relay
// registration status and sometimes the log. That status lives outside the wrapper: a test that
// sets it to 3 first sees no registration envelope, while one that leaves it alone sees
// registration come before the first forwarded request.
constexpr const char* kRelayKey = "RELAY-PK-SECRET-77";
constexpr int kPid = 4711;

// A failed read comes back as -1, a value no test expects, so it shows up as a mismatch. The
// second argument must stay the same as in SetRelayStatus for both to address the same entry.
int32_t RelayStatus() {
  int32_t status = -1;
  return GetClientRegStatus(&status, true) ? status : -1;
}

// The assertion ends only this helper on failure; the calling test is marked failed but goes on
// running.
void SetRelayStatus(int32_t status) { ASSERT_TRUE(SetClientRegStatus(&status, true)); }

class RelayTest : public InstalledClient {
 protected:
  using CreateWrapperFn = BOOL (*)(IClientComm*, IClientComm**, void*, int);

  // The base set-up has to run first, because the steps after it use the inherited peer_, module_
  // and agent_.
  void SetUp() override {
    InstalledClient::SetUp();
    routes_.Attach(peer_);
    wrap_ = reinterpret_cast<CreateWrapperFn>(GetProcAddress(module_, "CreateServerlinkObject"));
    ASSERT_NE(wrap_, nullptr);
    WriteTenant();
  }

  // A value of ovraconf.ini's shared section as the file holds it ("" when absent).
  std::string ConfValue(const std::string& key) const {
    const std::string text = plat::testing::ReadHostFile(agent_.Settings());
    // The line break before the key makes it match only at the start of a line, so a longer key
    // that ends in the same letters is not taken for it.
    const std::string wanted = "\n" + key + "=";
    // The text gets a line break in front as well, so that a key on the very first line is found.
    const size_t at = ("\n" + text).find(wanted);
    if (at == std::string::npos) return "";
    // The match position counts that added line break, which the original text lacks, hence the 1
    // taken off. For the text "A=1" and the key "A", the wanted string has 3 characters and
    // matches at 0, so the value begins at 2.
    const size_t begin = at + wanted.size() - 1;
    return text.substr(begin, text.find_first_of("\r\n", begin) - begin);
  }

  // The tenant file, without the keys named in `omit`.
  void WriteTenant(const std::vector<std::string>& omit = {}) {
    const auto& r = routes_.config();
    Json::Value tenant(Json::objectValue);
    tenant["pid"] = kPid;
    tenant["pk"] = kRelayKey;
    tenant["pGuid"] = "PGUID-1";
    // The context path goes in as configured, while the five request paths below get a leading
    // slash here.
    tenant["rpContextPath"] = r.context;
    tenant["rpRegUrl"] = "/" + r.reg;
    tenant["rpGetDataUrl"] = "/" + r.getData;
    tenant["rpSetDataUrl"] = "/" + r.setData;
    tenant["rpGetCfgUrl"] = "/" + r.getCfg;
    tenant["rpUnRegUrl"] = "/" + r.unreg;
    // Keys are taken out after the full object is built, so a test can name whichever it wants
    // gone without this helper knowing about it.
    for (const std::string& key : omit) tenant.removeMember(key);
    char text[4096];
    // The file holds the encrypted and encoded form, not plain JSON, so a test that changes a key
    // has to write the whole file again through this helper.
    ASSERT_TRUE(EncryptEncodeTenantInfo(FastJsonText(tenant).c_str(), text, sizeof text));
    plat::testing::WriteHostFile(agent_.Tenant(), text);
  }

  // A wrapper around a new client; the direct server is unreachable unless `directUp`.
  IClientComm* Wrapper(bool relaySupported, bool directUp = false, bool relayUp = true, bool init = true) {
    IClientComm* client = NewClient(false);
    IClientComm* wrapper = nullptr;
    // Expectations are used here and not assertions, because a gtest assertion cannot return from
    // a function that has a result.
    EXPECT_TRUE(wrap_(client, &wrapper, nullptr, relaySupported ? 1 : 0));
    CS_CONNECTION_OBJECT object = ConnectionObject();
    if (!directUp) object.info.csPrtNo = 1;  // nothing listens on port 1
    std::snprintf(object.info.rpIP, sizeof object.info.rpIP, "localhost");
    // An unreachable relay uses the same port 1 as an unreachable server, so one wrapper can have
    // either, both or neither of its routes working.
    object.info.rpPrtNo = relayUp ? peer_.port() : 1;
    if (init) {
      EXPECT_TRUE(wrapper->InitCSClient(&object));
    }
    // The wrapper is recorded whether or not it was initialised, so TearDown also frees one whose
    // initialisation is skipped or fails.
    wrappers_.push_back(wrapper);
    return wrapper;
  }

  // Sends the same small acknowledgement each time; most tests use it as the request that fails
  // directly and may then be forwarded. An answer left in `out` has to go back through Free.
  bool Ack(IClientComm* wrapper, CCSRespParser** out) {
    CMD_ACK_DETAILS ack{};
    ack.dataId = 105;
    std::snprintf(ack.cmdGuid, sizeof ack.cmdGuid, "CMD-1");
    ack.cmdStus = 1;
    return wrapper->SendCommandAck(&ack, out);
  }

  // Takes the pointer by reference and nulls it, so the same variable can serve the next call and
  // a later null check says something about that call alone.
  void Free(IClientComm* wrapper, CCSRespParser*& answer) {
    if (answer != nullptr) wrapper->FreeRespObject(answer);
    answer = nullptr;
  }

  // The wrappers go before the base tear-down, as free_ and the peer they talk to belong to the
  // base fixture.
  void TearDown() override {
    // Each wrapper destroys the client it wraps.
    for (IClientComm* wrapper : wrappers_) free_(wrapper, nullptr);
    InstalledClient::TearDown();
  }

  mgmtpeer::RelayRoutes routes_;
  CreateWrapperFn wrap_ = nullptr;
  // Filled by Wrapper and freed by TearDown, so a test must not free one of these itself or it
  // would be freed twice.
  std::vector<IClientComm*> wrappers_;
};

TEST_F(RelayTest, WithoutRelaySupportNothingGoesToTheRelayOrTheSettings) {
  IClientComm* wrapper = Wrapper(false);
  // The route is switched on to show that the switch has no effect on a wrapper created without
  // relay support.
  wrapper->SetUseRP(true);
  std::string resp = "{}";
  CCSRespParser* answer = nullptr;
  EXPECT_FALSE(wrapper->Register(resp, &answer));
  EXPECT_FALSE(Ack(wrapper, &answer));
  EXPECT_FALSE(wrapper->GetRPConfig(&answer));
  // Unregistration reports success here although nothing is sent, unlike the three requests above,
  // which fail.
  EXPECT_TRUE(wrapper->UnRegisterFromRP());
  EXPECT_EQ(answer, nullptr);
  EXPECT_TRUE(routes_.Envelopes().empty());
  // ConfValue gives "" for an absent key, so these two checks differ from expecting "0": the
  // failed sends must not have written a value at all.
  EXPECT_EQ(ConfValue("ConnectionStatus"), "");
  EXPECT_EQ(ConfValue("LastErrorCode"), "");
}

TEST_F(RelayTest, ADirectSuccessOrARouteSwitchedOffNeverReachesTheRelay) {
  IClientComm* direct = Wrapper(true, true);
  CCSRespParser* answer = nullptr;
  ASSERT_TRUE(Ack(direct, &answer));
  Free(direct, answer);
  // Status 1 is what a direct success leaves; the tests below find 2 after a relay success and 0
  // when both routes fail.
  EXPECT_EQ(ConfValue("ConnectionStatus"), "1");
  EXPECT_EQ(ConfValue("LastErrorCode"), "0");

  // This wrapper supports the relay but SetUseRP is not called on it, so the direct failure is
  // final and its 21000 stays as the last error.
  IClientComm* off = Wrapper(true);
  EXPECT_FALSE(Ack(off, &answer));
  EXPECT_EQ(ConfValue("LastErrorCode"), "21000");
  EXPECT_TRUE(routes_.Envelopes().empty());
}

TEST_F(RelayTest, AFailedDirectSendIsResentThroughTheRelayInItsEnvelope) {
  IClientComm* wrapper = Wrapper(true);
  wrapper->SetUseRP(true);
  struct Case {
    std::string name;
    std::function<bool(CCSRespParser**)> send;
    std::string directType;  // "type" of the request that failed directly
  };
  // The functions capture the wrapper by reference and run inside this test, while that variable
  // is still in scope.
  const std::vector<Case> cases = {
      {"acknowledgement", [&](CCSRespParser** out) { return Ack(wrapper, out); }, "cmdAck"},
      {"client data",
       [&](CCSRespParser** out) {
         const CS_CLIENT_DATA d{4, 1, "{\"r\":1}"};
         return wrapper->SetClientData(&d, 104, out, true);
       },
       "setClientData"},
      {"notification",
       [&](CCSRespParser** out) {
         std::string payload = "{\"n\":1}";
         return wrapper->SendNotification(1, 120, payload, out);
       },
       "clientNotif"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CCSRespParser* answer = nullptr;
    // The call succeeds although the direct send failed, because the caller gets the relay's
    // answer in its place.
    ASSERT_TRUE(c.send(&answer));
    ASSERT_NE(answer, nullptr);
    EXPECT_TRUE(answer->actionStatus);
    Free(wrapper, answer);
    const auto envelopes = routes_.Envelopes();
    ASSERT_FALSE(envelopes.empty());
    // The last envelope is the one to look at, since in the first case a registration envelope
    // comes before the forwarded request.
    const mgmtpeer::RelayEnvelope& last = envelopes.back();
    EXPECT_EQ(last.path, routes_.Path(routes_.config().setData));
    EXPECT_EQ(last.method, "PUT");
    const Json::Value& e = last.body;
    EXPECT_EQ(e["type"].asString(), "ProdServer");
    EXPECT_EQ(e["id"].asInt(), 3);
    EXPECT_EQ(e["apiv"].asString(), "1.0");
    EXPECT_EQ(e["loc"].asString(), "en-US");
    ASSERT_EQ(e["eguids"].size(), 1u);
    EXPECT_EQ(e["eguids"][0].asString(), kClientGuid);
    EXPECT_EQ(e["sid"]["pid"].asInt(), kPid);
    EXPECT_EQ(e["sid"]["pguid"].asString(), "PGUID-1");
    EXPECT_EQ(e["sid"]["pk"].asString(), kRelayKey);
    EXPECT_EQ(e["pdata"]["dataid"].asInt(), 0);
    // The request that failed directly travels inside the envelope under pdata.data and keeps its
    // own type and client identity, while the outer type names the relay request.
    EXPECT_EQ(e["pdata"]["data"]["type"].asString(), c.directType);
    EXPECT_EQ(e["pdata"]["data"]["clientGuid"].asString(), kClientGuid);
    EXPECT_EQ(ConfValue("ConnectionStatus"), "2");
    // The error of the failed direct send does not remain: a relay success puts the last error
    // back to 0.
    EXPECT_EQ(ConfValue("LastErrorCode"), "0");
  }
  // Registered once, before the first forwarded request; never again while the status says so.
  const auto envelopes = routes_.Envelopes();
  // One registration plus three forwarded requests makes 4; a second registration would raise the
  // count.
  ASSERT_EQ(envelopes.size(), 4u);
  EXPECT_EQ(envelopes[0].path, routes_.Path(routes_.config().reg));
  EXPECT_EQ(envelopes[0].body["id"].asInt(), 1);
  EXPECT_TRUE(envelopes[0].body["pdata"]["data"].isNull());
  EXPECT_EQ(RelayStatus(), 3);
  // The relay key and the identities are sent, but never logged.
  const std::string log = Log();
  for (const char* secret : {kRelayKey, kTenantId, kClientGuid}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
  // Finding a known line shows that the log was written and read, so the searches above did not
  // come up empty for want of a log.
  EXPECT_NE(Log().find("Roaming is enabled"), std::string::npos);

  // A registration forwarded the same way succeeds, but the relay's answer is not the caller's.
  std::string resp = "[{\"r\":1}]";
  CCSRespParser* answer = nullptr;
  ASSERT_TRUE(wrapper->Register(resp, &answer));
  EXPECT_EQ(answer, nullptr);
  const auto all = routes_.Envelopes();
  // Four envelopes from before plus this one: Register is forwarded like other requests and does
  // not cause another relay registration.
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all.back().path, routes_.Path(routes_.config().setData));
  EXPECT_EQ(all.back().body["type"].asString(), "ProdServer");
  EXPECT_EQ(all.back().body["pdata"]["data"]["type"].asString(), "regClient");
}

TEST_F(RelayTest, TheHeartbeatGoesToTheRelayAsItsOwnRequest) {
  // With the status already at 3 no registration envelope is sent, so each call below adds exactly
  // one envelope.
  SetRelayStatus(3);
  IClientComm* wrapper = Wrapper(true, true);
  wrapper->SetUseRP(true);
  // The heartbeat is status data (kind 2) sent as data id 118: the id, not the kind, decides.
  struct Case {
    uint32_t kind;
    unsigned dataId;
    std::string path, method, type;
    int id;
    const char* logged;  // the data id's log line, or null
  };
  const auto& r = routes_.config();
  // The first two rows share kind 2 and differ in data id, and only id 118 takes the getData path
  // with POST. The third row has 118 as its kind and 9 as its id, and still goes to setData with
  // PUT.
  const std::vector<Case> cases = {
      {2, 118, r.getData, "POST", "RPServerPE", 2, "Heart beat triggered"},
      {2, 126, r.setData, "PUT", "ProdServer", 3, nullptr},
      {118, 9, r.setData, "PUT", "ProdServer", 3, "Get AV status triggered"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dataId);
    const size_t before = routes_.Envelopes().size();
    const CS_CLIENT_DATA d{c.kind, 0, "{\"hb\":1}"};
    CCSRespParser* answer = nullptr;
    // The last argument is false here, and the request goes to the relay at once although the
    // direct server is up. With true, as in the md5 test below, the direct server is tried first.
    ASSERT_TRUE(wrapper->SetClientData(&d, c.dataId, &answer, false));
    Free(wrapper, answer);
    const auto envelopes = routes_.Envelopes();
    ASSERT_EQ(envelopes.size(), before + 1);
    EXPECT_EQ(envelopes.back().path, routes_.Path(c.path));
    EXPECT_EQ(envelopes.back().method, c.method);
    EXPECT_EQ(envelopes.back().body["type"].asString(), c.type);
    EXPECT_EQ(envelopes.back().body["id"].asInt(), c.id);
    // Nothing failed directly, so nothing is forwarded: the heartbeat's payload never travels.
    EXPECT_TRUE(envelopes.back().body["pdata"]["data"].isNull());
    if (c.logged != nullptr) {
      EXPECT_NE(Log().find(c.logged), std::string::npos);
    }
  }
  // The peer records direct and relay requests alike, so a count equal to the number of cases
  // leaves no room for a direct one.
  EXPECT_EQ(peer_.Requests().size(), cases.size());  // nothing went to the server directly
  // The relay's address, port and path head the logged envelope.
  const std::string line = "RPIP: localhost, RP port: " + std::to_string(peer_.port()) +
                           ", ReqURL:" + routes_.Path(r.getData) + ", ReqData:{";
  EXPECT_NE(Log().find(line), std::string::npos) << line;
}

// The server's "md5" need not be the agent's digest of the commands: the direct answer delivers
// them, and the heartbeat is not sent a second time through the relay.
TEST_F(RelayTest, ADirectHeartbeatWhoseMd5DiffersDeliversItsCommandsOnce) {
  IClientComm* wrapper = Wrapper(true, true);
  wrapper->SetUseRP(true);
  Json::Value answer(Json::objectValue);
  answer["actionStatus"] = true;
  answer["allErrorCodes"] = Json::Value(Json::arrayValue);
  // "x" cannot be the hexadecimal digest of any text, so the mismatch does not depend on how the
  // commands are written out.
  answer["payload"]["md5"] = "x";
  answer["payload"]["cmds"] = ParseJson(R"([{"cmdGuid": "g1", "cmdPayload": {"id": 7}}])");
  // The prepared answer is tied to the direct client service path, so a request sent to the relay
  // would not receive it.
  peer_.Script(mgmtpeer::JsonReply(answer), peer_.ServicePath(peer_.config().clientService));
  const CS_CLIENT_DATA d{2, 1, "{\"hb\":1}"};
  CCSRespParser* out = nullptr;
  ASSERT_TRUE(wrapper->SetClientData(&d, 118, &out, true));
  ASSERT_NE(out, nullptr);
  ASSERT_NE(out->commands, nullptr);
  ASSERT_EQ(out->commands->size(), 1u);
  EXPECT_EQ((*out->commands)[0].cmdGuid, "g1");
  // The command's payload is written out again as JSON and ends in a line break, which belongs to
  // the expected text.
  EXPECT_EQ((*out->commands)[0].cmdData, "{\"id\":7}\n");
  Free(wrapper, out);
  // One request in total and no envelope: the answer was taken as a success, and the relay was not
  // tried even though the route is on.
  EXPECT_EQ(peer_.RequestCount(), 1u);
  EXPECT_TRUE(routes_.Envelopes().empty());
  EXPECT_EQ(ConfValue("ConnectionStatus"), "1");
  const std::string log = Log();
  EXPECT_NE(log.find("md5 mismatch."), std::string::npos);
  EXPECT_EQ(log.find("SetClientData failed for CS client"), std::string::npos);
  EXPECT_EQ(log.find("Heart beat triggered"), std::string::npos);
}

TEST_F(RelayTest, KeysMissingWhenTheTenantFileIsReadAgainLeaveTheirFieldsEmpty) {
  SetRelayStatus(3);
  IClientComm* wrapper = Wrapper(true);
  wrapper->SetUseRP(true);
  CCSRespParser* answer = nullptr;
  // This first request makes the wrapper read the complete tenant file, so the second one can show
  // that those keys were dropped and not kept.
  ASSERT_TRUE(Ack(wrapper, &answer));
  Free(wrapper, answer);
  // Deinitialising forgets the relay keys; the next relay request reads the changed file.
  wrapper->DeInitializeServerlink();
  WriteTenant({"pid", "pk", "pGuid"});
  ASSERT_TRUE(Ack(wrapper, &answer));
  Free(wrapper, answer);
  const auto envelopes = routes_.Envelopes();
  ASSERT_EQ(envelopes.size(), 2u);
  EXPECT_EQ(envelopes[0].body["sid"]["pk"].asString(), kRelayKey);
  const Json::Value& sid = envelopes[1].body["sid"];
  // A missing number is sent as 0 and missing texts as empty strings; the request still goes out
  // and succeeds.
  EXPECT_EQ(sid["pid"].asInt(), 0);
  EXPECT_EQ(sid["pguid"].asString(), "");
  EXPECT_EQ(sid["pk"].asString(), "");
}

TEST_F(RelayTest, AnUnreachableRelay) {
  // The relay answered last time.
  plat::testing::WriteHostFile(agent_.Settings(),
                               "[TRMLX_CLIENT_AGENT_AND_AV_SHARED_DATA_SECTION]\r\nConnectionStatus=2\r\n");
  IClientComm* wrapper = Wrapper(true, false, false);
  wrapper->SetUseRP(true);
  // Setting the status to 3 rules out registration as the step that fails; the failure seen is
  // that of the forwarded request itself.
  SetRelayStatus(3);
  CCSRespParser* answer = nullptr;
  EXPECT_FALSE(Ack(wrapper, &answer));
  EXPECT_EQ(answer, nullptr);
  // The file started with 2, so reading 0 proves that the failure overwrote the earlier status.
  EXPECT_EQ(ConfValue("ConnectionStatus"), "0");
  EXPECT_EQ(ConfValue("LastErrorCode"), "21000");
}

TEST_F(RelayTest, EachRelayErrorCodesEffect) {
  struct Case {
    int code;
    int32_t statusBefore;
    std::string lastError;  // after
    int32_t statusAfter;
  };
  // Codes fall into three groups: some are stored as the last error and move the status from 3 to
  // 4, some are stored and leave it at 3, and the unknown 31337 changes neither value.
  const std::vector<Case> cases = {
      {20004, 3, "20004", 4}, {20010, 3, "20010", 4}, {20011, 3, "20011", 4}, {20012, 3, "20012", 4},
      {20013, 3, "20013", 4}, {20036, 3, "20036", 4}, {20015, 3, "20015", 3}, {20016, 3, "20016", 3},
      {20034, 3, "20034", 3}, {20039, 3, "20039", 3}, {20024, 3, "20024", 4}, {31337, 3, "0", 3},
  };
  IClientComm* wrapper = Wrapper(true);
  wrapper->SetUseRP(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // The status is set again for each row, because the row before may have left it at 4.
    SetRelayStatus(c.statusBefore);
    // A success first, so that an ignored code is seen to leave the last error alone.
    CCSRespParser* answer = nullptr;
    ASSERT_TRUE(Ack(wrapper, &answer));
    Free(wrapper, answer);
    // Scripted only after the first acknowledgement, which would otherwise use up the error answer
    // meant for the second one.
    peer_.Script(mgmtpeer::RelayAnswer(false, {c.code}), routes_.Path(routes_.config().setData));
    ASSERT_TRUE(Ack(wrapper, &answer));  // an answer with error codes is a successful exchange
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->errorCodes, std::vector<int>{c.code});
    Free(wrapper, answer);
    EXPECT_EQ(ConfValue("LastErrorCode"), c.lastError);
    EXPECT_EQ(RelayStatus(), c.statusAfter);
  }
}

TEST_F(RelayTest, RelayRegistrationAnswers) {
  IClientComm* wrapper = Wrapper(true);
  wrapper->SetUseRP(true);
  const std::string reg = routes_.Path(routes_.config().reg);
  CCSRespParser* answer = nullptr;

  // First error code 101: pending, and the request is not sent.
  peer_.Script(mgmtpeer::RelayAnswer(false, {101}), reg);
  EXPECT_FALSE(Ack(wrapper, &answer));
  EXPECT_EQ(answer, nullptr);
  EXPECT_EQ(RelayStatus(), 1);
  // The failed direct attempt went to port 1 and never reached the peer, so the one recorded
  // request is the relay registration.
  ASSERT_EQ(peer_.Requests().size(), 1u);
  EXPECT_EQ(peer_.Requests()[0].target, reg);

  // 20039 comes back to a registering caller, whose Register then succeeds.
  peer_.Script(mgmtpeer::RelayAnswer(false, {20039}), reg);
  std::string resp = "{}";
  ASSERT_TRUE(wrapper->Register(resp, &answer));
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer->errorCodes, std::vector<int>{20039});
  Free(wrapper, answer);
  // On a registration 20039 leaves the status at 0, whereas on a forwarded request, as in the
  // table above, it leaves a status of 3 alone.
  EXPECT_EQ(RelayStatus(), 0);

  // Registered: the configuration request goes out, whatever the route switch says, then
  // unregistration (status stays).
  wrapper->SetUseRP(false);
  // The status is 0 at this point, so the call registers first, this time with the peer's normal
  // answer, and then sends its own request; that is how the status gets to 3.
  ASSERT_TRUE(wrapper->GetRPConfig(&answer));
  Free(wrapper, answer);
  EXPECT_EQ(RelayStatus(), 3);
  EXPECT_TRUE(wrapper->UnRegisterFromRP());
  const auto envelopes = routes_.Envelopes();
  // The last two envelopes are the configuration request and the unregistration, so the
  // configuration request sits at size - 2.
  EXPECT_EQ(envelopes[envelopes.size() - 2].body["id"].asInt(), 3);
  EXPECT_EQ(envelopes.back().path, routes_.Path(routes_.config().unreg));
  EXPECT_EQ(envelopes.back().body["id"].asInt(), 5);
  EXPECT_EQ(RelayStatus(), 3);
}

TEST_F(RelayTest, ATenantFileWithoutTheUnregistrationPathFailsInitialisation) {
  WriteTenant({"rpUnRegUrl"});
  // Initialisation is left out of the helper, which expects it to succeed; the test makes that
  // call itself and expects it to fail.
  IClientComm* wrapper = Wrapper(true, true, true, false);
  const CS_CONNECTION_OBJECT object = ConnectionObject();
  EXPECT_FALSE(wrapper->InitCSClient(&object));
}

TEST_F(RelayTest, CreatingAndFreeingWrappers) {
  // The address 1 is only a marker and is never dereferenced; finding it unchanged shows that a
  // refused call does not touch the output pointer.
  IClientComm* out = reinterpret_cast<IClientComm*>(0x1);
  EXPECT_FALSE(wrap_(nullptr, &out, nullptr, 1));
  EXPECT_EQ(out, reinterpret_cast<IClientComm*>(0x1));
  IClientComm* client = NewClient(false);
  EXPECT_FALSE(wrap_(client, nullptr, nullptr, 1));
  // A refused wrap leaves the client with the caller, who frees it directly; the same function
  // takes plain clients and wrappers.
  EXPECT_TRUE(free_(client, nullptr));
  EXPECT_TRUE(free_(nullptr, nullptr));
}

}  // namespace
}  // namespace sltest
