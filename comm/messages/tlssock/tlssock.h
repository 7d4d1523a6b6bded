// tlssock.dll: one TCP connection per object, plain or protected by TLS, in the client role
// (connect) or the server role (listen and accept). Callers outside the agent use it through the
// four exports and the interface below; the exports and the slot order are the whole boundary.
#pragma once

#include "platform/wintypes.h"

// How a connection is protected.
enum SOCKET_SECURITY_TYPE : int {
  SOCKET_SECURITY_PLAIN = 0,  // plain TCP
  SOCKET_SECURITY_TLS = 1,    // TLS, the highest version both sides speak (1.2 at least)
  // Callers ask for this one to get TLS 1.0 only; that version is broken, so it is served like
  // SOCKET_SECURITY_TLS: TLS 1.2 or later.
  SOCKET_SECURITY_TLSV1 = 2,
};

// Every operation returns false on failure with an error number in *err where it has one: a
// Winsock error for socket calls, the TLS library's error class for a failed TLS read or write,
// 1 for a TLS set-up or handshake failure in SocketServerAccept, 2 for a failed accept.
// Time-outs are in seconds; 0 waits inside the call itself.
class ITlssocket {
 public:
  virtual ~ITlssocket() {}
  virtual bool SocketClientConnect(const char* address, unsigned port, DWORD* err, SOCKET_SECURITY_TYPE type) = 0;
  virtual bool SocketClientDisconnect(DWORD* err) = 0;
  virtual bool SocketSend(const char* data, int length, int* sent, unsigned timeout, DWORD* err) = 0;
  virtual bool SocketReceive(char* buffer, unsigned size, int* received, unsigned timeout, DWORD* err) = 0;
  virtual bool SocketServerInit(WORD port, int backlog, DWORD* err) = 0;
  virtual bool SocketServerDeinit(DWORD* err) = 0;
  virtual bool SocketServerAccept(ITlssocket** out, const char* certificateFile, const char* privateKeyFile, DWORD* err,
                                  SOCKET_SECURITY_TYPE type) = 0;
  virtual bool SocketServerDisconnect(DWORD* err) = 0;
  virtual bool SocketGetHostName(char* buffer) = 0;
  virtual bool SocketGetHostIP(char* buffer, unsigned size) = 0;
};

// On this platform there are no ordinals: importers bind the exports by name.
#define TLSSOCK_API extern "C" __attribute__((visibility("default")))

// Starts the caller's use of the library (Winsock version as MAKEWORD(major, minor)).
TLSSOCK_API bool SocketInitSocketProvider(int winsockVersion);
TLSSOCK_API bool SocketDeinitSocketProvider();
TLSSOCK_API bool CreateITlssocketObj(ITlssocket** out);
TLSSOCK_API bool DeleteITlssocketObj(ITlssocket* object);
