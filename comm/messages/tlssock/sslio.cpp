/*
 * Drives OpenSSL calls on non-blocking sockets: a failed call's error class becomes the socket
 * event to wait for, and after the wait the call is made again. The waits all end in
 * WaitForSocket, a poll on one socket. One kind of wait is capped at kTlsWaitMs, the other runs to
 * the caller's deadline; NonBlockingSSL_write can start with the second and then change to the
 * first. The thread's error queue is emptied before each TLS call here, because SSL_get_error
 * looks at it too.
 */
#include "comm/messages/tlssock/sslio.h"

#include <openssl/err.h>

#include <algorithm>
#include <climits>

#include "comm/messages/tlssock/tlslog.h"

namespace tlssock {

int WaitForSocket(SOCKET s, short events, DWORD timeoutMs) {
  if (s == INVALID_SOCKET) {
    WSASetLastError(WSAENOTSOCK);
    return SOCKET_ERROR;
  }
  WSAPOLLFD entry{s, events, 0};
  // The poll takes a signed number, so values above 2147483647 become -1, which means no limit;
  // INFINITE (4294967295) takes this way.
  const INT timeout = timeoutMs > static_cast<DWORD>(INT_MAX) ? -1 : static_cast<INT>(timeoutMs);
  const int ready = WSAPoll(&entry, 1, timeout);
  if (ready <= 0) return ready;
  // A descriptor that is not open counts as a poll result above 0, so it has to be sorted out
  // before the answer 1.
  if (entry.revents & POLLNVAL) {
    WSASetLastError(WSAENOTSOCK);
    return SOCKET_ERROR;
  }
  return 1;
}

namespace {

// The socket event a call's error asks to wait for, logged; 0 when it asks for no wait.
short WaitDirection(int errorClass, const RetryTexts& texts) {
  if (errorClass == SSL_ERROR_WANT_READ) {
    TLSLOG_DEBUG("%s", texts.waitRead);
    return POLLIN;
  }
  if (errorClass == SSL_ERROR_WANT_WRITE) {
    TLSLOG_DEBUG("%s", texts.waitWrite);
    return POLLOUT;
  }
  TLSLOG_ERROR("%s", texts.defaultCase);
  return 0;
}

}  // namespace

bool WaitAsTheCallWants(int errorClass, SOCKET s, const RetryTexts& texts, Deadline deadline) {
  const short what = WaitDirection(errorClass, texts);
  if (what == 0) return false;
  DWORD waitMs = kTlsWaitMs;
  if (deadline != kNoDeadline) {
    // Rounded up, so 0.3 ms left still gives a wait of 1 ms; rounding down would end the operation
    // before its deadline.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    // The shorter bound wins: with 70000 ms left the wait is 50000 ms, with 1200 ms left it is
    // 1200 ms.
    waitMs = std::min<DWORD>(waitMs, static_cast<DWORD>(left));
  }
  return WaitForSocket(s, what, waitMs) == 1;
}

int WaitUntil(int errorClass, SOCKET s, const RetryTexts& texts, Deadline deadline) {
  const short what = WaitDirection(errorClass, texts);
  if (what == 0) return -1;
  // A wait that ends with 0 does not decide anything by itself: the time left is worked out again,
  // and only a passed deadline gives the answer 0. This also covers deadlines further off than one
  // poll can hold.
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return 0;
    const int ready = WaitForSocket(s, what, static_cast<DWORD>(std::min<long long>(left, INT_MAX)));
    if (ready != 0) return ready == 1 ? 1 : -1;
  }
}

void LogBeforeCall(const RetryTexts& texts) {
  if (texts.before) TLSLOG_DEBUG("%s", texts.before);
}

void LogFailedCall(const RetryTexts& texts, int ret, int errorClass) {
  // Wanting the socket readable or writable is the normal course of a non-blocking call.
  int first = texts.failedShowsClass ? errorClass : ret;
  // Both numbers are passed whatever the format uses. A format that shows the class alone takes it
  // from the first, and printf ignores the surplus argument.
  int second = texts.failedShowsError ? static_cast<int>(*texts.failedShowsError) : errorClass;
  if (errorClass == SSL_ERROR_WANT_READ || errorClass == SSL_ERROR_WANT_WRITE) {
    TLSLOG_DEBUG(texts.failed, first, second);
  } else {
    TLSLOG_ERROR(texts.failed, first, second);
  }
}

