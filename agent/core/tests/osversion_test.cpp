/*
 * Checks how the agent identifies the operating system, by running its queries against made-up
 * machines. Machine builds a named profile in a temporary sysroot and can then overwrite single
 * registry facts, such as version, build, product type, suite or architecture. The queries read
 * that identity, so a Machine has to exist, and be altered, before they are called. Tables of
 * cases cover the numeric ids, the families and the version comparisons, and later tests cover a
 * sysroot without an identity and the table that maps ids to names.
 */
#include "agent/core/osversion.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>

#include "platform/registry/registry.h"
#include "platform/sysinfo/identity.h"
#include "platform/testing/testkit.h"
#include "tools/sysroot/machine.h"

namespace {

// A fresh machine of one profile, with a way to alter single facts of its identity.
class Machine {
 public:
  // Members are constructed before this body runs, so root_ is already in place when the profile
  // is built. A build failure is reported with its error text but does not stop the test.
  explicit Machine(const char* profile) {
    std::string error;
    EXPECT_TRUE(sysroot::BuildMachineHere(profile, &error)) << profile << ": " << error;
  }
  void SetText(const wchar_t* keyName, const wchar_t* name, const std::wstring& value) {
    // The size is in bytes and includes the terminating null, as REG_SZ data requires: "6.1" is
    // stored as 4 characters.
    Set(keyName, name, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
        static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  }
  void SetDword(const wchar_t* keyName, const wchar_t* name, DWORD value) {
    Set(keyName, name, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
  }
  void SetBuild(DWORD build) {
    // The build number is kept under two value names; writing both keeps the identity consistent
    // whichever one is read.
    SetText(plat::identity::kCurrentVersionKey, L"CurrentBuildNumber", std::to_wstring(build));
    SetText(plat::identity::kCurrentVersionKey, L"CurrentBuild", std::to_wstring(build));
  }
  void SetArchitecture(const wchar_t* arch) {
    SetText(plat::identity::kEnvironmentKey, L"PROCESSOR_ARCHITECTURE", arch);
  }

 private:
  // Opens a key without creating it, so a fact can only be changed under a key the profile already
  // has. The function returns void because the ASSERT macros need that, and a failed ASSERT ends
  // this helper, not the calling test.
  void Set(const wchar_t* keyName, const wchar_t* name, DWORD type, const BYTE* data, DWORD size) {
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyName, 0, KEY_SET_VALUE, &key), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key, name, 0, type, data, size), ERROR_SUCCESS);
    RegCloseKey(key);
  }
  plat::testing::TempSysroot root_;
};

std::string NameOf(DWORD id) {
  // Zeroed so that a failed lookup gives an empty name, besides the failure recorded below.
  char name[260] = {};
  EXPECT_TRUE(GetOSNameFromOSID(id, name, sizeof(name))) << id;
  return name;
}

