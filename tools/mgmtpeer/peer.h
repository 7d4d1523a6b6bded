// The loopback management-server peer: an HTTPS server on 127.0.0.1 with a CA and certificate made
// for the run, routes for the server's services and actions, a record of every request, and
// scripted answers (commands to hand out, error codes, other statuses, empty bodies, slow answers,
// dropped connections). Tests start it in their own process; the `mgmtpeer` program runs it alone.
//
// Services live at "/" + app + "/" + service name. The current actions are told apart by the
// request's "type", the older ones by its "action" (they share the general service):
//   general   regClient (POST, carries commands), cmdAck (PUT), clientNotif (POST), and the older
//             actions (GET): imaliveClient, getCommandsClient, myConfigClient, getKVXInformation,
//             unregisterMeClient, deleteClientData
//   client    setClientData (PUT, carries commands), clientNotif (POST)
//   report    putClientReports (PUT)
//   response  setClientData (PUT)
//   policy    syncClientAction (POST, carries commands)
// A known type or action with another verb gets 405; anything else 404.
#pragma once

#include <json/json.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tools/mgmtpeer/loopback_server.h"
#include "tools/mgmtpeer/pki.h"

namespace mgmtpeer {

struct PeerConfig {
  std::string app = "ovcs";
  std::string clientService = "clientsvc";
  std::string reportService = "reportsvc";
  std::string responseService = "respsvc";
  std::string policyService = "policysvc";
  std::string generalService = "generalsvc";
  bool tls = true;
  CertKind cert = CertKind::kGood;
  uint16_t port = 0;
  // The IPv4 address of this host to listen on; the certificate names it too. HostAddress() gives
  // one that an agent does not take for the loopback.
  std::string address = "127.0.0.1";
  // Folder that receives "peer-ca.pem"; empty: a temporary folder of the peer's own, removed by Stop.
  std::string folder;
  // A connection that sends nothing for this long (between requests too) is closed.
  int idleMs = 30000;
};

// The tenant document that points an agent at this peer: its address, port and
// service names, the tenant's id (and a group of its own) and the heartbeat interval in minutes.
Json::Value TenantDocument(const PeerConfig& config, uint16_t port, const std::string& tenantId, int heartbeatMinutes);

struct RecordedRequest {
  std::string method;
  std::string target;
  HeaderList headers;
  std::string body;
  long long handlingMicros = -1;  // from the whole request read until the answer was out

  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
  // The body as JSON; null when it is not JSON.
  Json::Value Json() const;
};

class ManagementPeer {
 public:
  explicit ManagementPeer(PeerConfig config = {});
  ~ManagementPeer();
  ManagementPeer(const ManagementPeer&) = delete;
  ManagementPeer& operator=(const ManagementPeer&) = delete;

  bool Start(std::string* error = nullptr);
  void Stop();

  uint16_t port() const { return server_.port(); }
  const PeerConfig& config() const { return config_; }
  // The PEM file of the run's CA.
  const std::string& caFile() const { return caFile_; }
  // "/" + app + "/" + service.
  std::string ServicePath(const std::string& service) const;

  // The next request (to `path`; any path when empty) gets this answer instead of its route's.
  // Scripts are used in the order given.
  void Script(HttpReply reply, const std::string& path = "");
  // Commands ("cmds" elements) for the next answer that carries commands.
  void QueueCommands(const Json::Value& cmds);
  // Commands of the older road ("commands" elements) for the next imaliveClient/getCommandsClient.
  void QueueLegacyCommands(const Json::Value& commands);
  // A body served at `path` for GET, with byte ranges ("Range: bytes=a-b").
  void ServeContent(const std::string& path, std::string bytes);

  // A further route, asked after the scripts and before the services' own routes: it answers by
  // returning true. May be added at any time.
  using Handler = std::function<bool(const HttpRequest& request, HttpReply& reply)>;
  void AddHandler(Handler handler);

  // Connections the clients opened since the start.
  size_t ConnectionCount() const { return server_.ConnectionCount(); }
  std::vector<RecordedRequest> Requests() const;
  size_t RequestCount() const;
  void ClearRequests();
  // Waits until at least `count` requests were recorded; false on time-out.
  bool WaitForRequests(size_t count, int timeoutMs) const;

 private:
  HttpReply Route(const HttpRequest& request);
  HttpReply CurrentAction(const HttpRequest& request, const std::string& service, const Json::Value& body);
  HttpReply OlderAction(const HttpRequest& request, const Json::Value& body);
  HttpReply Content(const HttpRequest& request, const std::shared_ptr<const std::string>& bytes);
  Json::Value TakeCommandPayload();

  PeerConfig config_;
  LoopbackServer server_;
  std::string caFile_;
  std::string ownFolder_;  // a temporary folder of the peer's own, removed by Stop
  mutable std::mutex mutex_;
  mutable std::condition_variable recorded_;
  std::vector<RecordedRequest> requests_;
  std::deque<std::pair<std::string, HttpReply>> scripts_;
  Json::Value pendingCmds_{Json::arrayValue};
  Json::Value pendingLegacy_{Json::arrayValue};
  std::map<std::string, std::shared_ptr<const std::string>> contents_;
  std::vector<Handler> handlers_;
};

// Reads a JSON text; false when it is not JSON.
bool ParseJsonText(const std::string& text, Json::Value& value);
// The JSON library's compact writing (no blanks, members in key order, a final line feed).
std::string CompactJson(const Json::Value& value);
// 32 lower-case hexadecimal digits.
std::string Md5Hex(const std::string& bytes);
std::string Md5Hex(const char* bytes, size_t size);
// A command payload as the server writes it: {"md5": MD5 of the compact writing of cmds, "cmds"}.
Json::Value CommandPayload(const Json::Value& cmds);
// An answer with a JSON body.
HttpReply JsonReply(const Json::Value& body, int status = 200);

}  // namespace mgmtpeer
