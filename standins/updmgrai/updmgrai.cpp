/*
 * Answers the update manager's calls from the settings file beside the module. Setting finds the
 * file through its own address, which lies in this module, and nothing is kept here between calls.
 */
#include "standins/updmgrai/updmgrai.h"

#include <sstream>
#include <string>

#include "standins/common/module_file.h"

namespace {

bool Setting(const wchar_t* key, std::wstring& value) {
  std::wstring ini;
  return standins::FileBesideModule(reinterpret_cast<const void*>(&Setting), updmgrai::kSettingsFile, ini) &&
         standins::ReadModuleSetting(ini, updmgrai::kSection, key, value);
}

DWORD Answer(const wchar_t* key) {
  std::wstring value;
  if (!Setting(key, value)) return 1;
  // Only exactly "0" gives 0; any other text counts as 1, like a missing setting.
  return value == L"0" ? 0 : 1;
}

}  // namespace

UPDMGRAI_API DWORD InitAI() { return Answer(L"InitAI"); }

UPDMGRAI_API DWORD DeInitAI() { return Answer(L"DeInitAI"); }

UPDMGRAI_API BYTE IsSupportedWithClient(const BYTE* version) {
  std::wstring list;
  if (version == nullptr || !Setting(L"Supported", list)) return 0;
  const std::wstring wanted = std::to_wstring(version[0]) + L"." + std::to_wstring(version[1]);
  std::wistringstream words(list);
  // Compares whole words: bytes 10 and 6 make "10.6", which "10.60" does not match.
  for (std::wstring word; words >> word;) {
    if (word == wanted) return 1;
  }
  return 0;
}
