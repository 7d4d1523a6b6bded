// Writers of single state values: each writes one key (two for the definition-file version) and
// answers what the writer answered.
#include <string>

#include "support/agentutil/agentutil.h"
#include "support/agentutil/agentutil_internal.h"
#include "support/agentutil/guard.h"
#include "support/agentutil/settings.h"

namespace {

using namespace agentutil;

// The wide parameter takes the bytes, ints and 64-bit times of the callers below without loss, so
// a BYTE of 200 is written as "200" and an int of -1 as "-1". Nothing is written when the path
// cannot be built.
bool WriteSignedSetting(const wchar_t* fileName, const wchar_t* section, const wchar_t* key, long long value) {
  std::wstring file;
  return SettingsPath(fileName, file) && WriteSigned(file, section, key, value);
}

}  // namespace

// The major number goes first and a failure there skips the minor one. If only the second write
// fails, the new major number stays beside the old minor one.
AGENTUTIL_API bool SetClientSpecialDatVersion(WORD major, WORD minor) {
  return Guard([&] {
    std::wstring adv;
    return SettingsPath(kAdvFile, adv) && WriteUnsigned(adv, kAdvSection, L"specialmajor", major) &&
           WriteUnsigned(adv, kAdvSection, L"specialminor", minor);
  });
}

// A type of 0 is written like any other, but GetClientUpgradeType then answers false, since it
// counts only values other than 0.
AGENTUTIL_API bool SetClientUpgradeType(BYTE type) {
  return Guard([&] { return WriteSignedSetting(kAdvFile, kAdvSection, L"upgradetype", type); });
}

AGENTUTIL_API bool SetIsAVBuildDownloaded(BYTE downloaded) {
  return Guard([&] { return WriteSignedSetting(kAdvFile, kAdvSection, L"isavdownloaded", downloaded); });
}

AGENTUTIL_API bool SetWebServerUrlChangeValue(BYTE changed) {
  return Guard([&] { return WriteSignedSetting(kConfFile, kClientSection, L"changeurl", changed); });
}

AGENTUTIL_API bool SetPTPStatus(BYTE status) {
  return Guard([&] { return WriteSignedSetting(kConfFile, kClientSection, L"ptpstatus", status); });
}

AGENTUTIL_API bool SetClientConnectionStatus(int status) {
  return Guard([&] { return WriteSignedSetting(kConfFile, kSharedSection, L"ConnectionStatus", status); });
}

// The time comes by pointer, and a null one fails before anything is written.
AGENTUTIL_API bool SetLastConnectedTime(const LONGLONG* time) {
  return Guard(
      [&] { return time != nullptr && WriteSignedSetting(kConfFile, kSharedSection, L"LastConnectedTime", *time); });
}

AGENTUTIL_API bool SetLastRPErrorCode(int code) {
  return Guard([&] { return WriteSignedSetting(kConfFile, kSharedSection, L"LastErrorCode", code); });
}

// Only exactly 1 is stored as "1"; a 2 is stored as "0", although the matching reader would take a
// stored "2" as set. The value lives in the client data file, not in the configuration folder.
AGENTUTIL_API bool SetRebootOnRedirValue(BYTE reboot) {
  return Guard([&] {
    wchar_t file[MAX_PATH];
    return GetClientDataIniPath(file, MAX_PATH) &&
           WriteText(file, kDataForClientSection, L"rebootonredir", reboot == 1 ? L"1" : L"0");
  });
}

// The mode decides whether tagName and assetStatus are read or filled, yet both must be valid in
// every mode, even when only the status is written.
AGENTUTIL_API bool GetOrSetAssetTagName(wchar_t* tagName, DWORD tagCharacters, int* assetStatus, int mode) {
  return Guard([&] {
    std::wstring adv;
    if (tagName == nullptr || tagCharacters == 0 || assetStatus == nullptr || !SettingsPath(kAdvFile, adv)) {
      return false;
    }
    switch (mode) {
      case ASSET_TAG_WRITE: {
        // The length is bounded by tagCharacters, so the caller's field may lack a terminator.
        const std::wstring tag(tagName, FieldLength(tagName, tagCharacters));
        return WriteText(adv, kMiscSection, L"assettagname", tag) &&
               WriteSigned(adv, kMiscSection, L"assetstatus", *assetStatus);
      }
      case ASSET_TAG_READ: {
        // A missing name reads as one blank (the profile reader would drop a blank default).
        const bool present = KeyPresent(adv, kMiscSection, L"assettagname");
        const std::wstring tag = present ? ReadText(adv, kMiscSection, L"assettagname", nullptr, tagCharacters) : L" ";
        // The limit matters for the one-blank text: with tagCharacters at 1 there is room for the
        // terminator only, and the caller gets an empty name. A key that is present but empty also
        // gives an empty name, not a blank.
        const size_t n = std::min<size_t>(tag.size(), tagCharacters - 1);
        tag.copy(tagName, n);
        tagName[n] = L'\0';
        *assetStatus = ReadInteger(adv, kMiscSection, L"assetstatus", 0);
        return true;
      }
      case ASSET_TAG_WRITE_STATUS:
        // The stored name stays as it is.
        return WriteSigned(adv, kMiscSection, L"assetstatus", *assetStatus);
      default:
        return false;
    }
  });
}
