// Pointing a build address at the configured server.
#include <cwchar>
#include <string>

#include "agent/core/textconv.h"
#include "support/agentutil/clientdb/persistinfo.h"
#include "support/agentutil/guard.h"
#include "support/agentutil/settings.h"

namespace {

bool ConfiguredServer(std::wstring& server) {
  std::wstring conf;
  if (!agentutil::SettingsPath(agentutil::kConfFile, conf)) return false;
  server = agentutil::ReadText(conf, agentutil::kClientSection, L"server_ip", nullptr);
  return !server.empty();
}

bool SameHost(const std::wstring& a, const std::wstring& b) { return agentutil::SameTextIgnoringCase(a, b); }

// Bytes that do not decode compare as U+FFFD.
bool SameHost(const std::string& a, const std::string& b) {
  std::wstring wideA;
  std::wstring wideB;
  ConvertUTF8ToWideString(a, wideA);
  ConvertUTF8ToWideString(b, wideB);
  return SameHost(wideA, wideB);
}

// Replaces the host of scheme://host[:port][/path] by `server`. The host begins after the first
// "//" and ends at the port's colon or, without a port, where the path begins. A URL that already
// names the server stays as it is. False for a URL without a host part.
template <class Ch>
bool ReplaceHost(std::basic_string<Ch>& url, const std::basic_string<Ch>& server) {
  const std::basic_string<Ch> separator{Ch('/'), Ch('/')};
  const size_t begin = url.find(separator);
  if (begin == std::basic_string<Ch>::npos) return false;
  const size_t hostBegin = begin + 2;
  size_t authorityEnd = url.find(Ch('/'), hostBegin);
  if (authorityEnd == std::basic_string<Ch>::npos) authorityEnd = url.size();
  // The port's colon is the last one of the authority that is not inside a bracketed address.
  size_t hostEnd = url.rfind(Ch(':'), authorityEnd == 0 ? 0 : authorityEnd - 1);
  const size_t bracket = url.rfind(Ch(']'), authorityEnd == 0 ? 0 : authorityEnd - 1);
  if (hostEnd == std::basic_string<Ch>::npos || hostEnd < hostBegin ||
      (bracket != std::basic_string<Ch>::npos && bracket >= hostBegin && hostEnd < bracket)) {
    hostEnd = authorityEnd;
  }
  if (hostEnd == hostBegin) return false;
  if (SameHost(url.substr(hostBegin, hostEnd - hostBegin), server)) return true;
  url.replace(hostBegin, hostEnd - hostBegin, server);
  return true;
}

// The new URL goes back only whole: a cut URL would name some other place.
template <class Ch>
bool Rewrite(Ch* url, DWORD size, const std::basic_string<Ch>& server) {
  const Ch* end = std::char_traits<Ch>::find(url, size, Ch(0));
  if (end == nullptr) return false;  // no terminated text within the buffer
  std::basic_string<Ch> text(url, static_cast<size_t>(end - url));
  if (!ReplaceHost(text, server) || text.size() + 1 > size) return false;
  text.copy(url, text.size());
  url[text.size()] = Ch(0);
  return true;
}

}  // namespace

AGENTUTIL_API bool ModifyServerURLA(char* url, DWORD size) {
  return agentutil::Guard([&] {
    std::wstring server;
    std::string narrow;
    if (url == nullptr || size == 0 || !ConfiguredServer(server) || !agentutil::WideToAnsi(server, narrow) ||
        narrow.size() > MAX_PATH - 1) {
      return false;
    }
    return Rewrite(url, size, narrow);
  });
}

AGENTUTIL_API bool ModifyServerURL(wchar_t* url, DWORD size) {
  return agentutil::Guard([&] {
    std::wstring server;
    if (url == nullptr || size == 0 || !ConfiguredServer(server)) return false;
    return Rewrite(url, size, server);
  });
}
