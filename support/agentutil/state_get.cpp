// Readers of single state values. Each reads its file anew; the empty-value rule of each is noted
// where it differs from "an empty value is read as it is".
#include <cwchar>
#include <string>

#include "platform/profile/profile.h"
#include "support/agentutil/agentutil.h"
#include "support/agentutil/agentutil_internal.h"
#include "support/agentutil/guard.h"
#include "support/agentutil/settings.h"

namespace {

using namespace agentutil;

// A flag byte that counts only when it is not 0: *out is cleared first and keeps 0 on failure.
bool ReadNonZeroByte(const wchar_t* section, const wchar_t* key, BYTE* out) {
  std::wstring adv;
  if (out == nullptr) return false;
  *out = 0;
  if (!SettingsPath(kAdvFile, adv)) return false;
  const auto value = static_cast<BYTE>(Number(ReadText(adv, section, key, L"0")));
  *out = value;
  return value != 0;
}

// A number that counts only when it is not 0; *out is left alone otherwise.
template <class T>
bool ReadNonZero(const wchar_t* section, const wchar_t* key, const wchar_t* def, T* out) {
  std::wstring adv;
  if (out == nullptr || !SettingsPath(kAdvFile, adv)) return false;
  const auto value = static_cast<T>(Number(ReadText(adv, section, key, def)));
  if (value == 0) return false;
  *out = value;
  return true;
}

// A flag of ovraconf.ini that counts whenever the read gives text (a missing key gives "0"; only a
// present but empty value fails). *out is cleared first.
bool ReadConfFlag(const wchar_t* key, BYTE* out) {
  std::wstring conf;
  if (out == nullptr) return false;
  *out = 0;
  if (!SettingsPath(kConfFile, conf)) return false;
  const std::wstring text = ReadText(conf, kClientSection, key, L"0");
  if (text.empty()) return false;
  *out = static_cast<BYTE>(Number(text));
  return true;
}

}  // namespace

AGENTUTIL_API bool GetClientSpecialDatVersion(WORD* major, WORD* minor) {
  return Guard([&] {
    std::wstring adv;
    if (major == nullptr || minor == nullptr || !SettingsPath(kAdvFile, adv)) return false;
    *major = static_cast<WORD>(Number(ReadText(adv, kAdvSection, L"specialmajor", L"0")));
    *minor = static_cast<WORD>(Number(ReadText(adv, kAdvSection, L"specialminor", L"0")));
    return true;
  });
}

AGENTUTIL_API bool GetClientUpgradeType(BYTE* type) {
  return Guard([&] { return ReadNonZeroByte(kAdvSection, L"upgradetype", type); });
}

AGENTUTIL_API bool GetIsAVBuildDownloaded(BYTE* downloaded) {
  return Guard([&] { return ReadNonZeroByte(kAdvSection, L"isavdownloaded", downloaded); });
}

AGENTUTIL_API bool GetAVDownloadUrlSrc(int* source) {
  return Guard([&] { return ReadNonZero<int>(kAdvSection, L"avdlurlsrc", L"", source); });
}

AGENTUTIL_API bool GetWebServerPort(WORD* port) {
  return Guard([&] { return ReadNonZero<WORD>(kWebServerSection, L"listening_ports", L"0", port); });
}

AGENTUTIL_API bool GetMaxPeerRetry(int* count) {
  return Guard([&] { return ReadNonZero<int>(kWebServerSection, L"maxpeerretry", L"0", count); });
}

AGENTUTIL_API bool GetgetURLReducedClientHBValue(int* value) {
  return Guard([&] { return ReadNonZero<int>(kWebServerSection, L"getURLReducedClientHBValue", L"0", value); });
}

AGENTUTIL_API bool GetgetURLReducedClientHBMaxCount(int* count) {
  return Guard([&] { return ReadNonZero<int>(kWebServerSection, L"getURLReducedClientHBMaxCount", L"0", count); });
}

AGENTUTIL_API int GetAVUpgradeStatus() {
  return Guard<int>([] {
    std::wstring adv;
    if (!SettingsPath(kAdvFile, adv)) return 0;
    return ReadInteger(adv, kAvFlagsSection, L"upgradestatus", 0);
  });
}

AGENTUTIL_API bool GetIsWebServerInstalled(BYTE* enabled) {
  return Guard([&] { return ReadConfFlag(L"peerhost_enabled", enabled); });
}

AGENTUTIL_API bool GetPTPStatus(BYTE* status) {
  return Guard([&] { return ReadConfFlag(L"ptpstatus", status); });
}

AGENTUTIL_API bool GetClientConnectionStatus(int* status) {
  return Guard([&] {
    std::wstring conf;
    if (status == nullptr || !SettingsPath(kConfFile, conf)) return false;
    const std::wstring text = ReadText(conf, kSharedSection, L"ConnectionStatus", L"0");
    if (text.empty()) return false;
    *status = Number(text);
    return true;
  });
}

AGENTUTIL_API bool GetWebVirtualDirectoryNameW(wchar_t* name, DWORD characters) {
  return Guard([&] {
    std::wstring conf;
    // Without a settings file the caller's text stays as it was; a read that finds nothing leaves
    // the name empty.
    if (name == nullptr || characters < 2 || !SettingsPath(kConfFile, conf)) return false;
    const DWORD n =
        GetPrivateProfileStringW(kClientSection, L"virtual_folder_name", L"", name, characters, conf.c_str());
    return n > 0;
  });
}

AGENTUTIL_API bool GetRebootOnRedirValue(BYTE* reboot) {
  return Guard([&] {
    if (reboot == nullptr) return false;
    *reboot = 0;
    wchar_t file[MAX_PATH];
    if (!GetClientDataIniPath(file, MAX_PATH)) return false;
    const std::wstring text = ReadText(file, kDataForClientSection, L"rebootonredir", nullptr, 5);
    if (text.empty()) return false;
    *reboot = Number(text) != 0 ? 1 : 0;
    return true;
  });
}

AGENTUTIL_API bool ReadClientInstallSettings(CLIENT_INSTALL_SETTINGS* settings) {
  return Guard([&] {
    std::wstring conf;
    if (settings == nullptr) return false;
    settings->nInstNetwork = 0;
    settings->wPullFreq = 0;
    if (!SettingsPath(kConfFile, conf)) return false;
    // At most four characters of each are read.
    const std::wstring network = ReadText(conf, kClientSection, L"clntinstnetwk", nullptr, 5);
    if (network.empty()) return false;
    settings->nInstNetwork = Number(network);
    const std::wstring frequency = ReadText(conf, kClientSection, L"clntpullfreq", nullptr, 5);
    if (!frequency.empty()) settings->wPullFreq = static_cast<WORD>(Number(frequency));
    return true;
  });
}
