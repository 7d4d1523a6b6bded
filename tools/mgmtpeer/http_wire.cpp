#include "tools/mgmtpeer/http_wire.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <system_error>
#include <thread>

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

// What one read may add to the bytes received.
constexpr size_t kFillChunk = 64 * 1024;

// Follows a Content-Length body as it arrives and digests where a form's last field would hold its
// file: from the end of the first header naming a file to the closing delimiter. The end is known
// from the length; the start once the bytes received hold that header's end. The digest runs on a
// thread of its own a little behind the reads, as inline it would slow the receipt to its own rate;
// the bytes it reads stay where they are because the buffer was reserved whole before they came.
class FileFieldDigest {
 public:
  FileFieldDigest(const std::string& contentType, size_t bodySize) : bodySize_(bodySize) {
    const std::string boundary = FormBoundary(contentType);
    if (boundary.empty()) return;
    closing_ = FormClosing(boundary);
    if (bodySize < closing_.size()) return;
    end_ = bodySize - closing_.size();
    state_ = State::kSeeking;
  }
  ~FileFieldDigest() { StopFollower(); }
  FileFieldDigest(const FileFieldDigest&) = delete;
  FileFieldDigest& operator=(const FileFieldDigest&) = delete;

  // `received` starts with the body and holds what arrived so far (perhaps bytes past it too); its
  // buffer does not move while more arrives.
  void Advance(const std::string& received) {
    const size_t have = std::min(received.size(), bodySize_);
    if (state_ == State::kSeeking) Seek(received.data(), std::min(have, kHeadWithin));
    if (state_ == State::kFollowing && std::min(have, end_) > published_) {
      published_ = std::min(have, end_);
      ready_.store(published_, std::memory_order_release);
      ready_.notify_one();
    }
  }

  // Once the whole body is in, before its bytes move.
  ArrivalDigest Finish(const std::string& received) {
    ArrivalDigest result;
    if (state_ != State::kFollowing || published_ != end_) return result;
    follower_.join();
    if (md5_.empty() || received.compare(end_, closing_.size(), closing_) != 0) return result;
    result.taken = true;
    result.offset = start_;
    result.length = end_ - start_;
    result.md5 = std::move(md5_);
    return result;
  }

 private:
  enum class State { kOff, kSeeking, kFollowing };
  // A file field's header lies at the form's start: the bytes are not held back for a later one.
  static constexpr size_t kHeadWithin = 64 * 1024;
  static constexpr size_t kAbandoned = SIZE_MAX;
  static constexpr std::string_view kFileName = "; filename=\"";
  static constexpr std::string_view kHeadEnd = "\r\n\r\n";

  // Searches only what arrived since the last call (with room for a pattern across the seam).
  void Seek(const char* base, size_t size) {
    const std::string_view prefix(base, size);
    if (nameAt_ == std::string_view::npos) {
      nameAt_ = prefix.find(kFileName, searched_ > kFileName.size() ? searched_ - kFileName.size() : 0);
    }
    if (nameAt_ != std::string_view::npos) {
      const size_t from =
          std::max(nameAt_ + kFileName.size(), searched_ > kHeadEnd.size() ? searched_ - kHeadEnd.size() : 0);
      const size_t headEnd = prefix.find(kHeadEnd, from);
      if (headEnd != std::string_view::npos) {
        start_ = published_ = headEnd + kHeadEnd.size();
        state_ = start_ <= end_ ? StartFollower(base) : State::kOff;
        return;
      }
    }
    searched_ = size;
    if (searched_ >= std::min(kHeadWithin, bodySize_)) state_ = State::kOff;
  }

  State StartFollower(const char* base) {
    ready_.store(start_, std::memory_order_relaxed);
    try {
      follower_ = std::thread([this, base] { Follow(base); });
    } catch (const std::system_error&) {
      return State::kOff;  // no thread to spare: the handler digests the field itself
    }
    return State::kFollowing;
  }

  void StopFollower() {
    if (!follower_.joinable()) return;
    ready_.store(kAbandoned, std::memory_order_release);
    ready_.notify_one();
    follower_.join();
  }

  // On the follower: digests each stretch once it is published, until the range's end.
  void Follow(const char* base) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) == 1;
    for (size_t done = start_; ok && done < end_;) {
      const size_t ready = ready_.load(std::memory_order_acquire);
      if (ready == kAbandoned) return;
      if (ready == done) {
        ready_.wait(done, std::memory_order_acquire);
        continue;
      }
      ok = EVP_DigestUpdate(ctx.get(), base + done, ready - done) == 1;
      done = ready;
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdSize = 0;
    if (!ok || EVP_DigestFinal_ex(ctx.get(), md, &mdSize) != 1) return;
    static constexpr char kHex[] = "0123456789abcdef";
    for (unsigned int i = 0; i < mdSize; ++i) {
      md5_.push_back(kHex[md[i] >> 4]);
      md5_.push_back(kHex[md[i] & 0xF]);
    }
  }

  State state_ = State::kOff;
  size_t bodySize_;
  std::string closing_;
  size_t end_ = 0;
  size_t searched_ = 0;
  size_t nameAt_ = std::string_view::npos;
  size_t start_ = 0;
  size_t published_ = 0;
  // Published by the reader: the bytes below it are in and stay unchanged (kAbandoned: stop).
  std::atomic<size_t> ready_{0};
  std::string md5_;  // the follower's result, read after it is joined
  std::thread follower_;
};

bool Fill(Conn& conn, std::string& pending) {
  char chunk[kFillChunk];
  const long n = conn.Read(chunk, sizeof chunk);
  if (n <= 0) return false;
  pending.append(chunk, static_cast<size_t>(n));
  return true;
}

// Reads until `pending` holds at least `bytes` bytes, showing each arrival to `digest`.
bool FillTo(Conn& conn, std::string& pending, size_t bytes, FileFieldDigest* digest = nullptr) {
  // Room for all of it at once, and for the most one read can add past it: growing step by step
  // would copy a large body several times, and the digest reads the bytes where they arrived.
  if (pending.capacity() < bytes + kFillChunk) pending.reserve(bytes + kFillChunk);
  if (digest != nullptr) digest->Advance(pending);
  while (pending.size() < bytes) {
    if (!Fill(conn, pending)) return false;
    if (digest != nullptr) digest->Advance(pending);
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
  if (size > kMaxBody) return false;
  FileFieldDigest digest(request.Header("Content-Type"), size);
  if (!FillTo(conn, pending, size, &digest)) return false;
  request.arrivalDigest = digest.Finish(pending);
  if (pending.size() == size) {
    request.body = std::move(pending);  // the usual case: nothing follows the body
    pending.clear();
  } else {
    request.body = pending.substr(0, size);
    pending.erase(0, size);
  }
  return true;
}

std::string FormBoundary(const std::string& contentType) {
  std::string lower = contentType;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  const size_t at = lower.find("boundary=");
  if (lower.rfind("multipart/form-data", 0) != 0 || at == std::string::npos) return "";
  const std::string boundary = contentType.substr(at + 9);
  return boundary.substr(0, boundary.find(';'));
}

std::string FormClosing(const std::string& boundary) { return "\r\n--" + boundary + "--\r\n"; }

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
