// Every action of the installed library as the peer receives it: verb, path, headers and the JSON
// body byte for byte (styled or compact as each action writes it).
#include <gtest/gtest.h>

#include <functional>

#include "comm/messages/include/jsontext.h"
#include "comm/serverlink/tests/installed_client.h"

namespace {

using sltest::ConnectedClient;
using sltest::ParseJson;

// Wraps `resp` in the fields that the newer actions share. The identity values must equal those
// ConnectionObjectFor puts in the connection record, since the client sends what it was
// initialised with. The order of assignment does not matter: a JsonCpp object keeps its members
// sorted by key.
Json::Value Envelope(const char* type, const Json::Value& resp) {
  Json::Value v(Json::objectValue);
  v["type"] = type;
  v["tenantId"] = sltest::kTenantId;
  v["clientGuid"] = sltest::kClientGuid;
  v["v"] = "10.6";
  v["loc"] = "en-US";
  v["resp"] = resp;
  return v;
}

// The older actions name themselves in "action" and spell the client field "clientGUID", not
// "clientGuid". The connection record of these tests sets no product fields, so both product
// values are expected as empty strings, not left out.
Json::Value OlderEnvelope(const char* action) {
  Json::Value v(Json::objectValue);
  v["action"] = action;
  v["productGUID"] = "";
  v["prodKey"] = "";
  v["clientGUID"] = sltest::kClientGuid;
  v["version"] = "10.6";
  return v;
}

class ActionsTest : public ConnectedClient {};

// Runs each action on the same connected client and compares the one request the peer recorded
// with the table. A new action or data ID needs only a new row; the loop below holds the checks
// common to them.
TEST_F(ActionsTest, EachActionOnTheWire) {
  enum Form { kStyled, kCompact };
  struct Case {
    const char* name;
    std::function<bool(IClientComm*, CCSRespParser**)> act;
    const char* method;
    std::string path;
    Json::Value body;
    Form form;
  };
  const auto& c = peer_.config();
  auto data = [](uint32_t id, const char* text) { return CS_CLIENT_DATA{id, 1, text}; };
  // The builders return closures that run only in the loop below, so they capture by value. The
  // text is kept as a bare pointer, which holds because the rows pass string literals.
  auto setData = [data](uint32_t id, const char* text) {
    return [data, id, text](IClientComm* client, CCSRespParser** out) {
      const CS_CLIENT_DATA d = data(id, text);
      return client->SetClientData(&d, 118, out, true);
    };
  };
  auto ack = [](uint8_t retry, const char* payload) {
    return [retry, payload](IClientComm* client, CCSRespParser** out) {
      CMD_ACK_DETAILS a{};
      a.dataId = 105;
      std::snprintf(a.cmdGuid, sizeof a.cmdGuid, "G-1");
      a.cmdStus = 2;
      a.cmdRetyC = retry;
      a.cmdLogActn = 1;
      a.ackPayload = payload;
      return client->SendCommandAck(&a, out);
    };
  };
  auto notify = [](unsigned type, unsigned dataId, std::string payload) {
    // The closure is mutable so that its own copy of the payload is passed as a modifiable string.
    return [type, dataId, payload](IClientComm* client, CCSRespParser** out) mutable {
      return client->SendNotification(type, dataId, payload, out);
    };
  };
  // The expected body of an acknowledgement, with the same fixed values as `ack` above. A retry
  // count of 0 leaves "cmdRetyC" out altogether, while a null payload still gives "ackPayload" as
  // an empty object: ackBody(0, nullptr) has {} there and no retry member.
  auto ackBody = [](uint8_t retry, const char* payload) {
    Json::Value p(Json::objectValue);
    p["cmdLogActn"] = 1;
    p["cmdGuid"] = "G-1";
    p["cmdStus"] = 2u;
    p["ackPayload"] = payload != nullptr ? ParseJson(payload) : Json::Value(Json::objectValue);
    if (retry != 0) p["cmdRetyC"] = static_cast<Json::UInt>(retry);
    Json::Value e;
    e["dataId"] = 105u;
    e["payload"] = p;
    Json::Value resp(Json::arrayValue);
    resp.append(e);
    return Envelope("cmdAck", resp);
  };
  // The notification type (24, 27 or 28) is not part of the expected body; only the data ID and
  // the payload are.
  auto notifyBody = [](unsigned dataId, Json::Value payload) {
    Json::Value e;
    e["dataId"] = dataId;
    e["payload"] = payload;
    Json::Value resp(Json::arrayValue);
    resp.append(e);
    return Envelope("clientNotif", resp);
  };
  // Policy data is the one SetClientData row whose envelope also carries the data ID, as a
  // top-level "id".
  Json::Value policy = Envelope("syncClientAction", ParseJson(R"({"policy": 1})"));
  policy["id"] = 10;
  // For SetClientData the data ID selects verb, service and envelope type: 2 and 23 are PUT to the
  // client service, 3 to the report service as "putClientReports", 4 to the response service, and
  // 10 is a POST to the policy service. Its text is parsed leniently: "not json" becomes null, and
  // the array cut off at "oops" keeps {"r": 1} and {"s": 2}. Notification 28 with data ID 137 goes
  // to the client service, whereas 24 and 27 go to the general one.
  std::vector<Case> cases = {
      {"register",
       [](IClientComm* client, CCSRespParser** out) {
         std::string resp = R"([{"name": "pc", "os": 10}])";
         return client->Register(resp, out);
       },
       "POST", peer_.ServicePath(c.generalService), Envelope("regClient", ParseJson(R"([{"name": "pc", "os": 10}])")),
       kStyled},
      {"heartbeat data 2", setData(2, R"({"hb": 1})"), "PUT", peer_.ServicePath(c.clientService),
       Envelope("setClientData", ParseJson(R"({"hb": 1})")), kStyled},
      {"reports data 3", setData(3, R"([{"r": 1}])"), "PUT", peer_.ServicePath(c.reportService),
       Envelope("putClientReports", ParseJson(R"([{"r": 1}])")), kStyled},
      {"answers data 4", setData(4, R"({"resp": []})"), "PUT", peer_.ServicePath(c.responseService),
       Envelope("setClientData", ParseJson(R"({"resp": []})")), kStyled},
      {"policy data 10", setData(10, R"({"policy": 1})"), "POST", peer_.ServicePath(c.policyService), policy, kStyled},
      {"status data 23", setData(23, R"({"s": "x"})"), "PUT", peer_.ServicePath(c.clientService),
       Envelope("setClientData", ParseJson(R"({"s": "x"})")), kStyled},
      {"data that is not JSON goes out as null", setData(2, "not json"), "PUT", peer_.ServicePath(c.clientService),
       Envelope("setClientData", Json::Value()), kStyled},
      {"data cut short goes out as far as it reads", setData(3, R"([{"r": 1}, {"s": 2, oops)"), "PUT",
       peer_.ServicePath(c.reportService), Envelope("putClientReports", ParseJson(R"([{"r": 1}, {"s": 2}])")), kStyled},
      {"ack without retry and payload", ack(0, nullptr), "PUT", peer_.ServicePath(c.generalService),
       ackBody(0, nullptr), kCompact},
      {"ack with retry 2 and payload", ack(2, R"({"done": true})"), "PUT", peer_.ServicePath(c.generalService),
       ackBody(2, R"({"done": true})"), kCompact},
      {"notification 24 drops its payload", notify(24, 112, R"({"x": 1})"), "POST", peer_.ServicePath(c.generalService),
       notifyBody(112, Json::Value(Json::objectValue)), kCompact},
      {"notification 27 carries its payload", notify(27, 120, R"({"x": 1})"), "POST",
       peer_.ServicePath(c.generalService), notifyBody(120, ParseJson(R"({"x": 1})")), kCompact},
      {"notification 27 with an empty payload", notify(27, 120, ""), "POST", peer_.ServicePath(c.generalService),
       notifyBody(120, Json::Value(Json::objectValue)), kCompact},
      {"disconnection notice 137", notify(28, 137, R"({"why": "attack"})"), "POST", peer_.ServicePath(c.clientService),
       notifyBody(137, ParseJson(R"({"why": "attack"})")), kCompact},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Dropping the earlier requests lets the count of exactly one below hold for each row.
    peer_.ClearRequests();
    CCSRespParser* response = nullptr;
    EXPECT_TRUE(k.act(client_, &response));
    // The response is dereferenced next, so a null one must end the test here.
    ASSERT_NE(response, nullptr);
    EXPECT_TRUE(response->actionStatus);
    client_->FreeRespObject(response);
    const auto requests = peer_.Requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    EXPECT_EQ(r.method, k.method);
    EXPECT_EQ(r.target, k.path);
    EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
    // Comparing text instead of parsed values also catches an action that changes between the
    // styled and the compact form.
    EXPECT_EQ(r.body, k.form == kStyled ? StyledJsonText(k.body) : FastJsonText(k.body));
  }
}

// The older actions all go to the general service, so only the "action" member tells them apart.
// Their JSON body travels on a GET without a Content-Type header.
TEST_F(ActionsTest, OlderActionsGoAsGetWithTheirBody) {
  struct Case {
    const char* name;
    std::function<bool(IClientComm*, int*)> act;
    Json::Value body;
  };
  Json::Value config = OlderEnvelope("myConfigClient");
  config["apiVersion"] = "1.16";
  Json::Value remove = OlderEnvelope("deleteClientData");
  remove["dataGUID"] = "DATA-1";
  // The closures fill these by reference, so they must outlive the loop; the configuration and
  // product values are checked after it.
  COMMANDS_RESPONSE commands{};
  CONFIG_RESPONSE configuration{};
  char installation[100] = {};
  char product[100] = {};
  const std::vector<Case> cases = {
      {"heartbeat", [&](IClientComm* cl, int* e) { return cl->SendHeartbeat(&commands, e); },
       OlderEnvelope("imaliveClient")},
      {"unregister", [](IClientComm* cl, int* e) { return cl->UnRegister(e); }, OlderEnvelope("unregisterMeClient")},
      {"configuration", [&](IClientComm* cl, int* e) { return cl->GetClientConfig(&configuration, e); }, config},
      {"product information", [&](IClientComm* cl, int* e) { return cl->GetKVXInfo(installation, product, e); },
       OlderEnvelope("getKVXInformation")},
      {"commands", [&](IClientComm* cl, int* e) { return cl->GetCommands(&commands, e); },
       OlderEnvelope("getCommandsClient")},
      {"delete data", [](IClientComm* cl, int* e) { return cl->DeleteClientData("DATA-1", e); }, remove},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    peer_.ClearRequests();
    // The nines show that a successful call itself sets all five entries to 0.
    int errors[5] = {9, 9, 9, 9, 9};
    EXPECT_TRUE(k.act(client_, errors));
    EXPECT_EQ(std::vector<int>(errors, errors + 5), std::vector<int>(5, 0));
    const auto r = peer_.Requests().at(0);
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.target, peer_.ServicePath(peer_.config().generalService));
    EXPECT_FALSE(r.HasHeader("Content-Type"));
    EXPECT_EQ(r.body, StyledJsonText(k.body));
    // Resetting the record after the free keeps a later row that does not fill it from handing the
    // same list to FreeCommands again.
    client_->FreeCommands(commands.commands);
    commands = COMMANDS_RESPONSE{};
  }
  EXPECT_EQ(configuration.heartbeatInterval, 15);
  EXPECT_EQ(configuration.fetchConfigInterval, 60);
  EXPECT_EQ(configuration.maxBlobUploadSize, 16384);
  EXPECT_STREQ(installation, "PEER-INSTALLATION-0001");
  EXPECT_STREQ(product, "PEER-PRODUCT-GUID");
}

