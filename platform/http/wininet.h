// The internet functions of the system, as far as the agent's server link and downloads use them:
// a session, a connection to one server, one HTTP request on it (verb, path, headers, a body given
// whole or written in pieces), the answer's status and headers, and its body read in chunks.
// Proxies (with and without credentials), time-outs and TLS are options of the session or request.
//
// Underneath is the transport seam of platform/http/transport.h (libcurl with OpenSSL by default).
// Every request makes a new connection: nothing is kept between requests.
//
// TLS: the server's certificate chain, validity dates and host name are verified against the host's
// trust store plus, when set, the CA file of INTERNET_OPTION_CA_FILE (this platform's own option:
// the agent names it in its settings). Only the SECURITY_FLAG_IGNORE_* flags relax the check, one
// part each, and nothing sets them by default.
//
// Narrow texts are UTF-8 (the ANSI code page here); the W forms take wide texts. Buffer lengths of
// HttpQueryInfo are in bytes, as on the system. Failures set the last error to an ERROR_INTERNET_*
// or ERROR_HTTP_* code (or a general one for bad arguments).
#pragma once

#include "platform/wintypes.h"

typedef void* HINTERNET;
typedef HINTERNET* LPHINTERNET;
typedef WORD INTERNET_PORT;

#define INTERNET_OPEN_TYPE_PRECONFIG 0u
#define INTERNET_OPEN_TYPE_DIRECT 1u
#define INTERNET_OPEN_TYPE_PROXY 3u

#define INTERNET_INVALID_PORT_NUMBER 0
#define INTERNET_DEFAULT_HTTP_PORT 80
#define INTERNET_DEFAULT_HTTPS_PORT 443
#define INTERNET_SERVICE_HTTP 3u

// Request and connection flags. Those that steer the cache or the connection pool are accepted and
// have no effect (there is neither); INTERNET_FLAG_SECURE makes the request HTTPS.
#define INTERNET_FLAG_RELOAD 0x80000000u
#define INTERNET_FLAG_NO_CACHE_WRITE 0x04000000u
#define INTERNET_FLAG_SECURE 0x00800000u
#define INTERNET_FLAG_KEEP_CONNECTION 0x00400000u
#define INTERNET_FLAG_NO_AUTO_REDIRECT 0x00200000u
#define INTERNET_FLAG_NO_COOKIES 0x00080000u
#define INTERNET_FLAG_IGNORE_REDIRECT_TO_HTTP 0x00008000u
#define INTERNET_FLAG_IGNORE_REDIRECT_TO_HTTPS 0x00004000u
#define INTERNET_FLAG_PRAGMA_NOCACHE 0x00000100u
#define INTERNET_FLAG_FORMS_SUBMIT 0x00000040u

// Options. Time-outs and credentials set on a session or connection pass to the handles opened
// below it afterwards; set on a request they apply to its next send. Credentials (these and those
// given to InternetConnect) go only in answer to a challenge: the server's (401) or the proxy's
// (407), each side getting only its own.
#define INTERNET_OPTION_CONNECT_TIMEOUT 2u
#define INTERNET_OPTION_SEND_TIMEOUT 5u
#define INTERNET_OPTION_RECEIVE_TIMEOUT 6u
// The same options under the names older callers use.
#define INTERNET_OPTION_CONTROL_SEND_TIMEOUT 5u
#define INTERNET_OPTION_CONTROL_RECEIVE_TIMEOUT 6u
#define INTERNET_OPTION_USERNAME 28u
#define INTERNET_OPTION_PASSWORD 29u
#define INTERNET_OPTION_SECURITY_FLAGS 31u
#define INTERNET_OPTION_SETTINGS_CHANGED 39u
#define INTERNET_OPTION_PROXY_USERNAME 43u
#define INTERNET_OPTION_PROXY_PASSWORD 44u
#define INTERNET_OPTION_MAX_CONNS_PER_SERVER 73u
#define INTERNET_OPTION_MAX_CONNS_PER_1_0_SERVER 74u
// Process-wide: whether the internet functions are online. Set with an INTERNET_CONNECTED_INFO,
// read as a DWORD of INTERNET_STATE_* bits. Offline (INTERNET_STATE_DISCONNECTED_BY_USER) a send
// goes nowhere and, there being no cache to answer from, fails with ERROR_FILE_NOT_FOUND.
#define INTERNET_OPTION_CONNECTED_STATE 50u
// This platform's own: the path (a Windows path, text) of a PEM file of further trusted CAs.
#define INTERNET_OPTION_CA_FILE 0x10001u

