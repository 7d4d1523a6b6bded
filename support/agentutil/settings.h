// The settings files' general rules, shared by every settings export: where the files are, how a
// text and a number are read and how a value is written. Nothing is cached; each call reads the
// file anew through the platform's private-profile functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/wintypes.h"

namespace agentutil {

inline constexpr wchar_t kConfFile[] = L"ovraconf.ini";
inline constexpr wchar_t kAdvFile[] = L"ovraadv.ini";

inline constexpr wchar_t kClientSection[] = L"ADMIN_CONSOLE_CLIENT_AGENT_SECTION";
inline constexpr wchar_t kLogSection[] = L"ADMIN_CONSOLE_CLIENT_AGENT_LOG_SECTION";
inline constexpr wchar_t kSharedSection[] = L"TRMLX_CLIENT_AGENT_AND_AV_SHARED_DATA_SECTION";
inline constexpr wchar_t kAdvSection[] = L"ADMIN_CONSOLE_CLIENT_AGENT_ADV_SECTION";
inline constexpr wchar_t kCloudSection[] = L"KVX_CLOUD_SETTING_SECTION";
inline constexpr wchar_t kAvFlagsSection[] = L"AV_CONFIG_FLAGS";
inline constexpr wchar_t kMiscSection[] = L"CA_MISC";
inline constexpr wchar_t kWebServerSection[] = L"WEB_SERVER_CONFIG_SECTION";
inline constexpr wchar_t kDataForClientSection[] = L"DATA_FOR_CLIENT";
inline constexpr wchar_t kUpgradeResultSection[] = L"UPGRD_RESULT_INFO";

// Joins a folder and a name within 260 characters (terminator included).
bool JoinPath(std::wstring_view folder, std::wstring_view name, std::wstring& path);

// The configuration folder (with its backslash). False when the root folder is unknown.
bool ConfigFolder(std::wstring& folder);
// A file of the configuration folder (kConfFile, kAdvFile). False when the folder is unknown or
// the path does not fit.
bool SettingsPath(const wchar_t* fileName, std::wstring& path);

// The value of `key`, or `def` (null: empty) when it is missing, at most `chars` - 1 characters.
std::wstring ReadText(const std::wstring& file, const wchar_t* section, const wchar_t* key, const wchar_t* def,
                      DWORD chars = MAX_PATH);
// The same, with a present but empty value counted as missing (the rule of the folder and start-up
// readers).
std::wstring ReadTextOrDefault(const std::wstring& file, const wchar_t* section, const wchar_t* key, const wchar_t* def,
                               DWORD chars = MAX_PATH);
// A key the tables give as "integer": the platform's private-profile integer reader, with `def`
// for a missing or empty value.
int32_t ReadInteger(const std::wstring& file, const wchar_t* section, const wchar_t* key, int32_t def);

// True when the key is present in the section (with any value, also an empty one).
bool KeyPresent(const std::wstring& file, const wchar_t* section, const wchar_t* key);

// A text read as a base-10 number: leading white space and a sign allowed, digits up to the first
// other character, no digits giving 0; values beyond 32 bits are held at the nearest limit.
int32_t Number(std::wstring_view text);

// Writes a value; the result is the writer's.
bool WriteText(const std::wstring& file, const wchar_t* section, const wchar_t* key, std::wstring_view value);
bool WriteSigned(const std::wstring& file, const wchar_t* section, const wchar_t* key, long long value);
bool WriteUnsigned(const std::wstring& file, const wchar_t* section, const wchar_t* key, unsigned long long value);

// ANSI (UTF-8 here) to wide and back. False when the text does not convert.
bool AnsiToWide(std::string_view text, std::wstring& wide);
bool WideToAnsi(std::wstring_view text, std::string& narrow);

// Whether two texts are the same but for case, as the settings files compare names.
bool SameTextIgnoringCase(std::wstring_view a, std::wstring_view b);

// The length of a narrow text held in a fixed field (which may lack its terminator).
size_t FieldLength(const char* field, size_t size);
size_t FieldLength(const wchar_t* field, size_t size);

}  // namespace agentutil
