// Connections, requests and the server's file information.
#include <cwchar>
#include <cwctype>
#include <string>

#include "deploy/libs/webconnect/webconnect_internal.h"

using webconnect::ParsedUrl;

namespace {

// Counted in characters with the terminator, as InternetSetOptionW expects for texts: "proxy"
// gives 6. The text must not be null.
DWORD TextOptionLength(LPCWSTR text) { return static_cast<DWORD>(std::wcslen(text) + 1); }

BOOL SetTextOption(HINTERNET handle, DWORD option, LPCWSTR text) {
  return InternetSetOptionW(handle, option, const_cast<LPWSTR>(text), TextOptionLength(text));
}

// The result is dropped: if the option is refused, the handle keeps the timeout it had.
void SetTimeout(HINTERNET handle, DWORD option, DWORD ms) { InternetSetOptionW(handle, option, &ms, sizeof ms); }

// Offline, a send fails with ERROR_FILE_NOT_FOUND: when the user switched the process offline, it is
// switched back on (a process-wide setting) so that the send can be tried once more.
bool BackOnline() {
  DWORD state = 0, size = sizeof state;
  if (!InternetQueryOptionW(nullptr, INTERNET_OPTION_CONNECTED_STATE, &state, &size)) return false;
  // Any other reason for being offline is left alone, and the send is not repeated.
  if ((state & INTERNET_STATE_DISCONNECTED_BY_USER) == 0) return false;
  INTERNET_CONNECTED_INFO info{INTERNET_STATE_CONNECTED, 0};
  return InternetSetOptionW(nullptr, INTERNET_OPTION_CONNECTED_STATE, &info, sizeof info) != FALSE;
}

bool StatusOf(HINTERNET request, DWORD& status) {
  // The status is fetched as text, up to 16 characters and a terminator; the size passed is in
  // bytes.
  WCHAR text[17] = {};
  DWORD size = sizeof text;
  if (!HttpQueryInfoW(request, HTTP_QUERY_STATUS_CODE, text, &size, nullptr)) return false;
  status = static_cast<DWORD>(std::wcstoul(text, nullptr, 10));
  return true;
}

// Lets a failing path close the request and return null in one statement.
HINTERNET Closed(HINTERNET request) {
  InternetCloseHandle(request);
  return nullptr;
}

// Sends until an answer that needs no credentials: after a challenge of the first answer the
// credentials are set once, for the server (401) or the proxy (407), and the request goes again.
HINTERNET SendWithRetries(HINTERNET request, LPCWSTR user, LPCWSTR password, DWORD* error) {
  // The two flags bound the loop: one repeat after going back online and one after a challenge, so
  // at most three sends. The function owns the request and returns it open only for status 200;
  // otherwise it is closed.
  bool retriedOffline = false;
  bool firstAnswer = true;
  for (;;) {
    if (!HttpSendRequestW(request, nullptr, 0, nullptr, 0)) {
      *error = GetLastError();
      if (*error == ERROR_FILE_NOT_FOUND && !retriedOffline) {
        retriedOffline = true;
        if (BackOnline()) continue;
      }
      return Closed(request);
    }
    DWORD status = 0;
    // Here, and when an option cannot be set, *error keeps the value the caller gave it.
    if (!StatusOf(request, status)) return Closed(request);
    if (firstAnswer && (status == HTTP_STATUS_DENIED || status == HTTP_STATUS_PROXY_AUTH_REQ)) {
      // A second challenge is final: a 407 answered with credentials and followed by a 401 ends
      // below with *error = 401.
      firstAnswer = false;
      const bool proxy = status == HTTP_STATUS_PROXY_AUTH_REQ;
      if (!SetTextOption(request, proxy ? INTERNET_OPTION_PROXY_USERNAME : INTERNET_OPTION_USERNAME, user) ||
          !SetTextOption(request, proxy ? INTERNET_OPTION_PROXY_PASSWORD : INTERNET_OPTION_PASSWORD, password)) {
        return Closed(request);
      }
      continue;
    }
    // Only 200 counts as success; a 204, for example, closes the request and is reported as the
    // error.
    if (status == HTTP_STATUS_OK) return request;
    *error = status;
    return Closed(request);
  }
}

// The result code of a failed request: 404, 500 and 503 have their own.
DWORD RequestFailure(DWORD error) {
  // The value may be an HTTP status, a Windows error code or 0 when neither was recorded; whatever
  // is not listed here becomes WEBCONNECT_FAILED.
  if (error == 404) return WEBCONNECT_NO_FILE_INFO;
  if (error == 500 || error == 503) return WEBCONNECT_SERVER_ERROR;
  return WEBCONNECT_FAILED;
}

}  // namespace

