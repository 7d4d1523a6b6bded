/*
 * Answers an agent's requests from scripted replies, stored contents, added handlers and built-in
 * service actions, and keeps a record of what arrived. Start prepares the certificate and folder,
 * then gives the server callbacks that record and route a request and afterwards add the time it
 * took. They run on the connections' threads while a test calls the public methods from its own,
 * so mutex_ guards the records, scripts, queues, contents and handlers. That mutex is not
 * recursive: a method that locks it must be called without it held.
 */
#include "tools/mgmtpeer/peer.h"

#include <openssl/evp.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

namespace mgmtpeer {
namespace {

// One row of the table CurrentAction searches. Service and type together pick the row; the verb is
// checked afterwards, so a second row with the same service and type but another verb would never
// be reached.
struct RouteEntry {
  // A pointer to member, so that the table can be constant while the service's name comes from the
  // configuration of the peer at hand.
  std::string PeerConfig::*service;
  const char* type;
  const char* verb;
  bool carriesCommands;
};

// setClientData stands here twice: sent to the client service it can bring commands back, sent to
// the response service it cannot.
const RouteEntry kRoutes[] = {
    {&PeerConfig::generalService, "regClient", "POST", true},
    {&PeerConfig::generalService, "cmdAck", "PUT", false},
    {&PeerConfig::generalService, "clientNotif", "POST", false},
    {&PeerConfig::clientService, "setClientData", "PUT", true},
    {&PeerConfig::clientService, "clientNotif", "POST", false},
    {&PeerConfig::reportService, "putClientReports", "PUT", false},
    {&PeerConfig::responseService, "setClientData", "PUT", false},
    {&PeerConfig::policyService, "syncClientAction", "POST", true},
};

Json::Value Status(const std::string& text) {
  Json::Value v;
  v["status"] = text;
  return v;
}

}  // namespace

bool ParseJsonText(const std::string& text, Json::Value& value) {
  Json::CharReaderBuilder builder;
  // newCharReader passes ownership to the caller, hence the unique_ptr. With a reader per call,
  // connection threads share none.
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  return reader->parse(text.data(), text.data() + text.size(), &value, &errors);
}

std::string CompactJson(const Json::Value& value) {
  // The writer the agent compares digests with; the library marks it deprecated.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  Json::FastWriter writer;
  // Members come out in key order whatever order they were set in, so equal values give equal
  // bytes and equal digests.
  return writer.write(value);
#pragma GCC diagnostic pop
}

std::string Md5Hex(const std::string& bytes) { return Md5Hex(bytes.data(), bytes.size()); }

std::string Md5Hex(const char* bytes, size_t size) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes, size, digest, &length, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: the byte 0xA7 becomes "a7". The 16 bytes of an MD5 thus give 32 digits.
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0xF]);
  }
  return hex;
}

Json::Value CommandPayload(const Json::Value& cmds) {
  Json::Value payload(Json::objectValue);
  // The digest covers the array written on its own, with its final line feed: an empty array is
  // hashed as the three bytes of "[]" and a line feed. Inside the answer that line feed is absent,
  // so a reader has to write "cmds" again before comparing.
  payload["md5"] = Md5Hex(CompactJson(cmds));
  payload["cmds"] = cmds;
  return payload;
}

HttpReply JsonReply(const Json::Value& body, int status) {
  HttpReply reply;
  reply.status = status;
  reply.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
  reply.body = CompactJson(body);
  return reply;
}

std::string RecordedRequest::Header(const std::string& name) const {
  HttpRequest r;
  // Lends the recorded headers to an HttpRequest, so that a lookup in a record follows the same
  // rules as one in a live request.
  r.headers = headers;
  return r.Header(name);
}

bool RecordedRequest::HasHeader(const std::string& name) const {
  HttpRequest r;
  r.headers = headers;
  return r.HasHeader(name);
}

Json::Value RecordedRequest::Json() const {
  Json::Value value;
  // Returns a fresh null because a failed parse may have left part of a document in `value`.
  if (!ParseJsonText(body, value)) return Json::Value();
  return value;
}

ManagementPeer::ManagementPeer(PeerConfig config) : config_(std::move(config)) {}

// Stops the threads before the members go. server_ is declared ahead of the mutex and the records
// and so is destroyed after them; without this call its threads could still use them.
ManagementPeer::~ManagementPeer() { Stop(); }

std::string ManagementPeer::ServicePath(const std::string& service) const { return "/" + config_.app + "/" + service; }

