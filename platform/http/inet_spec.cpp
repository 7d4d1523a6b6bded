/*
 * Gathers what one HTTP exchange needs from a request handle and the connection and session above
 * it, and checks caller-supplied header text. BuildSpec walks from the request up to its parents:
 * the server and port come from the connection, the agent and proxy from the session, the rest
 * from the request itself. It changes none of them, so it can run again for a repeated send. The
 * helpers before it turn the caller's target, server name and CA path into forms that fit a URL or
 * the host's file system.
 */
#include <sys/stat.h>

#include "platform/base/paths.h"
#include "platform/base/textconv.h"
#include "platform/http/inet_handles.h"

namespace plat::http {
namespace {

// The request target as the wire needs it: blanks, controls, bytes past ASCII and the characters
// that cannot stand in a URL are escaped; everything else (including "%", "?" and "&") goes as the
// caller wrote it.
std::string EscapeTarget(const std::string& object) {
  // "/a b#c" becomes "/a%20b%23c", while an existing "%20" stays as it is and is not escaped
  // twice.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(object.size());
  // The unsigned type matters: a byte past ASCII must compare above 0x7F and give table indexes
  // from 0 to 15.
  for (unsigned char c : object) {
    const bool unsafe = c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' ||
                        c == '`' || c == '{' || c == '|' || c == '}' || c == '#';
    if (unsafe) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::string HostForUrl(const std::string& server) {
  // An IPv6 address needs brackets so that its colons are not read as the port's: "::1" gives
  // "[::1]". An empty name never reaches front(), as it holds no colon.
  if (server.find(':') != std::string::npos && server.front() != '[') return "[" + server + "]";
  return server;
}

std::string ExistingHostFile(const std::wstring& winPath) {
  std::string host;
  struct stat st {};
  // The tests run in this order because stat needs the mapped path. A directory counts as absent
  // too.
  if (winPath.empty() || !MapPath(winPath, host) || stat(host.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  return host;
}

}  // namespace

bool SplitHeaderLines(const std::string& text, std::vector<std::string>& lines) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find("\r\n", pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end == text.size() ? end : end + 2;
    if (line.empty()) continue;
    const size_t colon = line.find(':');
    if (colon == 0 || colon == std::string::npos || line.find_first_of("\r\n") != std::string::npos) return false;
    // Lines are appended, so the caller's earlier entries stay, and lines accepted before a bad
    // one remain even when the answer is false.
    lines.push_back(std::move(line));
  }
  return true;
}

RequestSpec BuildSpec(const InetRequest& request, const std::vector<std::string>& extraHeaders) {
  const InetConnection& connection = *request.connection;
  const InetSession& session = *connection.session;
  const bool secure = (request.flags & INTERNET_FLAG_SECURE) != 0;
  INTERNET_PORT port = connection.port;
  if (port == INTERNET_INVALID_PORT_NUMBER) port = secure ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT;

  RequestSpec spec;
  spec.method = request.verb;
  spec.url = std::string(secure ? "https://" : "http://") + HostForUrl(connection.server) + ":" + std::to_string(port) +
             EscapeTarget(request.object);
  spec.headers = request.headers;
  // The extra headers go only into the spec, after the request's own, and so last for one
  // exchange.
  spec.headers.insert(spec.headers.end(), extraHeaders.begin(), extraHeaders.end());
  spec.userAgent = session.agent;
  spec.proxy = session.proxy;

  const InetOptions& o = request.options;
  spec.serverCredentials = o.serverCredentials;
  spec.user = o.user;
  spec.password = o.password;
  spec.proxyCredentials = o.proxyCredentials;
  spec.proxyUser = o.proxyUser;
  spec.proxyPassword = o.proxyPassword;
  spec.serverAskedBasic = request.serverAskedBasic;
  spec.proxyAskedBasic = request.proxyAskedBasic;
  spec.connectTimeoutMs = o.connectTimeoutMs;
  spec.sendTimeoutMs = o.sendTimeoutMs;
  spec.receiveTimeoutMs = o.receiveTimeoutMs;

  // A CA file that is not there adds nothing: the host's store still applies.
  spec.tls.caFile = ExistingHostFile(o.caFile);
  const DWORD relax = o.securityFlags;
  spec.tls.verifyChain = (relax & SECURITY_FLAG_IGNORE_UNKNOWN_CA) == 0;
  spec.tls.verifyHost = (relax & SECURITY_FLAG_IGNORE_CERT_CN_INVALID) == 0;
  spec.tls.verifyDates = (relax & SECURITY_FLAG_IGNORE_CERT_DATE_INVALID) == 0;
  return spec;
}

}  // namespace plat::http
