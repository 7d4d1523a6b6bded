// The peer's own rules, which the agent's tests lean on: routes by service and action, the verb
// each action must come with, scripts taken in order, commands handed out once, and the record.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/mgmtpeer/peer.h"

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
Reply Send(const mgmtpeer::ManagementPeer& peer, const char* method, const std::string& path,
           const std::string& body) {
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

TEST(PeerTest, RoutesVerbsAndScripts) {
  mgmtpeer::ManagementPeer peer;
  ASSERT_TRUE(peer.Start());
  const auto& c = peer.config();
  struct Case {
    const char* method;
    std::string path;
    std::string body;
    long status;
  };
  const std::vector<Case> cases = {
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
  for (const auto& k : cases) {
    SCOPED_TRACE(k.method + std::string(" ") + k.path + " " + k.body);
    EXPECT_EQ(Send(peer, k.method, k.path, k.body).status, k.status);
  }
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

  // Commands go out once, with the digest of their compact writing.
  Json::Value cmds(Json::arrayValue);
  cmds.append(Json::Value("c"));
  peer.QueueCommands(cmds);
  const Reply first = Send(peer, "PUT", peer.ServicePath(c.clientService), R"({"type": "setClientData"})");
  EXPECT_NE(first.body.find(mgmtpeer::Md5Hex("[\"c\"]\n")), std::string::npos);
  const Reply second = Send(peer, "PUT", peer.ServicePath(c.clientService), R"({"type": "setClientData"})");
  EXPECT_NE(second.body.find("\"payload\":{}"), std::string::npos);
}

}  // namespace
