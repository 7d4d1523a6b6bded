// The parts of a download URL: host, port, scheme and path for the connection; request path, file
// name and URL folder for the request and its resume record.
#include <string>

#include "deploy/libs/webfetch/webfetch_internal.h"

namespace webfetch {
namespace {

constexpr DWORD kCanonicalChars = 2084;
constexpr DWORD kCanonicalFlags = ICU_NO_ENCODE | ICU_NO_META | ICU_ENCODE_SPACES_ONLY | ICU_BROWSER_MODE;

bool Crack(const std::wstring& url, UrlParts& parts) {
  wchar_t host[256] = {};
  wchar_t path[2048] = {};
  URL_COMPONENTSW c{};
  c.dwStructSize = sizeof c;
  c.lpszHostName = host;
  c.dwHostNameLength = 256;
  c.lpszUrlPath = path;
  c.dwUrlPathLength = 2048;
  c.dwSchemeLength = 1;  // asked for, answered as a pointer: only the scheme's kind is wanted
  if (!InternetCrackUrlW(url.c_str(), 0, ICU_DECODE, &c)) return false;
  parts.host = host;
  parts.path = path;
  parts.scheme = c.nScheme;
  parts.port = c.nPort;
  return true;
}

}  // namespace

bool ParseUrl(const std::wstring& url, UrlParts& parts) {
  std::wstring canonical(kCanonicalChars, L'\0');
  DWORD length = kCanonicalChars;
  if (InternetCanonicalizeUrlW(url.c_str(), canonical.data(), &length, kCanonicalFlags)) {
    canonical.resize(length);
  } else if (url.size() < kCanonicalChars) {
    // A host name without a scheme is no URL to the canonical form; the split below gives it one.
    canonical = url;
  } else {
    return false;
  }
  if (!Crack(canonical, parts) && !Crack(L"http://" + canonical, parts)) return false;
  // A local file's URL names no host; every other URL needs one.
  if (parts.host.empty() && parts.scheme != INTERNET_SCHEME_FILE) return false;
  return !parts.path.empty();
}

bool RequestPath(const std::wstring& url, std::wstring& path) {
  if (url.size() <= 8) return false;
  const size_t slash = url.find(L'/', 8);
  path = slash != std::wstring::npos ? url.substr(slash) : L"/" + url.substr(8);
  return path.size() <= 2047;
}

std::wstring UrlFileName(const std::wstring& url) {
  const size_t slash = url.rfind(L'/');
  return slash == std::wstring::npos ? url : url.substr(slash + 1);
}

std::wstring UrlFolder(const std::wstring& url) {
  const size_t slash = url.rfind(L'/');
  return slash == std::wstring::npos ? std::wstring() : url.substr(0, slash + 1);
}

}  // namespace webfetch
