// The service's start-up options and the few settings that go with them.
#include <algorithm>
#include <cstring>
#include <cwchar>
#include <iterator>
#include <string>

#include "platform/profile/profile.h"
#include "support/agentutil/agentutil.h"
#include "support/agentutil/guard.h"
#include "support/agentutil/settings.h"

namespace {

using namespace agentutil;

// The configuration folder followed by a file name of the advanced settings; a missing name fails.
bool ConfigFilePath(const std::wstring& adv, const wchar_t* key, wchar_t* field) {
  std::wstring folder;
  if (!ConfigFolder(folder)) return false;
  const std::wstring name = ReadTextOrDefault(adv, kAdvSection, key, L"");
  std::wstring path;
  if (name.empty() || !JoinPath(folder, name, path)) return false;
  // The field must have room for MAX_PATH characters; JoinPath has already held the path to that
  // length, terminator included.
  std::wmemcpy(field, path.c_str(), path.size() + 1);
  return true;
}

// The three words match in any case. The result also depends on current, the mode found in the
// caller's structure, so that value has to be set before the call if it is to survive an unknown
// word.
int ConnectionMode(const std::wstring& text, int current) {
  if (SameTextIgnoringCase(text, L"connectionmodessl")) return CONNECTION_MODE_SSL;
  if (SameTextIgnoringCase(text, L"connectionmodetls")) return CONNECTION_MODE_TLS;
  if (SameTextIgnoringCase(text, L"connectionmodenormal")) return CONNECTION_MODE_NORMAL;
  // Any other word keeps a valid mode the caller already had.
  return current >= CONNECTION_MODE_NORMAL && current <= CONNECTION_MODE_TLS ? current : CONNECTION_MODE_NORMAL;
}

// Fields are filled one after another as the files are read, so a false result can leave the
// structure partly updated; its contents count only when the result is true. nConnectionMode is
// also an input, as the fallback for an unknown mode word.
bool FillStartUpOptions(CLIENT_AGENT_STARTUP_OPTIONS& o) {
  std::wstring folder;
  std::wstring conf;
  std::wstring adv;
  if (!ConfigFolder(folder) || !JoinPath(folder, kConfFile, conf) || !JoinPath(folder, kAdvFile, adv)) return false;

  o.wClientPort = static_cast<WORD>(Number(ReadTextOrDefault(conf, kClientSection, L"clientport", L"62102")));
  // The range is added to the first port: with both defaults, 62102 and 10 give 62112 as the last
  // port.
  o.wLastClientPort = static_cast<WORD>(
      o.wClientPort + static_cast<WORD>(Number(ReadTextOrDefault(conf, kClientSection, L"clientportrange", L"10"))));
  const std::wstring name = ReadTextOrDefault(conf, kClientSection, L"server", L"");
  // A name too long for the field is cut, with one place kept for the terminator.
  const size_t nameChars = std::min<size_t>(name.size(), std::size(o.szServerName) - 1);
  std::wmemcpy(o.szServerName, name.c_str(), nameChars);
  o.szServerName[nameChars] = L'\0';
  // Cleared first because an address that does not convert or does not fit is skipped, not cut:
  // the field then stays empty and the call goes on.
  std::memset(o.szServerIP, 0, sizeof(o.szServerIP));
  std::string address;
  if (WideToAnsi(ReadTextOrDefault(conf, kClientSection, L"server_ip", L""), address) &&
      address.size() + 1 <= sizeof(o.szServerIP)) {
    std::memcpy(o.szServerIP, address.c_str(), address.size() + 1);
  }
  // With an empty default, a missing port reaches Number as an empty text and becomes 0; it does
  // not make the call fail.
  o.wServerPort = static_cast<WORD>(Number(ReadTextOrDefault(conf, kClientSection, L"serverport", L"")));
  o.wWebServerPort = static_cast<WORD>(Number(ReadTextOrDefault(conf, kClientSection, L"WEBSERVER_PORT", L"")));
  // An installation must write SSL_ENABLED: missing is a failure, not a default.
  const std::wstring ssl = ReadTextOrDefault(conf, kClientSection, L"SSL_ENABLED", L"");
  if (ssl.empty()) return false;
  // The value is compared as a number, so "01" counts as 1. A value such as 2 fails the whole call
  // before the advanced settings are read.
  switch (static_cast<WORD>(Number(ssl))) {
    case 1:
      o.bSSLEnabled = 1;
      break;
    case 0:
      o.bSSLEnabled = 0;
      break;
    default:
      return false;
  }

  o.nCommTimeout = Number(ReadTextOrDefault(adv, kAdvSection, L"commtimeout", L"0"));
  // One setting feeds both timeouts.
  o.nCommTimeout2 = o.nCommTimeout;
  o.dwThreadCount = static_cast<WORD>(Number(ReadTextOrDefault(adv, kAdvSection, L"commthrdcnt", L"5")));
  o.dwQueueSize = static_cast<WORD>(Number(ReadTextOrDefault(adv, kAdvSection, L"commqueuesize", L"500")));
  o.nConnectionMode = ConnectionMode(ReadTextOrDefault(adv, kAdvSection, L"connectionmode", L"connectionmodenormal"),
                                     o.nConnectionMode);
  // Only the modes other than normal need the two files, and there a missing name or an overlong
  // path fails the call. In normal mode szCertFile and szKeyFile keep what the caller had in them.
  // The stored names are taken as relative to the configuration folder, since ConfigFilePath puts
  // that folder in front.
  if (o.nConnectionMode != CONNECTION_MODE_NORMAL) {
    if (!ConfigFilePath(adv, L"certfilepath", o.szCertFile) || !ConfigFilePath(adv, L"keyfilepath", o.szKeyFile)) {
      return false;
    }
  }
  o.nInitMsgSize = Number(ReadTextOrDefault(adv, kAdvSection, L"initmsgsize", L"64000"));
  return true;
}

}  // namespace

AGENTUTIL_API bool GetClientAgentStartUpOptions(CLIENT_AGENT_STARTUP_OPTIONS* options) {
  // The null test has to come first, as the right-hand side dereferences the pointer.
  return Guard([&] { return options != nullptr && FillStartUpOptions(*options); });
}

// A missing thread count gives 5 and still succeeds; false from the checks here leaves the
// caller's variable untouched.
AGENTUTIL_API bool GetClientCloudStartUpOptions(WORD* taskThreadCount) {
  return Guard([&] {
    std::wstring adv;
    if (taskThreadCount == nullptr || !SettingsPath(kAdvFile, adv)) return false;
    *taskThreadCount = static_cast<WORD>(ReadInteger(adv, kCloudSection, L"rp_task_thread_count", 5));
    return true;
  });
}

// The address is written first, and the name only if that write succeeded; if the name then fails,
// the new address stays in the file. An address written empty is read back by the start-up options
// as if the key were missing, which leaves szServerIP empty.
AGENTUTIL_API bool SetClientAgentServerIPAddressAndName(const char* serverAddress, const wchar_t* serverName) {
  return Guard([&] {
    std::wstring conf;
    if (serverAddress == nullptr || serverName == nullptr || !SettingsPath(kConfFile, conf)) return false;
    std::wstring address;
    // An address that does not convert, or is longer than a path, is written empty.
    if (!AnsiToWide(serverAddress, address) || address.size() + 1 > MAX_PATH) address.clear();
    return WriteText(conf, kClientSection, L"server_ip", address) &&
           WriteText(conf, kClientSection, L"server", serverName);
  });
}