#define INTERNET_STATE_CONNECTED 0x00000001u
#define INTERNET_STATE_DISCONNECTED 0x00000002u
#define INTERNET_STATE_DISCONNECTED_BY_USER 0x00000010u
#define INTERNET_STATE_IDLE 0x00000100u
#define INTERNET_STATE_BUSY 0x00000200u
#define ISO_FORCE_DISCONNECTED 0x00000001u

struct INTERNET_CONNECTED_INFO {
  DWORD dwConnectedState;  // INTERNET_STATE_CONNECTED or INTERNET_STATE_DISCONNECTED_BY_USER
  DWORD dwFlags;           // ISO_FORCE_DISCONNECTED: accepted (no send is ever in flight to cut)
};

#define SECURITY_FLAG_IGNORE_UNKNOWN_CA 0x00000100u
#define SECURITY_FLAG_IGNORE_CERT_CN_INVALID 0x00001000u
#define SECURITY_FLAG_IGNORE_CERT_DATE_INVALID 0x00002000u

#define HTTP_ADDREQ_FLAG_ADD_IF_NEW 0x10000000u
#define HTTP_ADDREQ_FLAG_ADD 0x20000000u
#define HTTP_ADDREQ_FLAG_REPLACE 0x80000000u

#define HTTP_QUERY_CONTENT_TYPE 1u
#define HTTP_QUERY_CONTENT_LENGTH 5u
#define HTTP_QUERY_LAST_MODIFIED 11u
#define HTTP_QUERY_STATUS_CODE 19u
#define HTTP_QUERY_STATUS_TEXT 20u
#define HTTP_QUERY_RAW_HEADERS_CRLF 22u
#define HTTP_QUERY_ACCEPT_RANGES 42u
#define HTTP_QUERY_CUSTOM 65535u
#define HTTP_QUERY_FLAG_NUMBER 0x20000000u
// A date header (Last-Modified) as a SYSTEMTIME of 16 bytes, in UTC.
#define HTTP_QUERY_FLAG_SYSTEMTIME 0x40000000u
#define HTTP_QUERY_MODIFIER_FLAGS_MASK 0xF0000000u

#define HTTP_STATUS_OK 200
#define HTTP_STATUS_NO_CONTENT 204
#define HTTP_STATUS_PARTIAL_CONTENT 206
#define HTTP_STATUS_DENIED 401
#define HTTP_STATUS_PROXY_AUTH_REQ 407

#define HSR_INITIATE 0x00000008u

// URL handling.
#define ICU_ESCAPE 0x80000000u
#define ICU_NO_ENCODE 0x20000000u
#define ICU_DECODE 0x10000000u
#define ICU_NO_META 0x08000000u
#define ICU_ENCODE_SPACES_ONLY 0x04000000u
#define ICU_BROWSER_MODE 0x02000000u

typedef int INTERNET_SCHEME;
#define INTERNET_SCHEME_UNKNOWN (-1)
#define INTERNET_SCHEME_DEFAULT 0
#define INTERNET_SCHEME_HTTP 3
#define INTERNET_SCHEME_HTTPS 4
#define INTERNET_SCHEME_FILE 5

#define INTERNET_MAX_URL_LENGTH 2084