// Every edition the id table names, from its machine profile.
TEST(OsId, EveryProfile) {
  // The id, the family and the word size are separate answers. Server and workstation releases of
  // one generation share a family, as Windows 7 and 2008 R2 share 5, but 2003 has 3 where XP has
  // 2. The Itanium XP shows why they are checked apart: its id carries a 2003 name while its
  // family is still 2.
  struct Case {
    const char* profile;
    DWORD id;
    int family;
    bool is64;
  } cases[] = {
      {"winxp-home-x86", 50015, 2, false},
      {"winxp-pro-x86", 50016, 2, false},
      {"winxp-pro-x64", 50013, 2, true},
      // The 64-bit XP for Itanium is 5.2 without the second release: the table has no name of its
      // own for it and falls to the 2003 name.
      {"winxp-64bit-ia64", 50014, 2, true},
      {"win2003-std-x86", 50011, 3, false},
      {"win2003-ent-x86", 50009, 3, false},
      {"win2003-datacenter-x86", 50008, 3, false},
      {"win2003-web-x86", 50010, 3, false},
      {"win2003-std-x64", 50007, 3, true},
      {"win2003-ent-x64", 50006, 3, true},
      {"win2003-datacenter-x64", 50005, 3, true},
      {"win2003-ent-ia64", 50004, 3, true},
      {"win2003-datacenter-ia64", 50003, 3, true},
      {"win2003r2-std-x86", 50011, 3, false},
      {"win2003r2-std-x64", 50007, 3, true},
      {"winvista-business-x86", 50001, 4, false},
      {"winvista-ultimate-x64", 50026, 4, true},
      {"win2008-std-x86", 50002, 4, false},
      {"win2008-ent-x64", 50029, 4, true},
      {"win7-pro-x86", 50032, 5, false},
      {"win7-pro-x64", 50033, 5, true},
      {"win2008r2-std-x64", 50031, 5, true},
      {"sbs2011-essentials-x64", 50031, 5, true},
      {"win8-pro-x86", 50034, 6, false},
      {"win8-pro-x64", 50035, 6, true},
      {"win2012-std-x64", 50037, 6, true},
      {"win81-pro-x86", 50038, 7, false},
      {"win81-pro-x64", 50039, 7, true},
      {"win2012r2-std-x64", 50040, 7, true},
      {"win10-home-x86", 50041, 8, false},
      {"win10-pro-x64", 50042, 8, true},
      {"win10-ent-x64", 50042, 8, true},
      // ARM64 is a 64-bit system: its ids are the 64-bit ones.
      {"win10-pro-arm64", 50042, 8, true},
      {"win2016-std-x64", 50043, 8, true},
      {"win2016-std-x64-domaincontroller", 50043, 8, true},
      {"win2019-std-x64", 50046, 8, true},
      {"win2019-datacenter-x64", 50046, 8, true},
      {"win2022-std-x64", 50047, 8, true},
      {"win11-pro-x64", 50049, 8, true},
      {"win11-pro-arm64", 50049, 8, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile);
    // Lives for one pass of the loop, so the next profile starts with a sysroot of its own.
    Machine machine(c.profile);
    EXPECT_EQ(GetOSID(), c.id);
    // Goes from id to name and back. This works for the ids in this table; NameTableRules has one
    // whose name does not lead back to it.
    EXPECT_EQ(GetOSIDFromOSName(NameOf(c.id).c_str()), c.id);
    int family = -1;
    EXPECT_TRUE(GetOSFamily(&family));
    EXPECT_EQ(family, c.family);
    EXPECT_EQ(Is64BitOS(), c.is64);
    bool nt = false;
    EXPECT_TRUE(IsNTPlatform(&nt));
    EXPECT_TRUE(nt);
  }
}

TEST(OsId, BuildNumbersAndArchitectureDecideTheNewestIds) {
  // The rows sit on both sides of each limit: 21999 and 22000 for the Windows 11 ids, 17622 and
  // 17623 for 50046, 20284 and 20285 for 50047. The Windows 11 profile with build 21999 gets the
  // Windows 10 id, so the build number decides and not the profile's product name.
  struct Case {
    const char* profile;
    DWORD build;
    const wchar_t* arch;  // null: the profile's own
    DWORD id;
  } cases[] = {
      {"win11-pro-x64", 22000, nullptr, 50049},
      {"win11-pro-x64", 21999, nullptr, 50042},
      {"win10-pro-x64", 19045, nullptr, 50042},
      {"win10-home-x86", 22000, nullptr, 50048},
      {"win2019-std-x64", 17622, nullptr, 50043},
      {"win2019-std-x64", 17623, nullptr, 50046},
      {"win2019-std-x64", 20284, nullptr, 50046},
      {"win2019-std-x64", 20285, nullptr, 50047},
      {"win2016-std-x64", 14393, nullptr, 50043},
      // A 32-bit server reporting 10.0 or 6.3 matches no row.
      {"win2016-std-x64", 14393, L"x86", 0},
      {"win2012r2-std-x64", 9600, L"x86", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.profile) + " build " + std::to_string(c.build));
    Machine machine(c.profile);
    // Replaces the profile's build before the first query; the row's number is also what
    // GetOSBuildNumber has to return below.
    machine.SetBuild(c.build);
    if (c.arch != nullptr) machine.SetArchitecture(c.arch);
    EXPECT_EQ(GetOSID(), c.id);
    int build = 0;
    EXPECT_TRUE(GetOSBuildNumber(&build));
    EXPECT_EQ(build, static_cast<int>(c.build));
  }
}

