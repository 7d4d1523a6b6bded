// The server role: listen on a port, accept connections (plain or TLS with the given certificate
// and key), stop listening.
#include <new>

#include "comm/messages/tlssock/tlslog.h"
#include "comm/messages/tlssock/tlssocket.h"

using namespace tlssock;

namespace {

// The error numbers SocketServerAccept gives for its own failures.
constexpr DWORD kAcceptTlsFailed = 1;
// The caller gets only this number when accept fails; the system's own error number goes to the
// log.
constexpr DWORD kAcceptFailed = 2;

}  // namespace

// Opens the listener in a local variable and hands it to the object only once listen has worked,
// so a failed call leaves m_socket as it was. *err is written only on failure.
bool CTlssocket::SocketServerInit(WORD port, int backlog, DWORD* err) {
  if (err == nullptr) {
    TLSLOG_ERROR("Invalid Param.");
    return false;
  }
  SOCKET s = static_cast<SOCKET>(socket(AF_INET, SOCK_STREAM, 0));
  if (s == INVALID_SOCKET) {
    *err = WSAGetLastError();
    TLSLOG_ERROR("socket (for listen) failed. Err: (%u).", *err);
    return false;
  }
  // Winsock lets a listener take a port that recently closed connections still hold in their
  // closing state; the host needs to be asked for that.
  int reuse = 1;
  // Has to come before bind, which is where the option counts. The result is not looked at: if the
  // option is refused, a port still held shows up as a bind failure.
  setsockopt(static_cast<int>(s), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  // Network byte order: port 443 (0x01BB) is stored as the bytes 01 BB.
  local.sin_port = htons(port);
  TLSLOG_DEBUG("Before bind.");
  if (bind(static_cast<int>(s), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    *err = WSAGetLastError();
    TLSLOG_ERROR("bind failed. Err: (%u).", *err);
    // Closed after the error number was taken, as closing can change the last error.
    closesocket(s);
    return false;
  }
  TLSLOG_DEBUG("Before listen.");
  if (listen(static_cast<int>(s), backlog) != 0) {
    *err = WSAGetLastError();
    TLSLOG_ERROR("CTlssocket::SocketServerInit listen failed. Err: (%u).", *err);
    closesocket(s);
    return false;
  }
  m_socket = s;
  TLSLOG_INFO("success.");
  return true;
}

// Ends the listener only: each accepted connection is an object of its own with its own socket,
// and stays open.
bool CTlssocket::SocketServerDeinit(DWORD* err) {
  if (err == nullptr) {
    TLSLOG_ERROR("Invalid Param.");
    return false;
  }
  return CloseSocket(err);
}

// Takes one connection from the listener and, for TLS, finishes the handshake before returning.
// *out is written only on success, with a new object the caller has to dispose of.
bool CTlssocket::SocketServerAccept(ITlssocket** out, const char* certificateFile, const char* privateKeyFile,
                                    DWORD* err, SOCKET_SECURITY_TYPE type) {
  // Both TLS types take the same path below; a plain accept may pass null for the certificate and
  // the key.
  bool tls = type == SOCKET_SECURITY_TLS || type == SOCKET_SECURITY_TLSV1;
  if (err == nullptr || out == nullptr || (tls && (certificateFile == nullptr || privateKeyFile == nullptr))) {
    TLSLOG_ERROR("Invalid Param.");
    return false;
  }
  // An unknown type would otherwise make a connection that moves no data yet reports success.
  if (!IsKnownSecurityType(type)) {
    *err = WSAEINVAL;
    TLSLOG_ERROR("Invalid Param.");
    return false;
  }
  *err = 0;
  TLSLOG_DEBUG("Allocating memory.");
  // Made before accept, so that running out of memory leaves the waiting connection in the
  // listener's queue.
  CTlssocket* accepted = new (std::nothrow) CTlssocket();
  if (accepted == nullptr) {
    *err = ERROR_NOT_ENOUGH_MEMORY;
    TLSLOG_ERROR("new failed. Err: (%u).", *err);
    return false;
  }
  TLSLOG_DEBUG("Before accept.");
  sockaddr_in peer{};
  socklen_t peerLength = sizeof peer;
  SOCKET s = static_cast<SOCKET>(accept(static_cast<int>(m_socket), reinterpret_cast<sockaddr*>(&peer), &peerLength));
  if (s == INVALID_SOCKET) {
    // Read at once, before logging or the delete can change it.
    int error = WSAGetLastError();
    *err = kAcceptFailed;
    TLSLOG_ERROR("accept failed. Err: (%u).", static_cast<unsigned>(error));
    delete accepted;
    return false;
  }
  TLSLOG_DEBUG("Before getting remote IP.");
  // A missing address does not end the accept: the connection goes on with an empty host IP.
  if (peer.sin_family == AF_INET &&
      inet_ntop(AF_INET, &peer.sin_addr, accepted->m_szHostIP, sizeof accepted->m_szHostIP) != nullptr) {
    TLSLOG_INFO("Host IP: %s", accepted->m_szHostIP);
  } else {
    TLSLOG_ERROR("inet_ntoa failed. Err: (%u).", static_cast<unsigned>(WSAGetLastError()));
    TLSLOG_ERROR("Setting HostIP empty.");
    accepted->m_szHostIP[0] = '\0';
  }
  // From here on the new object owns the socket, so that destroying it releases everything made.
  accepted->m_socket = s;
  accepted->m_nSecurityType = type;
  if (!tls) {
    *out = accepted;
    TLSLOG_INFO("success...");
    return true;
  }

  if (!accepted->StartTlsServer(certificateFile, privateKeyFile)) {
    PrintSSLErrors();
    *err = kAcceptTlsFailed;
    // StartTlsServer leaves whatever it had made in the object when a step fails, so that is
    // released here before the object goes.
    accepted->ReleaseConnection();
    delete accepted;
    return false;
  }
  *out = accepted;
  TLSLOG_INFO("success...");
  return true;
}

// Needs m_socket set. Each result is stored in the object as it is made, and an early return frees
// nothing; the caller does that.
bool CTlssocket::StartTlsServer(const char* certificateFile, const char* privateKeyFile) {
  m_pSslMethod = TLS_server_method();
  m_pSslCtx = NewTlsContext(m_pSslMethod);
  if (m_pSslCtx == nullptr) {
    TLSLOG_ERROR("SSL_CTX_new failed.");
    return false;
  }
  // Both files are read again for every TLS connection, so a replaced certificate and key serve
  // from the next accept on, without a new listener.
  int ret = SSL_CTX_use_certificate_file(m_pSslCtx, certificateFile, SSL_FILETYPE_PEM);
  if (ret != 1) {
    TLSLOG_ERROR("SSL_CTX_use_certificate_file failed. Ret: (%d)", ret);
    return false;
  }
  ret = SSL_CTX_use_PrivateKey_file(m_pSslCtx, privateKeyFile, SSL_FILETYPE_PEM);
  if (ret != 1) {
    TLSLOG_ERROR("SSL_CTX_use_PrivateKey_file failed. Ret: (%d)", ret);
    return false;
  }
  // Finds a key that does not belong to the certificate here, before the handshake starts.
  ret = SSL_CTX_check_private_key(m_pSslCtx);
  if (ret != 1) {
    TLSLOG_ERROR("SSL_CTX_check_private_key failed. Ret: (%d)", ret);
    return false;
  }
  // Comes after the certificate and key are loaded, because the SSL object takes them over from
  // the context when it is created.
  m_pSsl = SSL_new(m_pSslCtx);
  if (m_pSsl == nullptr) {
    TLSLOG_ERROR("SSL_new failed.");
    return false;
  }
  ret = SSL_set_fd(m_pSsl, static_cast<int>(m_socket));
  if (ret != 1) {
    TLSLOG_ERROR("SSL_set_fd failed. Ret: (%d)", ret);
    return false;
  }
  // Lets SSL_accept return with a want-read or want-write instead of blocking, so that
  // RetryTlsCall does the waiting.
  if (!SetNonBlocking(m_socket, true)) {
    TLSLOG_ERROR("Creating non blocking socket failed.");
    return false;
  }
  static constexpr RetryTexts kTexts{"Before SSL_accept.", "SSL_accept failed. Ret: (%d)",
                                     "SSL_accept:Waiting for read", "SSL_accept:Waiting for Write",
                                     "SSL_accept:Default condition."};
  // Only 1 means a finished handshake; 0 and negative results both count as not done, whereas a
  // read succeeds with any positive count.
  int errorClass = RetryTlsCall(
      m_pSsl, m_socket, kTexts, [&] { return SSL_accept(m_pSsl); }, [](int r) { return r == 1; });
  if (errorClass != SSL_ERROR_NONE) {
    TLSLOG_ERROR("SSL Error Code: (%d)", errorClass);
    SetNonBlocking(m_socket, false);
    return false;
  }
  TLSLOG_DEBUG("Creating blocking socket.");
  // Logged but not fatal: the handshake is done, and EnterTlsIoMode makes the socket non-blocking
  // again before the first TLS send or receive.
  if (!SetNonBlocking(m_socket, false)) TLSLOG_ERROR("Creating blocking socket failed.");
  return true;
}
