#include "tools/mgmtpeer/http_wire.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace mgmtpeer {
namespace {

constexpr size_t kMaxHead = 64 * 1024;
constexpr size_t kMaxBody = 512u * 1024 * 1024;

std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
  return s.substr(b, e - b);
}

bool Fill(Conn& conn, std::string& pending) {
  char chunk[65536];
  const long n = conn.Read(chunk, sizeof chunk);
  if (n <= 0) return false;
  pending.append(chunk, static_cast<size_t>(n));
  return true;
}

// Reads until `pending` holds at least `bytes` bytes.
bool FillTo(Conn& conn, std::string& pending, size_t bytes) {
  // Room for all of it at once: growing step by step would copy a large body several times.
  if (pending.capacity() < bytes) pending.reserve(bytes);
  while (pending.size() < bytes) {
    if (!Fill(conn, pending)) return false;
  }
  return true;
}

bool ReadLine(Conn& conn, std::string& pending, std::string& line) {
  size_t end;
  while ((end = pending.find("\r\n")) == std::string::npos) {
    if (pending.size() > kMaxHead || !Fill(conn, pending)) return false;
  }
  line = pending.substr(0, end);
  pending.erase(0, end + 2);
  return true;
}

bool ReadChunked(Conn& conn, std::string& pending, std::string& body) {
  for (;;) {
    std::string sizeLine;
    if (!ReadLine(conn, pending, sizeLine)) return false;
    errno = 0;
    const unsigned long long size = std::strtoull(sizeLine.c_str(), nullptr, 16);
    if (errno == ERANGE) return false;
    if (size == 0) {
      std::string trailer;
      do {
        if (!ReadLine(conn, pending, trailer)) return false;
      } while (!trailer.empty());
      return true;
    }
    // Held against what is left of the cap, so that a huge size cannot wrap the sum.
    if (size > kMaxBody - body.size() || !FillTo(conn, pending, size + 2)) return false;
    body.append(pending, 0, size);
    pending.erase(0, size + 2);
  }
}

}  // namespace

std::string HttpRequest::Header(const std::string& name) const {
  for (const auto& [n, v] : headers) {
    if (strcasecmp(n.c_str(), name.c_str()) == 0) return v;
  }
  return {};
}

bool HttpRequest::HasHeader(const std::string& name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&name](const auto& h) { return strcasecmp(h.first.c_str(), name.c_str()) == 0; });
}

std::string HttpRequest::Path() const { return target.substr(0, target.find('?')); }

const char* ReasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 407:
      return "Proxy Authentication Required";
    case 416:
      return "Range Not Satisfiable";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

Conn::~Conn() {
  if (ssl_ != nullptr) {
    SSL_shutdown(ssl_);
    SSL_free(ssl_);
  }
  close(fd_);
}

long Conn::Read(void* buffer, size_t bytes) {
  if (ssl_ != nullptr) {
    const int n = SSL_read(ssl_, buffer, static_cast<int>(std::min<size_t>(bytes, 1 << 30)));
    return n > 0 ? n : (SSL_get_error(ssl_, n) == SSL_ERROR_ZERO_RETURN ? 0 : -1);
  }
  ssize_t n;
  do {
    n = recv(fd_, buffer, bytes, 0);
  } while (n < 0 && errno == EINTR);
  return static_cast<long>(n);
}

bool Conn::WriteAll(const void* data, size_t bytes) {
  const char* p = static_cast<const char*>(data);
  while (bytes > 0) {
    long n;
    if (ssl_ != nullptr) {
      n = SSL_write(ssl_, p, static_cast<int>(std::min<size_t>(bytes, 1 << 30)));
    } else {
      do {
        n = send(fd_, p, bytes, MSG_NOSIGNAL);
      } while (n < 0 && errno == EINTR);
    }
    if (n <= 0) return false;
    p += n;
    bytes -= static_cast<size_t>(n);
  }
  return true;
}

void Conn::ResetOnClose() {
  linger option{1, 0};
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, &option, sizeof option);
  if (ssl_ != nullptr) {
    SSL_free(ssl_);  // no close notify: the connection just breaks
    ssl_ = nullptr;
  }
}

