// The log options handed to tracelog, and the service's restart counter.
#include <string>

#include "support/agentutil/agentutil.h"
#include "support/agentutil/guard.h"
#include "support/agentutil/settings.h"
#include "support/tracelog/tracelog.h"

namespace {

using namespace agentutil;

// A level is on when its value is "1"; the comparison ignores case like the rest of the file's
// reading, though no letter can make it true.
bool LevelOn(const std::wstring& file, const wchar_t* key, const wchar_t* def) {
  return SameTextIgnoringCase(ReadTextOrDefault(file, kLogSection, key, def), L"1");
}

}  // namespace

AGENTUTIL_API bool SetClientAgentLogOptions() {
  return Guard([] {
    wchar_t config[MAX_PATH] = {};
    wchar_t eventLog[MAX_PATH] = {};
    if (!GetClientAgentConfigDir(config, MAX_PATH) || !GetClientAgentEventLogDir(eventLog, MAX_PATH)) return false;
    const std::wstring file = std::wstring(config) + kConfFile;
    const std::wstring name = ReadTextOrDefault(file, kLogSection, L"logfile", L"agentsvc.log");
    const std::wstring logPath = std::wstring(eventLog) + name;
    // The backup keeps the log's name with ".bak" in place of its extension.
    const size_t dot = name.rfind(L'.');
    const std::wstring backupPath =
        std::wstring(eventLog) +
        (dot == std::wstring::npos ? std::wstring(L"hubsvc.bak") : name.substr(0, dot) + L".bak");
    const DWORD sizeLimit = static_cast<DWORD>(Number(ReadTextOrDefault(file, kLogSection, L"logfilesize", L"512000")));
    DWORD mask = 0;
    if (LevelOn(file, L"logtracelevel_error", L"1")) mask |= LOG_LEVEL_ERROR;
    if (LevelOn(file, L"logtracelevel_info", L"0")) mask |= LOG_LEVEL_INFO;
    if (LevelOn(file, L"logtracelevel_warn", L"1")) mask |= LOG_LEVEL_WARN;
    if (LevelOn(file, L"logtracelevel_debug", L"0")) mask |= LOG_LEVEL_DEBUG;
    return SetEventLoggerOptions(logPath.c_str(), backupPath.c_str(), mask, sizeLimit) != FALSE;
  });
}

AGENTUTIL_API bool GetAndSetRestartCount(BOOL reset) {
  return Guard([&] {
    std::wstring file;
    if (!SettingsPath(kAdvFile, file)) return false;
    // Arming copies the configured text as it stands; only the count-down formats a number.
    auto arm = [&] {
      return WriteText(file, kAdvSection, L"restartedcnt", ReadTextOrDefault(file, kAdvSection, L"restartcnt", L"5"));
    };
    if (reset == 1) return arm();
    const int32_t left = Number(ReadTextOrDefault(file, kAdvSection, L"restartedcnt", L"0"));
    if (left != 0) return WriteUnsigned(file, kAdvSection, L"restartedcnt", static_cast<uint32_t>(left) - 1u);
    // No restart left: refuse this one and allow the configured number again.
    arm();
    return false;
  });
}
