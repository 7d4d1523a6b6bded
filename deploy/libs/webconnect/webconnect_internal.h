// webconnect's routines behind its exports, for the library's own files and its tests.
#pragma once

#include <string>

#include "deploy/libs/webconnect/webconnect.h"

namespace webconnect {

// Service types of a parsed URL; every type but these two is fetched as HTTP.
inline constexpr DWORD kServiceHttp = 3;
inline constexpr DWORD kServiceFile = 4097;
inline constexpr DWORD kServiceHttps = 4107;

// Limits of the texts the calls take (characters, without terminator). Longer texts fail the call.
inline constexpr size_t kMaxProxyChars = 269;   // "server:port"
inline constexpr size_t kMaxObjectChars = 999;  // the request's path and query
inline constexpr size_t kMaxCredentialChars = 259;
inline constexpr size_t kMaxBrowserCommandChars = 263;

inline constexpr const wchar_t* kAgentName = L"Webconnect";
inline constexpr const char* kLogPath = "C:\\WEBCONNECT.LOG";

struct ParsedUrl {
  DWORD service = kServiceHttp;
  std::wstring server;
  std::wstring object;  // path and query; for a file URL the local path
  INTERNET_PORT port = 0;
};

// Splits "scheme://[user[:password]@]server[:port][/object]" (a file URL: "file://" and a path).
// False when it is not of that form.
bool SplitUrl(const std::wstring& url, ParsedUrl& parsed);
// As the calls parse: a URL without a scheme is tried once more as "http://" and the URL.
bool ParseUrl(LPCWSTR url, ParsedUrl& parsed);

// The text in the ANSI code page into `out` of `size` bytes with its terminator; the bytes written
// without the terminator, 0 when it does not fit or does not convert (nothing is written past
// `size`).
int WideToAnsiString(LPCWSTR text, char* out, int size);

// Appends the line and CR LF to "C:\WEBCONNECT.LOG" as UTF-16LE (no byte-order mark).
void AppendLog(const std::wstring& line);

// The length of a text bounded by `limit`: false when it is longer (a null text is empty).
bool WithinLimit(LPCWSTR text, size_t limit);

}  // namespace webconnect

class ModuleApp;
namespace webconnect {
// The module's application object.
const ModuleApp& TheApp();
}  // namespace webconnect