bool ManagementPeer::Start(std::string* error) {
  std::string why;
  auto fail = [&](const std::string& reason) {
    if (error != nullptr) *error = reason;
    return false;
  };
  Identity identity;
  if (config_.tls && !MakeIdentity(config_.cert, config_.address, identity, why)) return fail(why);
  std::string folder = config_.folder;
  // The folder is made for plain HTTP too, though no CA file is written then.
  if (folder.empty()) {
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/mgmtpeer.XXXXXX";
    // mkdtemp replaces the X's in place, so the pattern has to be a writable string and holds the
    // real name afterwards.
    if (mkdtemp(pattern.data()) == nullptr) return fail("cannot make a temporary folder");
    folder = pattern;
    // Set for a folder made here and not for the caller's, which Stop must leave alone. Set before
    // the CA file is written, so Stop also clears up after a failure there.
    ownFolder_ = folder;
  }
  if (config_.tls) {
    caFile_ = folder + "/peer-ca.pem";
    std::ofstream out(caFile_, std::ios::binary | std::ios::trunc);
    out << identity.caPem;
    if (!out) return fail("cannot write " + caFile_);
  }
  // Records the request before routing it, so WaitForRequests can return while the answer is still
  // being made. The token is the record's index in requests_.
  auto route = [this](HttpRequest& request, long long& token) {
    // A large body (a part of an upload) joins its record once the route is done with it, its
    // answer sent: moved, not copied, which would cost as much as the route's own work on it.
    constexpr size_t kCopiedBody = 1024 * 1024;
    const bool large = request.body.size() > kCopiedBody;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Taken under the same lock as the push, so two connections cannot get the same index.
      token = static_cast<long long>(requests_.size());
      // A large body's record stays empty until its answer is out; -1 stands until the handling
      // time is known.
      requests_.push_back({request.method, request.target, request.headers, large ? std::string() : request.body, -1});
    }
    recorded_.notify_all();
    HttpReply reply = Route(request);
    if (large) {
      // After whatever the route left for after its answer, which may still read the body.
      reply.afterSent = [this, token, &request, left = std::move(reply.afterSent)] {
        // Called before the lock is taken, so it may use the peer's locking methods.
        if (left) left();
        std::lock_guard<std::mutex> lock(mutex_);
        // ClearRequests may have emptied the list since the token was given out; the check keeps
        // the index within it.
        if (static_cast<size_t>(token) < requests_.size()) requests_[token].body = std::move(request.body);
      };
    }
    return reply;
  };
  auto done = [this](long long token, long long micros) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (token >= 0 && static_cast<size_t>(token) < requests_.size()) requests_[token].handlingMicros = micros;
  };
  auto serve = [this, route, done](Conn& conn) { ServeHttpRequest(server_, conn, route, done); };
  server_.SetIdleTimeout(config_.idleMs);
  return server_.Start(config_.address, config_.port, config_.tls ? &identity : nullptr, serve, why) || fail(why);
}

// The server stops first, so no connection is being served when the folder goes. The records stay:
// RequestCount still works afterwards.
void ManagementPeer::Stop() {
  server_.Stop();
  if (!ownFolder_.empty()) {
    std::error_code ignored;
    // The error_code form reports a failure without throwing, which matters because the destructor
    // calls this.
    std::filesystem::remove_all(ownFolder_, ignored);
    ownFolder_.clear();
  }
}

void ManagementPeer::Script(HttpReply reply, const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  scripts_.emplace_back(path, std::move(reply));
}

void ManagementPeer::AddHandler(Handler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  handlers_.push_back(std::move(handler));
}

void ManagementPeer::QueueCommands(const Json::Value& cmds) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Appended one by one, so several calls add up: one command queued, then two more, go out as a
  // single array of three under one digest.
  for (const auto& c : cmds) pendingCmds_.append(c);
}

void ManagementPeer::QueueLegacyCommands(const Json::Value& commands) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& c : commands) pendingLegacy_.append(c);
}

void ManagementPeer::ServeContent(const std::string& path, std::string bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Replaces earlier bytes at this path. An answer still sending the old ones holds its own shared
  // pointer to them.
  contents_[path] = std::make_shared<const std::string>(std::move(bytes));
}

std::vector<RecordedRequest> ManagementPeer::Requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

size_t ManagementPeer::RequestCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_.size();
}

void ManagementPeer::ClearRequests() {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.clear();
}

bool ManagementPeer::WaitForRequests(size_t count, int timeoutMs) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // Returns at once when enough records exist already. It counts the records now kept, so after
  // ClearRequests the count begins again at zero.
  return recorded_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return requests_.size() >= count; });
}

