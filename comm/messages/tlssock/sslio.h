// The TLS steps shared by connect, accept, send, receive and disconnect: each runs on a
// non-blocking socket and is retried while the TLS library wants the socket readable or writable.
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <chrono>

#include "platform/net/winsock.h"

namespace tlssock {

// Every wait inside a TLS call is bounded, so that a silent peer cannot hold a caller forever.
constexpr DWORD kTlsWaitMs = 50 * 1000;

// The log lines of one retrying operation.
struct RetryTexts {
  const char* before;  // logged before each call, or null
  const char* failed;  // a failed call: printf format given the call's result and its error class,
                       // or the class alone when failedShowsClass
  const char* waitRead;
  const char* waitWrite;
  const char* defaultCase;
  bool failedShowsClass = false;
  // When set, the failed line shows this number (the Winsock error the call left) in place of the
  // error class.
  const DWORD* failedShowsError = nullptr;
};

using Deadline = std::chrono::steady_clock::time_point;
inline constexpr Deadline kNoDeadline = Deadline::max();

// After a TLS call failed with errorClass: waits (at most kTlsWaitMs, and not past the deadline)
// for what the call wants and answers true when the socket became ready, so that the call is made
// again; false ends the operation.
bool WaitAsTheCallWants(int errorClass, SOCKET s, const RetryTexts& texts, Deadline deadline);

// As WaitAsTheCallWants, but until the deadline however far off it is: 1 ready, 0 the deadline
// passed, -1 a failed wait or an error class that no wait cures.
int WaitUntil(int errorClass, SOCKET s, const RetryTexts& texts, Deadline deadline);

// Waits at most timeoutMs (INFINITE, or more than a wait can hold: no limit) until the socket is
// ready for `events` (POLLIN or POLLOUT), as a select on one socket: 1 ready (an error or a hung-up
// peer included: the next call on it returns the condition), 0 time-out, SOCKET_ERROR with the
// Winsock error set (WSAENOTSOCK for INVALID_SOCKET or a descriptor that is not open).
int WaitForSocket(SOCKET s, short events, DWORD timeoutMs);

// Switches the socket between blocking and non-blocking mode.
bool SetNonBlocking(SOCKET s, bool nonBlocking);

// A dotted IPv4 text: 1 to 15 characters, digits and dots only, exactly three dots.
bool IsIPAddress(const char* text, size_t length);

// Up to ten SSL_shutdown calls while the library answers 0 (close notify sent, the peer's not yet
// seen); returns the last answer.
int MySSL_shutdown(SSL* ssl);

// Writes until the library takes the bytes: their count, or 0 with the failed write's error class
// in *errorClass. Until a wait has found the socket ready, the waits end at `untilReady` (the
// caller's time-out, as the wait for a writable socket before a write would end; a wait that finds
// the socket ready sets it to kNoDeadline, after which the library's own bound holds). A wait that
// ends there sets *timedOut; the library then holds the write, which only a call with the same
// bytes can finish.
int NonBlockingSSL_write(SSL* ssl, SOCKET s, const char* data, int length, int* errorClass, Deadline& untilReady,
                         bool* timedOut);

// Logs and empties the TLS library's error queue of this thread.
void PrintSSLErrors();

}  // namespace tlssock

namespace tlssock {

// A context of the method that speaks TLS 1.2 or later only: the older versions are broken and a
// caller asking for TLS 1.0 gets 1.2 or later too. Null on failure.
SSL_CTX* NewTlsContext(const SSL_METHOD* method);

// Logs texts.before and texts.failed (given the call's result and error class).
void LogBeforeCall(const RetryTexts& texts);
void LogFailedCall(const RetryTexts& texts, int ret, int errorClass);

// Calls step() until done(result) holds or the (bounded) wait for what the failed call wants ends.
// Returns SSL_ERROR_NONE when done, else the error class of the last failed call.
template <class Step, class Done>
int RetryTlsCall(SSL* ssl, SOCKET s, const RetryTexts& texts, Step step, Done done, Deadline deadline = kNoDeadline) {
  for (;;) {
    LogBeforeCall(texts);
    // A stale entry in the thread's error queue would make the next failure look like a TLS error.
    ERR_clear_error();
    int ret = step();
    if (done(ret)) return SSL_ERROR_NONE;
    int errorClass = SSL_get_error(ssl, ret);
    LogFailedCall(texts, ret, errorClass);
    if (!WaitAsTheCallWants(errorClass, s, texts, deadline)) return errorClass;
  }
}

}  // namespace tlssock
