/*
 * Wraps the installer side's trust calls with logging and stores a few values for the agent in the
 * advanced settings ini. Both setters find the folder of the running module, then hand it to a
 * variant that takes the folder as a parameter, which is where the writing happens. That variant
 * builds the ini path first and gives up when there is none. The values are stored as decimal text
 * in one section.
 */
#include "deploy/buildfetch/trust.h"

#include <cstdio>
#include <string>

#include "deploy/buildfetch/bflog.h"
#include "deploy/buildfetch/buildinfo.h"
#include "deploy/buildfetch/errorlog.h"
#include "platform/profile/profile.h"
#include "setup/installer/setuphelp.h"

namespace buildfetch {
namespace {

constexpr const WCHAR* kAdvSection = L"ADMIN_CONSOLE_CLIENT_AGENT_ADV_SECTION";

bool AdvancedSettingsPath(const WCHAR* moduleFolder, std::wstring& path) {
  WCHAR config[MAX_PATH] = {};
  if (!GetConfigFolderPathIn(moduleFolder, config, MAX_PATH)) {
    BF_LOG(kLogError, L"GetConfigFolderPath failed.");
    return false;
  }
  // No separator is added, so the configuration folder has to come with its trailing backslash.
  path = std::wstring(config) + L"ovraadv.ini";
  BF_LOG(kLogInfo, L"Ini Path (%s)", path.c_str());
  return true;
}

bool ModuleFolder(WCHAR* folder) { return GetModulePath(folder, MAX_PATH); }

}  // namespace

// The installer side's call of the feature (palstub.dll loaded, the interface taken and always
// given back, the module unloaded), with buildfetch's log.
bool TrustMe(DWORD* error) {
  // Checked before the call because the failure log below reads *error.
  if (error == nullptr) {
    BF_LOG(kLogError, L"Invalid parameters.");
    return false;
  }
  const bool trusted = setup::TrustMe(error);
  if (!trusted) BF_LOG(kLogError, L"TrustMe() Failed with error(%u).", *error);
  BF_LOG(kLogInfo, L"Exit");
  return trusted;
}

bool UntrustMe(DWORD* error) {
  BF_LOG(kLogInfo, L"Called.");
  if (error == nullptr) {
    BF_LOG(kLogError, L"Invalid parameters.");
    return false;
  }
  const bool untrusted = setup::UntrustMe(error);
  if (!untrusted) BF_LOG(kLogError, L"UntrustMe() Failed with error(%u).", *error);
  BF_LOG(kLogInfo, L"Exit");
  return untrusted;
}

bool SetAVBuildDownloadInfo(const ULONGLONG& start, const LONGLONG& end, const int& source) {
  WCHAR folder[MAX_PATH] = {};
  const bool known = ModuleFolder(folder);
  // An unknown module folder is passed on as null, not as an empty string, which leaves the
  // decision to the path lookup.
  return SetAVBuildDownloadInfoIn(known ? folder : nullptr, start, end, source);
}

// A failed write is only logged and the remaining values are still tried, so true doesn't mean
// that all of them were stored. With start 100 and end 160, source 1 stores avdlend 160 and source
// 0 stores 100.
bool SetAVBuildDownloadInfoIn(const WCHAR* moduleFolder, const ULONGLONG& start, const LONGLONG& end,
                              const int& source) {
  std::wstring ini;
  if (!AdvancedSettingsPath(moduleFolder, ini)) return false;
  // Reused for each value in turn; a 64-bit number needs at most 20 characters, so 32 leave room
  // for the terminator.
  WCHAR text[32] = {};
  std::swprintf(text, 32, L"%llu", start);
  if (!WritePrivateProfileStringW(kAdvSection, L"avdlstart", text, ini.c_str())) {
    BF_LOG(kLogError, L"WritePrivateProfileString failed for KEY_AVDL_START.");
  }
  // With -1 the key isn't touched, so a source stored by an earlier run stays in the ini.
  if (source != -1) {
    std::swprintf(text, 32, L"%d", source);
    if (!WritePrivateProfileStringW(kAdvSection, L"avdlurlsrc", text, ini.c_str())) {
      BF_LOG(kLogError, L"WritePrivateProfileString failed for KEY_AVDLURL_SRC.");
    }
  }
  // The stored build was used: it took no time.
  if (source == 0) {
    std::swprintf(text, 32, L"%llu", start);
  } else {
    std::swprintf(text, 32, L"%lld", end);
  }
  if (!WritePrivateProfileStringW(kAdvSection, L"avdlend", text, ini.c_str())) {
    BF_LOG(kLogError, L"WritePrivateProfileString failed for KEY_AVDL_END.");
  }
  BF_LOG(kLogInfo, L"End");
  return true;
}

bool SetMinorUpgradeInfo(DWORD value) {
  WCHAR folder[MAX_PATH] = {};
  const bool known = ModuleFolder(folder);
  return SetMinorUpgradeInfoIn(known ? folder : nullptr, value);
}

bool SetMinorUpgradeInfoIn(const WCHAR* moduleFolder, DWORD value) {
  std::wstring ini;
  if (!AdvancedSettingsPath(moduleFolder, ini)) return false;
  WCHAR text[16] = {};
  // Written as a signed number: 1 becomes "1", and 0xFFFFFFFF would become "-1".
  std::swprintf(text, 16, L"%d", static_cast<int>(value));
  // Here the single write is the whole job, so its failure is the result, unlike in the download
  // info.
  if (!WritePrivateProfileStringW(kAdvSection, L"minorupgrade", text, ini.c_str())) {
    BF_LOG(kLogError, L"WritePrivateProfileString failed for KEY_MIN_UPG.");
    return false;
  }
  return true;
}

}  // namespace buildfetch
