#include <cwctype>

#include "deploy/libs/webconnect/webconnect_internal.h"

namespace webconnect {

namespace {

std::wstring Lower(std::wstring text) {
  for (auto& c : text) c = static_cast<wchar_t>(std::towlower(c));
  return text;
}

// "file:///C:/dir/a.txt", "file://C:\dir\a.txt": the local path with backslashes.
bool SplitFileUrl(const std::wstring& rest, ParsedUrl& parsed) {
  std::wstring path = rest;
  if (path.size() >= 3 && path[0] == L'/' && path[2] == L':') path.erase(0, 1);
  for (auto& c : path) {
    if (c == L'/') c = L'\\';
  }
  if (path.empty()) return false;
  parsed.service = kServiceFile;
  parsed.server.clear();
  parsed.object = path;
  parsed.port = 0;
  return true;
}

bool ParsePort(const std::wstring& text, INTERNET_PORT& port) {
  // Five digits keep the value below 100000, so the sum cannot overflow before the range check.
  if (text.empty() || text.size() > 5) return false;
  unsigned long value = 0;
  for (wchar_t c : text) {
    if (c < L'0' || c > L'9') return false;
    value = value * 10 + static_cast<unsigned long>(c - L'0');
  }
  if (value == 0 || value > 65535) return false;
  port = static_cast<INTERNET_PORT>(value);
  return true;
}

}  // namespace

bool SplitUrl(const std::wstring& url, ParsedUrl& parsed) {
  const size_t mark = url.find(L"://");
  if (mark == std::wstring::npos || mark == 0) return false;
  const std::wstring scheme = Lower(url.substr(0, mark));
  for (wchar_t c : scheme) {
    if (!std::iswalnum(c) && c != L'+' && c != L'-' && c != L'.') return false;
  }
  const std::wstring rest = url.substr(mark + 3);
  if (scheme == L"file") return SplitFileUrl(rest, parsed);

  const size_t slash = rest.find_first_of(L"/?#");
  std::wstring authority = rest.substr(0, slash);
  std::wstring object = slash == std::wstring::npos ? L"/" : rest.substr(slash);
  // "host?x=1" gets the object "/?x=1".
  if (object[0] != L'/') object.insert(0, L"/");
  // User and password are dropped here; the last "@" counts, so a password may contain one.
  const size_t at = authority.rfind(L'@');
  if (at != std::wstring::npos) authority.erase(0, at + 1);
  const bool https = scheme == L"https";
  INTERNET_PORT port = https ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT;
  std::wstring server = authority;
  const size_t colon = authority.rfind(L':');
  // A colon followed by "]" is inside an IPv6 address: "[::1]" has no port, "[::1]:8080" has 8080.
  if (colon != std::wstring::npos && authority.find(L']', colon) == std::wstring::npos) {
    server = authority.substr(0, colon);
    if (!ParsePort(authority.substr(colon + 1), port)) return false;
  }
  if (server.empty()) return false;
  for (wchar_t c : server) {
    if (c <= L' ' || c == 0x7F) return false;
  }
  parsed.service = https ? kServiceHttps : kServiceHttp;
  parsed.server = server;
  parsed.object = object;
  parsed.port = port;
  return true;
}

bool ParseUrl(LPCWSTR url, ParsedUrl& parsed) {
  if (url == nullptr) return false;
  const std::wstring text = url;
  // "host:8080/a" lacks "://" and succeeds on the second try.
  return SplitUrl(text, parsed) || SplitUrl(L"http://" + text, parsed);
}

}  // namespace webconnect