struct URL_COMPONENTSA {
  DWORD dwStructSize;
  LPSTR lpszScheme;
  DWORD dwSchemeLength;
  INTERNET_SCHEME nScheme;
  LPSTR lpszHostName;
  DWORD dwHostNameLength;
  INTERNET_PORT nPort;
  LPSTR lpszUserName;
  DWORD dwUserNameLength;
  LPSTR lpszPassword;
  DWORD dwPasswordLength;
  LPSTR lpszUrlPath;
  DWORD dwUrlPathLength;
  LPSTR lpszExtraInfo;
  DWORD dwExtraInfoLength;
};
typedef URL_COMPONENTSA* LPURL_COMPONENTSA;

struct URL_COMPONENTSW {
  DWORD dwStructSize;
  LPWSTR lpszScheme;
  DWORD dwSchemeLength;
  INTERNET_SCHEME nScheme;
  LPWSTR lpszHostName;
  DWORD dwHostNameLength;
  INTERNET_PORT nPort;
  LPWSTR lpszUserName;
  DWORD dwUserNameLength;
  LPWSTR lpszPassword;
  DWORD dwPasswordLength;
  LPWSTR lpszUrlPath;
  DWORD dwUrlPathLength;
  LPWSTR lpszExtraInfo;
  DWORD dwExtraInfoLength;
};
typedef URL_COMPONENTSW* LPURL_COMPONENTSW;

struct INTERNET_BUFFERSA {
  DWORD dwStructSize;
  INTERNET_BUFFERSA* Next;
  LPCSTR lpcszHeader;
  DWORD dwHeadersLength;
  DWORD dwHeadersTotal;
  LPVOID lpvBuffer;
  DWORD dwBufferLength;
  DWORD dwBufferTotal;  // the body's declared length
  DWORD dwOffsetLow;
  DWORD dwOffsetHigh;
};
typedef INTERNET_BUFFERSA* LPINTERNET_BUFFERSA;

#define ERROR_INTERNET_BASE 12000
#define ERROR_INTERNET_TIMEOUT 12002L
#define ERROR_INTERNET_INTERNAL_ERROR 12004L
#define ERROR_INTERNET_INVALID_URL 12005L
#define ERROR_INTERNET_UNRECOGNIZED_SCHEME 12006L
#define ERROR_INTERNET_NAME_NOT_RESOLVED 12007L
#define ERROR_INTERNET_INVALID_OPTION 12009L
#define ERROR_INTERNET_BAD_OPTION_LENGTH 12010L
#define ERROR_INTERNET_INVALID_OPERATION 12016L
#define ERROR_INTERNET_OPERATION_CANCELLED 12017L
#define ERROR_INTERNET_INCORRECT_HANDLE_TYPE 12018L
#define ERROR_INTERNET_INCORRECT_HANDLE_STATE 12019L
#define ERROR_INTERNET_CANNOT_CONNECT 12029L
#define ERROR_INTERNET_CONNECTION_ABORTED 12030L
#define ERROR_INTERNET_CONNECTION_RESET 12031L
#define ERROR_INTERNET_SEC_CERT_DATE_INVALID 12037L
#define ERROR_INTERNET_SEC_CERT_CN_INVALID 12038L
#define ERROR_INTERNET_INVALID_CA 12045L
#define ERROR_HTTP_HEADER_NOT_FOUND 12150L
#define ERROR_HTTP_INVALID_SERVER_RESPONSE 12152L
#define ERROR_HTTP_INVALID_HEADER 12153L
#define ERROR_HTTP_INVALID_QUERY_REQUEST 12154L
#define ERROR_HTTP_HEADER_ALREADY_EXISTS 12155L
#define ERROR_INTERNET_SECURITY_CHANNEL_ERROR 12157L