namespace webconnect {

// Shared with the downloads: the session and connection for a parsed URL.
HINTERNET Connect(const ParsedUrl& url, HINTERNET* session, LPCWSTR proxyServer, INTERNET_PORT proxyPort, LPCWSTR user,
                  LPCWSTR password) {
  // Checked before anything is opened, so this exit has nothing to close.
  if (!WithinLimit(user, kMaxCredentialChars) || !WithinLimit(password, kMaxCredentialChars)) return nullptr;
  HINTERNET s = nullptr;
  if (proxyServer != nullptr && *proxyServer != L'\0') {
    std::wstring proxy = proxyServer;
    // Host "proxy" with port 8080 becomes "proxy:8080"; port 0 leaves the text as given. The limit
    // below applies to the joined text.
    if (proxyPort != 0) proxy += L":" + std::to_wstring(proxyPort);
    if (proxy.size() > kMaxProxyChars) return nullptr;
    s = InternetOpenW(kAgentName, INTERNET_OPEN_TYPE_PROXY, proxy.c_str(), nullptr, 0);
  } else {
    s = InternetOpenW(kAgentName, INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
  }
  if (s == nullptr) return nullptr;
  // Set on the session before connecting, because WinINet handles take over their parent's options
  // when they are created. The values are milliseconds: 10 seconds to connect, 120 to send or
  // receive.
  SetTimeout(s, INTERNET_OPTION_CONNECT_TIMEOUT, 10000);
  SetTimeout(s, INTERNET_OPTION_SEND_TIMEOUT, 120000);
  SetTimeout(s, INTERNET_OPTION_RECEIVE_TIMEOUT, 120000);
  HINTERNET connection = nullptr;
  // A password without a user name is ignored here.
  if (user != nullptr && *user != L'\0') {
    LPCWSTR pass = password != nullptr ? password : L"";
    connection = InternetConnectW(s, url.server.c_str(), url.port, user, pass, INTERNET_SERVICE_HTTP, 0, 0);
    if (connection != nullptr) {
      // Offered to a proxy only when it asks (the layer never sends them unasked).
      SetTextOption(connection, INTERNET_OPTION_PROXY_USERNAME, user);
      SetTextOption(connection, INTERNET_OPTION_PROXY_PASSWORD, pass);
    }
  } else {
    connection = InternetConnectW(s, url.server.c_str(), url.port, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0);
  }
  if (connection == nullptr) {
    // The caller gets no handle on this path, so the session has to be closed here; *session is
    // not written.
    InternetCloseHandle(s);
    return nullptr;
  }
  if (session != nullptr) {
    *session = s;
  } else {
    // Nobody to hand the session to: the connection keeps what it needs of it.
    InternetCloseHandle(s);
  }
  return connection;
}

HINTERNET OpenRequest(HINTERNET connection, LPCWSTR object, BOOL secure, LPCWSTR user, LPCWSTR password, DWORD* error) {
  // This and the other exits before the send leave *error unchanged, so callers set it beforehand.
  // The pointer itself must not be null.
  if (connection == nullptr || object == nullptr || *object == L'\0') return nullptr;
  if (!WithinLimit(object, kMaxObjectChars) || !WithinLimit(user, kMaxCredentialChars) ||
      !WithinLimit(password, kMaxCredentialChars)) {
    return nullptr;
  }
  std::wstring path = object;
  // "a/b.zip" is requested as "/a/b.zip".
  if (path[0] != L'/') path.insert(0, L"/");
  LPCWSTR accept[] = {L"*/*", nullptr};
  // The reload flag fetches from the server instead of the cache, so dates and lengths are
  // current.
  DWORD flags = INTERNET_FLAG_RELOAD | INTERNET_FLAG_KEEP_CONNECTION;
  if (secure) flags |= INTERNET_FLAG_SECURE;
  HINTERNET request = HttpOpenRequestW(connection, L"GET", path.c_str(), nullptr, nullptr, accept, flags, 0);
  if (request == nullptr) return nullptr;
  // SendWithRetries measures both texts, so null becomes an empty text. It also takes over the
  // request, which needs no closing here when it returns null.
  return SendWithRetries(request, user != nullptr ? user : L"", password != nullptr ? password : L"", error);
}

// The file information of a URL on its own connection; the failure's result code in *error.
BOOL FileInfoOf(LPCWSTR url, DWORD* length, SYSTEMTIME* time, LPCWSTR proxyServer, INTERNET_PORT proxyPort,
                LPCWSTR user, LPCWSTR password, DWORD* error) {
  ParsedUrl parsed;
  if (!ParseUrl(url, parsed)) return FALSE;
  const bool viaProxy = proxyServer != nullptr && *proxyServer != L'\0';
  HINTERNET session = nullptr;
  // Without a proxy the connection is made without credentials; they still go to OpenRequest,
  // which uses them only if the server asks.
  HINTERNET connection = viaProxy ? Connect(parsed, &session, proxyServer, proxyPort, user, password)
                                  : Connect(parsed, &session, nullptr, 0, nullptr, nullptr);
  if (connection == nullptr) return FALSE;
  // Stays 0 when the request fails before an error or status is known; RequestFailure turns that
  // into WEBCONNECT_FAILED.
  DWORD requestError = 0;
  HINTERNET request =
      OpenRequest(connection, parsed.object.c_str(), parsed.service == kServiceHttps, user, password, &requestError);
  BOOL result = FALSE;
  if (request != nullptr) {
    // If this fails, *error is not written, just as after a failed parse or connection.
    // IsInternetConnectionOnAdv relies on that for its preset value.
    result = GetFileInfo(request, length, time);
    InternetCloseHandle(request);
  } else {
    *error = RequestFailure(requestError);
  }
  InternetCloseHandle(connection);
  InternetCloseHandle(session);
  return result;
}

}  // namespace webconnect

// Takes the handle's address to set it to null, so a second call on the same variable does
// nothing.
WEBCONNECT_API void CloseInetHandle(HINTERNET* handle) {
  if (handle == nullptr || *handle == nullptr) return;
  InternetCloseHandle(*handle);
  *handle = nullptr;
}

// On success the caller owns the connection and, if it passed a place for it, the session.
WEBCONNECT_API HINTERNET OpenInetConnection(LPCWSTR url, HINTERNET* session, LPCWSTR proxyServer,
                                            INTERNET_PORT proxyPort, LPCWSTR user, LPCWSTR password) {
  ParsedUrl parsed;
  if (!webconnect::ParseUrl(url, parsed)) return nullptr;
  return webconnect::Connect(parsed, session, proxyServer, proxyPort, user, password);
}

WEBCONNECT_API HINTERNET OpenInetFileAdv(HINTERNET connection, LPCWSTR object, BOOL secure, LPCWSTR user,
                                         LPCWSTR password, DWORD* error) {
  // OpenRequest writes through the pointer without testing it, so a null from the caller is
  // replaced by a local.
  DWORD own = 0;
  return webconnect::OpenRequest(connection, object, secure, user, password, error != nullptr ? error : &own);
}

WEBCONNECT_API HINTERNET OpenInetFile(HINTERNET connection, LPCWSTR object, BOOL secure, LPCWSTR user,
                                      LPCWSTR password) {
  DWORD dropped = 0;
  return webconnect::OpenRequest(connection, object, secure, user, password, &dropped);
}

WEBCONNECT_API BOOL GetFileInfo(HINTERNET request, DWORD* length, SYSTEMTIME* time) {
  if (request == nullptr) return FALSE;
  SYSTEMTIME modified{};
  DWORD size = sizeof modified;
  // The modification date is required: an answer without it fails, even with status 200.
  if (!HttpQueryInfoW(request, HTTP_QUERY_LAST_MODIFIED | HTTP_QUERY_FLAG_SYSTEMTIME, &modified, &size, nullptr)) {
    return FALSE;
  }
  DWORD announced = 0;
  // The query before has overwritten size with the length of its own result.
  size = sizeof announced;
  // A missing length is not a failure, as chunked answers have none; 0xFFFFFFFF then stands for
  // "unknown".
  if (!HttpQueryInfoW(request, HTTP_QUERY_CONTENT_LENGTH | HTTP_QUERY_FLAG_NUMBER, &announced, &size, nullptr)) {
    announced = 0xFFFFFFFFu;
  }
  // Both outputs are optional and are written only once the call is sure to succeed.
  if (length != nullptr) *length = announced;
  if (time != nullptr) *time = modified;
  return TRUE;
}

WEBCONNECT_API BOOL GetFileInfoExAdv(LPCWSTR url, DWORD* length, SYSTEMTIME* time, LPCWSTR proxyServer,
                                     INTERNET_PORT proxyPort, LPCWSTR user, LPCWSTR password, DWORD* error) {
  // On success nothing is written to the caller's error, so it has a meaning only after FALSE.
  DWORD own = 0;
  return webconnect::FileInfoOf(url, length, time, proxyServer, proxyPort, user, password,
                                error != nullptr ? error : &own);
}

WEBCONNECT_API BOOL GetFileInfoEx(LPCWSTR url, DWORD* length, SYSTEMTIME* time, LPCWSTR proxyServer,
                                  INTERNET_PORT proxyPort, LPCWSTR user, LPCWSTR password) {
  DWORD own = 0;
  return webconnect::FileInfoOf(url, length, time, proxyServer, proxyPort, user, password, &own);
}

WEBCONNECT_API BOOL IsInternetConnectionOnAdv(LPCWSTR url, LPCWSTR proxyServer, INTERNET_PORT proxyPort, LPCWSTR user,
                                              LPCWSTR password, DWORD* error) {
  DWORD own = 0;
  // The preset remains when the URL does not parse, no connection is made or the answer has no
  // date; a failed request replaces it.
  DWORD* out = error != nullptr ? error : &own;
  *out = WEBCONNECT_LOCAL_FILE;
  DWORD length = 0;
  SYSTEMTIME time{};
  // "On" means that this very URL answers with 200 and a modification date, not merely that a
  // network is there.
  return webconnect::FileInfoOf(url, &length, &time, proxyServer, proxyPort, user, password, out);
}

WEBCONNECT_API BOOL IsInternetConnectionOn(LPCWSTR url, LPCWSTR proxyServer, INTERNET_PORT proxyPort, LPCWSTR user,
                                           LPCWSTR password) {
  return IsInternetConnectionOnAdv(url, proxyServer, proxyPort, user, password, nullptr);
}

WEBCONNECT_API BOOL IsInternetFilePresent(LPCWSTR url, LPCWSTR proxyServer, INTERNET_PORT proxyPort, LPCWSTR user,
                                          LPCWSTR password) {
  // The same test under another name: a missing file and a missing connection both give FALSE.
  return IsInternetConnectionOn(url, proxyServer, proxyPort, user, password);
}
