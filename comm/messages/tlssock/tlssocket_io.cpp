// Sending and receiving on a connected or accepted object, plain or TLS.
#include <climits>

#include "comm/messages/tlssock/tlslog.h"
#include "comm/messages/tlssock/tlssocket.h"

using namespace tlssock;

namespace {

// The caller's readiness wait before a send or a receive: true when the socket is ready; on a
// time-out or a failure *err is set and the line logged.
bool WaitForCaller(SOCKET s, short what, unsigned seconds, DWORD* err, const char* timeoutText,
                   const char* failedText) {
  DWORD ms = seconds > INFINITE / 1000 - 1 ? INFINITE - 1 : seconds * 1000;
  int ready = WaitForSocket(s, what, ms);
  if (ready == 1) return true;
  if (ready == 0) {
    // A time-out is no socket failure, so there is no last error to hand back; say what happened.
    *err = WSAETIMEDOUT;
    TLSLOG_ERROR(timeoutText, *err);
  } else {
    *err = WSAGetLastError();
    TLSLOG_ERROR(failedText, *err);
  }
  return false;
}

}  // namespace

bool CTlssocket::SocketSend(const char* data, int length, int* sent, unsigned timeout, DWORD* err) {
  if (data == nullptr || err == nullptr || length < 0) {
    TLSLOG_ERROR("Invalid Param.");
    if (err) *err = WSAEINVAL;
    return false;
  }
  // Nothing to send on: the object was never connected or accepted, or is disconnected.
  if (m_socket == INVALID_SOCKET || (IsTls() && m_pSsl == nullptr)) {
    *err = WSAENOTCONN;
    TLSLOG_ERROR("Invalid Param.");
    return false;
  }
  if (timeout != 0) TLSLOG_DEBUG("Timeout. value (%u).", timeout);
  // A TLS write is tried first and waits (within the caller's time-out) only when the socket
  // cannot take it all: a poll before every write would cost a system call per message.
  if (timeout != 0 && !IsTls()) {
    if (!WaitForCaller(m_socket, POLLOUT, timeout, err, "select Timeout. Err: (%u).", "select failed. Err: (%u).")) {
      return false;
    }
  }
  int total = 0;
  if (IsTls()) {
    Deadline deadline = timeout != 0 ? std::chrono::steady_clock::now() + std::chrono::seconds(timeout) : kNoDeadline;
    if (!SendTls(data, length, &total, deadline, err)) return false;
  } else if (!SendPlain(data, length, &total, err)) {
    return false;
  }
  if (sent) *sent = total;
  TLSLOG_DEBUG("success.");
  return true;
}

bool CTlssocket::SendPlain(const char* data, int length, int* total, DWORD* err) {
  while (*total < length) {
    ssize_t n = send(static_cast<int>(m_socket), data + *total, static_cast<size_t>(length - *total), MSG_NOSIGNAL);
    if (n < 0) {
      *err = WSAGetLastError();
      TLSLOG_ERROR("send failed. Err: (%u).", *err);
      return false;
    }
    *total += static_cast<int>(n);
  }
  return true;
}