Json::Value ManagementPeer::TakeCommandPayload() {
  std::lock_guard<std::mutex> lock(mutex_);
  // With nothing queued the payload is an empty object, without even an "md5".
  if (pendingCmds_.empty()) return Json::Value(Json::objectValue);
  Json::Value payload = CommandPayload(pendingCmds_);
  // Emptied under the lock that read it, so two requests at once cannot both receive the same
  // commands.
  pendingCmds_ = Json::Value(Json::arrayValue);
  return payload;
}

// Tries scripts, then stored contents, then handlers, then the services; the first that fits
// answers.
HttpReply ManagementPeer::Route(const HttpRequest& request) {
  const std::string path = request.Path();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = scripts_.begin(); it != scripts_.end(); ++it) {
      // The earliest fitting script wins: with one for any path queued before one for "/a", a
      // request to "/a" uses up the first.
      if (it->first.empty() || it->first == path) {
        HttpReply reply = std::move(it->second);
        scripts_.erase(it);
        return reply;
      }
    }
    auto content = contents_.find(path);
    if (content != contents_.end() && (request.method == "GET" || request.method == "HEAD")) {
      // Runs with mutex_ held, so Content must not lock it.
      return Content(request, content->second);
    }
  }
  std::vector<Handler> handlers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Copied so that handlers run without the lock and may themselves queue commands or add
    // handlers.
    handlers = handlers_;
  }
  for (const Handler& handler : handlers) {
    // Fresh for each handler: whatever one wrote before declining is dropped.
    HttpReply reply;
    if (handler(request, reply)) return reply;
  }
  const std::string* service = nullptr;
  for (const auto& name : {&config_.generalService, &config_.clientService, &config_.reportService,
                           &config_.responseService, &config_.policyService}) {
    if (path == ServicePath(*name)) service = name;
  }
  if (service == nullptr) return JsonReply(Status("unknown service"), 404);
  Json::Value body;
  // Applies to GET as well, so the older actions also need a JSON object as their body. isMember
  // below must not be asked of an array or a plain value.
  if (!ParseJsonText(request.body, body) || !body.isObject()) return JsonReply(Status("malformed request"), 400);
  if (body.isMember("type")) return CurrentAction(request, *service, body);
  if (body.isMember("action") && *service == config_.generalService) return OlderAction(request, body);
  return JsonReply(Status("unknown action"), 404);
}

namespace {

// A status send (agent, system, product or peer-update information): every element of its "resp"
// carries one of the status data ids. The agent reads only the heartbeat's answer (its document 118,
// or none) for commands, so a status send is answered without them and they wait for the heartbeat.
bool IsStatusSend(const Json::Value& body) {
  const Json::Value& resp = body["resp"];
  // Without elements there is no status to speak of, so a regClient with no "resp" can still
  // receive commands.
  if (!resp.isArray() || resp.empty()) return false;
  for (const Json::Value& element : resp) {
    const Json::Value& id = element["dataId"];
    if (!id.isIntegral()) return false;
    const Json::LargestInt value = id.asLargestInt();
    // One other id is enough to make it no status send: 9 and 101 together are one, 9 and 118 are
    // not.
    if (value != 9 && value != 101 && value != 102 && value != 131) return false;
  }
  return true;
}

}  // namespace

HttpReply ManagementPeer::CurrentAction(const HttpRequest& request, const std::string& service,
                                        const Json::Value& body) {
  // A type that is not a string becomes empty, matches no row and ends in 404.
  const std::string type = body["type"].isString() ? body["type"].asString() : std::string();
  for (const auto& route : kRoutes) {
    if (config_.*route.service != service || type != route.type) continue;
    // Checked before the commands are taken, so a request with the wrong verb leaves them queued.
    if (request.method != route.verb) return JsonReply(Status("wrong verb"), 405);
    Json::Value answer(Json::objectValue);
    answer["actionStatus"] = true;
    answer["allErrorCodes"] = Json::Value(Json::arrayValue);
    const bool carries = route.carriesCommands && !IsStatusSend(body);
    answer["payload"] = carries ? TakeCommandPayload() : Json::Value(Json::objectValue);
    return JsonReply(answer);
  }
  return JsonReply(Status("unknown action"), 404);
}