bool ReadRequest(Conn& conn, std::string& pending, HttpRequest& request) {
  request = HttpRequest{};
  std::string line;
  do {  // tolerate blank lines between requests
    if (!ReadLine(conn, pending, line)) return false;
  } while (line.empty());
  const size_t sp1 = line.find(' ');
  const size_t sp2 = sp1 == std::string::npos ? std::string::npos : line.find(' ', sp1 + 1);
  if (sp2 == std::string::npos) return false;
  request.method = line.substr(0, sp1);
  request.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  request.version = line.substr(sp2 + 1);
  size_t headBytes = line.size();
  for (;;) {
    if (!ReadLine(conn, pending, line)) return false;
    if (line.empty()) break;
    headBytes += line.size();
    if (headBytes > kMaxHead) return false;
    const size_t colon = line.find(':');
    if (colon == std::string::npos) return false;
    request.headers.emplace_back(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
  }
  if (strcasecmp(request.Header("Expect").c_str(), "100-continue") == 0 &&
      !conn.WriteAll(std::string("HTTP/1.1 100 Continue\r\n\r\n"))) {
    return false;
  }
  if (strcasecmp(request.Header("Transfer-Encoding").c_str(), "chunked") == 0) {
    return ReadChunked(conn, pending, request.body);
  }
  const std::string length = request.Header("Content-Length");
  if (length.empty()) return true;
  const size_t size = std::strtoull(length.c_str(), nullptr, 10);
  if (size > kMaxBody || !FillTo(conn, pending, size)) return false;
  if (pending.size() == size) {
    request.body = std::move(pending);  // the usual case: nothing follows the body
    pending.clear();
  } else {
    request.body = pending.substr(0, size);
    pending.erase(0, size);
  }
  return true;
}

bool WriteReply(Conn& conn, const HttpReply& reply, bool keepOpen) {
  if (reply.fault == Fault::kDrop) return false;
  if (reply.fault == Fault::kReset) {
    conn.ResetOnClose();
    return false;
  }
  std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + ReasonPhrase(reply.status) + "\r\n";
  bool hasLength = false;
  for (const auto& [n, v] : reply.headers) {
    head += n + ": " + v + "\r\n";
    hasLength = hasLength || strcasecmp(n.c_str(), "Content-Length") == 0;
  }
  const std::string& body = reply.Body();
  const bool bodyless = reply.status == 204 || reply.status == 304 || reply.status < 200;
  if (!bodyless && !hasLength) head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  head += keepOpen && reply.fault == Fault::kNone ? "\r\n" : "Connection: close\r\n\r\n";
  if (reply.fault == Fault::kCutBody) {
    // An orderly close after part of the body: the client has the headers and must notice that
    // the body ended short of its length.
    const size_t n = std::min(reply.cutAfter, body.size());
    conn.WriteAll(head + body.substr(0, n));
    return false;
  }
  if (bodyless) return conn.WriteAll(head);
  // A large body goes out from where it is rather than copied behind the head.
  constexpr size_t kJoinedBody = 64 * 1024;
  if (body.size() <= kJoinedBody) return conn.WriteAll(head + body);
  return conn.WriteAll(head) && conn.WriteAll(body);
}

bool ListenOn(const std::string& host, uint16_t port, int& fd, uint16_t& boundPort, std::string& error) {
  in_addr listenAddress{};
  if (inet_pton(AF_INET, host.c_str(), &listenAddress) != 1) {
    error = "not an IPv4 address: " + host;
    return false;
  }
  fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr = listenAddress;
  socklen_t length = sizeof address;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 128) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    error = std::string("bind/listen: ") + std::strerror(errno);
    close(fd);
    fd = -1;
    return false;
  }
  boundPort = ntohs(address.sin_port);
  return true;
}

std::string HostAddress() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "127.0.0.1";
  std::string found = "127.0.0.1";
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    if ((a->ifa_flags & IFF_UP) == 0 || (a->ifa_flags & IFF_LOOPBACK) != 0) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) == nullptr) continue;
    found = text;
    break;
  }
  freeifaddrs(list);
  return found;
}

}  // namespace mgmtpeer
