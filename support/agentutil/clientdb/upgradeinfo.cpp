// The result of the last upgrade command and the protection product's upgrade status.
#include <cstring>
#include <cwchar>
#include <string>

#include "platform/profile/profile.h"
#include "support/agentutil/agentutil_internal.h"
#include "support/agentutil/clientdb/persistinfo.h"
#include "support/agentutil/guard.h"
#include "support/agentutil/settings.h"

// Reads UPCMDGUID and UPActLog from the named INI file, or from the client data file when the name
// is null. Both fields get fallback values before the guarded body fills them. The body's result
// is dropped, so true means only that info was not null: after an exception UPActLog can still be
// -1, while a missing key gives 0. SetAVUpgradeStatus, independent of this, stores one number and
// does report failure.
AGENTUTIL_API bool GetUpgrdCmdInfoFromINI(const wchar_t* iniFile, UPGRD_CMD_INFO* info) {
  if (info == nullptr) return false;
  info->UPActLog = -1;
  std::memset(info->UPCMDGUID, 0, sizeof(info->UPCMDGUID));
  agentutil::Guard([&] {
    std::wstring path;
    if (iniFile != nullptr) {
      path.assign(iniFile, wcsnlen(iniFile, MAX_PATH - 1));
    } else {
      wchar_t buffer[MAX_PATH] = {};
      if (GetClientDataIniPath(buffer, MAX_PATH)) path.assign(buffer);
    }
    // Without a file to read, the values are those of a file without the section.
    std::string guid;
    if (!path.empty() &&
        agentutil::WideToAnsi(agentutil::ReadText(path, agentutil::kUpgradeResultSection, L"UPCMDGUID", nullptr),
                              guid)) {
      // The last byte stays zero from the memset, so a GUID too long for the field is cut but
      // still terminated.
      const size_t length = guid.size() < sizeof(info->UPCMDGUID) - 1 ? guid.size() : sizeof(info->UPCMDGUID) - 1;
      std::memcpy(info->UPCMDGUID, guid.data(), length);
    }
    info->UPActLog =
        path.empty()
            ? 0
            : static_cast<INT>(GetPrivateProfileIntW(agentutil::kUpgradeResultSection, L"UPActLog", 0, path.c_str()));
    return true;
  });
  return true;
}

AGENTUTIL_API bool SetAVUpgradeStatus(DWORD status) {
  return agentutil::Guard([&] {
    std::wstring adv;
    return agentutil::SettingsPath(agentutil::kAdvFile, adv) &&
           agentutil::WriteUnsigned(adv, agentutil::kAvFlagsSection, L"upgradestatus", status);
  });
}
