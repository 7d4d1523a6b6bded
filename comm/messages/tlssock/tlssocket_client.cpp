// The object's life and the client role: connect (plain or TLS with the server's certificate and
// name verified) and disconnect.
#include <openssl/x509v3.h>

#include <cstring>

#include "comm/messages/tlssock/tlslog.h"
#include "comm/messages/tlssock/tlssocket.h"
#include "platform/base/scope_guard.h"

using namespace tlssock;

CTlssocket::CTlssocket()
    : m_socket(INVALID_SOCKET),
      m_szHostIP{},
      m_nSecurityType(SOCKET_SECURITY_PLAIN),
      m_pSslCtx(nullptr),
      m_pSslMethod(nullptr),
      m_pSsl(nullptr) {
  TLSLOG_DEBUG("Called...");
  TLSLOG_DEBUG("Date:(4 Feb, 2010).");
  TLSLOG_DEBUG("Success...");
}

CTlssocket::~CTlssocket() {
  TLSLOG_DEBUG("Called...");
  // A caller is meant to disconnect first; one that did not still gets its socket and TLS state
  // released rather than leaked (without a shutdown exchange: the peer sees the connection drop).
  if (m_pSsl) SSL_free(m_pSsl);
  if (m_pSslCtx) SSL_CTX_free(m_pSslCtx);
  if (m_socket != INVALID_SOCKET) closesocket(m_socket);
  TLSLOG_DEBUG("Success...");
}

bool CTlssocket::IsTls() const {
  return m_nSecurityType == SOCKET_SECURITY_TLS || m_nSecurityType == SOCKET_SECURITY_TLSV1;
}

void CTlssocket::ReleaseConnection() {
  if (m_pSsl) {
    MySSL_shutdown(m_pSsl);
    SSL_free(m_pSsl);
    m_pSsl = nullptr;
  }
  if (m_pSslCtx) {
    SSL_CTX_free(m_pSslCtx);
    m_pSslCtx = nullptr;
  }
  m_pSslMethod = nullptr;
  if (m_socket != INVALID_SOCKET) {
    shutdown(static_cast<int>(m_socket), SD_BOTH);
    closesocket(m_socket);
    m_socket = INVALID_SOCKET;
  }
  ERR_clear_error();
}

namespace {

// The connect's steps log under its name.
constexpr const char* kConnect = "SocketClientConnect";

// The server's IPv4 address: a dotted text as it is, any other looked up by name. A dotted text
// that is no valid address (a part above 255, an empty part) is looked up like a name instead of
// becoming the broadcast address.
bool ServerAddress(const char* address, in_addr* to, DWORD* err) {
  if (IsIPAddress(address, std::strlen(address)) && inet_pton(AF_INET, address, to) == 1) return true;
  ADDRINFOA hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  PADDRINFOA found = nullptr;
  const int lookupError = GetAddrInfoA(address, nullptr, &hints, &found);
  if (lookupError == 0) {
    *to = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
    FreeAddrInfoA(found);
    return true;
  }
  *err = lookupError;
  TLSLOG_AS(kConnect, LOG_LEVEL_ERROR, "gethostbyname failed. Err: (%u).", *err);
  return false;
}

// A TCP connection to the server: its socket, or INVALID_SOCKET with nothing left open.
SOCKET ConnectTcp(const char* address, unsigned port, DWORD* err) {
  SOCKET s = static_cast<SOCKET>(socket(AF_INET, SOCK_STREAM, 0));
  if (s == INVALID_SOCKET) {
    *err = WSAGetLastError();
    TLSLOG_AS(kConnect, LOG_LEVEL_ERROR, "socket failed. Err: (%u).", *err);
    return INVALID_SOCKET;
  }
  ScopeGuard closeSocket([s] { closesocket(s); });
  TLSLOG_AS(kConnect, LOG_LEVEL_INFO, "Server Address: (%s).", address);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<WORD>(port));
  if (!ServerAddress(address, &to.sin_addr, err)) return INVALID_SOCKET;
  TLSLOG_AS(kConnect, LOG_LEVEL_INFO, "Calling connect on port: (%u).", port);
  if (connect(static_cast<int>(s), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    *err = WSAGetLastError();
    TLSLOG_AS(kConnect, LOG_LEVEL_ERROR, "Connect failed. Err: (%u).", *err);
    return INVALID_SOCKET;
  }
  closeSocket.Dismiss();
  return s;
}

// A TLS object that could not be made: the library's error queue, then the Winsock error and the
// step's line (a format given that error).
bool TlsObjectFailed(DWORD* err, const char* format) {
  PrintSSLErrors();
  *err = WSAGetLastError();
  TLSLOG_AS(kConnect, LOG_LEVEL_ERROR, format, *err);
  return false;
}

}  // namespace