// The application name is a path segment of its own, so an empty one leaves two slashes before the
// service name instead of being dropped.
TEST_F(ActionsTest, AnEmptyApplicationPathGivesADoubleSlash) {
  // The client is made without being initialised, because the first good connection record stays
  // in force and this one has to be changed beforehand.
  IClientComm* client = NewClient(false);
  CS_CONNECTION_OBJECT init = ConnectionObject();
  init.info.csAppNm[0] = '\0';
  ASSERT_TRUE(client->InitCSClient(&init));
  CCSRespParser* out = nullptr;
  std::string resp = "[1]";
  EXPECT_FALSE(client->Register(resp, &out));  // the peer has no such service: 404
  EXPECT_EQ(peer_.Requests().at(0).target, "//" + peer_.config().generalService);
  free_(client, nullptr);
}

// Each call must be refused before anything reaches the network, which the request count of 0 at
// the end confirms for all of them together.
TEST_F(ActionsTest, InvalidArgumentsSendNothing) {
  // Starting from a non-null value shows that a refused Register sets the caller's pointer to
  // null.
  CCSRespParser* out = reinterpret_cast<CCSRespParser*>(0x1);
  std::string empty, object = "{}", notJson = "[oops";
  EXPECT_FALSE(client_->Register(empty, &out));
  EXPECT_FALSE(client_->Register(object, &out));  // not a non-empty array
  EXPECT_FALSE(client_->Register(notJson, &out));
  EXPECT_EQ(out, nullptr);
  // The record is built up so that each call has a single fault: first no GUID, then a GUID with
  // status 0, then both good with a payload that does not parse.
  CMD_ACK_DETAILS ack{};
  ack.cmdStus = 1;
  EXPECT_FALSE(client_->SendCommandAck(&ack, &out));  // no GUID
  std::snprintf(ack.cmdGuid, sizeof ack.cmdGuid, "G");
  ack.cmdStus = 0;
  EXPECT_FALSE(client_->SendCommandAck(&ack, &out));  // status 0
  ack.cmdStus = 1;
  ack.ackPayload = "{broken";
  EXPECT_FALSE(client_->SendCommandAck(&ack, &out));
  EXPECT_FALSE(client_->SendCommandAck(nullptr, &out));
  // 5 is not among the data IDs that select a service, so there is nowhere to send it.
  const CS_CLIENT_DATA unknown{5, 1, "{}"};
  EXPECT_FALSE(client_->SetClientData(&unknown, 0, &out, true));
  // Unlike SetClientData, which sends unreadable text as null, a type 27 notification with a
  // broken payload is refused. The second call shows that the refusal also copes with a null
  // response pointer.
  std::string broken = "{x";
  EXPECT_FALSE(client_->SendNotification(27, 120, broken, &out));
  EXPECT_FALSE(client_->SendNotification(27, 120, broken, nullptr));
  int errors[5];
  EXPECT_FALSE(client_->DeleteClientData("", errors));
  EXPECT_FALSE(client_->GetKVXInfo(nullptr, nullptr, errors));
  EXPECT_EQ(peer_.RequestCount(), 0u);
  EXPECT_NE(Log().find("Unknown data ID"), std::string::npos);
  EXPECT_NE(Log().find("jvRespArray is invalid"), std::string::npos);
}

}  // namespace
