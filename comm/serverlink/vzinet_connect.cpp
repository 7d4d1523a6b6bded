// Opening an exchange: the URL, the session with its time-outs, the connection and the request.
#include <cstdio>
#include <cstring>

#include "agent/core/textconv.h"
#include "comm/serverlink/sllog.h"
#include "comm/serverlink/tlssettings.h"
#include "comm/serverlink/vzinet.h"
#include "platform/registry/registry.h"

namespace {

constexpr const char* kAgentName = "chkinet";
// Time-outs in milliseconds: two minutes to connect, four minutes each to send and to receive.
constexpr DWORD kConnectTimeoutMs = 120000;
constexpr DWORD kSendTimeoutMs = 240000;
constexpr DWORD kReceiveTimeoutMs = 240000;
constexpr DWORD kUnlimitedConnections = 0xFFFFFFFFu;
// Leaves room for the port: 259 characters of server name, a colon, five digits and the terminator
// make 266.
constexpr size_t kProxyTextChars = 270;

// The given lengths make the system copy the parts into the caller's buffers, so `host` must hold
// 256 characters and `path` 2048. The scheme and port pointers may be null.
bool CrackUrl(const char* url, char* host, char* path, int* scheme, uint16_t* port) {
  URL_COMPONENTSA parts{};
  parts.dwStructSize = sizeof parts;
  parts.lpszHostName = host;
  parts.dwHostNameLength = 256;
  parts.lpszUrlPath = path;
  parts.dwUrlPathLength = 2048;
  if (!InternetCrackUrlA(url, 0, ICU_DECODE, &parts)) return false;
  if (scheme != nullptr) *scheme = parts.nScheme;
  if (port != nullptr) *port = parts.nPort;
  return true;
}

// A step of opening the connection: its failure is logged as the connection's own.
bool SetNumberOption(HINTERNET handle, DWORD option, DWORD value, const char* failure) {
  if (InternetSetOptionA(handle, option, &value, sizeof value)) return true;
  // `failure` serves as the format string, so it must hold exactly one conversion, for the error
  // code.
  SL_LOG_AS("CVZInet::OpenInetConnection", serverlink::kLogError, failure, GetLastError());
  return false;
}

}  // namespace

bool Win32ParseURL(const char* url, char* host, char* path, int* scheme, uint16_t* port) {
  if (url == nullptr || host == nullptr || path == nullptr) return false;
  char canonical[INTERNET_MAX_URL_LENGTH] = {};
  DWORD length = sizeof canonical;
  if (!InternetCanonicalizeUrlA(url, canonical, &length,
                                ICU_NO_ENCODE | ICU_NO_META | ICU_ENCODE_SPACES_ONLY | ICU_BROWSER_MODE)) {
    // A text without a scheme is not a URL for the canonical form either; the cracking below gives
    // it a scheme of its own.
    if (GetLastError() != static_cast<DWORD>(ERROR_INTERNET_UNRECOGNIZED_SCHEME) ||
        std::strlen(url) >= sizeof canonical) {
      return false;
    }
    // Reached only for a text shorter than the buffer, so the copy is never cut.
    std::snprintf(canonical, sizeof canonical, "%s", url);
  }
  // Cleared so that the final check cannot pass on text the caller's buffers held before.
  host[0] = '\0';
  path[0] = '\0';
  if (!CrackUrl(canonical, host, path, scheme, port)) {
    const std::string withScheme = std::string("http://") + canonical;
    if (!CrackUrl(withScheme.c_str(), host, path, scheme, port)) return false;
  }
  return host[0] != '\0' && path[0] != '\0';
}

namespace {

// A URL's parts as Win32ParseURL gives them. A URL it cannot parse is logged as the caller's failure.
struct ParsedUrl {
  char host[256] = {};
  char path[2048] = {};
  int scheme = 0;
  uint16_t port = 0;

