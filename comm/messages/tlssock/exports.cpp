// The library's exports: start and end of its use, objects.
#include <mutex>
#include <new>

#include "comm/messages/tlssock/tlslog.h"
#include "comm/messages/tlssock/tlssocket.h"

namespace {

// The TLS library is set up once for the process, by the first user, and again after the last
// teardown. It locks its own shared state (since its 1.1 line), so no lock table has to be
// handed to it.
std::mutex g_providerLock;
bool g_tlsReady = false;

}  // namespace

TLSSOCK_API bool SocketInitSocketProvider(int winsockVersion) {
  WSADATA data{};
  if (WSAStartup(static_cast<WORD>(winsockVersion), &data) != 0) {
    TLSLOG_ERROR("WSAStartup failed.");
    return false;
  }
  std::lock_guard<std::mutex> lock(g_providerLock);
  if (!g_tlsReady) {
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    g_tlsReady = true;
  }
  TLSLOG_INFO("success.");
  return true;
}

TLSSOCK_API bool SocketDeinitSocketProvider() {
  if (WSACleanup() != 0) {
    TLSLOG_ERROR("WSACleanup failed. Err: (%u).", static_cast<unsigned>(WSAGetLastError()));
    return false;
  }
  std::lock_guard<std::mutex> lock(g_providerLock);
  // The error strings stay loaded: the TLS library keeps them until the process ends.
  g_tlsReady = false;
  TLSLOG_INFO("success.");
  return true;
}

TLSSOCK_API bool CreateITlssocketObj(ITlssocket** out) {
  if (out == nullptr) {
    TLSLOG_ERROR("Invalid param.");
    return false;
  }
  CTlssocket* object = new (std::nothrow) CTlssocket();
  if (object == nullptr) {
    TLSLOG_ERROR("Low memory.");
    return false;
  }
  *out = object;
  TLSLOG_DEBUG("Success...");
  return true;
}

TLSSOCK_API bool DeleteITlssocketObj(ITlssocket* object) {
  if (object == nullptr) {
    TLSLOG_ERROR("Invalid param.");
    return false;
  }
  delete object;
  TLSLOG_DEBUG("Success...");
  return true;
}