bool CTlssocket::EnterTlsIoMode(DWORD* err) {
  if (m_tlsIoNonBlocking) return true;
  if (!SetNonBlocking(m_socket, true)) {
    *err = WSAGetLastError();
    TLSLOG_ERROR("Creating non blocking socket failed.");
    return false;
  }
  m_tlsIoNonBlocking = true;
  // A write left pending by a time-out is finished from a copy of its bytes.
  SSL_set_mode(m_pSsl, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  return true;
}

bool CTlssocket::WriteTls(const char* data, int length, Deadline& untilReady, int* written, DWORD* err) {
  int errorClass = SSL_ERROR_NONE;
  bool timedOut = false;
  int n = NonBlockingSSL_write(m_pSsl, m_socket, data, length, &errorClass, untilReady, &timedOut);
  if (n > 0) {
    *written = n;
    return true;
  }
  if (timedOut) {
    if (data != m_pendingWrite.data()) m_pendingWrite.assign(data, static_cast<size_t>(length));
    // As a wait for the socket before the write would end.
    *err = WSAETIMEDOUT;
    TLSLOG_ERROR("select Timeout. Err: (%u).", *err);
    return false;
  }
  *err = static_cast<DWORD>(errorClass);
  TLSLOG_ERROR("NonBlockingSSL_write failed. Err: (%u).", *err);
  return false;
}

bool CTlssocket::SendTls(const char* data, int length, int* total, Deadline untilReady, DWORD* err) {
  if (!EnterTlsIoMode(err)) return false;
  if (!m_pendingWrite.empty()) {
    int written = 0;
    if (!WriteTls(m_pendingWrite.data(), static_cast<int>(m_pendingWrite.size()), untilReady, &written, err)) {
      return false;
    }
    m_pendingWrite.clear();
  }
  while (*total < length) {
    int written = 0;
    if (!WriteTls(data + *total, length - *total, untilReady, &written, err)) return false;
    *total += written;
  }
  return true;
}

bool CTlssocket::SocketReceive(char* buffer, unsigned size, int* received, unsigned timeout, DWORD* err) {
  if (buffer == nullptr || received == nullptr || err == nullptr) {
    TLSLOG_ERROR("Invalid Param.");
    return false;
  }
  if (m_socket == INVALID_SOCKET || (IsTls() && m_pSsl == nullptr)) {
    *err = WSAENOTCONN;
    TLSLOG_ERROR("Invalid Param.");
    return false;
  }
  if (timeout != 0) TLSLOG_DEBUG("Timeout val: (%u) sec.", timeout);
  // A TLS read is tried first and waits (within the caller's time-out) only when there is nothing
  // to read: bytes the TLS layer already holds, or that arrived, need no wait for the socket.
  if (timeout != 0 && !IsTls()) {
    if (!WaitForCaller(m_socket, POLLIN, timeout, err, "select timeout. Err: (%u).", "select failed. Err: (%u).")) {
      return false;
    }
  }
  int cap = size > static_cast<unsigned>(INT_MAX) ? INT_MAX : static_cast<int>(size);
  if (IsTls()) {
    // TLS 1.3 peers send records that carry no data (session tickets, key updates): they make the
    // socket readable without giving the caller anything, so the caller's time-out bounds the
    // whole wait for data, not only the first look at the socket.
    Deadline deadline = timeout != 0 ? std::chrono::steady_clock::now() + std::chrono::seconds(timeout) : kNoDeadline;
    return ReceiveTls(buffer, static_cast<unsigned>(cap), received, deadline, err);
  }

  ssize_t n = recv(static_cast<int>(m_socket), buffer, static_cast<size_t>(cap), 0);
  *received = static_cast<int>(n);
  if (n < 0) {
    *err = WSAGetLastError();
    TLSLOG_ERROR("recv failed. Err: (%u).", *err);
    return false;
  }
  if (n == 0 && cap > 0) {
    // The peer ended the connection in order; Winsock's number for that is WSAEDISCON.
    *err = WSAEDISCON;
    TLSLOG_ERROR("recv connection gracefully closed. Err: (%u).", *err);
    return false;
  }
  TLSLOG_DEBUG("success");
  return true;
}

bool CTlssocket::ReceiveTls(char* buffer, unsigned size, int* received, Deadline deadline, DWORD* err) {
  if (!EnterTlsIoMode(err)) return false;
  static constexpr RetryTexts kTexts{"Before SSL_read().",          "SSL_read failed. Err: (%d).",
                                     "SSL_read:Waiting for read",   "SSL_read:Waiting for Write",
                                     "SSL_read:Default condition.", true};
  int errorClass = RetryTlsCall(
      m_pSsl, m_socket, kTexts,
      [&] {
        *received = SSL_read(m_pSsl, buffer, static_cast<int>(size));
        return *received;
      },
      [](int ret) { return ret > 0; }, deadline);
  if (errorClass == SSL_ERROR_NONE) {
    TLSLOG_DEBUG("success");
    return true;
  }
  if (errorClass == SSL_ERROR_WANT_READ && std::chrono::steady_clock::now() >= deadline) {
    *err = WSAETIMEDOUT;
    TLSLOG_ERROR("select timeout. Err: (%u).", *err);
    return false;
  }
  *err = static_cast<DWORD>(errorClass);
  TLSLOG_ERROR("SSL Error Code: (%d).", errorClass);
  return false;
}
