// The peer's side of HTTP/1.1 on one connection (plain or TLS): reading a request, writing an
// answer, and the deliberate faults (a dropped or reset connection, an answer cut short).
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace mgmtpeer {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The MD5 of one range of a request's body, taken while the body arrived, so that a handler that
// needs it does not read the bytes a second time after the client's last byte.
struct ArrivalDigest {
  bool taken = false;  // the range was known in time and digested whole
  size_t offset = 0;   // in the body
  size_t length = 0;
  std::string md5;  // lowercase hex
};

struct HttpRequest {
  std::string method;
  std::string target;   // path and query as sent
  std::string version;  // "HTTP/1.1", as sent
  HeaderList headers;
  std::string body;
  // For a multipart/form-data body of a known length: where its last field would hold a file (see
  // ReadRequest).
  ArrivalDigest arrivalDigest;

  // The first header of the name (case-insensitive); empty when there is none.
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
  // The target without its query.
  std::string Path() const;
};

enum class Fault {
  kNone,
  kDrop,     // close the connection without an answer
  kReset,    // reset the connection without an answer
  kCutBody,  // send the headers and `cutAfter` bytes of the body, then close (orderly)
};

struct HttpReply {
  int status = 200;
  HeaderList headers;
  std::string body;
  // A large body kept elsewhere (a stored part, served content), sent from there instead of `body`
  // so that it is not copied for every answer.
  std::shared_ptr<const std::string> sharedBody;
  const std::string& Body() const { return sharedBody ? *sharedBody : body; }
  int delayMs = 0;  // wait before answering: a slow server
  Fault fault = Fault::kNone;
  size_t cutAfter = 0;
  // Work the route leaves until its answer is out (keeping an uploaded part), so that the client
  // does not wait for it. It runs before the connection reads its next request, while the request
  // is still whole.
  std::function<void()> afterSent;
};

const char* ReasonPhrase(int status);

// One accepted connection; owns the socket and, for TLS, the session.
class Conn {
 public:
  Conn(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Bytes read (0 at the end, negative on an error).
  long Read(void* buffer, size_t bytes);
  bool WriteAll(const void* data, size_t bytes);
  bool WriteAll(const std::string& data) { return WriteAll(data.data(), data.size()); }
  // Closes at once with a reset instead of an orderly close.
  void ResetOnClose();
  int fd() const { return fd_; }

 private:
  int fd_;
  SSL* ssl_;
};

// Reads one request (head and body: Content-Length or chunked; "Expect: 100-continue" is
// answered). Bytes past the request stay in `pending` for the next one. False at the end of the
// connection or on a request the peer cannot read.
// A multipart/form-data body of a known length is digested on arrival from the end of the first
// field header naming a file (within the body's first 64 KiB) up to the form's closing delimiter:
// where the file lies when it is the form's last field. The digest is taken only when the body
// does end with that delimiter.
bool ReadRequest(Conn& conn, std::string& pending, HttpRequest& request);

// The boundary of a multipart/form-data type; empty for another type or none given.
std::string FormBoundary(const std::string& contentType);
// The line that closes a form with this boundary, line end before and after included.
std::string FormClosing(const std::string& boundary);

// Writes the answer, or carries out its fault. True when a whole answer went out. Unless the
// connection stays open for the client's next request, the answer says "Connection: close".
bool WriteReply(Conn& conn, const HttpReply& reply, bool keepOpen = false);

// A listening socket on the given IPv4 address of this host (dotted); port 0 takes an ephemeral one.
bool ListenOn(const std::string& address, uint16_t port, int& fd, uint16_t& boundPort, std::string& error);

// The first IPv4 address of an interface of this host that is up and not the loopback, else
// "127.0.0.1". An agent sees its own address towards such a server as that of a real adapter.
std::string HostAddress();

}  // namespace mgmtpeer
