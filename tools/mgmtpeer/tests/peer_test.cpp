// The peer's own rules, which the agent's tests lean on: routes by service and action, the verb
// each action must come with, scripts taken in order, commands handed out once, and the record.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tools/mgmtpeer/peer.h"
#include "tools/mgmtpeer/relayroutes.h"
#include "tools/mgmtpeer/transfers.h"

namespace {

struct Reply {
  long status = 0;
  std::string body;
};

size_t Collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// A plain request with curl itself, trusting the peer's CA.
Reply Send(const mgmtpeer::ManagementPeer& peer, const char* method, const std::string& path, const std::string& body) {
  Reply r;
  CURL* curl = curl_easy_init();
  const std::string url = "https://localhost:" + std::to_string(peer.port()) + path;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO, peer.caFile().c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &r.body);
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.status);
  curl_easy_cleanup(curl);
  return r;
}

struct StatusCase {
  const char* method;
  std::string path;
  std::string body;
  long status;
};

void ExpectStatuses(const mgmtpeer::ManagementPeer& peer, const std::vector<StatusCase>& cases) {
  for (const auto& k : cases) {
    SCOPED_TRACE(k.method + std::string(" ") + k.path + " " + k.body);
    EXPECT_EQ(Send(peer, k.method, k.path, k.body).status, k.status);
  }
}

// Writes raw bytes to a plain peer, ends the sending side and reads whatever comes back.
std::string RawExchange(uint16_t port, const std::string& bytes) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size())) {
    shutdown(fd, SHUT_WR);
    char buffer[4096];
    for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<size_t>(n));
  }
  if (fd >= 0) close(fd);
  return answer;
}

// A chunk size past what is left of the body cap ends the request, however large: a sum that
// wrapped would take the bytes after it as the body.
TEST(PeerTest, ChunkSizesAreHeldAgainstTheBodyCap) {
  mgmtpeer::PeerConfig config;
  config.tls = false;
  mgmtpeer::ManagementPeer peer(config);
  ASSERT_TRUE(peer.Start());
  const std::string head = "POST /ovcs/generalsvc HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    std::string chunks;
    bool read;
  };
  const std::vector<Case> cases = {
      {"1\r\na\r\n0\r\n\r\n", true},
      {"1\r\na\r\nffffffffffffffff\r\nX0\r\n\r\n", false},
      {"1\r\na\r\n10000000000000000\r\nX0\r\n\r\n", false},
      {"20000001\r\n", false},  // past 512 MiB at once
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chunks);
    peer.ClearRequests();
    const std::string answer = RawExchange(peer.port(), head + c.chunks);
    EXPECT_EQ(peer.RequestCount(), c.read ? 1u : 0u);
    EXPECT_EQ(answer.rfind("HTTP/1.1 400", 0) == 0, c.read) << answer;  // "a" is no JSON request
  }
}

TEST(PeerTest, RoutesVerbsAndScripts) {
  mgmtpeer::ManagementPeer peer;
  ASSERT_TRUE(peer.Start());
  const auto& c = peer.config();
  const std::vector<StatusCase> cases = {
      {"POST", peer.ServicePath(c.generalService), R"({"type": "regClient"})", 200},
      {"PUT", peer.ServicePath(c.generalService), R"({"type": "regClient"})", 405},
      {"PUT", peer.ServicePath(c.generalService), R"({"type": "cmdAck"})", 200},
      {"PUT", peer.ServicePath(c.clientService), R"({"type": "setClientData"})", 200},
      {"POST", peer.ServicePath(c.policyService), R"({"type": "syncClientAction", "id": 10})", 200},
      {"PUT", peer.ServicePath(c.reportService), R"({"type": "setClientData"})", 404},
      {"GET", peer.ServicePath(c.generalService), R"({"action": "myConfigClient"})", 200},
      {"POST", peer.ServicePath(c.generalService), R"({"action": "myConfigClient"})", 405},
      {"GET", peer.ServicePath(c.clientService), R"({"action": "myConfigClient"})", 404},
      {"POST", peer.ServicePath(c.generalService), "not json", 400},
      {"POST", "/elsewhere", "{}", 404},
  };
  ExpectStatuses(peer, cases);
  ASSERT_EQ(peer.RequestCount(), cases.size());
  EXPECT_EQ(peer.Requests()[0].body, cases[0].body);
  EXPECT_GE(peer.Requests()[0].handlingMicros, 0);

  // Scripts for a path wait for that path; the others are taken in order by any request.
  mgmtpeer::HttpReply a;
  a.status = 500;
  mgmtpeer::HttpReply b;
  b.status = 204;
  peer.Script(a, "/only/here");
  peer.Script(b);
  EXPECT_EQ(Send(peer, "POST", "/x", "{}").status, 204);
  EXPECT_EQ(Send(peer, "POST", "/x", "{}").status, 404);
  EXPECT_EQ(Send(peer, "POST", "/only/here", "{}").status, 500);

  // Commands go out once, with the digest of their compact writing, in the answer to a heartbeat
  // (not to a status send, whose answer the agent does not read for commands).
  Json::Value cmds(Json::arrayValue);
  cmds.append(Json::Value("c"));
  peer.QueueCommands(cmds);
  for (const char* status : {R"({"type": "setClientData", "resp": [{"dataId": 102, "payload": {}}]})",
                             R"({"type": "setClientData", "resp": [{"dataId": 101}, {"dataId": 9}]})"}) {
    EXPECT_NE(Send(peer, "PUT", peer.ServicePath(c.clientService), status).body.find("\"payload\":{}"),
              std::string::npos)
        << status;
  }
  const Reply heartbeat = Send(peer, "PUT", peer.ServicePath(c.clientService),
                               R"({"type": "setClientData", "resp": [{"dataId": 118, "payload": {}}]})");
  EXPECT_NE(heartbeat.body.find(mgmtpeer::Md5Hex("[\"c\"]\n")), std::string::npos);
  peer.QueueCommands(cmds);
  const Reply first = Send(peer, "PUT", peer.ServicePath(c.clientService), R"({"type": "setClientData"})");
  EXPECT_NE(first.body.find(mgmtpeer::Md5Hex("[\"c\"]\n")), std::string::npos);
  const Reply second = Send(peer, "PUT", peer.ServicePath(c.clientService), R"({"type": "setClientData"})");
  EXPECT_NE(second.body.find("\"payload\":{}"), std::string::npos);
}