// The rows no machine profile reaches: older systems, the second-release test and the suite order,
// from a machine whose version facts are rewritten.
TEST(OsId, RowsOfOlderSystemsAndEditions) {
  // Platform 2 is the NT line, 1 the Windows 95 line and 0 Win32s. The number after the dot is
  // read as a whole, so 4.90 has minor version 90. Where two suite bits are set the order of the
  // tests shows: data center wins over enterprise, and enterprise over blade. Architecture comes
  // before suite, since XP on AMD64 gets the 64-bit id even with the personal bit set.
  struct Case {
    const char* what;
    DWORD platformId;
    const wchar_t* version;
    const wchar_t* productType;  // ProductOptions text
    DWORD suite;
    const wchar_t* arch;
    DWORD serverR2;
    DWORD id;
  } cases[] = {
      {"2000 Professional", 2, L"5.0", L"WinNT", 0, L"x86", 0, 50019},
      {"2000 Data Center", 2, L"5.0", L"ServerNT", VER_SUITE_DATACENTER | VER_SUITE_ENTERPRISE, L"x86", 0, 50017},
      {"2000 Advance Server", 2, L"5.0", L"ServerNT", VER_SUITE_ENTERPRISE, L"x86", 0, 50018},
      {"2000 Server, domain controller", 2, L"5.0", L"LanmanNT", 0, L"x86", 0, 50028},
      {"XP on AMD64 is the 64-bit XP", 2, L"5.1", L"WinNT", VER_SUITE_PERSONAL, L"AMD64", 0, 50013},
      {"5.2 workstation, second release", 2, L"5.2", L"WinNT", 0, L"AMD64", 1, 50012},
      {"5.2 x86 workstation", 2, L"5.2", L"WinNT", 0, L"x86", 0, 50014},
      {"Itanium server without suite", 2, L"5.2", L"ServerNT", 0, L"IA64", 0, 50014},
      {"Itanium server, second release", 2, L"5.2", L"ServerNT", 0, L"IA64", 1, 50012},
      {"enterprise before blade", 2, L"5.2", L"ServerNT", VER_SUITE_ENTERPRISE | VER_SUITE_BLADE, L"x86", 0, 50009},
      {"AMD64 server ignores blade", 2, L"5.2", L"ServerNT", VER_SUITE_BLADE, L"AMD64", 0, 50007},
      {"5.3", 2, L"5.3", L"WinNT", 0, L"x86", 0, 0},
      {"NT 4 Workstation", 2, L"4.0", L"WinNT", 0, L"x86", 0, 50020},
      {"NT 4 Server Enterprise", 2, L"4.0", L"ServerNT", VER_SUITE_ENTERPRISE, L"x86", 0, 50021},
      {"NT 4 Server Standard", 2, L"4.0", L"LanmanNT", 0, L"x86", 0, 50022},
      {"NT 4.1", 2, L"4.1", L"WinNT", 0, L"x86", 0, 0},
      {"NT 3.51", 2, L"3.51", L"WinNT", 0, L"x86", 0, 50027},
      {"NT 3.50", 2, L"3.50", L"WinNT", 0, L"x86", 0, 0},
      {"6.4", 2, L"6.4", L"WinNT", 0, L"AMD64", 0, 0},
      {"Windows 95", 1, L"4.0", L"WinNT", 0, L"x86", 0, 50023},
      {"Windows Millennium", 1, L"4.90", L"WinNT", 0, L"x86", 0, 50025},
      {"Windows 95 line, 4.20", 1, L"4.20", L"WinNT", 0, L"x86", 0, 0},
      {"Windows 95 line, 5.0", 1, L"5.0", L"WinNT", 0, L"x86", 0, 0},
      {"Win32s", 0, L"5.1", L"WinNT", 0, L"x86", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases start from the same XP machine, and the six facts are then written each time,
    // zeros included, so nothing from the profile's own suite or release flags slips into the
    // result.
    Machine machine("winxp-pro-x86");
    machine.SetDword(plat::identity::kMachineFactsKey, L"PlatformId", c.platformId);
    machine.SetText(plat::identity::kCurrentVersionKey, L"CurrentVersion", c.version);
    machine.SetText(plat::identity::kProductOptionsKey, L"ProductType", c.productType);
    machine.SetDword(plat::identity::kMachineFactsKey, L"SuiteMask", c.suite);
    machine.SetDword(plat::identity::kMachineFactsKey, L"ServerR2", c.serverR2);
    machine.SetArchitecture(c.arch);
    EXPECT_EQ(GetOSID(), c.id);
  }
}

TEST(OsVersion, FamilyOfVersionsWithoutAProfile) {
  // Two kinds of unknown version are told apart. 5.3 and 6.4 succeed with family 0, while 4.0 and
  // 11.0 make the call fail. Version 5.2 is shared by XP x64 and 2003: a workstation is family 3
  // here because the second-release flag is set, and without the flag the XP x64 profile gives 2
  // in EveryProfile.
  struct Case {
    const wchar_t* version;
    const wchar_t* productType;
    DWORD serverR2;
    bool result;
    int family;
  } cases[] = {
      {L"5.0", L"WinNT", 0, true, 1},   {L"5.2", L"WinNT", 1, true, 3}, {L"5.2", L"LanmanNT", 0, true, 3},
      {L"5.3", L"WinNT", 0, true, 0},   {L"6.4", L"WinNT", 0, true, 0}, {L"4.0", L"WinNT", 0, false, 0},
      {L"11.0", L"WinNT", 0, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::wstring(c.version) + L" " + c.productType);
    Machine machine("winxp-pro-x86");
    machine.SetText(plat::identity::kCurrentVersionKey, L"CurrentVersion", c.version);
    machine.SetText(plat::identity::kProductOptionsKey, L"ProductType", c.productType);
    machine.SetDword(plat::identity::kMachineFactsKey, L"ServerR2", c.serverR2);
    // Starts at -1, which no row expects, so the 0 in the failing rows shows that the function
    // writes its output even when it returns false.
    int family = -1;
    EXPECT_EQ(GetOSFamily(&family), c.result);
    EXPECT_EQ(family, c.family);
  }
}

TEST(OsId, NewerSystemsAreSeenWhateverApplicationsAreTold) {
  // Applications without a compatibility manifest are told 6.2; the checks see the true version.
  for (const char* profile : {"win10-pro-x64", "win81-pro-x64"}) {
    SCOPED_TRACE(profile);
    Machine machine(profile);
    OSVERSIONINFOEXW told{};
    // GetVersionExW requires the structure's size to be filled in first. GetRealOSVersion is
    // called below with a zeroed structure and does without it.
    told.dwOSVersionInfoSize = sizeof(told);
    ASSERT_TRUE(GetVersionExW(reinterpret_cast<LPOSVERSIONINFOW>(&told)));
    // Packs major and minor into one number: 6.2 gives 62, while the true versions give 100 for
    // 10.0 and 63 for 6.3.
    EXPECT_EQ(told.dwMajorVersion * 10 + told.dwMinorVersion, 62u);
    OSVERSIONINFOEXW real{};
    ASSERT_TRUE(GetRealOSVersion(&real));
    EXPECT_NE(real.dwMajorVersion * 10 + real.dwMinorVersion, 62u);
    // The two flags start at the opposite of what is expected, so a call that wrote nothing would
    // be noticed.
    bool is62 = true, isTrue = false;
    EXPECT_TRUE(IsOSEqualTo(kOsWindows8, &is62));
    EXPECT_FALSE(is62);
    EXPECT_TRUE(IsOSEqualTo(real.dwMajorVersion == 10 ? kOsWindows10 : kOsWindows81, &isTrue));
    EXPECT_TRUE(isTrue);
  }
  Machine win10("win10-pro-x64");
  EXPECT_EQ(NameOf(GetOSID()), "Windows 10 64 bit");
}

TEST(OsVersion, ChecksByClassAndServicePack) {
  // Equal and at least are asked separately: XP is not equal to the Windows 2000 class but is at
  // least that, and Windows 7 is neither equal to nor at least Windows 8. Class 99, which stands
  // for no named system here, gets true for both on the Windows 11 profile.
  struct Case {
    const char* profile;
    unsigned versionClass;
    bool equal, atLeast;
  } cases[] = {
      // Class 2 means 5.2 on a 64-bit system: XP x64 is that version.
      {"winxp-pro-x64", kOsWindowsXP, true, true},     {"winxp-pro-x86", kOsWindowsXP, true, true},
      {"winxp-pro-x86", kOsWindows2003, false, false}, {"winxp-pro-x86", kOsWindows2000, false, true},
      {"win7-pro-x64", kOsWindowsVista, false, true},  {"win7-pro-x64", kOsWindows7, true, true},
      {"win7-pro-x64", kOsWindows8, false, false},     {"win11-pro-arm64", 99, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.profile) + " class " + std::to_string(c.versionClass));
    Machine machine(c.profile);
    bool equal = !c.equal, atLeast = !c.atLeast;
    EXPECT_TRUE(IsOSEqualTo(c.versionClass, &equal));
    EXPECT_EQ(equal, c.equal);
    EXPECT_TRUE(IsOSVersionEqualOrGreater(c.versionClass, &atLeast));
    EXPECT_EQ(atLeast, c.atLeast);
  }

  Machine win7("win7-pro-x64");  // 6.1 with service pack 1
  struct SpCase {
    WORD major, minor;
    bool atLeast;
  } sp[] = {{0, 0, true}, {1, 0, true}, {1, 1, false}, {2, 0, false}};
  // The installed pack is 1.0, and major is compared before minor: 0.0 and 1.0 are reached, 1.1
  // fails on the minor number and 2.0 on the major.
  for (const auto& c : sp) {
    bool answer = !c.atLeast;
    EXPECT_TRUE(IsServicePackEqualOrGreater(c.major, c.minor, &answer));
    EXPECT_EQ(answer, c.atLeast) << c.major << "." << c.minor;
  }
  bool less = true;
  EXPECT_TRUE(IsOSVersionAndSPLess(kOsWindows7, 1, 0, &less));
  EXPECT_FALSE(less) << "6.1 SP1 is not below 6.1 SP1";
  // The version decides before the service pack does. The machine has pack 1 and the limit names
  // pack 0, yet 6.1 is below 10.0 and the answer is true.
  EXPECT_TRUE(IsOSVersionAndSPLess(kOsWindows10, 0, 0, &less));
  EXPECT_TRUE(less) << "6.1 SP1 is below 10.0";
  // Starts at values that differ from the expected 1 and 0, so both outputs must really be
  // written.
  WORD major = 9, minor = 9;
  EXPECT_TRUE(GetServicePackVersion(&major, &minor));
  EXPECT_EQ(major, 1);
  EXPECT_EQ(minor, 0);
  bool win2000 = false, xp = false;
  EXPECT_TRUE(IsWindows2000OrGreater(&win2000));
  EXPECT_TRUE(IsWindowsXPOrGreater(&xp));
  EXPECT_TRUE(win2000 && xp);
}

