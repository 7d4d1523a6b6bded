// CTlssocket: the one implementation of ITlssocket.
#pragma once

#include <openssl/ssl.h>

#include <string>

#include "comm/messages/tlssock/sslio.h"
#include "comm/messages/tlssock/tlssock.h"
#include "platform/net/winsock.h"

class CTlssocket : public ITlssocket {
 public:
  CTlssocket();
  ~CTlssocket() override;
  CTlssocket(const CTlssocket&) = delete;
  CTlssocket& operator=(const CTlssocket&) = delete;

  bool SocketClientConnect(const char* address, unsigned port, DWORD* err, SOCKET_SECURITY_TYPE type) override;
  bool SocketClientDisconnect(DWORD* err) override;
  bool SocketSend(const char* data, int length, int* sent, unsigned timeout, DWORD* err) override;
  bool SocketReceive(char* buffer, unsigned size, int* received, unsigned timeout, DWORD* err) override;
  bool SocketServerInit(WORD port, int backlog, DWORD* err) override;
  bool SocketServerDeinit(DWORD* err) override;
  bool SocketServerAccept(ITlssocket** out, const char* certificateFile, const char* privateKeyFile, DWORD* err,
                          SOCKET_SECURITY_TYPE type) override;
  bool SocketServerDisconnect(DWORD* err) override;
  bool SocketGetHostName(char* buffer) override;
  bool SocketGetHostIP(char* buffer, unsigned size) override;

  // The connected, accepted or listening socket (tests read the port a listener got from it).
  SOCKET Socket() const { return m_socket; }

 private:
  struct DisconnectTexts;
  bool Disconnect(DWORD* err, const DisconnectTexts& texts);
  bool IsTls() const;
  // Closes the object's socket and forgets it; logs "success." when the close worked.
  bool CloseSocket(DWORD* err);
  // Ends a connection that failed half-way: TLS objects freed, socket shut down and closed.
  void ReleaseConnection();
  // The client side of the TLS set-up on the connected socket, left in non-blocking mode for the
  // handshake, which verifies the server and returns the socket to blocking mode.
  bool SetUpTlsClient(const char* address, DWORD* err);
  bool ClientHandshake(DWORD* err);
  // The server side of the TLS set-up and handshake on an accepted socket.
  bool StartTlsServer(const char* certificateFile, const char* privateKeyFile);
  bool SendPlain(const char* data, int length, int* total, DWORD* err);
  // `untilReady`: the caller's time-out for the socket to be found ready (see NonBlockingSSL_write).
  bool SendTls(const char* data, int length, int* total, tlssock::Deadline untilReady, DWORD* err);
  // One TLS write of all `length` bytes; on the caller's time-out the write stays pending.
  bool WriteTls(const char* data, int length, tlssock::Deadline& untilReady, int* written, DWORD* err);
  bool ReceiveTls(char* buffer, unsigned size, int* received, tlssock::Deadline deadline, DWORD* err);

  SOCKET m_socket;
  char m_szHostIP[16];
  SOCKET_SECURITY_TYPE m_nSecurityType;
  SSL_CTX* m_pSslCtx;
  const SSL_METHOD* m_pSslMethod;
  SSL* m_pSsl;
  // Sends and receives on a TLS connection run on a non-blocking socket; it is switched once, at
  // the first of them, and stays so until the connection ends (nothing on it blocks afterwards).
  bool m_tlsIoNonBlocking = false;
  bool EnterTlsIoMode(DWORD* err);
  // The bytes of a TLS write that the caller's time-out ended. The TLS library has already made
  // its record (part of it may be on the wire), which must go out whole and before any other, so
  // the next send finishes it from these bytes first: the stream stays whole, and the timed-out
  // message arrives ahead of the next one. Forgotten with the connection.
  std::string m_pendingWrite;
};

// Security types this library knows; any other is refused.
inline bool IsKnownSecurityType(SOCKET_SECURITY_TYPE type) {
  return type == SOCKET_SECURITY_PLAIN || type == SOCKET_SECURITY_TLS || type == SOCKET_SECURITY_TLSV1;
}
