// The upgrade data of an upgrade command, the upgrade command's result and the persistent
// installation data: records written to and read from clntdata.ini (or an INI file the caller
// names), field by field.
#include <cstring>
#include <cwchar>
#include <string>

#include "support/agentutil/agentutil.h"
#include "support/agentutil/agentutil_internal.h"
#include "support/agentutil/guard.h"
#include "support/agentutil/settings.h"

namespace {

using namespace agentutil;

// Selector bits are numbered from 0: 0x12 has bits 1 and 4 set and so picks "type" and
// "cafromcdn".
bool Selected(DWORD selector, unsigned bit) { return (selector & (1u << bit)) != 0; }

// The caller's INI file, or clntdata.ini for null.
bool ChooseFile(const wchar_t* iniFile, std::wstring& file) {
  if (iniFile != nullptr) {
    file = iniFile;
    return true;
  }
  wchar_t path[MAX_PATH];
  if (!GetClientDataIniPath(path, MAX_PATH)) return false;
  file = path;
  return true;
}

// A narrow field written as wide text (at most 259 characters; one that does not convert or fit
// is written empty).
bool WriteNarrowField(const std::wstring& file, const wchar_t* section, const wchar_t* key, const char* field,
                      size_t size) {
  std::wstring text;
  // FieldLength bounds the scan to the field, so a text that fills it without a terminator is not
  // read past its end.
  if (!AnsiToWide(std::string_view(field, FieldLength(field, size)), text) || text.size() + 1 > MAX_PATH) {
    text.clear();
  }
  return WriteText(file, section, key, text);
}

// N comes from the array itself, so the length cannot disagree with the field; a pointer would not
// compile here.
template <size_t N>
bool WriteWideField(const std::wstring& file, const wchar_t* section, const wchar_t* key, const WCHAR (&field)[N]) {
  return WriteText(file, section, key, std::wstring_view(field, FieldLength(field, N)));
}

// Reads a key into a narrow field: cleared first, then the text converted when it fits.
template <size_t N>
std::wstring ReadNarrowField(const std::wstring& file, const wchar_t* section, const wchar_t* key, char (&field)[N]) {
  // The wide text is returned whatever happens to the field, so a caller can tell a missing key
  // from a value that was present but did not fit.
  const std::wstring text = ReadText(file, section, key, nullptr);
  std::memset(field, 0, N);
  std::string narrow;
  // At most N - 1 narrow bytes fit beside the terminator; a longer value leaves the field empty
  // instead of cut.
  if (WideToAnsi(text, narrow) && narrow.size() + 1 <= N) std::memcpy(field, narrow.c_str(), narrow.size() + 1);
  return text;
}

// Passes the field's capacity N to ReadText. The copy has no check of its own and depends on the
// text coming back with at most N - 1 characters. An empty value counts as not found.
template <size_t N>
bool ReadWideField(const std::wstring& file, const wchar_t* section, const wchar_t* key, WCHAR (&field)[N]) {
  const std::wstring text = ReadText(file, section, key, nullptr, N);
  std::wmemcpy(field, text.c_str(), text.size() + 1);
  return !text.empty();
}

// Ties a selector bit to its INI key and its struct member. The member type fixes the array at 260
// characters, so a field of another size cannot be listed.
struct AddressField {
  unsigned bit;
  const wchar_t* key;
  WCHAR (CLIENT_AGENT_GLOBAL_INFO::*field)[260];
};

// Writing and reading both walk this table, which keeps their bits and keys in step. Bits 0 to 3
// are handled by hand in the two functions, so a new row needs a bit from 13 up.
constexpr AddressField kAddresses[] = {
    {4, L"cafromcdn", &CLIENT_AGENT_GLOBAL_INFO::szCAFromCDN},
    {5, L"avfromcdn", &CLIENT_AGENT_GLOBAL_INFO::szAVFromCDN},
    {6, L"uafromcdn", &CLIENT_AGENT_GLOBAL_INFO::szUAFromCDN},
    {7, L"cafromua", &CLIENT_AGENT_GLOBAL_INFO::szCAFromUA},
    {8, L"avfromua", &CLIENT_AGENT_GLOBAL_INFO::szAVFromUA},
    {9, L"uafromua", &CLIENT_AGENT_GLOBAL_INFO::szUAFromUA},
    {10, L"cafromser", &CLIENT_AGENT_GLOBAL_INFO::szCAFromSer},
    {11, L"avfromser", &CLIENT_AGENT_GLOBAL_INFO::szAVFromSer},
    {12, L"uafromser", &CLIENT_AGENT_GLOBAL_INFO::szUAFromSer},
};

// Stops at the first key that fails; keys written before it stay in the file. A selector with none
// of the known bits writes nothing and succeeds.
bool WriteGlobalInfo(const std::wstring& file, const wchar_t* section, DWORD selector,
                     const CLIENT_AGENT_GLOBAL_INFO& info) {
  if (Selected(selector, 0) &&
      !WriteNarrowField(file, section, L"clientguid", info.szClientGUID, sizeof(info.szClientGUID))) {
    return false;
  }
  // Only 1 is kept as it is; every other value is stored as 2, so an nType of 0 reads back as 2.
  if (Selected(selector, 1) && !WriteText(file, section, L"type", info.nType == 1 ? L"1" : L"2")) return false;
  if (Selected(selector, 2) &&
      !WriteNarrowField(file, section, L"oldversion", info.szOldVersion, sizeof(info.szOldVersion))) {
    return false;
  }
  if (Selected(selector, 3) &&
      !WriteNarrowField(file, section, L"newversion", info.szNewVersion, sizeof(info.szNewVersion))) {
    return false;
  }
  for (const AddressField& a : kAddresses) {
    if (Selected(selector, a.bit) && !WriteWideField(file, section, a.key, info.*a.field)) return false;
  }
  return true;
}

// Goes on past missing keys and returns true if at least one selected key had a value. Selected
// fields without one end up empty or 0, and unselected fields keep what the caller had in them.
bool ReadGlobalInfo(const std::wstring& file, const wchar_t* section, DWORD selector, CLIENT_AGENT_GLOBAL_INFO& info) {
  bool found = false;
  if (Selected(selector, 0)) found |= !ReadNarrowField(file, section, L"clientguid", info.szClientGUID).empty();
  if (Selected(selector, 1)) {
    info.nType = ReadInteger(file, section, L"type", 0);
    // A stored 0 looks the same as a missing key, so it does not count as found.
    found |= info.nType != 0;
  }
  if (Selected(selector, 2)) found |= !ReadNarrowField(file, section, L"oldversion", info.szOldVersion).empty();
  if (Selected(selector, 3)) found |= !ReadNarrowField(file, section, L"newversion", info.szNewVersion).empty();
  for (const AddressField& a : kAddresses) {
    if (Selected(selector, a.bit)) found |= ReadWideField(file, section, a.key, info.*a.field);
  }
  return found;
}

}  // namespace