TEST(OsVersion, EditionServerAndPlatformFacts) {
  // The meaning of the product type depends on the system. The XP and 2003 profiles answer with
  // VER_NT_ values and the 10 and 2016 ones with PRODUCT_ codes, and the two ranges overlap: 1 is
  // VER_NT_WORKSTATION in one and PRODUCT_ULTIMATE in the other. A caller has to know the version
  // before reading the number.
  struct Case {
    const char* profile;
    int productType;
    bool server;
  } cases[] = {
      {"winxp-pro-x86", VER_NT_WORKSTATION, false},
      {"win2003-std-x86", VER_NT_SERVER, true},
      {"win10-pro-x64", PRODUCT_PROFESSIONAL, false},
      {"win10-home-x86", PRODUCT_CORE, false},
      {"win2016-std-x64-domaincontroller", PRODUCT_STANDARD_SERVER, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile);
    Machine machine(c.profile);
    int productType = -1;
    EXPECT_TRUE(GetOSProductType(&productType));
    EXPECT_EQ(productType, c.productType);
    bool server = !c.server;
    EXPECT_TRUE(IsServerOS(&server));
    EXPECT_EQ(server, c.server);
  }
  {
    Machine machine("win10-pro-x64");
    // Set to the opposite of the expected answer, here and in the Itanium block below.
    bool pae = false;
    EXPECT_TRUE(IsPAEEnabled(&pae));
    EXPECT_TRUE(pae);
  }
  {
    Machine machine("winxp-64bit-ia64");
    bool pae = true;
    EXPECT_TRUE(IsPAEEnabled(&pae));
    EXPECT_FALSE(pae);
  }
  // The Windows 95 line, which the id table still names.
  Machine win98("winxp-pro-x86");
  // Platform 1 with version 4.10 falls between the Windows 95 row at 4.0 and the Millennium row at
  // 4.90 of the table above, and has its own id, 50024. The same two facts turn the platform
  // checks round: 9x is true and NT false.
  win98.SetDword(plat::identity::kMachineFactsKey, L"PlatformId", VER_PLATFORM_WIN32_WINDOWS);
  win98.SetText(plat::identity::kCurrentVersionKey, L"CurrentVersion", L"4.10");
  EXPECT_EQ(GetOSID(), 50024u);
  int platform = 0;
  bool win9x = false, nt = true;
  EXPECT_TRUE(GetOSPlatform(&platform));
  EXPECT_EQ(platform, 1);
  EXPECT_TRUE(IsWin9xPlatform(&win9x) && IsNTPlatform(&nt));
  EXPECT_TRUE(win9x);
  EXPECT_FALSE(nt);
}

