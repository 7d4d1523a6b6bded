// What the internet functions take from outside a request: dates of answers and the user's
// preconfigured proxy.
#include <curl/curl.h>

#include <ctime>
#include <string>

#include "platform/base/textconv.h"
#include "platform/http/inet_handles.h"
#include "platform/registry/registry.h"

namespace plat::http {
namespace {

constexpr const wchar_t* kInternetSettings = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// The http entry of a per-protocol list ("http=a:1;https=b:2"), else its first; a plain
// "host:port" as it is.
std::string ProxyOfList(const std::string& list) {
  if (list.find('=') == std::string::npos) return list;
  std::string first;
  size_t at = 0;
  while (at <= list.size()) {
    size_t end = list.find(';', at);
    if (end == std::string::npos) end = list.size();
    const std::string entry = list.substr(at, end - at);
    const size_t eq = entry.find('=');
    if (eq != std::string::npos) {
      const std::string value = entry.substr(eq + 1);
      if (EqualsNoCase(Utf8ToWideLossy(entry.substr(0, eq)), L"http")) return value;
      if (first.empty()) first = value;
    }
    at = end + 1;
  }
  return first;
}

}  // namespace

bool ParseHttpDate(const std::string& text, SYSTEMTIME& time) {
  // curl reads every form a server may send; the answer is seconds since 1970 in UTC.
  const time_t seconds = curl_getdate(text.c_str(), nullptr);
  if (seconds < 0) return false;
  struct tm parts {};
  if (gmtime_r(&seconds, &parts) == nullptr || parts.tm_year + 1900 > 30827) return false;
  time.wYear = static_cast<WORD>(parts.tm_year + 1900);
  time.wMonth = static_cast<WORD>(parts.tm_mon + 1);
  time.wDayOfWeek = static_cast<WORD>(parts.tm_wday);
  time.wDay = static_cast<WORD>(parts.tm_mday);
  time.wHour = static_cast<WORD>(parts.tm_hour);
  time.wMinute = static_cast<WORD>(parts.tm_min);
  time.wSecond = static_cast<WORD>(parts.tm_sec);
  time.wMilliseconds = 0;
  return true;
}

std::string PreconfiguredProxy() {
  DWORD enabled = 0;
  DWORD bytes = sizeof enabled;
  if (RegGetValueW(HKEY_CURRENT_USER, kInternetSettings, L"ProxyEnable", RRF_RT_REG_DWORD, nullptr, &enabled, &bytes) !=
          ERROR_SUCCESS ||
      enabled == 0) {
    return {};
  }
  wchar_t server[1024] = {};
  bytes = sizeof server;
  if (RegGetValueW(HKEY_CURRENT_USER, kInternetSettings, L"ProxyServer", RRF_RT_REG_SZ, nullptr, server, &bytes) !=
      ERROR_SUCCESS) {
    return {};
  }
  return ProxyOfList(WideToUtf8Lossy(server));
}

}  // namespace plat::http
