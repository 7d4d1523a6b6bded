// The installed programs from registry fixtures: both Uninstall views, the users' keys and their
// Windows Installer products, the filters, versions, dates and sizes; the packed product codes.
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "inventory/collectors.h"
#include "inventory/tests/inventory_fixture.h"

namespace inventory_test {
namespace {

using namespace inventory;

// Both Uninstall paths and kUserData end in a backslash, so a subkey name, product GUID or SID can
// be appended as it stands.
constexpr const wchar_t* kNative = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
constexpr const wchar_t* kWow = L"SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
constexpr const wchar_t* kUserSid = L"S-1-5-21-1004";
constexpr const wchar_t* kUserData = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Installer\\UserData\\";

// Writes a REG_SZ value under a root the caller picks, creating the key if needed, which is how
// the tests reach HKEY_USERS. It returns void because ASSERT_EQ leaves with a bare return; a
// failure ends this helper, not the test that called it.
void Set(HKEY root, const std::wstring& key, const wchar_t* name, const std::wstring& text) {
  HKEY handle = nullptr;
  ASSERT_EQ(RegCreateKeyExW(root, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &handle, nullptr),
            ERROR_SUCCESS);
  // The size is in bytes and counts the terminating null, so L"x" is stored as two characters.
  ASSERT_EQ(RegSetValueExW(handle, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                           static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR))),
            ERROR_SUCCESS);
  RegCloseKey(handle);
}

