// The internet functions over the handle objects and the transport seam.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/base/textconv.h"
#include "platform/http/inet_handles.h"
#include "platform/http/wininet.h"

using plat::http::BuildSpec;
using plat::http::InetConnection;
using plat::http::InetHandle;
using plat::http::InetOptions;
using plat::http::InetRequest;
using plat::http::InetSession;
using plat::http::SplitHeaderLines;

namespace {

// The process's connected state (INTERNET_OPTION_CONNECTED_STATE): online until a caller says not.
std::atomic<DWORD> gConnectedState{INTERNET_STATE_CONNECTED};

// Tests only the by-user bit. The state belongs to the process, so once one caller sets it,
// StartExchange refuses new sends on requests of any session until it is set back.
bool Offline() { return (gConnectedState.load() & INTERNET_STATE_DISCONNECTED_BY_USER) != 0; }

// Takes either exactly INTERNET_STATE_CONNECTED or a value with the by-user bit, and leaves the
// stored state as it was on anything else. The value is copied out with memcpy because the
// caller's buffer need not be aligned for a DWORD.
BOOL SetConnectedState(const void* buffer, DWORD length) {
  if (buffer == nullptr || length < sizeof(DWORD)) return FALSE;
  DWORD state = 0;
  std::memcpy(&state, buffer, sizeof state);
  if (state == INTERNET_STATE_CONNECTED) {
    gConnectedState = INTERNET_STATE_CONNECTED;
  } else if ((state & INTERNET_STATE_DISCONNECTED_BY_USER) != 0) {
    // Other bits that came along with this one are dropped, so QueryOption reads back one of just
    // two values.
    gConnectedState = INTERNET_STATE_DISCONNECTED_BY_USER;
  } else {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return TRUE;
}

// Turns a handle into an object of the wanted kind. An unknown handle and a handle of the wrong
// kind give different last errors, both set here, so callers simply return on null. The shared
// pointer keeps the object alive for the length of the call, even if another thread closes the
// handle meanwhile. Asking for InetHandle accepts sessions, connections and requests alike.
template <class T>
std::shared_ptr<T> HandleAs(HINTERNET handle) {
  auto base = plat::LookupHandle(handle);
  if (!base) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  auto object = std::dynamic_pointer_cast<T>(base);
  if (!object) SetLastError(ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
  return object;
}

// Sets the last error and yields FALSE, so that a refusal is one return statement.
BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// Null becomes an empty string, so a caller that must tell the two apart has to test the pointer
// itself. Narrow text is taken byte for byte; wide text is converted to UTF-8.
std::string Narrow(const char* text) { return text != nullptr ? std::string(text) : std::string(); }
std::string Narrow(const wchar_t* text) { return text != nullptr ? plat::WideToUtf8Lossy(text) : std::string(); }

// A text given with a length that may be -1 (up to the terminator) or 0 (likewise, for headers).
template <class Char>
std::basic_string<Char> TextOfLength(const Char* text, DWORD length) {
  if (text == nullptr) return {};
  // Here the text must have a terminator, since no usable count bounds the read.
  if (length == 0xFFFFFFFFu || length == 0) return std::basic_string<Char>(text);
  std::basic_string<Char> s(text, length);
  // A counted text may include its terminator or run past it, so it is cut at the first NUL:
  // length 5 over "ab\0cd" gives "ab". Without the cut, NULs would end up inside header lines and
  // option values.
  const size_t nul = s.find(Char(0));
  if (nul != std::basic_string<Char>::npos) s.resize(nul);
  return s;
}

std::string ProxyText(const std::string& proxy) {
  std::string p = proxy;
  if (p.rfind("http://", 0) == 0) p = p.substr(7);
  while (!p.empty() && p.back() == '/') p.pop_back();
  return p;
}

// Common body of InternetOpenA and InternetOpenW. Each access type fills the proxy differently:
// preconfigured asks the platform, a named proxy uses the argument, and direct leaves the field as
// the session was built, whatever proxy text was passed.
HINTERNET OpenSession(const std::string& agent, DWORD accessType, const std::string& proxy) {
  if (accessType != INTERNET_OPEN_TYPE_PRECONFIG && accessType != INTERNET_OPEN_TYPE_DIRECT &&
      accessType != INTERNET_OPEN_TYPE_PROXY) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto session = std::make_shared<InetSession>();
  session->agent = agent;
  if (accessType == INTERNET_OPEN_TYPE_PRECONFIG) session->proxy = ProxyText(plat::http::PreconfiguredProxy());
  if (accessType == INTERNET_OPEN_TYPE_PROXY) {
    session->proxy = ProxyText(proxy);
    // A named proxy that trims down to nothing is an error, while an empty preconfigured one is
    // accepted and the session opens with an empty proxy.
    if (session->proxy.empty()) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
  }
  return plat::InsertHandle(session);
}

// Opens a connection under a session. Only the HTTP service is accepted, and an empty server name
// is refused before anything is created.
HINTERNET OpenConnection(HINTERNET sessionHandle, const std::string& server, INTERNET_PORT port, const char* user,
                         const std::string& password, DWORD service) {
  auto session = HandleAs<InetSession>(sessionHandle);
  if (!session) return nullptr;
  if (server.empty() || service != INTERNET_SERVICE_HTTP) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto connection = std::make_shared<InetConnection>();
  // The options are copied at this moment, so a later InternetSetOption on the session does not
  // reach this connection. OpenRequest does the same one level down.
  connection->options = session->options;
  connection->session = session;
  connection->server = server;
  connection->port = port;
  // Runs after the copy so that a given user overrides the session's credentials. With a null or
  // empty user the inherited ones stay, and the password argument is ignored.
  if (user != nullptr && *user != '\0') {
    connection->options.serverCredentials = true;
    connection->options.user = user;
    connection->options.password = password;
  }
  return plat::InsertHandle(connection);
}

// Creates a request under a connection without any network traffic; the exchange starts only with
// a send call.
HINTERNET OpenRequest(HINTERNET connectionHandle, const std::string& verb, const std::string& object, DWORD flags) {
  auto connection = HandleAs<InetConnection>(connectionHandle);
  if (!connection) return nullptr;
  // In an HTTP request line a space ends the method and a line break ends the line, so a verb
  // holding either could not be sent as one word.
  if (verb.find_first_of(" \r\n") != std::string::npos) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto request = std::make_shared<InetRequest>();
  request->options = connection->options;
  request->connection = connection;
  request->verb = verb.empty() ? "GET" : verb;
  // The object becomes an absolute path: "" turns into "/" and "a/b" into "/a/b". The empty case
  // has to be settled first, because front() needs at least one character.
  request->object = object.empty() ? "/" : object;
  if (request->object.front() != '/') request->object = "/" + request->object;
  request->flags = flags;
  return plat::InsertHandle(request);
}

// The text before the first colon, or the whole line if it has none.
std::string HeaderName(const std::string& line) { return line.substr(0, line.find(':')); }

// Edits the request's own header list, which BuildSpec gets with the request at each send. The
// text is split completely before the list is touched, so a malformed line changes nothing. Names
// are compared without regard to case.
BOOL AddHeaders(HINTERNET handle, const std::string& text, DWORD modifiers) {
  auto request = HandleAs<InetRequest>(handle);
  if (!request) return FALSE;
  std::vector<std::string> lines;
  if (!SplitHeaderLines(text, lines)) return Fail(ERROR_HTTP_INVALID_HEADER);
  if (lines.empty()) return Fail(ERROR_INVALID_PARAMETER);
  auto& headers = request->headers;
  for (const auto& line : lines) {
    const std::string name = HeaderName(line);
    auto sameName = [&name](const std::string& h) {
      return plat::EqualsNoCase(plat::Utf8ToWideLossy(HeaderName(h)), plat::Utf8ToWideLossy(name));
    };
    bool exists = false;
    // Looked up afresh for each line, so a name given twice in one call meets its own first line:
    // with ADD_IF_NEW, "X: 1" followed by "X: 2" is refused at the second.
    for (const auto& h : headers) exists = exists || sameName(h);
    if ((modifiers & HTTP_ADDREQ_FLAG_ADD_IF_NEW) != 0 && exists) return Fail(ERROR_HTTP_HEADER_ALREADY_EXISTS);
    if ((modifiers & HTTP_ADDREQ_FLAG_REPLACE) != 0) {
      // Removes all headers of that name, so "A: 3" over "A: 1" and "A: 2" leaves one "A: 3" at
      // the end of the list. The flag computed above still tells whether there was one before,
      // which the test for ADD below needs.
      std::erase_if(headers, sameName);
      const std::string value = line.substr(line.find(':') + 1);
      if (value.find_first_not_of(" \t") == std::string::npos) continue;  // an empty value removes
      if (!exists && (modifiers & HTTP_ADDREQ_FLAG_ADD) == 0) continue;   // replace needs one, or ADD
    }
    headers.push_back(line);
  }
  return TRUE;
}

// Starts a new exchange on the request, dropping any answer of an earlier send.
BOOL StartExchange(InetRequest& request, const std::string& extraHeaders, std::string body, bool streamed,
                   uint64_t streamedLength) {
  std::vector<std::string> extra;
  // The header check and the offline check come before the reset, so a send refused by either
  // leaves the earlier answer readable.
  if (!SplitHeaderLines(extraHeaders, extra)) return Fail(ERROR_HTTP_INVALID_HEADER);
  if (Offline()) return Fail(ERROR_FILE_NOT_FOUND);  // offline, and nothing cached to answer from
  // From here on the earlier answer is gone. If opening fails, the request has neither an exchange
  // nor an answer, and the query and read calls report an incorrect handle state.
  request.exchange.reset();
  request.answered = false;
  request.streaming = false;
  plat::http::RequestSpec spec = BuildSpec(request, extra);
  spec.body = std::move(body);
  spec.streamedBody = streamed;
  spec.streamedLength = streamedLength;
  // Kept connections belong to the InetConnection, so requests opened under the same one share
  // them. Without the flag no pool is handed to the transport.
  if ((request.flags & INTERNET_FLAG_KEEP_CONNECTION) != 0) spec.pool = request.connection->KeptConnections();
  DWORD error = 0;
  request.exchange = plat::http::GetTransport().Open(spec, &error);
  // A transport that fails without naming an error still has to leave a nonzero last error for the
  // caller.
  if (!request.exchange) return Fail(error != 0 ? error : ERROR_INTERNET_INTERNAL_ERROR);
  return TRUE;
}

// Whether a challenge header ("Basic realm=..., Digest ...") offers the Basic scheme.
bool OffersBasic(const std::string& challenge) {
  // Tests the first word after each comma. In "Negotiate, Basic realm=x" the word at 0 to 9 is no
  // match, the comma at 9 moves on, and the word at 11 matches. Parameters following a comma, such
  // as qop=auth, are tested too, but fail because the word takes in the equals sign.
  size_t at = 0;
  while (at < challenge.size()) {
    const size_t begin = challenge.find_first_not_of(" \t,", at);
    if (begin == std::string::npos) break;
    // The last word has no delimiter after it; min turns npos into the end of the string.
    const size_t end = std::min(challenge.find_first_of(" \t,", begin), challenge.size());
    if (plat::EqualsNoCase(plat::Utf8ToWideLossy(challenge.substr(begin, end - begin)), L"Basic")) return true;
    at = challenge.find(',', end);
    if (at == std::string::npos) break;
  }
  return false;
}

// A challenge counts only with its own status: WWW-Authenticate with 401, Proxy-Authenticate with
// 407. The scan goes on past a header without Basic, since a server may send one header for each
// scheme.
bool AsksForBasic(const plat::http::Exchange& exchange, int status, const char* header) {
  if (exchange.Status() != status) return false;
  for (const auto& [name, value] : exchange.Headers()) {
    if (plat::EqualsNoCase(plat::Utf8ToWideLossy(name), plat::Utf8ToWideLossy(header)) && OffersBasic(value)) {
      return true;
    }
  }
  return false;
}

// Last step of both ways to send: SendRequest calls it at once, HttpEndRequestA after the streamed
// writes. The request must hold an exchange. A 401 or 407 is an answer like any other and returns
// TRUE; only a transport failure gives FALSE.
BOOL FinishExchange(InetRequest& request) {
  const DWORD rc = request.exchange->Finish();
  request.streaming = false;
  if (rc != 0) {
    // Dropping the failed exchange makes the later query and read calls refuse the request instead
    // of using it.
    request.exchange.reset();
    return Fail(rc);
  }
  request.answered = true;
  request.serverAskedBasic = AsksForBasic(*request.exchange, HTTP_STATUS_DENIED, "WWW-Authenticate");
  request.proxyAskedBasic = AsksForBasic(*request.exchange, HTTP_STATUS_PROXY_AUTH_REQ, "Proxy-Authenticate");
  return TRUE;
}

// Sends a request whose body is known in full: start and finish happen in this one call.
BOOL SendRequest(HINTERNET handle, const std::string& headers, const void* optional, DWORD optionalLength) {
  auto request = HandleAs<InetRequest>(handle);
  if (!request) return FALSE;
  if (optional == nullptr && optionalLength != 0) return Fail(ERROR_INVALID_PARAMETER);
  // The body is raw bytes of the given length, so NULs in it are kept and no text conversion is
  // applied, not even for the wide function.
  std::string body(static_cast<const char*>(optional), optional != nullptr ? optionalLength : 0);
  if (!StartExchange(*request, headers, std::move(body), false, 0)) return FALSE;
  return FinishExchange(*request);
}

// The value of one header of the answer, or of an answer fact, as text.
bool AnswerText(const InetRequest& request, DWORD level, const std::string& customName, DWORD* index,
                std::string& text) {
  // The caller must have checked that there is an exchange, as QueryInfo does.
  const auto& exchange = *request.exchange;
  // The modifier bits only say how to deliver the value, so they are taken off before the item is
  // matched.
  const DWORD base = level & ~HTTP_QUERY_MODIFIER_FLAGS_MASK;
  std::string name;
  switch (base) {
    case HTTP_QUERY_STATUS_CODE:
      text = std::to_string(exchange.Status());
      return true;
    case HTTP_QUERY_STATUS_TEXT:
      text = exchange.StatusText();
      return true;
    case HTTP_QUERY_RAW_HEADERS_CRLF:
      // The block is put together again from the parsed answer, so the version is fixed text and
      // not what the server wrote. Status 200 with one header gives "HTTP/1.1 200 OK", "A: 1" and
      // a closing empty line.
      text = "HTTP/1.1 " + std::to_string(exchange.Status()) + " " + exchange.StatusText() + "\r\n";
      for (const auto& [n, v] : exchange.Headers()) text += n + ": " + v + "\r\n";
      text += "\r\n";
      return true;
    case HTTP_QUERY_CONTENT_TYPE:
      name = "Content-Type";
      break;
    case HTTP_QUERY_CONTENT_LENGTH:
      name = "Content-Length";
      break;
    case HTTP_QUERY_LAST_MODIFIED:
      name = "Last-Modified";
      break;
    case HTTP_QUERY_ACCEPT_RANGES:
      name = "Accept-Ranges";
      break;
    case HTTP_QUERY_CUSTOM:
      name = customName;
      break;
    default:
      SetLastError(ERROR_HTTP_INVALID_QUERY_REQUEST);
      return false;
  }
  // The index counts from zero among headers of the same name and moves on at a hit, so a caller
  // can loop until ERROR_HTTP_HEADER_NOT_FOUND. With two Set-Cookie headers, index 0 gives the
  // first and becomes 1, then the second and becomes 2, and the third call fails with it still at
  // 2.
  const DWORD wanted = index != nullptr ? *index : 0;
  DWORD seen = 0;
  for (const auto& [n, v] : exchange.Headers()) {
    if (!plat::EqualsNoCase(plat::Utf8ToWideLossy(n), plat::Utf8ToWideLossy(name))) continue;
    if (seen++ == wanted) {
      text = v;
      if (index != nullptr) ++*index;
      return true;
    }
  }
  SetLastError(ERROR_HTTP_HEADER_NOT_FOUND);
  return false;
}

// Fetches the value as text and then delivers it as a time, a number or a string, tested in that
// order. Lengths count bytes for both character types.
template <class Char>
BOOL QueryInfo(HINTERNET handle, DWORD level, void* buffer, DWORD* length, DWORD* index) {
  auto request = HandleAs<InetRequest>(handle);
  if (!request) return FALSE;
  if (length == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  if (!request->answered || !request->exchange) return Fail(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
  std::string custom;
  // For a custom query the buffer carries the header name in and the value out, so the name is
  // copied before anything is written.
  if ((level & ~HTTP_QUERY_MODIFIER_FLAGS_MASK) == HTTP_QUERY_CUSTOM) {
    if (buffer == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    custom = Narrow(static_cast<const Char*>(buffer));
  }
  std::string text;
  if (!AnswerText(*request, level, custom, index, text)) return FALSE;
  if ((level & HTTP_QUERY_FLAG_SYSTEMTIME) != 0) {
    SYSTEMTIME time{};
    if (!plat::http::ParseHttpDate(text, time)) return Fail(ERROR_HTTP_INVALID_HEADER);
    if (*length < sizeof time || buffer == nullptr) {
      *length = sizeof time;
      return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    std::memcpy(buffer, &time, sizeof time);
    *length = sizeof time;
    return TRUE;
  }
  if ((level & HTTP_QUERY_FLAG_NUMBER) != 0) {
    // A number is 32 bits: a larger one (a Content-Length from 4 GiB on) is refused, never cut.
    char* end = nullptr;
    // strtoull sets errno only on failure, so an old ERANGE would otherwise refuse a good number.
    errno = 0;
    const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
    // Each test covers something strtoull lets through: empty text parses as 0, "12 bytes" stops
    // early, "-1" wraps to a huge value, and an overflow returns the maximum with ERANGE.
    // "4294967295" passes; "4294967296" is refused.
    if (text.empty() || *end != '\0' || text.find('-') != std::string::npos || errno == ERANGE ||
        value > 0xFFFFFFFFull) {
      return Fail(ERROR_HTTP_INVALID_HEADER);
    }
    if (*length < sizeof(DWORD) || buffer == nullptr) {
      *length = sizeof(DWORD);
      return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    const DWORD number = static_cast<DWORD>(value);
    std::memcpy(buffer, &number, sizeof number);
    *length = sizeof(DWORD);
    return TRUE;
  }
  std::basic_string<Char> out;
  if constexpr (sizeof(Char) == 1) {
    out = text;
  } else {
    out = plat::Utf8ToWideLossy(text);
  }
  // The length has two meanings: a refusal reports the bytes needed with the terminator, a success
  // the bytes written without it. For "200" as char that is 4 and then 3.
  const DWORD needed = static_cast<DWORD>((out.size() + 1) * sizeof(Char));
  if (buffer == nullptr || *length < needed) {
    *length = needed;
    return Fail(ERROR_INSUFFICIENT_BUFFER);
  }
  std::memcpy(buffer, out.c_str(), needed);
  *length = needed - sizeof(Char);
  return TRUE;
}

// The A and W setters use this to decide whether to read the buffer as text, and SetOption to
// decide whether to store that text or a DWORD. A new text option must be added both here and to
// the switch in SetOption.
bool IsTextOption(DWORD option) {
  return option == INTERNET_OPTION_USERNAME || option == INTERNET_OPTION_PASSWORD ||
         option == INTERNET_OPTION_PROXY_USERNAME || option == INTERNET_OPTION_PROXY_PASSWORD ||
         option == INTERNET_OPTION_CA_FILE;
}

// The buffer arrives raw and, for text options, also already converted in the last argument, so
// the A and W callers share all the rest.
BOOL SetOption(HINTERNET handle, DWORD option, const void* buffer, DWORD length, const std::string& text) {
  if (option == INTERNET_OPTION_CONNECTED_STATE) {
    // Checked here because SetConnectedState sets no last error for a missing or short buffer.
    if (buffer == nullptr || length < sizeof(DWORD)) return Fail(ERROR_INTERNET_BAD_OPTION_LENGTH);
    return SetConnectedState(buffer, length);
  }
  // Without a handle only these options are accepted. The connection limits are checked for
  // length, but their value is not stored.
  if (handle == nullptr) {
    switch (option) {
      case INTERNET_OPTION_MAX_CONNS_PER_SERVER:
      case INTERNET_OPTION_MAX_CONNS_PER_1_0_SERVER:
        if (buffer == nullptr || length < sizeof(DWORD)) return Fail(ERROR_INTERNET_BAD_OPTION_LENGTH);
        return TRUE;
      case INTERNET_OPTION_SETTINGS_CHANGED:
        return TRUE;
      default:
        return Fail(ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
    }
  }
  auto object = HandleAs<InetHandle>(handle);
  if (!object) return FALSE;
  // These are the handle's own options. Connections or requests opened earlier under it hold
  // copies and keep their old values.
  InetOptions& o = object->options;
  if (IsTextOption(option)) {
    if (buffer == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    switch (option) {
      case INTERNET_OPTION_USERNAME:
        // Setting either the name or the password marks the credentials as given; the other half
        // keeps its value.
        o.serverCredentials = true;
        o.user = text;
        break;
      case INTERNET_OPTION_PASSWORD:
        o.serverCredentials = true;
        o.password = text;
        break;
      case INTERNET_OPTION_PROXY_USERNAME:
        o.proxyCredentials = true;
        o.proxyUser = text;
        break;
      case INTERNET_OPTION_PROXY_PASSWORD:
        o.proxyCredentials = true;
        o.proxyPassword = text;
        break;
      // Of the options IsTextOption lets in, only the CA file is left here.
      default:
        o.caFile = plat::Utf8ToWideLossy(text);
        break;
    }
    return TRUE;
  }
  if (option == INTERNET_OPTION_SETTINGS_CHANGED) return TRUE;
  // What remains are DWORD options. A longer buffer is accepted and only its first four bytes are
  // read.
  if (buffer == nullptr || length < sizeof(DWORD)) return Fail(ERROR_INTERNET_BAD_OPTION_LENGTH);
  DWORD value = 0;
  std::memcpy(&value, buffer, sizeof value);
  switch (option) {
    case INTERNET_OPTION_CONNECT_TIMEOUT:
      o.connectTimeoutMs = value;
      return TRUE;
    case INTERNET_OPTION_SEND_TIMEOUT:
      o.sendTimeoutMs = value;
      return TRUE;
    case INTERNET_OPTION_RECEIVE_TIMEOUT:
      o.receiveTimeoutMs = value;
      return TRUE;
    case INTERNET_OPTION_SECURITY_FLAGS:
      o.securityFlags = value;
      return TRUE;
    case INTERNET_OPTION_MAX_CONNS_PER_SERVER:
    case INTERNET_OPTION_MAX_CONNS_PER_1_0_SERVER:
      return TRUE;
    default:
      return Fail(ERROR_INTERNET_INVALID_OPTION);
  }
}

// Reads back DWORD options only; user names, passwords and the CA file end in
// ERROR_INTERNET_INVALID_OPTION. With no text to convert, the A and W functions can share it
// unchanged.
BOOL QueryOption(HINTERNET handle, DWORD option, void* buffer, DWORD* length) {
  if (length == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  DWORD value = 0;
  if (option == INTERNET_OPTION_CONNECTED_STATE) {
    value = gConnectedState.load();
  } else {
    if (handle == nullptr) return Fail(ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
    auto object = HandleAs<InetHandle>(handle);
    if (!object) return FALSE;
    const InetOptions& o = object->options;
    switch (option) {
      case INTERNET_OPTION_CONNECT_TIMEOUT:
        value = o.connectTimeoutMs;
        break;
      case INTERNET_OPTION_SEND_TIMEOUT:
        value = o.sendTimeoutMs;
        break;
      case INTERNET_OPTION_RECEIVE_TIMEOUT:
        value = o.receiveTimeoutMs;
        break;
      case INTERNET_OPTION_SECURITY_FLAGS:
        value = o.securityFlags;
        break;
      default:
        return Fail(ERROR_INTERNET_INVALID_OPTION);
    }
  }
  // Calling with a null buffer is the way to ask for the size, which is stored before the refusal.
  if (buffer == nullptr || *length < sizeof value) {
    *length = sizeof value;
    return Fail(ERROR_INSUFFICIENT_BUFFER);
  }
  std::memcpy(buffer, &value, sizeof value);
  *length = sizeof value;
  return TRUE;
}

}  // namespace

extern "C" {

// The fourth argument and the flags are left unnamed and have no effect.
HINTERNET InternetOpenA(LPCSTR agent, DWORD accessType, LPCSTR proxy, LPCSTR, DWORD) {
  return OpenSession(Narrow(agent), accessType, Narrow(proxy));
}

HINTERNET InternetOpenW(LPCWSTR agent, DWORD accessType, LPCWSTR proxy, LPCWSTR, DWORD) {
  return OpenSession(Narrow(agent), accessType, Narrow(proxy));
}

HINTERNET InternetConnectA(HINTERNET session, LPCSTR server, INTERNET_PORT port, LPCSTR user, LPCSTR password,
                           DWORD service, DWORD, DWORD_PTR) {
  return OpenConnection(session, Narrow(server), port, user, Narrow(password), service);
}

HINTERNET InternetConnectW(HINTERNET session, LPCWSTR server, INTERNET_PORT port, LPCWSTR user, LPCWSTR password,
                           DWORD service, DWORD, DWORD_PTR) {
  // OpenConnection takes the user as a pointer, so the converted text needs a named string that
  // lives through the call.
  const std::string narrowUser = Narrow(user);
  return OpenConnection(session, Narrow(server), port, user != nullptr ? narrowUser.c_str() : nullptr, Narrow(password),
                        service);
}

// Of the trailing arguments only the flags are used; the other unnamed ones are ignored.
HINTERNET HttpOpenRequestA(HINTERNET connection, LPCSTR verb, LPCSTR objectName, LPCSTR, LPCSTR, LPCSTR*, DWORD flags,
                           DWORD_PTR) {
  return OpenRequest(connection, Narrow(verb), Narrow(objectName), flags);
}

HINTERNET HttpOpenRequestW(HINTERNET connection, LPCWSTR verb, LPCWSTR objectName, LPCWSTR, LPCWSTR, LPCWSTR*,
                           DWORD flags, DWORD_PTR) {
  return OpenRequest(connection, Narrow(verb), Narrow(objectName), flags);
}

BOOL HttpAddRequestHeadersA(HINTERNET request, LPCSTR headers, DWORD length, DWORD modifiers) {
  // Null is an error here, while in the send functions it stands for no extra headers.
  if (headers == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  return AddHeaders(request, TextOfLength(headers, length), modifiers);
}

BOOL HttpAddRequestHeadersW(HINTERNET request, LPCWSTR headers, DWORD length, DWORD modifiers) {
  if (headers == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  return AddHeaders(request, plat::WideToUtf8Lossy(TextOfLength(headers, length)), modifiers);
}

// The headers given here are passed to BuildSpec beside the request's own list; nothing here adds
// them to that list.
BOOL HttpSendRequestA(HINTERNET request, LPCSTR headers, DWORD headersLength, LPVOID optional, DWORD optionalLength) {
  return SendRequest(request, TextOfLength(headers, headersLength), optional, optionalLength);
}

BOOL HttpSendRequestW(HINTERNET request, LPCWSTR headers, DWORD headersLength, LPVOID optional, DWORD optionalLength) {
  return SendRequest(request, plat::WideToUtf8Lossy(TextOfLength(headers, headersLength)), optional, optionalLength);
}

// Opens a streamed send: this call, then any number of InternetWriteFile calls, then
// HttpEndRequestA, and only after that can the answer be queried or read. The total in the buffers
// is passed on as the length of the streamed body.
BOOL HttpSendRequestExA(HINTERNET handle, LPINTERNET_BUFFERSA buffersIn, LPINTERNET_BUFFERSA, DWORD, DWORD_PTR) {
  auto request = HandleAs<InetRequest>(handle);
  if (!request) return FALSE;
  if (buffersIn == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  const std::string headers = TextOfLength(buffersIn->lpcszHeader, buffersIn->dwHeadersLength);
  if (!StartExchange(*request, headers, std::string(), true, buffersIn->dwBufferTotal)) return FALSE;
  // Must follow StartExchange, which clears the flag.
  request->streaming = true;
  if (buffersIn->lpvBuffer != nullptr && buffersIn->dwBufferLength > 0) {
    const DWORD rc = request->exchange->Write(buffersIn->lpvBuffer, buffersIn->dwBufferLength);
    if (rc != 0) {
      // A failed first write ends the send: without the exchange and the flag, InternetWriteFile
      // and HttpEndRequestA both refuse the request.
      request->exchange.reset();
      request->streaming = false;
      return Fail(rc);
    }
  }
  return TRUE;
}

// Adds a piece to the body between HttpSendRequestExA and HttpEndRequestA. The count is zeroed
// before the state check and set to the full size only when the write succeeds, so it is either 0
// or everything.
BOOL InternetWriteFile(HINTERNET handle, LPCVOID buffer, DWORD bytes, LPDWORD written) {
  auto request = HandleAs<InetRequest>(handle);
  if (!request) return FALSE;
  if (written == nullptr || (buffer == nullptr && bytes != 0)) return Fail(ERROR_INVALID_PARAMETER);
  *written = 0;
  if (!request->streaming || !request->exchange) return Fail(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
  const DWORD rc = request->exchange->Write(buffer, bytes);
  if (rc != 0) return Fail(rc);
  *written = bytes;
  return TRUE;
}

// FinishExchange clears the streaming flag, so a second call fails with an incorrect handle state.
BOOL HttpEndRequestA(HINTERNET handle, LPINTERNET_BUFFERSA, DWORD, DWORD_PTR) {
  auto request = HandleAs<InetRequest>(handle);
  if (!request) return FALSE;
  if (!request->streaming || !request->exchange) return Fail(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
  return FinishExchange(*request);
}

BOOL HttpQueryInfoA(HINTERNET request, DWORD infoLevel, LPVOID buffer, LPDWORD bufferLength, LPDWORD index) {
  return QueryInfo<char>(request, infoLevel, buffer, bufferLength, index);
}

BOOL HttpQueryInfoW(HINTERNET request, DWORD infoLevel, LPVOID buffer, LPDWORD bufferLength, LPDWORD index) {
  return QueryInfo<wchar_t>(request, infoLevel, buffer, bufferLength, index);
}

// Needs a finished send. A count of 0 with TRUE marks the end of the body, and a count too large
// for a DWORD is capped.
BOOL InternetQueryDataAvailable(HINTERNET handle, LPDWORD available, DWORD, DWORD_PTR) {
  auto request = HandleAs<InetRequest>(handle);
  if (!request) return FALSE;
  if (available == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  *available = 0;
  if (!request->answered || !request->exchange) return Fail(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
  size_t n = 0;
  const DWORD rc = request->exchange->Available(&n);
  if (rc != 0) return Fail(rc);
  *available = static_cast<DWORD>(std::min<size_t>(n, 0xFFFFFFFFu));
  return TRUE;
}

// Keeps reading until the buffer is full or the body ends, so a short count with TRUE means the
// end. Asked for 10 bytes of a body arriving as 4 and then 3, it returns 7, and the next call
// returns 0. Asking for 0 bytes succeeds without touching the exchange.
BOOL InternetReadFile(HINTERNET handle, LPVOID buffer, DWORD bytes, LPDWORD read) {
  auto request = HandleAs<InetRequest>(handle);
  if (!request) return FALSE;
  if (read == nullptr || (buffer == nullptr && bytes != 0)) return Fail(ERROR_INVALID_PARAMETER);
  *read = 0;
  if (!request->answered || !request->exchange) return Fail(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
  auto* out = static_cast<char*>(buffer);
  while (*read < bytes) {
    size_t at = 0;
    DWORD rc = request->exchange->Available(&at);
    if (rc != 0) return Fail(rc);
    if (at == 0) break;  // the end of the body
    size_t got = 0;
    rc = request->exchange->Read(out + *read, bytes - *read, &got);
    if (rc != 0) return Fail(rc);
    *read += static_cast<DWORD>(got);
  }
  return TRUE;
}

BOOL InternetSetOptionA(HINTERNET handle, DWORD option, LPVOID buffer, DWORD bufferLength) {
  std::string text;
  if (IsTextOption(option) && buffer != nullptr) text = TextOfLength(static_cast<const char*>(buffer), bufferLength);
  return SetOption(handle, option, buffer, bufferLength, text);
}

BOOL InternetSetOptionW(HINTERNET handle, DWORD option, LPVOID buffer, DWORD bufferLength) {
  std::string text;
  if (IsTextOption(option) && buffer != nullptr) {
    // For text the length counts wide characters, not bytes; for the DWORD options SetOption takes
    // the same argument as bytes.
    text = plat::WideToUtf8Lossy(TextOfLength(static_cast<const wchar_t*>(buffer), bufferLength));
  }
  return SetOption(handle, option, buffer, bufferLength, text);
}

BOOL InternetQueryOptionA(HINTERNET handle, DWORD option, LPVOID buffer, LPDWORD bufferLength) {
  return QueryOption(handle, option, buffer, bufferLength);
}

BOOL InternetQueryOptionW(HINTERNET handle, DWORD option, LPVOID buffer, LPDWORD bufferLength) {
  return QueryOption(handle, option, buffer, bufferLength);
}

// Closes a handle of any kind. The lookup comes first to set the error for an unknown handle; the
// removal can still fail if another thread closes the same handle in between.
BOOL InternetCloseHandle(HINTERNET handle) {
  if (!HandleAs<InetHandle>(handle)) return FALSE;
  return plat::RemoveHandle(handle) ? TRUE : Fail(ERROR_INVALID_HANDLE);
}

}  // extern "C"
