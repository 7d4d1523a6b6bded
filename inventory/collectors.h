// The collectors that read the machine's registry for the inventory: the installed programs and the
// Windows product key. Texts handed out are UTF-8; *error is set to 0 on entry unless noted.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "inventory/records.h"
#include "platform/registry/registry.h"

namespace inventory {

using ProgramList = std::vector<ProgramEntry>;

// The programs of the machine's Uninstall keys (32-bit view first on a 64-bit system), of each user's
// Uninstall key and of each user's Windows Installer products; the first program of a name wins.
bool GetInstalledProgramList(ProgramList* programs, uint32_t* error);
bool GetUninstallKeyPrograms(HKEY uninstall, REGSAM subkeyAccess, HKEY installerProducts, ProgramList* programs,
                             uint32_t* error);
bool GetUserInstallerKeyPrograms(HKEY userProducts, ProgramList* programs, uint32_t* error);
// "{12345678-ABCD-EF01-2345-6789ABCDEF01}" -> the packed product code ("87654321DCBA10FE...").
bool GetSubkeyNameFromGuid(const wchar_t* guid, wchar_t* packed, uint32_t packedChars, uint32_t* error);
// Exact, case-sensitive comparison of the UTF-8 name with each entry's Name.
bool IsApplicationPresent(const std::string& name, const ProgramList& programs);

// DisplayVersion split at "." into Version1..Version4; InstallDate (YYYYMMDD) as the milliseconds of
// 12:30 local time that day. A date that is too short or does not convert leaves the field as it is.
void SetProgramVersion(const wchar_t* version, ProgramEntry* entry);
void SetProgramInstallDate(const wchar_t* date, ProgramEntry* entry);

// Adds the partial key and licence status of the installed Office programs from the licensing classes.
bool GetMSLicenseInfo(ProgramList* programs, uint32_t* error);

// One key text and licence status per Office version.
struct OfficeProgram {
  std::string PartialKey;
  int32_t LicenseStatus = 0;
  int32_t Version = 0;
};
// A licensing record as the licensing classes give it.
struct LicensingInfo {
  int32_t LicenseStatus = 99999;
  std::string PartialProductKey;
  int32_t Version = -1;
};
// Chooses per version (ascending) one status and its key: the only one, else the lowest status when
// it is not 0, else the second-lowest. The first record of a version and status keeps its key.
bool GetMSOfficeValidKey(std::vector<OfficeProgram>* office, const std::vector<LicensingInfo>& licensing,
                         uint32_t* error);
// Gives each "Microsoft Office" program the key and status of the record of its Version1 (empty and 0
// when there is none); other programs are left as they are.
void ApplyOfficeLicences(const std::vector<OfficeProgram>& office, ProgramList* programs);

// The system record: NetBIOS names, the OS block, start and shutdown times, the local users; stops
// at the first step that fails.
bool GetSystemInformation(SystemRecord* system, uint32_t* error);
// The OS block. A product key that cannot be read leaves OSPartialKey empty and is no failure.
bool GetSystemOsInfo(SystemRecord* os, uint32_t* error);
bool GetBuildNumberFromRegistry(uint32_t* build, uint32_t* error);
// Both times best effort (-1 when unreadable); false only for missing arguments.
bool GetSystemOnOffInfo(SystemRecord* system, uint32_t* error);
bool GetSystemStartTime(int64_t* time, uint32_t* error);
bool GetSystemLastShutdownTime(int64_t* time, uint32_t* error);
// The first process of that file name (case ignored), opened for query access; null when none runs.
bool GetProcessHandleByName(const wchar_t* name, HANDLE* process, uint32_t* error);
bool GetSystemLocalUserInfoList(std::vector<UserEntry>* users, uint32_t* error);

// The Windows product key from DigitalProductId (164 bytes at most). newRule: Windows 6.2 and later.
// Failure: 5001 and the key left unchanged. The key is a secret: it is never logged.
bool GetWindowsKey(bool newRule, std::wstring& key, uint32_t* error);
// The decoding alone, over the 15 key bytes at offsets 52..66 of the value.
std::wstring DecodeProductKey(const uint8_t* digitalProductId, bool newRule);

}  // namespace inventory