  bool Parse(const char* url, const char* caller) {
    if (Win32ParseURL(url, host, path, &scheme, &port)) return true;
    SL_LOG_AS(caller, serverlink::kLogError, "Win32ParseURL failed.");
    return false;
  }
};

}  // namespace

// Readies one exchange: it parses the URL, stores scheme and proxy credentials, and opens the
// session, the connection and the request in that order. Handles opened before a failure stay
// until CloseAll or the destructor. Existing handles are overwritten, so an object in use needs
// CloseAll first.
bool CVZInet::InitVZInet(const char* url, const char* proxyServer, uint16_t proxyPort, const char* userName,
                         const char* password, int verb) {
  // A verb outside 1 to 3 becomes GET, so 7 is sent as GET.
  verb_ = (verb >= VZINET_GET && verb <= VZINET_PUT) ? verb : VZINET_GET;
  // Callers pass an empty text for a direct connection, but OpenInetConnection refuses an empty
  // server name, so it is turned into null here.
  if (proxyServer != nullptr && proxyServer[0] == '\0') {
    proxyServer = nullptr;
    proxyPort = 0;
  }
  ParsedUrl parsed;
  if (!parsed.Parse(url, __PRETTY_FUNCTION__)) return false;
  isHttps_ = parsed.scheme == INTERNET_SCHEME_HTTPS;
  // A null name or password empties the member, so no credentials of an earlier exchange remain.
  proxyUser_ = userName != nullptr ? std::string(userName).substr(0, 259) : std::string();
  proxyPassword_ = password != nullptr ? std::string(password).substr(0, 259) : std::string();
  return OpenInetConnection(url, proxyServer, proxyPort, userName, password) && OpenInternetFile(parsed.path);
}

