// Reading one value of the agent's advanced settings (`ovraadv.ini` in the configuration folder,
// section [ADMIN_CONSOLE_CLIENT_AGENT_ADV_SECTION]) from the helper families, which are linked into
// agentutil itself and into programs that never load it. The folder is what agentutil reports when
// it is loaded in the process; without it there is no settings file and callers use their default.
#pragma once

#include <string>

constexpr wchar_t kAdvancedSettingsSection[] = L"ADMIN_CONSOLE_CLIENT_AGENT_ADV_SECTION";

// The full path of `ovraadv.ini`, when agentutil is loaded and knows the configuration folder.
bool AdvancedSettingsPath(std::wstring& path);

// The value of `key` in the advanced settings. False when there is no settings file, the key is
// missing or its value is empty. Read anew on every call.
bool ReadAdvancedSetting(const wchar_t* key, std::wstring& value);

// The same from one given settings file.
bool ReadAdvancedSettingFrom(const wchar_t* iniPath, const wchar_t* key, std::wstring& value);