TEST(PeerTest, RelayPathsCheckTheirVerbAndEnvelope) {
  mgmtpeer::ManagementPeer peer;
  mgmtpeer::RelayRoutes relay;
  relay.Attach(peer);
  ASSERT_TRUE(peer.Start());
  const auto& r = relay.config();
  const std::string good = R"({"type":"RPServerPE","id":1,"apiv":"1.0","sid":{},"eguids":[],"pdata":{}})";
  const std::vector<StatusCase> cases = {
      {"POST", relay.Path(r.reg), good, 200},
      {"PUT", relay.Path(r.reg), good, 405},
      {"POST", relay.Path(r.getCfg), good, 400},  // the configuration request is id 3
      {"POST", relay.Path(r.reg), R"({"type":"RPServerPE","id":1})", 400},
      {"PUT", relay.Path(r.setData), R"({"type":"ProdServer","id":3,"apiv":"1.0","sid":{},"eguids":[],"pdata":{}})",
       200},
  };
  ExpectStatuses(peer, cases);
  EXPECT_EQ(relay.Envelopes().size(), cases.size());
}

// What an agent reads from the relay: a registration registers its client GUIDs, the configuration
// answer carries the intervals as command 132 under a new GUID each time (none before they are set),
// and a relay heartbeat hands queued commands out once.
TEST(PeerTest, RelayAnswersRegistrationConfigurationAndHeartbeat) {
  mgmtpeer::ManagementPeer peer;
  mgmtpeer::RelayRoutes relay;
  relay.Attach(peer);
  ASSERT_TRUE(peer.Start());
  const auto& r = relay.config();
  auto envelope = [](const char* type, int id) {
    return std::string(R"({"type":")") + type + R"(","id":)" + std::to_string(id) +
           R"(,"apiv":"1.0","sid":{},"eguids":["G-1"],"pdata":{"dataid":0,"data":null}})";
  };
  auto payloadOf = [](const Reply& reply) {
    Json::Value answer;
    EXPECT_TRUE(mgmtpeer::ParseJsonText(reply.body, answer)) << reply.body;
    EXPECT_TRUE(answer["actionStatus"].asBool());
    return answer["payload"];
  };
  auto configuration = [&] { return payloadOf(Send(peer, "POST", relay.Path(r.getCfg), envelope("RPServerPE", 3))); };

  EXPECT_TRUE(configuration().empty()) << "no intervals set: nothing to hand out";
  EXPECT_TRUE(relay.Registered().empty());
  payloadOf(Send(peer, "POST", relay.Path(r.reg), envelope("RPServerPE", 1)));
  EXPECT_EQ(relay.Registered(), std::set<std::string>{"G-1"});

  relay.SetIntervals({4, 9, 6});
  const Json::Value first = configuration(), second = configuration();
  ASSERT_EQ(first["cmds"].size(), 1u);
  const Json::Value& cmd = first["cmds"][0]["cmdPayload"]["cmd"];
  EXPECT_EQ(cmd["id"].asInt(), 132);
  EXPECT_EQ(cmd["data"]["rphb"].asInt(), 4);
  EXPECT_EQ(cmd["data"]["fcfg"].asInt(), 9);
  EXPECT_EQ(cmd["data"]["rpreg"].asInt(), 6);
  EXPECT_EQ(first["md5"].asString(), mgmtpeer::Md5Hex(mgmtpeer::CompactJson(first["cmds"])));
  ASSERT_EQ(second["cmds"].size(), 1u);
  EXPECT_NE(first["cmds"][0]["cmdGuid"], second["cmds"][0]["cmdGuid"]);

  Json::Value cmds(Json::arrayValue);
  cmds.append("c");
  relay.QueueCommands(cmds);
  EXPECT_EQ(payloadOf(Send(peer, "POST", relay.Path(r.getData), envelope("RPServerPE", 2)))["cmds"], cmds);
  EXPECT_TRUE(payloadOf(Send(peer, "POST", relay.Path(r.getData), envelope("RPServerPE", 2))).empty());

  payloadOf(Send(peer, "PUT", relay.Path(r.unreg), envelope("RPServerPE", 5)));
  EXPECT_TRUE(relay.Registered().empty());
}

TEST(PeerTest, MultipartFormsAndEncipheredTexts) {
  const std::string type = "multipart/form-data; boundary=BB";
  struct Case {
    std::string name;
    std::string contentType;
    std::string body;
    bool ok;
    std::vector<std::string> values;
  };
  const std::string text = "--BB\r\nContent-Disposition: form-data; name=\"requestData\"\r\n\r\nabc\r\n";
  const std::string file =
      "--BB\r\nContent-Disposition: form-data; name=\"G\"; filename=\"p.000\"\r\n\r\nx\r\n--B\r\n--BBy\r\n";
  const std::vector<Case> cases = {
      {"two fields", type, text + file + "--BB--\r\n", true, {"abc", "x\r\n--B\r\n--BBy"}},
      {"empty file",
       type,
       text + "--BB\r\nContent-Disposition: form-data; name=\"G\"; filename=\"f\"\r\n\r\n\r\n--BB--\r\n",
       true,
       {"abc", ""}},
      {"no closing line", type, text, false, {}},
      {"other boundary", "multipart/form-data; boundary=CC", text + "--BB--\r\n", false, {}},
      {"not a form", "application/json", text + "--BB--\r\n", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<mgmtpeer::FormField> fields;
    ASSERT_EQ(mgmtpeer::ParseMultipart(c.contentType, c.body, fields), c.ok);
    if (!c.ok) continue;
    ASSERT_EQ(fields.size(), c.values.size());
    for (size_t i = 0; i < fields.size(); ++i) {
      EXPECT_EQ(fields[i].value, c.values[i]);
      EXPECT_EQ(fields[i].length, c.values[i].size());
      EXPECT_EQ(c.body.substr(fields[i].offset, fields[i].length), c.values[i]);
    }
    // Longer values may be left in the body, where offset and length still find them.
    std::vector<mgmtpeer::FormField> left;
    ASSERT_TRUE(mgmtpeer::ParseMultipart(c.contentType, c.body, left, 3));
    ASSERT_EQ(left.size(), fields.size());
    for (size_t i = 0; i < left.size(); ++i) {
      EXPECT_EQ(left[i].value, c.values[i].size() <= 3 ? c.values[i] : "");
      EXPECT_EQ(left[i].offset, fields[i].offset);
      EXPECT_EQ(left[i].length, fields[i].length);
    }
    EXPECT_EQ(fields[0].name, "requestData");
    EXPECT_EQ(fields[1].name, "G");
    EXPECT_FALSE(fields[1].filename.empty());
  }

  // Blowfish under the key, as base64; 8 bytes of padding for a text that fills its blocks.
  for (const std::string& plain : {std::string(""), std::string("{\"a\":1}\n"), std::string(16, 'q')}) {
    const std::string cipher = mgmtpeer::EncipherBase64(mgmtpeer::kDefaultTransferKey, plain);
    const size_t padded = (plain.size() / 8 + 1) * 8;
    EXPECT_EQ(cipher.size(), 4 * ((padded + 2) / 3));
    std::string back;
    ASSERT_TRUE(mgmtpeer::DecipherBase64(mgmtpeer::kDefaultTransferKey, cipher, back));
    EXPECT_EQ(back, plain);
  }
  std::string ignored;
  EXPECT_FALSE(mgmtpeer::DecipherBase64(mgmtpeer::kDefaultTransferKey, "not base64!", ignored));
}

// Hands an upload's body to curl: in small pieces with a pause between them over its first bytes
// (so that the peer reads its form's head in many reads), then the rest at once.
struct SlowBody {
  const std::string& bytes;
  size_t piece;  // 0: all at once
  size_t sent = 0;
  static size_t Read(char* buffer, size_t size, size_t count, void* self) {
    auto& body = *static_cast<SlowBody*>(self);
    size_t n = std::min(size * count, body.bytes.size() - body.sent);
    if (body.piece != 0 && body.sent < 1024) {
      n = std::min(n, body.piece);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::memcpy(buffer, body.bytes.data() + body.sent, n);
    body.sent += n;
    return n;
  }
};

// The part store keeps an uploaded part only when its bytes match the request's md5Hash, wherever
// the file field stands in the form and however the body arrives. The digest taken as the body
// arrived serves when the file is the form's last field; otherwise the field is digested anew.
TEST(PeerTest, UploadedPartsAreKeptOnlyWhenTheirDigestMatches) {
  mgmtpeer::ManagementPeer peer;
  mgmtpeer::TransferStore store;
  store.Attach(peer);
  ASSERT_TRUE(peer.Start());
  // Line ends and a near-delimiter inside the bytes, and more than one network read of them.
  const std::string bytes = "part\r\n--B" + std::string(300000, 'x') + "\r\n";
  enum class Layout { kFileLast, kFileFirst, kFieldAfterFile };
  struct Case {
    std::string guid;
    Layout layout;
    std::string md5;
    size_t piece;  // sent in pieces of this size at first (0: at once)
    bool chunked;
    bool kept;
    bool digestOnArrival;
  };
  const std::string md5 = mgmtpeer::Md5Hex(bytes);
  const std::vector<Case> cases = {
      {"G-LAST", Layout::kFileLast, md5, 0, false, true, true},
      {"G-FIRST", Layout::kFileFirst, md5, 0, false, true, false},
      {"G-TRAILING", Layout::kFieldAfterFile, md5, 0, false, true, false},
      {"G-WRONG", Layout::kFileLast, mgmtpeer::Md5Hex(bytes + "!"), 0, false, false, true},
      {"G-SLOW", Layout::kFileLast, md5, 7, false, true, true},
      {"G-CHUNKED", Layout::kFileLast, md5, 0, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.guid);
    Json::Value request;
    request["action"] = "uploadDataClient";
    request["dataGUID"] = c.guid;
    request["md5Hash"] = c.md5;
    const std::string text = "--BB\r\nContent-Disposition: form-data; name=\"requestData\"\r\n\r\n" +
                             mgmtpeer::EncipherBase64(mgmtpeer::kDefaultTransferKey, mgmtpeer::CompactJson(request)) +
                             "\r\n";
    const std::string file =
        "--BB\r\nContent-Disposition: form-data; name=\"" + c.guid + "\"; filename=\"p.000\"\r\n\r\n" + bytes + "\r\n";
    const std::string after = "--BB\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nz\r\n";
    const std::string body = (c.layout == Layout::kFileFirst        ? file + text
                              : c.layout == Layout::kFieldAfterFile ? text + file + after
                                                                    : text + file) +
                             "--BB--\r\n";
    const size_t onArrivalBefore = store.DigestsOnArrival();

    std::string answer;
    SlowBody source{body, c.piece};
    CURL* curl = curl_easy_init();
    const std::string url =
        "https://localhost:" + std::to_string(peer.port()) + peer.ServicePath(peer.config().generalService);
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: multipart/form-data; boundary=BB");
    if (c.chunked) headers = curl_slist_append(headers, "Transfer-Encoding: chunked");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CAINFO, peer.caFile().c_str());
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, &SlowBody::Read);
    curl_easy_setopt(curl, CURLOPT_READDATA, &source);
    if (!c.chunked) curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
    const CURLcode rc = curl_easy_perform(curl);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    ASSERT_EQ(rc, CURLE_OK);

    std::string plain;
    ASSERT_TRUE(mgmtpeer::DecipherBase64(mgmtpeer::kDefaultTransferKey, answer, plain));
    Json::Value codes;
    ASSERT_TRUE(mgmtpeer::ParseJsonText(plain, codes));
    EXPECT_EQ(store.DigestsOnArrival() - onArrivalBefore, c.digestOnArrival ? 1u : 0u);
    const auto parts = store.Parts();
    if (c.kept) {
      EXPECT_EQ(codes["allErrorCodes"].size(), 0u);
      ASSERT_EQ(parts.count(c.guid), 1u);
      EXPECT_TRUE(parts.at(c.guid) == bytes);
    } else {
      EXPECT_EQ(codes["allErrorCodes"][0]["errorCode"].asInt(), mgmtpeer::kPartDigestMismatch);
      EXPECT_EQ(parts.count(c.guid), 0u);
    }
  }
}

}  // namespace
