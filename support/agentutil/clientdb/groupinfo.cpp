// The client group GUID and the persistent installation data: ovraconf.ini first, clntdata.ini (as
// the installation left it) where the caller allows it.
#include <cstring>
#include <string>

#include "platform/profile/profile.h"
#include "support/agentutil/agentutil_internal.h"
#include "support/agentutil/clientdb/persistinfo.h"
#include "support/agentutil/guard.h"
#include "support/agentutil/settings.h"

namespace {

using agentutil::kClientSection;
using agentutil::kDataForClientSection;

constexpr wchar_t kGroupGuidKey[] = L"clientgrpguid";
constexpr wchar_t kDlpStatusKey[] = L"clientdlpstatus";
constexpr wchar_t kInstNetworkKey[] = L"clntinstnetwk";
constexpr wchar_t kServerIpKey[] = L"server_ip";
// The group GUID field, and the wide text written for it, hold at most 99 characters.
constexpr size_t kGroupGuidChars = 100;

bool ClientDataPath(std::wstring& path) {
  wchar_t buffer[MAX_PATH] = {};
  if (!GetClientDataIniPath(buffer, MAX_PATH)) return false;
  path.assign(buffer);
  return true;
}

// The two files of the persistent data; clntdata.ini is located only when a value is looked for
// there.
class PersistentFiles {
 public:
  PersistentFiles() { hasConf_ = agentutil::SettingsPath(agentutil::kConfFile, conf_); }

  std::wstring ConfText(const wchar_t* key) const {
    return hasConf_ ? agentutil::ReadText(conf_, kClientSection, key, nullptr) : std::wstring();
  }
  int ConfInt(const wchar_t* key, int fallback) const {
    return hasConf_ ? static_cast<int>(GetPrivateProfileIntW(kClientSection, key, fallback, conf_.c_str())) : fallback;
  }
  bool DataText(const wchar_t* key, std::wstring& value) {
    if (!LocateData()) return false;
    value = agentutil::ReadText(data_, kDataForClientSection, key, nullptr);
    return true;
  }
  bool DataInt(const wchar_t* key, int fallback, int& value) {
    if (!LocateData()) return false;
    value = static_cast<int>(GetPrivateProfileIntW(kDataForClientSection, key, fallback, data_.c_str()));
    return true;
  }

 private:
  bool LocateData() {
    if (!hasData_) hasData_ = ClientDataPath(data_);
    return hasData_;
  }

  std::wstring conf_;
  std::wstring data_;
  bool hasConf_ = false;
  bool hasData_ = false;
};

// Converts a wide value into a narrow field, which stays cleared when the value does not fit.
void StoreNarrow(const std::wstring& value, char* field, size_t size) {
  std::memset(field, 0, size);
  std::string narrow;
  if (agentutil::WideToAnsi(value, narrow) && narrow.size() < size) std::memcpy(field, narrow.data(), narrow.size());
}

}  // namespace

AGENTUTIL_API bool GetClientGroupGUID(char* buffer, DWORD size) {
  return agentutil::Guard([&] {
    if (buffer == nullptr || size == 0) return false;
    buffer[0] = '\0';
    std::wstring conf;
    if (!agentutil::SettingsPath(agentutil::kConfFile, conf)) return false;
    std::wstring value = agentutil::ReadText(conf, kClientSection, kGroupGuidKey, nullptr);
    if (value.empty()) {
      std::wstring data;
      if (!ClientDataPath(data)) return false;
      value = agentutil::ReadText(data, kDataForClientSection, kGroupGuidKey, nullptr);
    }
    // A GUID that does not fit is a failure, not a success with a buffer the caller cannot use.
    std::string narrow;
    if (value.empty() || !agentutil::WideToAnsi(value, narrow) || narrow.size() >= size) return false;
    std::memcpy(buffer, narrow.c_str(), narrow.size() + 1);
    return true;
  });
}

