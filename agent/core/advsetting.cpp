/*
 * Finds the advanced settings file through the agentutil already in the process and reads single
 * values from it; the path is rebuilt on every ReadAdvancedSetting call, and no value is looked up
 * when that fails.
 */
#include "agent/core/advsetting.h"

#include "platform/base/module.h"
#include "platform/profile/profile.h"

namespace {

// agentutil's export, found at run time so that the dependency does not run the wrong way.
typedef bool (*GetConfigDirFn)(wchar_t* buffer, DWORD size);

}  // namespace

bool AdvancedSettingsPath(std::wstring& path) {
  // Finds a module that is already loaded without loading it or adding a reference, so there is
  // nothing to release.
  HMODULE agentutil = GetModuleHandleW(L"agentutil.dll");
  if (agentutil == nullptr) return false;
  auto getConfigDir = reinterpret_cast<GetConfigDirFn>(GetProcAddress(agentutil, "GetClientAgentConfigDir"));
  wchar_t folder[MAX_PATH] = {};
  if (getConfigDir == nullptr || !getConfigDir(folder, MAX_PATH) || folder[0] == L'\0') return false;
  path.assign(folder);
  if (path.back() != L'\\') path.push_back(L'\\');
  path += L"ovraadv.ini";
  return true;
}

bool ReadAdvancedSettingFrom(const wchar_t* iniPath, const wchar_t* key, std::wstring& value) {
  if (iniPath == nullptr || key == nullptr) return false;
  wchar_t text[MAX_PATH] = {};
  // With an empty default, a missing key and an empty value both give length 0, and `value` stays
  // untouched.
  if (GetPrivateProfileStringW(kAdvancedSettingsSection, key, L"", text, MAX_PATH, iniPath) == 0) return false;
  value.assign(text);
  return true;
}

bool ReadAdvancedSetting(const wchar_t* key, std::wstring& value) {
  std::wstring path;
  return AdvancedSettingsPath(path) && ReadAdvancedSettingFrom(path.c_str(), key, value);
}