HttpReply ManagementPeer::OlderAction(const HttpRequest& request, const Json::Value& body) {
  const std::string action = body["action"].isString() ? body["action"].asString() : std::string();
  static const char* const kKnown[] = {"imaliveClient",     "getCommandsClient",  "myConfigClient",
                                       "getKVXInformation", "unregisterMeClient", "deleteClientData"};
  if (std::find(std::begin(kKnown), std::end(kKnown), action) == std::end(kKnown)) {
    return JsonReply(Status("unknown action"), 404);
  }
  if (request.method != "GET") return JsonReply(Status("wrong verb"), 405);
  Json::Value answer(Json::objectValue);
  answer["allErrorCodes"] = Json::Value(Json::arrayValue);
  if (action == "imaliveClient" || action == "getCommandsClient") {
    std::lock_guard<std::mutex> lock(mutex_);
    // Handed over and emptied under one lock, as in TakeCommandPayload, but from a queue of its
    // own: neither road delivers the other's commands.
    answer["commands"] = pendingLegacy_;
    answer["moreCommands"] = false;
    pendingLegacy_ = Json::Value(Json::arrayValue);
  } else if (action == "myConfigClient") {
    answer["heartbeatInterval"] = 15;
    answer["fetchConfigInterval"] = 60;
    answer["maxBlobUploadSize"] = 16384;
  } else if (action == "getKVXInformation") {
    answer["newInstallationNumer"] = "PEER-INSTALLATION-0001";
    answer["productGUID"] = "PEER-PRODUCT-GUID";
  }
  return JsonReply(answer);
}

HttpReply ManagementPeer::Content(const HttpRequest& request, const std::shared_ptr<const std::string>& content) {
  const std::string& bytes = *content;
  HttpReply reply;
  reply.headers.emplace_back("Content-Type", "application/octet-stream");
  reply.headers.emplace_back("Accept-Ranges", "bytes");
  const std::string range = request.Header("Range");
  if (range.rfind("bytes=", 0) != 0) {
    // Shares the stored bytes instead of copying them. A Range in another unit than bytes also
    // gets the whole content.
    reply.sharedBody = content;
  } else {
    const std::string spec = range.substr(6);
    const size_t dash = spec.find('-');
    const size_t first = std::strtoull(spec.c_str(), nullptr, 10);
    // Avoids 0 - 1 wrapping round for empty content; the 0 is never used, as any `first` then
    // fails the check below.
    size_t last = bytes.empty() ? 0 : bytes.size() - 1;
    if (dash != std::string::npos && dash + 1 < spec.size()) {
      // An end past the content is cut back: of 10 bytes, "bytes=4-99" gives 4 to 9, as does
      // "bytes=4-".
      last = std::min<size_t>(last, std::strtoull(spec.c_str() + dash + 1, nullptr, 10));
    }
    if (dash == std::string::npos || first >= bytes.size() || first > last) {
      reply.status = 416;
      reply.headers.emplace_back("Content-Range", "bytes */" + std::to_string(bytes.size()));
      return reply;
    }
    reply.status = 206;
    reply.headers.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                                    std::to_string(bytes.size()));
    // Both ends are inclusive, hence the + 1: 4 to 9 is 6 bytes.
    reply.body = bytes.substr(first, last - first + 1);
  }
  if (request.method == "HEAD") {
    // Measured before the bodies are dropped, so HEAD states the length GET would have sent.
    reply.headers.emplace_back("Content-Length", std::to_string(reply.Body().size()));
    reply.body.clear();
    reply.sharedBody.reset();
  }
  return reply;
}

// The port is passed separately because config.port may be 0, for an ephemeral one; the caller
// gives the port really bound, as from ManagementPeer::port().
Json::Value TenantDocument(const PeerConfig& config, uint16_t port, const std::string& tenantId, int heartbeatMinutes) {
  Json::Value tenant(Json::objectValue);
  tenant["tenantId"] = tenantId;
  // The group the server puts a new client in (the registration document names it).
  tenant["groupId"] = "GROUP-" + tenantId;
  tenant["locale"] = "en-US";
  // The loopback by name (as the certificate has it), any other address as it is.
  tenant["csUrl"] = config.address == "127.0.0.1" ? std::string("localhost") : config.address;
  tenant["csAppNm"] = config.app;
  tenant["csSrvCl"] = config.clientService;
  tenant["csSrvRp"] = config.reportService;
  tenant["csSrvNe"] = config.responseService;
  tenant["csSrvPo"] = config.policyService;
  tenant["csSrvGn"] = config.generalService;
  tenant["csPrtNo"] = port;
  tenant["clientDefaultHeartBeatInterval"] = heartbeatMinutes;
  return tenant;
}

}  // namespace mgmtpeer