bool CTlssocket::SocketClientConnect(const char* address, unsigned port, DWORD* err, SOCKET_SECURITY_TYPE type) {
  if (address == nullptr || err == nullptr) {
    TLSLOG_ERROR("Invalid Params.");
    return false;
  }
  // An unknown type would otherwise make a connection that moves no data yet reports success.
  if (!IsKnownSecurityType(type)) {
    *err = WSAEINVAL;
    TLSLOG_ERROR("Invalid Params.");
    return false;
  }
  SOCKET s = ConnectTcp(address, port, err);
  if (s == INVALID_SOCKET) return false;
  m_socket = s;
  m_tlsIoNonBlocking = false;
  m_pendingWrite.clear();
  m_nSecurityType = type;
  if (IsTls() && (!SetUpTlsClient(address, err) || !ClientHandshake(err))) {
    ReleaseConnection();
    return false;
  }
  TLSLOG_INFO("success.");
  return true;
}

bool CTlssocket::SetUpTlsClient(const char* address, DWORD* err) {
  m_pSslMethod = TLS_client_method();
  m_pSslCtx = NewTlsContext(m_pSslMethod);
  if (m_pSslCtx == nullptr) return TlsObjectFailed(err, "SSL_CTX_new failed. Err: (%u).");
  // The server proves itself: its chain must lead to a trusted root of the system's store and its
  // certificate must name the address the caller connected to.
  SSL_CTX_set_verify(m_pSslCtx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_default_verify_paths(m_pSslCtx);
  m_pSsl = SSL_new(m_pSslCtx);
  if (m_pSsl == nullptr) return TlsObjectFailed(err, "SSL_new failed. Err: (%u).");
  in_addr literal{};
  bool numeric = inet_pton(AF_INET, address, &literal) == 1;
  if (SSL_set1_host(m_pSsl, address) != 1 || (!numeric && SSL_set_tlsext_host_name(m_pSsl, address) != 1) ||
      SSL_set_fd(m_pSsl, static_cast<int>(m_socket)) != 1) {
    return TlsObjectFailed(err, "SSL_set_fd failed. Err: (%u).");
  }
  if (!SetNonBlocking(m_socket, true)) {
    *err = WSAGetLastError();
    TLSLOG_AS(kConnect, LOG_LEVEL_ERROR, "Creating non blocking socket failed.");
    return false;
  }
  return true;
}

bool CTlssocket::ClientHandshake(DWORD* err) {
  const RetryTexts texts{nullptr,
                         "SSL_connect failed. Ret:(%d) Err: (%d)",
                         "SSL_connect:Waiting for read",
                         "SSL_connect:Waiting for Write",
                         "SSL_connect:Default condition.",
                         false,
                         err};
  int errorClass = RetryTlsCall(
      m_pSsl, m_socket, texts,
      [&] {
        int ret = SSL_connect(m_pSsl);
        if (ret != 1) *err = WSAGetLastError();
        return ret;
      },
      [](int ret) { return ret == 1; });
  if (errorClass == SSL_ERROR_NONE) {
    if (SetNonBlocking(m_socket, false)) return true;
    *err = WSAGetLastError();
    TLSLOG_AS(kConnect, LOG_LEVEL_ERROR, "Creating blocking socket failed.");
    return false;
  }
  TLSLOG_AS(kConnect, LOG_LEVEL_ERROR, "SSL Error Code: (%d)", errorClass);
  long verify = SSL_get_verify_result(m_pSsl);
  if (verify != X509_V_OK) {
    TLSLOG_AS(kConnect, LOG_LEVEL_ERROR, "Server certificate verification failed. Result: (%ld) %s.", verify,
              X509_verify_cert_error_string(verify));
  }
  SetNonBlocking(m_socket, false);
  return false;
}

struct CTlssocket::DisconnectTexts {
  const char* invalidParam;
  RetryTexts retry;
  const char* shutdownFailed;
  // The server side keeps a socket whose shutdown failed open; the client side closes it.
  bool closeAfterFailedShutdown;
};

bool CTlssocket::Disconnect(DWORD* err, const DisconnectTexts& texts) {
  if (err == nullptr) {
    TLSLOG_ERROR("%s", texts.invalidParam);
    return false;
  }
  if (IsTls() && m_pSsl) {
    if (!SetNonBlocking(m_socket, true)) {
      *err = WSAGetLastError();
      TLSLOG_ERROR("Creating non blocking socket failed.");
      return false;
    }
    RetryTlsCall(
        m_pSsl, m_socket, texts.retry, [&] { return MySSL_shutdown(m_pSsl); }, [](int ret) { return ret >= 0; });
    m_tlsIoNonBlocking = false;
    m_pendingWrite.clear();
    if (!SetNonBlocking(m_socket, false)) {
      *err = WSAGetLastError();
      TLSLOG_ERROR("Creating blocking socket failed.");
      return false;
    }
  }
  if (IsTls()) {
    TLSLOG_DEBUG("Before SSL_free.");
    if (m_pSsl) SSL_free(m_pSsl);
    m_pSsl = nullptr;
    TLSLOG_DEBUG("Before SSL_CTX_free.");
    if (m_pSslCtx) SSL_CTX_free(m_pSslCtx);
    m_pSslCtx = nullptr;
    m_pSslMethod = nullptr;
  }
  TLSLOG_DEBUG("Before shutdown.");
  if (shutdown(static_cast<int>(m_socket), SD_BOTH) != 0) {
    *err = WSAGetLastError();
    TLSLOG_ERROR(texts.shutdownFailed, *err);
    if (texts.closeAfterFailedShutdown) {
      closesocket(m_socket);
      m_socket = INVALID_SOCKET;
    }
    return false;
  }
  return CloseSocket(err);
}

bool CTlssocket::CloseSocket(DWORD* err) {
  TLSLOG_DEBUG("Before closesocket.");
  int closed = closesocket(m_socket);
  // The descriptor is gone either way; keeping its number could close a stranger's later.
  m_socket = INVALID_SOCKET;
  if (closed != 0) {
    *err = WSAGetLastError();
    TLSLOG_ERROR("closesocket failed. Err: (%u).", *err);
    return false;
  }
  TLSLOG_INFO("success.");
  return true;
}

bool CTlssocket::SocketClientDisconnect(DWORD* err) {
  static const DisconnectTexts kTexts{
      "Invalid Param.",
      {"Before SSL_shutdown.", "SSL_shutdown failed. Ret: (%d)", "SSL_shutdown:Waiting for read",
       "SSL_shutdown:Waiting for Write", "SSL_shutdown:Default condition."},
      "shutdown failed. Err:(%u).",
      true};
  return Disconnect(err, kTexts);
}

bool CTlssocket::SocketServerDisconnect(DWORD* err) {
  static const DisconnectTexts kTexts{
      "Invalid Paraam.",
      {"Before SSL_shutdown.", "MySSL_shutdown failed. Ret: (%d)", "MySSL_shutdown:Waiting for read",
       "MySSL_shutdown:Waiting for Write", "MySSL_shutdown:Default condition."},
      "shutdown failed. Err: (%u).",
      false};
  return Disconnect(err, kTexts);
}

bool CTlssocket::SocketGetHostName(char* buffer) {
  if (buffer == nullptr) {
    TLSLOG_ERROR("Invalid param.");
    return false;
  }
  TLSLOG_DEBUG("Called...");
  return false;
}

bool CTlssocket::SocketGetHostIP(char* buffer, unsigned size) {
  if (buffer == nullptr) {
    TLSLOG_ERROR("Invalid param.");
    return false;
  }
  size_t length = strnlen(m_szHostIP, sizeof m_szHostIP - 1);
  if (length < size) {
    std::memcpy(buffer, m_szHostIP, length + 1);
    TLSLOG_DEBUG("Success...");
    return true;
  }
  TLSLOG_ERROR("Less buffer size.");
  return false;
}