bool SetNonBlocking(SOCKET s, bool nonBlocking) {
  unsigned long mode = nonBlocking ? 1 : 0;
  return ioctlsocket(s, FIONBIO, &mode) == 0;
}

bool IsIPAddress(const char* text, size_t length) {
  if (length < 1 || length > 15) {
    TLSLOG_DEBUG("Length is more.");
    return false;
  }
  int dots = 0;
  for (size_t i = 0; i < length; ++i) {
    if (text[i] == '.') {
      ++dots;
    } else if (text[i] < '0' || text[i] > '9') {
      TLSLOG_DEBUG("Alphabte found.");
      return false;
    }
  }
  if (dots != 3) {
    TLSLOG_DEBUG("Dot count does not match.");
    return false;
  }
  return true;
}

int MySSL_shutdown(SSL* ssl) {
  if (ssl == nullptr) {
    TLSLOG_ERROR("Invalid input parameter.");
    return 0;
  }
  int ret = 0;
  int count = 0;
  while (count < 10) {
    ERR_clear_error();
    ret = SSL_shutdown(ssl);
    ++count;
    TLSLOG_DEBUG("SSL_shutdown() returns:(%d)", ret);
    // 0 means our close notify is out, so the next call looks for the peer's. 1 or a negative
    // answer ends the loop; nothing here waits for the socket between calls.
    if (ret != 0) break;
    TLSLOG_DEBUG("Retry for SSL_shutdown().");
  }
  TLSLOG_DEBUG("SSL_shutdown() iCount:(%d)", count);
  TLSLOG_DEBUG("End.");
  return ret;
}

int NonBlockingSSL_write(SSL* ssl, SOCKET s, const char* data, int length, int* errorClass, Deadline& untilReady,
                         bool* timedOut) {
  static constexpr RetryTexts kTexts{nullptr, nullptr, "SSL_write:Waiting for read", "SSL_write:Waiting for Write",
                                     "SSL_write:Default condition."};
  int errorCode = SSL_ERROR_NONE;
  for (;;) {
    TLSLOG_DEBUG("Before SSL_write().");
    ERR_clear_error();
    // A repeated call passes the same data and length, which OpenSSL requires after a write that
    // wanted a retry.
    int ret = SSL_write(ssl, data, length);
    if (ret > 0) return ret;
    errorCode = SSL_get_error(ssl, ret);
    TLSLOG_DEBUG("SSL_write failed. Err: (%d).", errorCode);
    // No wait cures this class, so the reason is logged and the write ends.
    if (errorCode == SSL_ERROR_SSL) {
      unsigned long queued = ERR_get_error();
      TLSLOG_ERROR("ERR_get_error (%u)", static_cast<unsigned>(queued));
      const char* reason = queued != 0 ? ERR_reason_error_string(queued) : nullptr;
      if (queued != 0) TLSLOG_ERROR("Description = %s", reason ? reason : "");
      break;
    }
    if (untilReady == kNoDeadline) {
      if (!WaitAsTheCallWants(errorCode, s, kTexts, kNoDeadline)) break;
      continue;
    }
    const int ready = WaitUntil(errorCode, s, kTexts, untilReady);
    if (ready == 1) {
      // The change is made in the caller's variable, so it also holds for later writes that are
      // given the same deadline.
      untilReady = kNoDeadline;
      continue;
    }
    if (ready == 0) {
      *timedOut = true;
      *errorClass = errorCode;
      return 0;
    }
    break;
  }
  TLSLOG_ERROR("SSL Error Code: (%d).", errorCode);
  *errorClass = errorCode;
  return 0;
}

void PrintSSLErrors() {
  const char* file = nullptr;
  int line = 0;
  unsigned long code;
  // Each call removes the oldest entry, so the loop ends with the queue empty.
  while ((code = ERR_get_error_all(&file, &line, nullptr, nullptr, nullptr)) != 0) {
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    TLSLOG_ERROR("%s:%s:%d", text, file ? file : "", line);
  }
}

}  // namespace tlssock

namespace tlssock {

SSL_CTX* NewTlsContext(const SSL_METHOD* method) {
  SSL_CTX* ctx = method ? SSL_CTX_new(method) : nullptr;
  // A context that cannot be held to the minimum version is freed, not handed out.
  if (ctx != nullptr && SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
    SSL_CTX_free(ctx);
    ctx = nullptr;
  }
  return ctx;
}

}  // namespace tlssock