bool CVZInet::OpenInetConnection(const char* url, const char* proxyServer, uint16_t proxyPort, const char* userName,
                                 const char* password) {
  ParsedUrl parsed;
  if (!parsed.Parse(url, __PRETTY_FUNCTION__)) return false;
  // The dial-up guard covers only the opening of the session. Each return before the common
  // restore below has to call restoreDialUp itself, which turns the message back on only when this
  // call returned 1.
  const int dialUp = DialUpMessageOFF();
  SL_INFO("DialUpMessageOFF returned(%u).", dialUp);
  auto restoreDialUp = [dialUp] {
    if (dialUp == 1) DialUpMessageON();
  };

  if (proxyServer != nullptr) {
    if (proxyServer[0] == '\0') {
      SL_ERROR("Empty proxy server address.");
      restoreDialUp();
      return false;
    }
    char proxyText[kProxyTextChars];
    // Port 0 leaves the port out: "proxy" with 8080 gives "proxy:8080", with 0 just "proxy".
    const int n = proxyPort != 0 ? std::snprintf(proxyText, sizeof proxyText, "%s:%d", proxyServer, proxyPort)
                                 : std::snprintf(proxyText, sizeof proxyText, "%s", proxyServer);
    // snprintf returns the length it needed, so a value of the buffer size or more means a cut
    // text, which could name another proxy; it is refused.
    if (n < 0 || static_cast<size_t>(n) >= sizeof proxyText) {
      if (proxyPort != 0) {
        SL_ERROR("StringCchPrintfA failed for proxy server\tError Code:(%X).", ERROR_INSUFFICIENT_BUFFER);
      } else {
        SL_ERROR("StringCchCopyA failed for proxy server\tError Code(%X).", ERROR_INSUFFICIENT_BUFFER);
      }
      restoreDialUp();
      return false;
    }
    m_hSession = InternetOpenA(kAgentName, INTERNET_OPEN_TYPE_PROXY, proxyText, nullptr, 0);
  } else {
    // The system's configured proxy is never consulted: only the one the caller names.
    m_hSession = InternetOpenA(kAgentName, INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
  }
  // Runs before the check of the handle, so the guard is lifted whether or not the session opened.
  restoreDialUp();
  if (m_hSession == nullptr) {
    SL_ERROR("InternetOpenA failed\tError Code(%u).", GetLastError());
    return false;
  }

  // The chain stops at the first option that fails. The time-outs belong to this session, while
  // the two connection limits are set on a null handle and so apply to the whole process.
  if (!SetNumberOption(m_hSession, INTERNET_OPTION_CONNECT_TIMEOUT, kConnectTimeoutMs,
                       "InternetSetOptionA(INTERNET_OPTION_CONNECT_TIMEOUT) failed Error Code(%u).") ||
      !SetNumberOption(m_hSession, INTERNET_OPTION_SEND_TIMEOUT, kSendTimeoutMs,
                       "InternetSetOptionA(INTERNET_OPTION_SEND_TIMEOUT) failed Error Code(%u).") ||
      !SetNumberOption(m_hSession, INTERNET_OPTION_RECEIVE_TIMEOUT, kReceiveTimeoutMs,
                       "InternetSetOptionA(INTERNET_OPTION_RECEIVE_TIMEOUT) failed Error Code(%u).") ||
      !SetNumberOption(nullptr, INTERNET_OPTION_MAX_CONNS_PER_SERVER, kUnlimitedConnections,
                       "InternetSetOptionA(INTERNET_OPTION_MAX_CONNS_PER_SERVER) failed Error Code(%u).") ||
      !SetNumberOption(nullptr, INTERNET_OPTION_MAX_CONNS_PER_1_0_SERVER, kUnlimitedConnections,
                       "InternetSetOptionA(INTERNET_OPTION_MAX_CONNS_PER_1_0_SERVER) failed Error Code(%u).")) {
    return false;
  }

  // The agent's own trusted CA for its server, beside the system's store.
  const std::wstring caFile = serverlink::ServerCaFile();
  if (!caFile.empty()) {
    // Lenient, as a path the program built itself: a unit with no UTF-8 form becomes U+FFFD.
    std::string narrow;
    ConvertWideStringToUTF8(caFile, narrow);
    InternetSetOptionA(m_hSession, INTERNET_OPTION_CA_FILE, const_cast<char*>(narrow.c_str()),
                       static_cast<DWORD>(narrow.size() + 1));
  }

  // The credentials are the proxy's: handed to the connection as the server's, they would go to
  // the server whenever it asked for its own.
  m_hConnection = InternetConnectA(m_hSession, parsed.host, parsed.port, nullptr, nullptr, INTERNET_SERVICE_HTTP,
                                   INTERNET_FLAG_NO_CACHE_WRITE, 0);
  if (m_hConnection == nullptr) {
    SL_ERROR("InternetConnectA failed\tError Code(%u).", GetLastError());
    return false;
  }
  // An empty user name skips the password as well. A failure to set either is only logged, and the
  // exchange goes on without it.
  if (userName != nullptr && userName[0] != '\0') {
    std::string user(userName);
    std::string secret(password != nullptr ? password : "");
    if (!InternetSetOptionA(m_hConnection, INTERNET_OPTION_PROXY_USERNAME, user.data(),
                            static_cast<DWORD>(user.size() + 1))) {
      SL_ERROR("InternetSetOptionA(INTERNET_OPTION_PROXY_USERNAME) failed Error Code(%u).", GetLastError());
    }
    if (!InternetSetOptionA(m_hConnection, INTERNET_OPTION_PROXY_PASSWORD, secret.data(),
                            static_cast<DWORD>(secret.size() + 1))) {
      SL_ERROR("InternetSetOptionA(INTERNET_OPTION_PROXY_PASSWORD) failed Error Code(%u).", GetLastError());
    }
  }
  return true;
}

// Opens the request on the current connection, so m_hConnection, verb_ and isHttps_ must be set
// before. InitVZInet and ReuseOrInit both see to that.
bool CVZInet::OpenInternetFile(const char* objectPath) {
  if (objectPath == nullptr) {
    SL_ERROR("Invalid i/p parameters.");
    return false;
  }
  // RELOAD and NO_CACHE_WRITE keep the cache out of the exchange in both directions;
  // KEEP_CONNECTION is what lets a later request of ReuseOrInit go on the same network connection.
  DWORD flags = INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE | INTERNET_FLAG_KEEP_CONNECTION;
  const char* verbText = nullptr;
  switch (verb_) {
    case VZINET_GET:
      verbText = "GET";
      break;
    case VZINET_POST:
    case VZINET_PUT:
      verbText = verb_ == VZINET_POST ? "POST" : "PUT";
      flags |=
          INTERNET_FLAG_FORMS_SUBMIT | INTERNET_FLAG_IGNORE_REDIRECT_TO_HTTP | INTERNET_FLAG_IGNORE_REDIRECT_TO_HTTPS;
      break;
    default:
      SL_ERROR("Invalid HTTP verb");
      return false;
  }
  // The server's certificate is checked in full (chain, host name and dates).
  if (isHttps_) flags |= INTERNET_FLAG_SECURE;
  m_hHttpFile = HttpOpenRequestA(m_hConnection, verbText, objectPath, nullptr, nullptr, nullptr, flags, 0);
  if (m_hHttpFile == nullptr) {
    SL_ERROR("HttpOpenRequestA failed\tError Code(%u).", GetLastError());
    return false;
  }
  // Read anew for each request and applied to the request handle, which must happen before the
  // request is sent.
  DWORD relax = serverlink::ServerTlsRelaxFlags();
  if (isHttps_ && relax != 0) {
    SL_ERROR("Certificate checks of the server are off by setting.");
    InternetSetOptionA(m_hHttpFile, INTERNET_OPTION_SECURITY_FLAGS, &relax, sizeof relax);
  }
  return true;
}

// Closes children before parents: request, connection, session. Nulling the handles makes a second
// call harmless, as when the destructor follows. Clearing the kept values stops ReuseOrInit from
// matching a connection that is gone.
void CVZInet::CloseAll() {
  for (HINTERNET* handle : {&m_hHttpFile, &m_hConnection, &m_hSession}) {
    if (*handle != nullptr) InternetCloseHandle(*handle);
    *handle = nullptr;
  }
  keptServer_.clear();
  keptCaFile_.clear();
}

void CVZInet::CloseRequest() {
  if (m_hHttpFile != nullptr) InternetCloseHandle(m_hHttpFile);
  m_hHttpFile = nullptr;
}

// Compares scheme, port and host, joined as in "4|443|host" for HTTPS, together with the CA file
// path, which is set on the session when it opens. isHttps_ needs no update on reuse, because the
// scheme is part of the match.
bool CVZInet::ReuseOrInit(const char* url, int verb) {
  ParsedUrl parsed;
  if (!parsed.Parse(url, __PRETTY_FUNCTION__)) return false;
  const std::string server = std::to_string(parsed.scheme) + "|" + std::to_string(parsed.port) + "|" + parsed.host;
  const std::wstring caFile = serverlink::ServerCaFile();
  // The last request has to end on both ways, since OpenInternetFile overwrites its handle.
  CloseRequest();
  if (m_hConnection != nullptr && server == keptServer_ && caFile == keptCaFile_) {
    verb_ = (verb >= VZINET_GET && verb <= VZINET_PUT) ? verb : VZINET_GET;
    return OpenInternetFile(parsed.path);
  }
  CloseAll();
  // The kept values are stored only after success. After a failure they stay empty, so the next
  // call matches nothing, closes the leftovers and starts anew.
  if (!InitVZInet(url, nullptr, 0, nullptr, nullptr, verb)) return false;
  keptServer_ = server;
  keptCaFile_ = caFile;
  return true;
}