class Programs : public Machine {
 protected:
  void SetUp() override {
    // The base fixture goes first, so that the deletions act on the registry it has set up.
    Machine::SetUp();
    // Nothing of the profile's own: each test lists what it writes.
    DeleteTree(L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall");
    DeleteTree(L"SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall");
  }
  // An uninstallable program under the given Uninstall path.
  static void Program(const std::wstring& uninstall, const std::wstring& subkey, const wchar_t* name) {
    // An ordinary entry needs both values to be listed: the NoUninstall entry below has a name
    // alone and is dropped.
    SetText(uninstall + subkey, L"DisplayName", name);
    SetText(uninstall + subkey, L"UninstallString", L"C:\\uninstall.exe");
  }
  // Collects the list and checks the call itself. It uses EXPECT because it returns a value, which
  // the ASSERT macros do not allow, so after a failed call the test goes on with whatever list it
  // got.
  static ProgramList List() {
    ProgramList list;
    // Starting from 99 proves that a successful call writes 0 itself, rather than leaving the
    // variable alone.
    uint32_t error = 99;
    EXPECT_TRUE(GetInstalledProgramList(&list, &error));
    EXPECT_EQ(error, 0u);
    return list;
  }
  // Returns the first entry with exactly this name, case included, or null. The pointer leads into
  // the caller's list, so that list must outlive it and must not be resized meanwhile.
  static const ProgramEntry* Find(const ProgramList& list, const std::string& name) {
    for (const ProgramEntry& p : list)
      if (p.Name == name) return &p;
    return nullptr;
  }
};

TEST_F(Programs, BothViewsThirtyTwoBitFirstAndTheFilters) {
  // The same subkey and display name go into both views, with only the publisher differing, so the
  // surviving entry tells which view won.
  Program(kWow, L"Shared", L"Shared Tool");
  SetText(std::wstring(kWow) + L"Shared", L"Publisher", L"32-bit maker");
  Program(kNative, L"Shared", L"Shared Tool");
  SetText(std::wstring(kNative) + L"Shared", L"Publisher", L"64-bit maker");
  // Names that differ only in case are two programs: both have to be listed.
  Program(kNative, L"Case1", L"Editor");
  Program(kNative, L"Case2", L"editor");
  // Updates and components.
  Program(kNative, L"KB2533552", L"Update for Windows");
  // Three KB entries separate the conditions. Seven digits with a ReleaseType is dropped, seven
  // digits without one is listed, and six digits is listed in spite of its ReleaseType.
  SetText(std::wstring(kNative) + L"KB2533552", L"ReleaseType", L"Update");
  Program(kNative, L"KB7654321", L"Listed KB without release type");
  Program(kNative, L"KB123456", L"Six digit KB");
  SetText(std::wstring(kNative) + L"KB123456", L"ReleaseType", L"Update");
  Program(kNative, L"Sec", L"Security fix");
  // Here the ReleaseType alone is enough, since the subkey is no KB number. This one is written in
  // lower case and the next in capitals, and both are dropped.
  SetText(std::wstring(kNative) + L"Sec", L"ReleaseType", L"security update");
  Program(kNative, L"Hot", L"Hot fix");
  SetText(std::wstring(kNative) + L"Hot", L"ReleaseType", L"HOTFIX");
  Program(kNative, L"Child", L"Child of a program");
  SetText(std::wstring(kNative) + L"Child", L"ParentDisplayName", L"Editor");
  Program(kNative, L"Component", L"Hidden component");
  SetDword(std::wstring(kNative) + L"Component", L"SystemComponent", 1);
  // Written without the Program helper, which would add the UninstallString that this entry has to
  // lack.
  SetText(std::wstring(kNative) + L"NoUninstall", L"DisplayName", L"No uninstall string");
  // A name past the 260-character text buffer counts as absent.
  Program(kNative, L"Long", std::wstring(300, L'x').c_str());

  const ProgramList list = List();
  struct Case {
    const char* name;
    bool listed;
  };
  const Case cases[] = {
      {"Shared Tool", true},
      {"Editor", true},
      {"editor", true},
      {"Update for Windows", false},
      {"Listed KB without release type", true},
      {"Six digit KB", true},
      {"Security fix", false},
      {"Hot fix", false},
      {"Child of a program", false},
      {"Hidden component", false},
      {"No uninstall string", false},
  };
  // The table is checked by name, and the streamed name tells which row failed.
  for (const Case& c : cases) EXPECT_EQ(Find(list, c.name) != nullptr, c.listed) << c.name;
  // Find stops at the first match, so a second "Shared Tool" would slip past the table. The count
  // catches it, along with the 300-character name, which has no row: two Editors, two KB entries
  // and one Shared Tool make 5.
  EXPECT_EQ(list.size(), 5u);
  ASSERT_NE(Find(list, "Shared Tool"), nullptr);
  EXPECT_EQ(Find(list, "Shared Tool")->Publisher, "32-bit maker");
  // The 32-bit view is read before the native one, so its entry leads the list.
  EXPECT_EQ(list.front().Name, "Shared Tool");
}

TEST_F(Programs, VersionsDatesAndSizes) {
  // The zone has to stay in force for both mktime and the collector, as both turn local time into
  // UTC. On 1 March it is one hour ahead of UTC, since summer time starts on the last Sunday of
  // the month.
  plat::testing::ScopedTimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
  struct Case {
    const wchar_t* subkey;
    const wchar_t* version;  // null: no value
    const wchar_t* date;
    DWORD size;
    int32_t v[4];
    // The marker -2 stands in for a value that is computed after the table; -1 is the real result
    // for a missing or unusable date.
    int64_t installed;  // -2: 12:30 local on 2021-03-01
    uint64_t programSize;
  };
  // Row B shows that a fifth version part is ignored. In row D empty parts are skipped and parts
  // not starting with a digit read as 0, so "..7..x8.beta" gives 7, 0, 0 and then -1 for the part
  // that is absent. Its date has eight characters but no digits, and row C's has seven digits;
  // both give -1.
  const Case cases[] = {
      {L"A", L"10.0.40219", L"20210301", 4096, {10, 0, 40219, -1}, -2, 4096},
      {L"B", L"1.2.3.4.5", nullptr, 0, {1, 2, 3, 4}, -1, 0},
      {L"C", nullptr, L"2021030", 0, {-1, -1, -1, -1}, -1, 0},
      {L"D", L"..7..x8.beta", L"abcdefgh", 0, {7, 0, 0, -1}, -1, 0},
      {L"E", L"", L"", 0, {-1, -1, -1, -1}, -1, 0},
  };
  for (const Case& c : cases) {
    const std::wstring key = std::wstring(kNative) + c.subkey;
    Program(kNative, c.subkey, (std::wstring(L"Program ") + c.subkey).c_str());
    // A null leaves the value out, while row E writes it empty; both must give four times -1.
    if (c.version != nullptr) SetText(key, L"DisplayVersion", c.version);
    if (c.date != nullptr) SetText(key, L"InstallDate", c.date);
    if (c.size != 0) SetDword(key, L"Size", c.size);
  }
  std::tm local = {};
  // tm_year counts from 1900 and tm_mon from 0, so 121 and 2 mean March 2021.
  local.tm_year = 121;
  local.tm_mon = 2;
  local.tm_mday = 1;
  local.tm_hour = 12;
  local.tm_min = 30;
  // With -1 mktime works out for itself whether summer time applies; a fixed guess could shift the
  // result by an hour.
  local.tm_isdst = -1;
  const int64_t march1 = static_cast<int64_t>(std::mktime(&local)) * 1000;
  EXPECT_EQ(march1, 1614598200000);  // 11:30 UTC

  const ProgramList list = List();
  for (const Case& c : cases) {
    std::string name = "Program ";
    // The subkeys are single letters, so the first character rebuilds the name written above, such
    // as "Program A".
    name += static_cast<char>(c.subkey[0]);
    const ProgramEntry* p = Find(list, name);
    ASSERT_NE(p, nullptr) << name;
    EXPECT_EQ(p->Version1, c.v[0]) << name;
    EXPECT_EQ(p->Version2, c.v[1]) << name;
    EXPECT_EQ(p->Version3, c.v[2]) << name;
    EXPECT_EQ(p->Version4, c.v[3]) << name;
    EXPECT_EQ(p->InstalledDate, c.installed == -2 ? march1 : c.installed) << name;
    EXPECT_EQ(p->ProgramSize, c.programSize) << name;
    // The program list leaves the licence at -1; ApplyOfficeLicences is what fills it in.
    EXPECT_EQ(p->LicenseStatus, -1) << name;
  }
}

TEST_F(Programs, WindowsInstallerProductsByPackedCode) {
  // The packed form reverses the first three groups whole, so 12345678 becomes 87654321 and EF01
  // becomes 10FE. In the last two groups it swaps the digits of each pair, so 2345 becomes 3254.
  const std::wstring guid = L"{12345678-ABCD-EF01-2345-6789ABCDEF01}";
  wchar_t out[260] = {};
  uint32_t error = 99;
  ASSERT_TRUE(GetSubkeyNameFromGuid(guid.c_str(), out, 260, &error));
  EXPECT_EQ(std::wstring(out), L"87654321DCBA10FE32547698BADCFE10");
  EXPECT_EQ(error, 0u);
  // Texts read by position are length-checked; a malformed one is no product code.
  for (const wchar_t* bad : {L"{1234-5678}", L"12345678-ABCD-EF01-2345-6789ABCDEF01}", L"{12345678-ABCD", L""}) {
    EXPECT_FALSE(GetSubkeyNameFromGuid(bad, out, 260, &error)) << bad;
  }

  // Machine-wide: named through the Installer Products key, no UninstallString needed.
  SetDword(std::wstring(kNative) + guid, L"WindowsInstaller", 1);
  SetText(std::wstring(kNative) + guid, L"DisplayVersion", L"3.1");
  // The subkey is the packed code checked above. The Uninstall entry has no DisplayName, so the
  // name can come only from here.
  SetText(L"Software\\Classes\\Installer\\Products\\87654321DCBA10FE32547698BADCFE10", L"ProductName",
          L"Packed Product");
  // A Windows Installer entry whose product key is missing is passed over.
  SetDword(std::wstring(kNative) + L"{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}", L"WindowsInstaller", 1);

  // Per user: the user's own Uninstall key and Installer products; the system account's UserData
  // entry is never looked at.
  const std::wstring userKey =
      std::wstring(kUserSid) + L"\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Own";
  Set(HKEY_USERS, userKey, L"DisplayName", L"User Program");
  Set(HKEY_USERS, userKey, L"UninstallString", L"x");
  const std::wstring userProducts = std::wstring(kUserSid) + L"\\Software\\Microsoft\\Installer\\Products\\";
  Set(HKEY_USERS, userProducts + L"CODEONE", L"ProductName", L"User Installer Product");
  // The product subkey is in lower case here and in capitals under the user's hive. Registry key
  // names ignore case, so the two still belong together.
  SetText(std::wstring(kUserData) + kUserSid + L"\\Products\\codeone\\InstallProperties", L"DisplayVersion", L"2.5");
  SetText(std::wstring(kUserData) + kUserSid + L"\\Products\\codeone\\InstallProperties", L"Publisher", L"Maker");
  Set(HKEY_USERS, userProducts + L"CODETWO", L"ProductName", L"System Account Product");
  // The user has no InstallProperties of their own for CODETWO, so the product stays out of the
  // list.
  SetText(std::wstring(kUserData) + L"S-1-5-18\\Products\\CODETWO\\InstallProperties", L"DisplayVersion", L"1");
  Set(HKEY_USERS, userProducts + L"CODETHREE", L"ProductName", L"Hidden User Product");
  // SystemComponent hides a per-user product just as it hides an Uninstall entry.
  SetDword(std::wstring(kUserData) + kUserSid + L"\\Products\\CODETHREE\\InstallProperties", L"SystemComponent", 1);

  // List also expects success, so the entry with the missing product key must not fail the whole
  // call.
  const ProgramList list = List();
  ASSERT_NE(Find(list, "Packed Product"), nullptr);
  EXPECT_EQ(Find(list, "Packed Product")->Version1, 3);
  EXPECT_NE(Find(list, "User Program"), nullptr);
  const ProgramEntry* user = Find(list, "User Installer Product");
  ASSERT_NE(user, nullptr);
  // The 5 comes from "2.5" in the user's InstallProperties, which proves the lookup across the two
  // hives.
  EXPECT_EQ(user->Version2, 5);
  EXPECT_EQ(user->Publisher, "Maker");
  EXPECT_EQ(Find(list, "System Account Product"), nullptr);
  EXPECT_EQ(Find(list, "Hidden User Product"), nullptr);
}

TEST_F(Programs, OfficeLicenceChoice) {
  struct Case {
    const char* name;
    std::vector<LicensingInfo> records;
    int32_t status;
    const char* key;
  };
  // One record is chosen per Office version: status 1 beats 0 and 5 even when it comes later, and
  // among equal statuses the first is kept.
  const Case cases[] = {
      {"1 over 0", {{0, "AAAAA", 16}, {1, "BBBBB", 16}}, 1, "BBBBB"},
      {"1 over 5", {{5, "CCCCC", 16}, {1, "DDDDD", 16}}, 1, "DDDDD"},
      {"0 alone", {{0, "EEEEE", 16}}, 0, "EEEEE"},
      {"first of a status wins", {{1, "FIRST", 16}, {1, "SECOND", 16}}, 1, "FIRST"},
  };
  for (const Case& c : cases) {
    std::vector<OfficeProgram> office;
    uint32_t error = 99;
    ASSERT_TRUE(GetMSOfficeValidKey(&office, c.records, &error)) << c.name;
    ASSERT_EQ(office.size(), 1u) << c.name;
    EXPECT_EQ(office[0].LicenseStatus, c.status) << c.name;
    EXPECT_EQ(office[0].PartialKey, c.key) << c.name;
    EXPECT_EQ(office[0].Version, 16) << c.name;
  }
  std::vector<OfficeProgram> office;
  uint32_t error = 0;
  // Without records there is nothing to choose from, and the call reports that as false.
  EXPECT_FALSE(GetMSOfficeValidKey(&office, {}, &error));
  ASSERT_TRUE(GetMSOfficeValidKey(&office, {{1, "K16", 16}, {0, "K15", 15}}, &error));
  ASSERT_EQ(office.size(), 2u);
  // Version 16 was given first but 15 comes out first, so the result is ordered by version and not
  // by input.
  EXPECT_EQ(office[0].Version, 15);

  ProgramList programs(3);
  programs[0].Name = "Microsoft Office Professional Plus 2013";
  programs[0].Version1 = 15;
  programs[1].Name = "Microsoft Office Standard 2010";
  programs[1].Version1 = 14;
  programs[2].Name = "Editor";
  // Licences are matched by major version. The 2013 program takes K15, the 2010 one finds no
  // version 14 record and gets status 0 with an empty key, and the program that is not Office
  // keeps -1.
  ApplyOfficeLicences(office, &programs);
  EXPECT_EQ(programs[0].PartialKey, "K15");
  EXPECT_EQ(programs[0].LicenseStatus, 0);
  EXPECT_EQ(programs[1].PartialKey, "");
  EXPECT_EQ(programs[1].LicenseStatus, 0);
  EXPECT_EQ(programs[2].LicenseStatus, -1);
}

}  // namespace
}  // namespace inventory_test