extern "C" {

// A session. INTERNET_OPEN_TYPE_PRECONFIG takes the current user's settings: the proxy of
// "ProxyServer" under HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings when
// "ProxyEnable" there is a DWORD other than 0 ("host:port", or a list "http=host:port;https=..." of
// which the http entry, else the first, is taken); direct otherwise.
// A proxy text is "host:port" or "host" (port 80), optionally with "http://" in front.
HINTERNET InternetOpenA(LPCSTR agent, DWORD accessType, LPCSTR proxy, LPCSTR proxyBypass, DWORD flags);
HINTERNET InternetOpenW(LPCWSTR agent, DWORD accessType, LPCWSTR proxy, LPCWSTR proxyBypass, DWORD flags);

// A connection to one server (nothing is sent yet). Port 0 takes the scheme's default at request
// time. Only INTERNET_SERVICE_HTTP is offered.
HINTERNET InternetConnectA(HINTERNET session, LPCSTR server, INTERNET_PORT port, LPCSTR user, LPCSTR password,
                           DWORD service, DWORD flags, DWORD_PTR context);
HINTERNET InternetConnectW(HINTERNET session, LPCWSTR server, INTERNET_PORT port, LPCWSTR user, LPCWSTR password,
                           DWORD service, DWORD flags, DWORD_PTR context);

// A request on a connection. A null verb is "GET"; the version and accept types are accepted and
// the request goes as HTTP/1.1 with no Accept header of its own.
HINTERNET HttpOpenRequestA(HINTERNET connection, LPCSTR verb, LPCSTR objectName, LPCSTR version, LPCSTR referrer,
                           LPCSTR* acceptTypes, DWORD flags, DWORD_PTR context);
HINTERNET HttpOpenRequestW(HINTERNET connection, LPCWSTR verb, LPCWSTR objectName, LPCWSTR version, LPCWSTR referrer,
                           LPCWSTR* acceptTypes, DWORD flags, DWORD_PTR context);

// Headers of the request, one or more "Name: value" lines separated by CR LF; a length of -1
// (0xFFFFFFFF) reads up to the terminator. ADD adds, REPLACE replaces (an empty value removes),
// ADD_IF_NEW adds only when no header of the name exists (else ERROR_HTTP_HEADER_ALREADY_EXISTS).
BOOL HttpAddRequestHeadersA(HINTERNET request, LPCSTR headers, DWORD length, DWORD modifiers);
BOOL HttpAddRequestHeadersW(HINTERNET request, LPCWSTR headers, DWORD length, DWORD modifiers);

// Sends the request with optional extra headers and a body of `optionalLength` bytes, and waits for
// the answer's status and headers. Any status is a completed send: the caller reads it with
// HttpQueryInfo. Sending again on the same request handle (after a 401, say) drops the previous
// answer and makes a new exchange.
BOOL HttpSendRequestA(HINTERNET request, LPCSTR headers, DWORD headersLength, LPVOID optional, DWORD optionalLength);
BOOL HttpSendRequestW(HINTERNET request, LPCWSTR headers, DWORD headersLength, LPVOID optional, DWORD optionalLength);

// A body written in pieces: HttpSendRequestEx declares its length (dwBufferTotal), InternetWriteFile
// hands over the pieces, HttpEndRequest waits for the answer's status and headers. A body that ends
// short of, or runs past, its declared length fails (ERROR_INTERNET_INVALID_OPERATION).
BOOL HttpSendRequestExA(HINTERNET request, LPINTERNET_BUFFERSA buffersIn, LPINTERNET_BUFFERSA buffersOut, DWORD flags,
                        DWORD_PTR context);
BOOL InternetWriteFile(HINTERNET request, LPCVOID buffer, DWORD bytes, LPDWORD written);
BOOL HttpEndRequestA(HINTERNET request, LPINTERNET_BUFFERSA buffersOut, DWORD flags, DWORD_PTR context);

// Status code (with HTTP_QUERY_FLAG_NUMBER as a DWORD), status text, content type and length, the
// raw headers, or one header by name (HTTP_QUERY_CUSTOM: the name is given in the buffer). Text
// answers are terminated; a buffer too small fails with ERROR_INSUFFICIENT_BUFFER and the size
// needed in bytes. `index` may be null; when given, the n-th header of that name is answered.
BOOL HttpQueryInfoA(HINTERNET request, DWORD infoLevel, LPVOID buffer, LPDWORD bufferLength, LPDWORD index);
BOOL HttpQueryInfoW(HINTERNET request, DWORD infoLevel, LPVOID buffer, LPDWORD bufferLength, LPDWORD index);

// Waits until some of the body is at hand; *available is 0 at its end. A body cut short by the
// server fails here or in InternetReadFile (ERROR_INTERNET_CONNECTION_ABORTED / _RESET).
BOOL InternetQueryDataAvailable(HINTERNET request, LPDWORD available, DWORD flags, DWORD_PTR context);
// Reads until `bytes` bytes have come or the body has ended (then fewer, 0 at the end).
BOOL InternetReadFile(HINTERNET request, LPVOID buffer, DWORD bytes, LPDWORD read);

// Options (the list above). Numbers are a DWORD buffer of 4 bytes; texts a narrow (A) or wide (W)
// text whose length counts characters and may include the terminator. A null handle takes only the
// process-wide options (the connection limits, which are accepted: every request has its own
// connection anyway) and INTERNET_OPTION_SETTINGS_CHANGED.
BOOL InternetSetOptionA(HINTERNET handle, DWORD option, LPVOID buffer, DWORD bufferLength);
BOOL InternetSetOptionW(HINTERNET handle, DWORD option, LPVOID buffer, DWORD bufferLength);

// Reads an option: the connected state (any handle or null) and, on a handle, the time-outs and
// security flags, each a DWORD. A buffer too small fails with ERROR_INSUFFICIENT_BUFFER and the size
// needed in *bufferLength.
BOOL InternetQueryOptionA(HINTERNET handle, DWORD option, LPVOID buffer, LPDWORD bufferLength);
BOOL InternetQueryOptionW(HINTERNET handle, DWORD option, LPVOID buffer, LPDWORD bufferLength);

// Closes any internet handle. A request that is still open is aborted; handles opened below a
// closed one stay usable until they are closed themselves.
BOOL InternetCloseHandle(HINTERNET handle);

// Splits a URL into scheme, host, port, user, password, path and extra information ("?..." and
// "#..."). A component whose buffer pointer is null and length non-zero is answered as a pointer
// into the URL; with a buffer it is copied (ERROR_INSUFFICIENT_BUFFER when it does not fit). When
// no extra information is asked for, the path keeps it. ICU_DECODE decodes %XX escapes of copied
// components. A URL without "scheme://" fails with ERROR_INTERNET_UNRECOGNIZED_SCHEME.
// Schemes: http, https and file. A file URL has no port; its host is empty for a local file
// ("file:///C:/dir/a.txt") and its path is the file's Windows path ("C:\dir\a.txt"), or for a
// share ("file://server/share/a.txt") the host is the server and the path "\share\a.txt".
BOOL InternetCrackUrlA(LPCSTR url, DWORD urlLength, DWORD flags, LPURL_COMPONENTSA components);
// The same for wide texts: lengths count characters, pointers answered point into the caller's URL.
BOOL InternetCrackUrlW(LPCWSTR url, DWORD urlLength, DWORD flags, LPURL_COMPONENTSW components);
// Escapes unsafe characters (ICU_ENCODE_SPACES_ONLY: blanks only; ICU_NO_ENCODE: none) and, without
// ICU_NO_META, resolves "." and ".." segments of the path. ICU_BROWSER_MODE leaves what follows "?"
// or "#" alone. *bufferLength is in characters; too small: ERROR_INSUFFICIENT_BUFFER with the size
// needed (terminator included).
// A local path ("C:\dir\a.txt", "\\server\share\a.txt") becomes a file URL
// ("file:///C:/dir/a.txt", "file://server/share/a.txt").
BOOL InternetCanonicalizeUrlA(LPCSTR url, LPSTR buffer, LPDWORD bufferLength, DWORD flags);
BOOL InternetCanonicalizeUrlW(LPCWSTR url, LPWSTR buffer, LPDWORD bufferLength, DWORD flags);

}  // extern "C"
