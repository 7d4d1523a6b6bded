/*
 * Runs a CONNECT proxy whose tunnels end at loopback ports. Start sets the credentials wanted
 * before the server can hand a connection to Serve, which reads one request, decides the status,
 * records it, and then either answers with an error or passes bytes through Pump until the tunnel
 * ends. The records are guarded by the mutex and the byte counts are atomic, so both can be read
 * while tunnels are running.
 */
#include "tools/httpproxy/connectproxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "tools/mgmtpeer/transfers.h"

namespace httpproxy {
namespace {

// Only loopback targets: the proxy is a test fixture, never a way out of the machine.
int ConnectLoopback(const std::string& target) {
  const size_t colon = target.rfind(':');
  if (colon == std::string::npos) return -1;
  const std::string host = target.substr(0, colon);
  if (host != "127.0.0.1" && host != "localhost") return -1;
  // Text that is no number yields 0 and is refused together with port 0.
  const unsigned long port = std::strtoul(target.c_str() + colon + 1, nullptr, 10);
  if (port == 0 || port > 65535) return -1;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

bool SendAll(int fd, const char* data, size_t bytes) {
  while (bytes > 0) {
    // A send may take only part of the data, so the loop goes on from where it stopped.
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that could end
    // the process.
    const ssize_t n = send(fd, data, bytes, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    bytes -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool ConnectProxy::Start(const std::string& user, const std::string& password, std::string* error, uint16_t port) {
  // Without a user name the password is ignored and no credentials are asked for.
  expected_ = user.empty() ? std::string() : "Basic " + mgmtpeer::Base64Text(user + ":" + password);
  std::string why;
  if (server_.Start(
          port, nullptr, [this](mgmtpeer::Conn& conn) { Serve(conn); }, why))
    return true;
  if (error != nullptr) *error = why;
  return false;
}

void ConnectProxy::Stop() { server_.Stop(); }

std::vector<ProxyRecord> ConnectProxy::Records() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return records_;
}

size_t ConnectProxy::Tunnels() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<size_t>(
      std::count_if(records_.begin(), records_.end(), [](const ProxyRecord& r) { return r.status == 200; }));
}

// Copies bytes both ways until either side closes (or nothing moves for 30 seconds).
void ConnectProxy::Pump(int clientFd, int targetFd) {
  static constexpr size_t kPiece = 65536;
  std::string buffer(kPiece, '\0');
  for (;;) {
    pollfd fds[2] = {{clientFd, POLLIN, 0}, {targetFd, POLLIN, 0}};
    if (poll(fds, 2, 30000) <= 0) return;
    for (int i = 0; i < 2; ++i) {
      // A hang-up or error also goes on to recv, whose result of 0 or less ends the tunnel in both
      // directions.
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t n = recv(fds[i].fd, buffer.data(), kPiece, 0);
      if (n <= 0 || !SendAll(fds[1 - i].fd, buffer.data(), static_cast<size_t>(n))) return;
      (i == 0 ? up_ : down_).fetch_add(static_cast<uint64_t>(n));
    }
  }
}

void ConnectProxy::Serve(mgmtpeer::Conn& client) {
  std::string pending;
  mgmtpeer::HttpRequest request;
  if (!mgmtpeer::ReadRequest(client, pending, request)) return;
  ProxyRecord record{request.target, request.Header("Proxy-Authorization"), 0};
  int upstream = -1;
  // The method is checked before the credentials, so a GET without them is answered 501, not 407.
  if (request.method != "CONNECT") {
    record.status = 501;
  } else if (!expected_.empty() && record.authorization != expected_) {
    record.status = 407;
  } else {
    upstream = ConnectLoopback(request.target);
    record.status = upstream >= 0 ? 200 : 502;
  }
  {
    // Recorded before anything is answered, so a client that has seen its answer can count on the
    // record being there. The lock is released before the long-running pump.
    std::lock_guard<std::mutex> lock(mutex_);
    records_.push_back(record);
  }
  if (record.status != 200) {
    mgmtpeer::HttpReply reply;
    reply.status = record.status;
    if (record.status == 407) reply.headers.emplace_back("Proxy-Authenticate", "Basic realm=\"loopback proxy\"");
    mgmtpeer::WriteReply(client, reply);
    return;
  }
  const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
  // Bytes that arrived behind the request are already in pending, so they go to the target before
  // the pump starts and count as upward traffic.
  if (client.WriteAll(established) && SendAll(upstream, pending.data(), pending.size())) {
    up_.fetch_add(pending.size());
    Pump(client.fd(), upstream);
  }
  close(upstream);
}

}  // namespace httpproxy
