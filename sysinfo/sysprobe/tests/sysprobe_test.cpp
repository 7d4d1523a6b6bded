/*
 * Checks the system facts that the SysPrb functions report: OS text and ids, language, workgroup,
 * names, network adapters and the asset management entry points. The machine tests build a
 * profile, override single registry values or the adapter file where a case needs it, then call
 * the function and compare its output. The id mapping and asset management tests need no machine
 * and run as plain tests. Text outputs share one contract: the length goes in as the buffer's
 * capacity and comes back as the number of characters written, without the terminator.
 */
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "agent/core/osversion.h"
#include "sysinfo/sysprobe/internal.h"
#include "sysinfo/sysprobe/sysprobe.h"
#include "sysinfo/sysprobe/tests/sysprobe_fixture.h"

namespace sysprobe_test {
namespace {

constexpr const wchar_t* kCurrentVersion = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
constexpr const wchar_t* kMachineFacts = L"SYSTEM\\SimulatedMachine";

using OsText = Machine;

// The build number alone separates Windows 11 from 10: the same profile reads as 11 at 22000 and
// as 10 at 21999. The service pack field stays in the text even when it is empty, which leaves two
// spaces before the build. The ARM64 text carries no bitness, and an unknown product code drops
// the edition instead of failing.
TEST_F(OsText, DisplayTextPerProfile) {
  struct Case {
    const char* profile;
    const wchar_t* build;  // replaces CurrentBuildNumber when set
    DWORD productInfo;     // replaces GetProductInfo's answer when non-zero
    const wchar_t* expected;
  } cases[] = {
      {"win10-pro-x64", nullptr, 0, L"Microsoft Windows 10 Professional Edition 64-bit  (Build 19045)"},
      {"win11-pro-x64", L"22000", 0, L"Microsoft Windows 11 Professional Edition 64-bit  (Build 22000)"},
      {"win11-pro-x64", L"21999", 0, L"Microsoft Windows 10 Professional Edition 64-bit  (Build 21999)"},
      {"win2019-std-x64", nullptr, 0, L"Microsoft Windows 10 Server Standard Edition 64-bit  (Build 17763)"},
      {"win2022-std-x64", nullptr, 0, L"Microsoft Windows Server 2022 Standard Edition 64-bit  (Build 20348)"},
      {"win81-pro-x64", nullptr, 0, L"Microsoft Windows 8 Professional Edition 64-bit  (Build 9600)"},
      {"win2012-std-x64", nullptr, 0, L"Microsoft Windows Server 2012 Standard Edition 64-bit  (Build 9200)"},
      {"win7-pro-x86", nullptr, 0, L"Microsoft Windows 7 Professional Edition 32-bit Service Pack 1 (Build 7601)"},
      {"win2008r2-std-x64", nullptr, 0x09,
       L"Microsoft Windows Small Business Server 2011 Standard 64-bit Service Pack 1 (Build 7601)"},
      {"sbs2011-essentials-x64", nullptr, 0,
       L"Microsoft Windows Small Business Server 2011 Essentials 64-bit Service Pack 1 (Build 7601)"},
      {"win10-pro-arm64", nullptr, 0, L"Microsoft Windows 10 Professional Edition  (Build 19045)"},
      {"win2003-ent-x64", nullptr, 0,
       L"Microsoft Windows Server 2003, Enterprise x64 Edition 64-bit Service Pack 2 (Build 3790)"},
      {"win10-pro-x64", nullptr, 0x7777, L"Microsoft Windows 10 64-bit  (Build 19045)"},  // unknown edition
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profile);
    Build(c.profile);
    // Overrides follow Build because they edit the machine it has just set up.
    if (c.build != nullptr) SetText(kCurrentVersion, L"CurrentBuildNumber", c.build);
    if (c.productInfo != 0) SetDword(kMachineFacts, L"ProductInfo", c.productInfo);
    WCHAR text[260] = {};
    // Capacity in characters, not bytes. It is set again for each case because the call overwrites
    // it with the text's length.
    int length = 260;
    ASSERT_TRUE(SysPrbGetOSVersionString(text, &length));
    EXPECT_STREQ(text, c.expected);
    EXPECT_EQ(length, static_cast<int>(std::wcslen(c.expected)));
  }
}

TEST_F(OsText, CutToTheCallersBufferAndRefusesNull) {
  Build("win10-pro-x64");
  // The buffer is one character larger than the length passed in, so a write past the stated
  // capacity lands on the last '#'. With 11 characters allowed, 10 hold text ("Microsoft " with
  // its space), index 10 holds the terminator and index 11 must stay untouched. Cutting counts as
  // success.
  WCHAR text[12];
  std::wmemset(text, L'#', 12);
  int length = 11;
  ASSERT_TRUE(SysPrbGetOSVersionString(text, &length));
  EXPECT_EQ(length, 10);
  EXPECT_STREQ(text, L"Microsoft ");
  EXPECT_EQ(text[11], L'#');
  EXPECT_FALSE(SysPrbGetOSVersionString(nullptr, &length));
  EXPECT_FALSE(SysPrbGetOSVersionString(text, nullptr));
  EXPECT_FALSE(SysPrbGetOSVersion(nullptr));
}

// The record holds the version Windows reports to the process, which can differ from the display
// text: the Windows 10 profile gives 6.2 build 9200 here but build 19045 in the text.
TEST_F(OsText, VersionRecordIsTheReportedOne) {
  Build("win7-pro-x64");
  SYSPRB_OS_VERSION version = {};
  ASSERT_TRUE(SysPrbGetOSVersion(&version));
  EXPECT_EQ(version.dwMajorVersion, 6u);
  EXPECT_EQ(version.dwMinorVersion, 1u);
  EXPECT_EQ(version.dwBuildNumber, 7601u);
  EXPECT_EQ(version.dwPlatformId, 2u);
  EXPECT_STREQ(version.szCSDVersion, L"Service Pack 1");
  EXPECT_EQ(version.wServicePackMajor, 1);
  EXPECT_EQ(version.wProductType, 1);
  Build("win10-pro-x64");  // without a compatibility manifest: 6.2 build 9200
  // Cleared because both machines report major version 6, so a value left from the first call
  // could pass for a fresh one.
  version = {};
  ASSERT_TRUE(SysPrbGetOSVersion(&version));
  EXPECT_EQ(version.dwMajorVersion, 6u);
  EXPECT_EQ(version.dwMinorVersion, 2u);
  EXPECT_EQ(version.dwBuildNumber, 9200u);
}

// Several shared ids can fold into one console id, as 50041 and 50042 both give 10. An id without
// a console counterpart gives 0, as do zero and 50050, which lies just past the highest mapped id
// in the table.
TEST(ConsoleOsId, MapsSharedIds) {
  struct Case {
    DWORD shared;
    WORD console;
  } cases[] = {
      {50041, 10}, {50042, 10}, {50049, 13}, {50048, 13}, {50045, 0},  {50044, 0}, {50017, 1}, {50028, 1}, {50003, 2},
      {50012, 2},  {50014, 2},  {50013, 3},  {50016, 3},  {50001, 4},  {50026, 4}, {50033, 5}, {50002, 6}, {50031, 6},
      {50035, 7},  {50039, 8},  {50040, 9},  {50046, 11}, {50047, 12}, {50020, 0}, {50027, 0}, {0, 0},     {50050, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(sysprobe::ConsoleOsIdOf(c.shared), c.console) << c.shared;
}

// Essentials gives 6 here, the console id that 50002 and 50031 map to. The kernel lookup reports
// 50045 for the same profile, and that id would map to 0, so the two lookups can't replace each
// other.
TEST_F(OsText, ConsoleOsIdOfTheMachine) {
  struct Case {
    const char* profile;
    bool ok;
    WORD id;
  } cases[] = {
      {"win10-pro-x64", true, 10},
      {"win11-pro-x64", true, 13},
      {"win2022-std-x64", true, 12},
      {"sbs2011-essentials-x64", true, 6},  // the shared id is Server 2008 R2's here
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profile);
    Build(c.profile);
    // A start value that no case expects, so an id the call never wrote shows up as a mismatch.
    WORD id = 0xFFFF;
    EXPECT_EQ(SysPrbGetOSID(&id) != 0, c.ok);
    EXPECT_EQ(id, c.id);
  }
  EXPECT_FALSE(SysPrbGetOSID(nullptr));
}

// Zero means that the machine is not the Essentials edition. It is the normal answer for other
// systems, including the Server 2008 R2 profile.
TEST_F(OsText, KernelOsIdOnlyForSmallBusinessServerEssentials) {
  struct Case {
    const char* profile;
    DWORD id;
  } cases[] = {{"sbs2011-essentials-x64", 50045}, {"win2008r2-std-x64", 0}, {"win10-pro-x64", 0}};
  for (const Case& c : cases) {
    Build(c.profile);
    EXPECT_EQ(SysPrbGetOSIDFromKernelDLL(), c.id) << c.profile;
  }
}

// Machine facts from the registry profile.
using Facts = Machine;

// The stored text is a hexadecimal language id, but its digits are taken as decimal: "0409" gives
// 409, not 0x409, which is 1033. Reading stops at the first character that is not a decimal digit,
// so "0c0a" gives 0.
TEST_F(Facts, LanguageIsTheHexTextReadAsDecimal) {
  Build("win10-pro-x64");
  // The case without a stored value has to come first: later cases write the value and nothing
  // deletes it again.
  struct Case {
    const wchar_t* text;  // null: not stored
    int expected;
  } cases[] = {{nullptr, 409}, {L"0409", 409}, {L"0c0a", 0}, {L"0407", 407}, {L"0816", 816}};
  for (const Case& c : cases) {
    if (c.text != nullptr) SetText(L"SYSTEM\\CurrentControlSet\\Control\\Nls\\Language", L"Default", c.text);
    int language = -1;
    ASSERT_TRUE(SysPrbGetSystemLanguage(&language));
    EXPECT_EQ(language, c.expected) << (c.text ? "stored" : "default");
  }
  int locale = 0;
  ASSERT_TRUE(SysPrbGetSystemLocale(&locale));
  // The locale does not follow the language text: the last case left "0816" in the registry, and
  // the answer is still 0x800.
  EXPECT_EQ(locale, 0x800);
  EXPECT_FALSE(SysPrbGetSystemLanguage(nullptr));
  EXPECT_FALSE(SysPrbGetSystemLocale(nullptr));
}

// The limit is 15 characters, so the 17 of ENGINEERINGGROUP1 lose their last two and the returned
// length is 15. The case that relies on the default runs first, before any name is stored.
TEST_F(Facts, WorkgroupIsCutTo15) {
  Build("win10-pro-x64");
  struct Case {
    const wchar_t* stored;  // null: not stored
    const wchar_t* expected;
  } cases[] = {
      {nullptr, L"WORKGROUP"},
      {L"LABGROUP", L"LABGROUP"},
      {L"ENGINEERINGGROUP1", L"ENGINEERINGGROU"},
  };
  for (const Case& c : cases) {
    if (c.stored != nullptr) SetText(kMachineFacts, L"Workgroup", c.stored);
    WCHAR name[260] = {};
    int length = 260;
    ASSERT_TRUE(SysPrbGetDomainName(name, &length));
    EXPECT_STREQ(name, c.expected);
    EXPECT_EQ(length, static_cast<int>(std::wcslen(c.expected)));
  }
  int length = 260;
  EXPECT_FALSE(SysPrbGetDomainName(nullptr, &length));
}

TEST_F(Facts, ComputerUserPlatformAndDate) {
  Build("win10-pro-x64");
  WCHAR name[260] = {};
  DWORD size = 260;
  ASSERT_TRUE(SysPrbGetComputerName(name, &size));
  // The host's name in its NetBIOS form: the first label, upper case, at most 15 characters.
  utsname host = {};
  ASSERT_EQ(uname(&host), 0);
  std::wstring expected;
  // A host called build-07.lab would give BUILD-07. The expected name is worked out from the real
  // host, since the profile does not set it.
  for (const char* c = host.nodename; *c != '\0' && *c != '.' && expected.size() < 15; ++c) {
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF, which a plain char can hold.
    expected.push_back(static_cast<wchar_t>(std::toupper(static_cast<unsigned char>(*c))));
  }
  EXPECT_EQ(std::wstring(name), expected);
  EXPECT_EQ(size, expected.size());
  size = static_cast<DWORD>(expected.size());  // no room for the terminator: fails rather than overrun
  EXPECT_FALSE(SysPrbGetComputerName(name, &size));

  DWORD length = 260;
  ASSERT_TRUE(SysPrbGetUserName(name, &length));
  EXPECT_STREQ(name, L"SYSTEM");
  // Six counts the letters of SYSTEM alone. Win32's GetUserNameW counts the terminator too and
  // would report 7.
  EXPECT_EQ(length, 6u);

  // Starts at a value other than the expected 0, so the check fails if the call leaves it alone.
  WORD platform = 7;
  EXPECT_TRUE(SysPrbGetOSPlatform(&platform));
  EXPECT_EQ(platform, 0);
  EXPECT_FALSE(SysPrbGetOSPlatform(nullptr));
  EXPECT_TRUE(SysPrbGetIPV6Address());

  SYSTEMTIME date = {};
  ASSERT_TRUE(SysPrbGetSystemDate(&date));
  // The date comes from the running clock, so only a lower bound on the year can be checked.
  EXPECT_GE(date.wYear, 2024);
  EXPECT_FALSE(SysPrbGetSystemDate(nullptr));
}

// The adapter list from the machine's fixture file.
TEST_F(Facts, MacAddressesAndMaskFromTheAdapterList) {
  Build("win10-pro-x64");
  // The first three adapters supply the MAC addresses, while the mask comes from the last one. In
  // the first case the fourth adapter's /20 sets 8 + 8 + 4 bits, giving 255.255.240.0. Addresses
  // come out in upper case with dashes whatever the input used, unused slots are empty strings,
  // and an address longer than 6 bytes is cut to 6. An adapter without an IP address gives
  // 0.0.0.0.
  struct Case {
    const char* fixture;
    const char* macs[3];
    const char* mask;
  } cases[] = {
      {"eth0 00-1A-2B-3C-4D-5E 192.168.1.10/24 192.168.1.1 First\n"
       "eth1 00:1a:2b:3c:4d:5f 10.0.0.2/8 - Second\n"
       "eth2 02-00-00-00-00-01 172.16.0.2/16 - Third\n"
       "eth3 02-00-00-00-00-02 172.17.0.2/20 - Fourth\n",
       {"00-1A-2B-3C-4D-5E", "00-1A-2B-3C-4D-5F", "02-00-00-00-00-01"},
       "255.255.240.0"},
      {"wlan0 AA-BB-CC-DD-EE-FF 192.168.5.3/25 - Only\n", {"AA-BB-CC-DD-EE-FF", "", ""}, "255.255.255.128"},
      {"tun0 01-02 10.8.0.1/30 - Short\n", {"01-02", "", ""}, "255.255.255.252"},
      {"big0 01-02-03-04-05-06-07-08 - - Long\n", {"01-02-03-04-05-06", "", ""}, "0.0.0.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    // The file changes between cases without a new Build, so the functions have to read the list
    // afresh on each call.
    plat::testing::WriteHostFile(root_.Host("network/adapters.txt"), c.fixture);
    SYSPRB_MAC_ADDRESSES macs = {};
    ASSERT_TRUE(SysPrbGetMACAddress(&macs));
    EXPECT_STREQ(macs.szMac1, c.macs[0]);
    EXPECT_STREQ(macs.szMac2, c.macs[1]);
    EXPECT_STREQ(macs.szMac3, c.macs[2]);
    char mask[260] = {};
    ASSERT_TRUE(SysPrbGetSubnetMask(mask, sizeof(mask)));
    EXPECT_STREQ(mask, c.mask);
    char small[8] = {};
    ASSERT_TRUE(SysPrbGetSubnetMask(small, sizeof(small)));
    EXPECT_EQ(std::string(small), std::string(c.mask).substr(0, 7));
  }
  // More adapters than the first read's buffer holds: the list is read again, whole.
  std::string many;
  for (int i = 0; i < 40; ++i) {
    char line[96];
    std::snprintf(line, sizeof(line), "eth%d 02-00-00-00-00-%02X 10.0.%d.2/%d - Adapter %d\n", i, i, i,
                  i == 39 ? 27 : 24, i);
    many += line;
  }
  plat::testing::WriteHostFile(root_.Host("network/adapters.txt"), many);
  {
    SYSPRB_MAC_ADDRESSES macs = {};
    ASSERT_TRUE(SysPrbGetMACAddress(&macs));
    // Numbering starts at 0, so the third adapter's address ends in 02.
    EXPECT_STREQ(macs.szMac3, "02-00-00-00-00-02");
    char mask[260] = {};
    ASSERT_TRUE(SysPrbGetSubnetMask(mask, sizeof(mask)));
    EXPECT_STREQ(mask, "255.255.255.224");
  }
  // A comment line is not an adapter, and an empty list makes the MAC query fail rather than
  // return empty strings.
  plat::testing::WriteHostFile(root_.Host("network/adapters.txt"), "# no adapters\n");
  SYSPRB_MAC_ADDRESSES macs = {};
  EXPECT_FALSE(SysPrbGetMACAddress(&macs));
  EXPECT_FALSE(SysPrbGetMACAddress(nullptr));
  char mask[16];
  // A size of zero leaves no room even for the terminator, so it is refused where a merely short
  // buffer is not.
  EXPECT_FALSE(SysPrbGetSubnetMask(mask, 0));
  EXPECT_FALSE(SysPrbGetSubnetMask(nullptr, 16));
}

// Lambdas without captures convert to plain function pointers, which lets entry points with
// different signatures share one table. Each must accept valid pointers and refuse null.
TEST(AssetManagement, EntryPointsCheckTheirArguments) {
  int value = 5;
  void* some = &value;
  struct Case {
    const char* name;
    bool (*call)(void*);
    bool withArguments;
    bool withNull;
  } cases[] = {
      {"start", [](void* p) { return SysPrbAMStartAssetEnumeration(static_cast<int*>(p)) != 0; }, true, false},
      {"stop", [](void* p) { return SysPrbAMStopAssetEnumeration(static_cast<int*>(p)) != 0; }, true, false},
      {"callback", [](void* p) { return SysPrbRegisterAMCallback(p) != 0; }, true, false},
      {"reset logs", [](void* p) { return SysProbeResetAMChangeLogs(p) != 0; }, true, false},
      {"logs available", [](void* p) { return SysProbeIsAMChangeLogsAvailable(p) != 0; }, true, false},
      {"reset flag", [](void* p) { return SysProbeResetAMStatusFlag(p) != 0; }, true, false},
      {"changed", [](void* p) { return SysProbeIsAMStatusChanged(p, p) != 0; }, true, false},
      {"copy",
       [](void* p) {
         // The second argument is null in both calls, so it is optional: the copy succeeds without
         // it when the others are given.
         static const WCHAR kPath[] = L"C:\\report.xml";
         return SysProbeAmCopyReportFile(p != nullptr ? kPath : nullptr, nullptr, p, p, p) != 0;
       },
       true, false},
  };
  for (const Case& c : cases) {
    // Restored for each row because the start and stop calls write 0 through the pointer.
    value = 5;
    EXPECT_EQ(c.call(some), c.withArguments) << c.name;
    EXPECT_EQ(c.call(nullptr), c.withNull) << c.name;
  }
  value = 5;
  ASSERT_TRUE(SysPrbAMStartAssetEnumeration(&value));
  EXPECT_EQ(value, 0);
  value = 5;
  ASSERT_TRUE(SysPrbAMStopAssetEnumeration(&value));
  EXPECT_EQ(value, 0);
  // A single null among valid pointers is enough for refusal. The table can't show this, as it
  // passes null for both arguments at once.
  EXPECT_FALSE(SysProbeIsAMStatusChanged(some, nullptr));
  const WCHAR path[] = L"C:\\report.xml";
  // Here only the fourth argument is wrongly null; the second is null too, but the table shows
  // that this alone is accepted.
  EXPECT_FALSE(SysProbeAmCopyReportFile(path, nullptr, some, nullptr, some));
}

}  // namespace
}  // namespace sysprobe_test