AGENTUTIL_API bool SetClientGroupGUID(const char* guid, DWORD where) {
  return agentutil::Guard([&] {
    if (guid == nullptr) return false;
    // A GUID too long for its field is refused: writing it as an empty value would erase the one
    // stored.
    std::wstring wide;
    if (!agentutil::AnsiToWide(guid, wide) || wide.size() >= kGroupGuidChars) return false;
    if (where & PERSISTENT_INFO_IN_CONF) {
      std::wstring conf;
      if (!agentutil::SettingsPath(agentutil::kConfFile, conf) ||
          !agentutil::WriteText(conf, kClientSection, kGroupGuidKey, wide)) {
        return false;
      }
    }
    if (where & PERSISTENT_INFO_IN_CLNTDATA) {
      std::wstring data;
      if (!ClientDataPath(data) || !agentutil::WriteText(data, kDataForClientSection, kGroupGuidKey, wide)) {
        return false;
      }
    }
    return true;
  });
}

AGENTUTIL_API bool GetClientAgentPersistentInfo(DWORD where, DWORD what, CLIENT_AGENT_PERSISTENT_INFO* info) {
  if (info == nullptr) return false;
  // Every failure past the record check leaves the fields filled so far and answers true.
  agentutil::Guard([&] {
    const bool fallback = (where & PERSISTENT_INFO_IN_CLNTDATA) != 0;
    PersistentFiles files;

    if (what & PERSISTENT_INFO_GROUP_GUID) {
      std::wstring value = files.ConfText(kGroupGuidKey);
      if (value.empty() && fallback && !files.DataText(kGroupGuidKey, value)) return true;
      StoreNarrow(value, info->clientgrpguid, sizeof(info->clientgrpguid));
    }
    if (what & PERSISTENT_INFO_DLP_STATUS) {
      int value = files.ConfInt(kDlpStatusKey, -1);
      if (value == -1 && fallback && !files.DataInt(kDlpStatusKey, -1, value)) return true;
      info->clientdlpstatus = value == 1 ? 1 : 0;
    }
    if (what & PERSISTENT_INFO_INST_NETWORK) {
      std::wstring value = files.ConfText(kInstNetworkKey);
      if (value.empty() && fallback && !files.DataText(kInstNetworkKey, value)) return true;
      info->clntinstnetwk = value.empty() ? 0 : agentutil::Number(value);
    }
    if (what & PERSISTENT_INFO_SERVER_IP) {
      // No fall-back between the files here: the caller names the one it wants.
      std::wstring value;
      if (where & PERSISTENT_INFO_IN_CONF) {
        value = files.ConfText(kServerIpKey);
      } else if (where & PERSISTENT_INFO_IN_CLNTDATA) {
        if (!files.DataText(kServerIpKey, value)) return true;
      } else {
        return true;
      }
      // The record is packed: its wide field is copied byte-wise, never stored through a pointer.
      value.resize(value.size() < MAX_PATH - 1 ? value.size() : MAX_PATH - 1);
      std::memcpy(info->server_ip, value.c_str(), (value.size() + 1) * sizeof(wchar_t));
    }
    return true;
  });
  return true;
}

AGENTUTIL_API bool SetClientAgentPersistentInfo(DWORD where, DWORD what, const CLIENT_AGENT_PERSISTENT_INFO* info) {
  return agentutil::Guard([&] {
    if (info == nullptr) return false;
    const auto selector = static_cast<BYTE>(what);
    if (where & PERSISTENT_INFO_IN_CONF) {
      std::wstring conf;
      if (!agentutil::SettingsPath(agentutil::kConfFile, conf) ||
          !WritePersistentInfoToIni(conf.c_str(), kClientSection, selector, info)) {
        return false;
      }
    }
    if (where & PERSISTENT_INFO_IN_CLNTDATA) {
      std::wstring data;
      if (!ClientDataPath(data) || !WritePersistentInfoToIni(data.c_str(), kDataForClientSection, selector, info)) {
        return false;
      }
    }
    return true;
  });
}