AGENTUTIL_API bool SetClientAgentGlobalInfoToINI(const wchar_t* iniFile, const wchar_t* section, DWORD selector,
                                                 const CLIENT_AGENT_GLOBAL_INFO* info) {
  return Guard([&] {
    std::wstring file;
    return info != nullptr && section != nullptr && ChooseFile(iniFile, file) &&
           WriteGlobalInfo(file, section, selector, *info);
  });
}

// False does not mean the record is untouched: once reading has begun, selected fields may already
// have been cleared.
AGENTUTIL_API bool GetClientAgentGlobalInfoFromINI(const wchar_t* iniFile, const wchar_t* section, DWORD selector,
                                                   CLIENT_AGENT_GLOBAL_INFO* info) {
  return Guard([&] {
    std::wstring file;
    return info != nullptr && section != nullptr && ChooseFile(iniFile, file) &&
           ReadGlobalInfo(file, section, selector, *info);
  });
}

// Stores the two keys that GetUpgrdCmdInfoFromINI reads back, in the same section. The GUID goes
// first, and UPActLog is written only if that succeeded.
AGENTUTIL_API bool SetUpgrdCmdInfoToINI(const wchar_t* iniFile, const UPGRD_CMD_INFO* result) {
  return Guard([&] {
    std::wstring file;
    return result != nullptr && ChooseFile(iniFile, file) &&
           WriteNarrowField(file, kUpgradeResultSection, L"UPCMDGUID", result->UPCMDGUID, sizeof(result->UPCMDGUID)) &&
           WriteSigned(file, kUpgradeResultSection, L"UPActLog", result->UPActLog);
  });
}

// Unlike the exports above, this one has no default file: a null iniFile is refused. Each selector
// flag adds one key, and the first failed write ends the call.
bool WritePersistentInfoToIni(const wchar_t* iniFile, const wchar_t* section, BYTE selector,
                              const CLIENT_AGENT_PERSISTENT_INFO* info) {
  return Guard([&] {
    if (iniFile == nullptr || section == nullptr || info == nullptr) return false;
    const std::wstring file = iniFile;
    if ((selector & PERSISTENT_INFO_GROUP_GUID) != 0 &&
        !WriteNarrowField(file, section, L"clientgrpguid", info->clientgrpguid, sizeof(info->clientgrpguid))) {
      return false;
    }
    // Only 1 is stored as "1"; any other status becomes "0".
    if ((selector & PERSISTENT_INFO_DLP_STATUS) != 0 &&
        !WriteText(file, section, L"clientdlpstatus", info->clientdlpstatus == 1 ? L"1" : L"0")) {
      return false;
    }
    if ((selector & PERSISTENT_INFO_INST_NETWORK) != 0 &&
        !WriteSigned(file, section, L"clntinstnetwk", info->clntinstnetwk)) {
      return false;
    }
    // With the address not selected there is nothing left to fail, so the call succeeds.
    return (selector & PERSISTENT_INFO_SERVER_IP) == 0 || WriteWideField(file, section, L"server_ip", info->server_ip);
  });
}