TEST(OsVersion, WithoutAnIdentityNothingIsAnswered) {
  plat::testing::TempSysroot root;  // no machine built in it
  bool answer = true;
  int value = 0;
  OSVERSIONINFOEXW v;
  EXPECT_EQ(GetOSID(), 0u);
  EXPECT_FALSE(GetRealOSVersion(&v));
  EXPECT_FALSE(IsOSEqualTo(kOsWindows10, &answer));
  // The flag went in as true and comes back false, so a caller that overlooks the failed return
  // still does not take the system for Windows 10.
  EXPECT_FALSE(answer);
  EXPECT_FALSE(GetOSFamily(&value));
  EXPECT_FALSE(GetOSProductType(&value));
  EXPECT_FALSE(IsServerOS(&answer));
  // From here on a valid identity exists, so the refusals below are due to the null pointers
  // alone.
  Machine machine("win10-pro-x64");
  EXPECT_FALSE(IsOSEqualTo(kOsWindows10, nullptr));
  EXPECT_FALSE(GetRealOSVersion(nullptr));
  EXPECT_FALSE(GetOSBuildNumber(nullptr));
  EXPECT_FALSE(GetServicePackVersion(nullptr, nullptr));
}

TEST(OsNames, NameTableRules) {
  // No Machine is built in this test: names and ids come from a table that does not depend on the
  // running system. Id 50044 has a name, but looking that name up gives 0, so the mapping is one
  // way for it.
  EXPECT_EQ(NameOf(50044), "Windows Small Business Server 2011 Essentials");
  EXPECT_EQ(GetOSIDFromOSName("Windows Small Business Server 2011 Essentials"), 0u);
  EXPECT_EQ(GetOSIDFromOSName("Windows Small Business Server 2011 Essentials 64 bit"), 0u);
  // The lookup is exact: a difference in case or a trailing space gives 0, as a null name does.
  EXPECT_EQ(GetOSIDFromOSName("windows 10"), 0u);
  EXPECT_EQ(GetOSIDFromOSName("Windows 10"), 50041u);
  EXPECT_EQ(GetOSIDFromOSName("Windows 10 "), 0u);
  EXPECT_EQ(GetOSIDFromOSName(nullptr), 0u);

  char buffer[16];
  std::memset(buffer, '#', sizeof(buffer));
  // The full name has 17 characters. With a size of 10 the call stores 9 of them and a null,
  // returns false, and leaves the byte at index 10 as it was.
  EXPECT_FALSE(GetOSNameFromOSID(50042, buffer, 10));
  EXPECT_STREQ(buffer, "Windows 1");
  EXPECT_EQ(buffer[10], '#');
  // Refilled so that the check after the loop can prove that none of the refused calls wrote to
  // the buffer.
  std::memset(buffer, '#', sizeof(buffer));
  struct Case {
    const char* what;
    bool result;
  } cases[] = {
      {"id below the table", GetOSNameFromOSID(50000, buffer, sizeof(buffer))},
      {"id above the table", GetOSNameFromOSID(50050, buffer, sizeof(buffer))},
      {"null buffer", GetOSNameFromOSID(50041, nullptr, sizeof(buffer))},
      {"zero size", GetOSNameFromOSID(50041, buffer, 0)},
      {"size above INT_MAX", GetOSNameFromOSID(50041, buffer, size_t{INT_MAX} + 1)},
  };
  for (const auto& c : cases) EXPECT_FALSE(c.result) << c.what;
  EXPECT_EQ(std::string(buffer, sizeof(buffer)), std::string(16, '#'));
  // "Windows 10" has 10 characters, so 11 with the null is the smallest size that succeeds.
  EXPECT_TRUE(GetOSNameFromOSID(50041, buffer, 11));
  EXPECT_STREQ(buffer, "Windows 10");
  // Every id of the table has a name, and the names are distinct.
  for (DWORD a = 50001; a <= 50049; ++a) {
    // Compares each pair of the 49 ids once. NameOf also records a failure for an id without a
    // name, so a gap in the table shows up here too.
    for (DWORD b = a + 1; b <= 50049; ++b) EXPECT_NE(NameOf(a), NameOf(b));
  }
}

}  // namespace
