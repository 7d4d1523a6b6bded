// Versions from App Paths names, the version lists of both registry views, the folder of a
// registered program, and the version tables.
#include <gtest/gtest.h>

#include <string>

#include "support/srvinfo/apppaths.h"
#include "support/srvinfo/tests/srvinfo_fixture.h"
#include "tools/sysroot/machine.h"

namespace {

using namespace srvinfo;
using srvinfo_test::SrvInfoTest;
using srvinfo_test::View;

// The versions in list order as "major.minor" with spaces between, so that a single comparison
// checks the count, the order and the values.
std::string Pairs(const AGENT_VERSION_LIST& list) {
  std::string text;
  for (int i = 0; i < list.count; ++i) {
    if (i > 0) text += ' ';
    text.append(std::to_string(list.versions[i][0])).append(".").append(std::to_string(list.versions[i][1]));
  }
  return text;
}

// The digits after the program name are one number whose last two digits are the minor version:
// 1005 gives 10.5, 760 gives 7.60 and 76 gives 0.76. A name without digits stands for 3.0. The
// major version must fit one byte, so 25500 is the last number accepted here and 25600 is refused.
// A different program name is None, which is not the same as Invalid.
TEST(VersionFromSubKey, ReadsTheNumberAfterTheProgramName) {
  struct Case {
    const wchar_t* name;
    const wchar_t* program;
    NameMatch match;
    BYTE major;
    BYTE minor;
  };
  const Case cases[] = {
      {L"agentsvc.exe", kAgentProgram, NameMatch::Version, 3, 0},
      {L"agentsvc1000.exe", kAgentProgram, NameMatch::Version, 10, 0},
      {L"AGENTSVC520.EXE", kAgentProgram, NameMatch::Version, 5, 20},
      {L"agentsvc760.exe", kAgentProgram, NameMatch::Version, 7, 60},
      {L"agentsvc76.exe", kAgentProgram, NameMatch::Version, 0, 76},
      {L"agentsvc1005beta.exe", kAgentProgram, NameMatch::Version, 10, 5},  // the leading digits
      {L"my.agentsvc.exe", kAgentProgram, NameMatch::Version, 3, 0},        // only the last dot cuts
      {L"agentsvc25500", kAgentProgram, NameMatch::Version, 255, 0},
      {L"agentsvc25600.exe", kAgentProgram, NameMatch::Invalid, 0, 0},       // no one-byte major
      {L"agentsvc123456789.exe", kAgentProgram, NameMatch::Invalid, 0, 0},   // nine characters, too big
      {L"agentsvc1234567890.exe", kAgentProgram, NameMatch::Invalid, 0, 0},  // ten characters
      {L"HubSvc1005.exe", kConsoleProgram, NameMatch::Version, 10, 5},
      {L"hubsvc1005.exe", kAgentProgram, NameMatch::None, 0, 0},
      {L"notepad.exe", kConsoleProgram, NameMatch::None, 0, 0},
  };
  for (const Case& c : cases) {
    Version v{0, 0};
    EXPECT_EQ(VersionFromSubKey(c.name, c.program, v), c.match) << c.name;
    // The version is compared only for a match; the zeros in the other rows are fillers and
    // promise nothing about what the call leaves in v.
    if (c.match == NameMatch::Version) {
      EXPECT_EQ(v.major, c.major) << c.name;
      EXPECT_EQ(v.minor, c.minor) << c.name;
    }
  }
}

// The two answers are independent of each other: 3.50 is supported but not upgradable, and 0.0 is
// the reverse. The minor version is a plain number, so 7.6 and 7.60 are separate entries.
TEST(VersionTables, UpgradableAndSupportedConsoles) {
  struct Case {
    BYTE major;
    BYTE minor;
    bool upgradable;
    bool supported;
  };
  const Case cases[] = {
      {7, 60, true, true},    {7, 6, true, true},    {10, 9, true, true}, {4, 0, true, true},   {3, 50, false, true},
      {10, 10, false, false}, {11, 0, false, false}, {0, 0, true, false}, {3, 0, false, false}, {7, 7, false, false},
  };
  for (const Case& c : cases) {
    const BYTE version[2] = {c.major, c.minor};
    // Starts at -1 so that the 0 checked below proves that the call wrote it.
    int error = -1;
    EXPECT_EQ(IsUpgradeApplicable(version, &error), c.upgradable ? TRUE : FALSE) << int(c.major) << "." << int(c.minor);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(IsSupportedConsoleVersion(Version{c.major, c.minor}), c.supported) << int(c.major) << "." << int(c.minor);
  }
  int error = 0;
  EXPECT_FALSE(IsUpgradeApplicable(nullptr, &error));
}

// Names sort as text, not as numbers: "AGENTSVC1000.EXE" comes before "AGENTSVC905.EXE" because
// '1' is below '9'. The 32-bit view therefore gives 10.0 and 9.5, and the 64-bit view then adds
// 10.0 and 10.2. Duplicates are not merged.
TEST_F(SrvInfoTest, AgentVersionsComeFromBothViewsThe32BitOneFirst) {
  AddAppPath(L"agentsvc1002.exe", L"C:\\A\\", View::Bits64);
  AddAppPath(L"agentsvc905.exe", L"C:\\B\\", View::Bits32);
  AddAppPath(L"AgentSvc1000.exe", L"C:\\C\\", View::Bits32);
  AddAppPath(L"AgentSvc1000.exe", L"C:\\C\\", View::Bits64);  // in both views: listed twice
  // Another program's entry is passed over and does not fail the list.
  AddAppPath(L"notepad.exe", L"C:\\Windows\\", View::Bits64);
  AGENT_VERSION_LIST list{};
  int error = -1;
  ASSERT_TRUE(GetClientAgentVersionsFromAppPaths(&list, &error));
  EXPECT_EQ(error, 0);
  // Each view enumerates its subkeys in the order of their upper-cased names.
  EXPECT_EQ(Pairs(list), "10.0 9.5 10.0 10.2");
}

// The names run from agentsvc1000 to agentsvc1029, which is 10.0 to 10.29. The list takes the
// first 27, so its last entry, index 26, is 10.26. Entries beyond that are dropped and the call
// still succeeds.
TEST_F(SrvInfoTest, AgentListHoldsTwentySevenAndRefusesOverlongNumbers) {
  for (int i = 0; i < 30; ++i) AddAppPath(L"agentsvc" + std::to_wstring(1000 + i) + L".exe", L"C:\\A\\", View::Bits32);
  AGENT_VERSION_LIST list{};
  int error = -1;
  ASSERT_TRUE(GetClientAgentVersionsFromAppPaths(&list, &error));
  EXPECT_EQ(list.count, kMaxAgentVersions);
  EXPECT_EQ(list.versions[26][0], 10);
  EXPECT_EQ(list.versions[26][1], 26);

  // One invalid number fails the whole call. It is found in the 64-bit view although the 32-bit
  // view has already filled the list, so a full list does not end the scan. The error value stays
  // 0, and only the return value tells of the failure.
  AddAppPath(L"agentsvc1234567890.exe", L"C:\\A\\", View::Bits64);
  EXPECT_FALSE(GetClientAgentVersionsFromAppPaths(&list, &error));
  EXPECT_EQ(error, 0);
}

// Only the key of the 32-bit view is removed, and that is enough to fail both lists. The console
// list keeps a null head, so there is nothing to free.
TEST_F(SrvInfoTest, MissingAppPathsKeyFailsTheList) {
  RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\App Paths");
  AGENT_VERSION_LIST list{};
  int error = -1;
  EXPECT_FALSE(GetClientAgentVersionsFromAppPaths(&list, &error));
  CONSOLE_LIST consoles{};
  EXPECT_FALSE(GetConsoleInstallationsFromAppPaths(&consoles, &error));
  EXPECT_EQ(consoles.first, nullptr);
}

// The same fixture with the 32-bit profile, for the case where both view flags would lead to the
// same keys.
class SrvInfo32Test : public SrvInfoTest {
 protected:
  SrvInfo32Test() : SrvInfoTest(srvinfo_test::kProfile32) {}
};

// Reading that single view once for each flag would give "10.2 10.2".
TEST_F(SrvInfo32Test, OneViewIsReadOnce) {
  AddAppPath(L"agentsvc1002.exe", L"C:\\A\\");
  AGENT_VERSION_LIST list{};
  int error = -1;
  ASSERT_TRUE(GetClientAgentVersionsFromAppPaths(&list, &error));
  EXPECT_EQ(Pairs(list), "10.2");
}

// The subkey names come back in the case in which they were registered, while the order follows
// the upper-cased names: HUBSVC1005 comes before HUBSVC760.
TEST_F(SrvInfoTest, ConsolesAreListedFromThe32BitViewWithTheirNames) {
  AddAppPath(L"HubSvc1005.exe", L"C:\\New\\", View::Bits32);
  AddAppPath(L"hubsvc760.exe", L"C:\\Old\\", View::Bits32);
  AddAppPath(L"hubsvc1000.exe", L"C:\\Console\\", View::Bits64);  // the other view is not read
  CONSOLE_LIST list{};
  int error = -1;
  ASSERT_TRUE(GetConsoleInstallationsFromAppPaths(&list, &error));
  ASSERT_EQ(list.count, 2);
  ASSERT_NE(list.first, nullptr);
  EXPECT_EQ(std::wstring(list.first->subKey), L"HubSvc1005.exe");
  EXPECT_EQ(list.first->major, 10);
  EXPECT_EQ(list.first->minor, 5);
  ASSERT_NE(list.first->next, nullptr);
  EXPECT_EQ(std::wstring(list.first->next->subKey), L"hubsvc760.exe");
  EXPECT_EQ(list.first->next->next, nullptr);
  // The nodes belong to the caller after a successful call and are released through the head of
  // the list.
  FreeConsoleList(list.first);
}

// The cut does not ask whether the last part is a file. A path that ends in a backslash loses just
// that, a path to a program loses the program's name, and a value without any backslash has no
// folder and fails.
TEST_F(SrvInfoTest, RegisteredFolderIsThePathCutAtItsLastBackslash) {
  struct Case {
    const wchar_t* name;
    const wchar_t* value;  // null: no Path value
    bool ok;
    const wchar_t* folder;
  };
  // Two characters and 257 more make 259, which with the terminator exactly fills MAX_PATH. One
  // more character no longer fits, so tooLong must be refused rather than shortened.
  const std::wstring longest = std::wstring(L"C\\").append(257, L'x');  // 260 characters with the terminator
  const std::wstring tooLong = longest + L"y";
  const Case cases[] = {
      {L"trailing.exe", L"C:\\Program Files\\Agent\\", true, L"C:\\Program Files\\Agent"},
      {L"program.exe", L"C:\\Program Files\\Agent\\agentsvc.exe", true, L"C:\\Program Files\\Agent"},
      {L"bare.exe", L"agentsvc.exe", false, nullptr},
      {L"novalue.exe", nullptr, false, nullptr},
      {L"longest.exe", longest.c_str(), true, L"C"},
      {L"toolong.exe", tooLong.c_str(), false, nullptr},
  };
  // A value of 260 characters stored without a terminator fills the buffer: a path cut short.
  AddAppPath(L"unterminated.exe", nullptr);
  {
    HKEY key = nullptr;
    const std::wstring sub = std::wstring(kAppPathsKey) + L"\\unterminated.exe";
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, sub.c_str(), 0, KEY_SET_VALUE, &key), ERROR_SUCCESS);
    // The byte count covers the 260 characters of tooLong and leaves out its terminator.
    ASSERT_EQ(RegSetValueExW(key, L"Path", 0, REG_SZ, reinterpret_cast<const BYTE*>(tooLong.data()),
                             static_cast<DWORD>(MAX_PATH * sizeof(WCHAR))),
              ERROR_SUCCESS);
    RegCloseKey(key);
    WCHAR folder[MAX_PATH];
    int error = 0;
    EXPECT_FALSE(GetRegAppPath(sub.c_str(), folder, MAX_PATH, &error, false));
  }
  for (const Case& c : cases) {
    AddAppPath(c.name, c.value);
    const std::wstring key = std::wstring(kAppPathsKey) + L"\\" + c.name;
    WCHAR folder[MAX_PATH];
    int error = 12345;
    EXPECT_EQ(GetRegAppPath(key.c_str(), folder, MAX_PATH, &error, false), c.ok) << key;
    EXPECT_EQ(error, 12345);  // never written
    if (c.ok) {
      EXPECT_EQ(std::wstring(folder), c.folder);
    }
  }
  WCHAR folder[MAX_PATH];
  // A null error pointer is accepted here, unlike a null key name or a buffer of length zero,
  // which are refused below.
  EXPECT_FALSE(GetRegAppPath(L"SOFTWARE\\Absent", folder, MAX_PATH, nullptr, false));
  int error = 0;
  EXPECT_FALSE(GetRegAppPath(nullptr, folder, MAX_PATH, &error, false));
  EXPECT_FALSE(GetRegAppPath(L"SOFTWARE", folder, 0, &error, false));
}

// The entry exists only in the 32-bit view, so the first call misses it. With the last argument
// true the same key is found there, and the path is cut in the usual way.
TEST_F(SrvInfoTest, OtherViewIsTriedOnlyWhenAsked) {
  AddAppPath(L"only32.exe", L"C:\\Wow\\only32.exe", View::Bits32);
  const std::wstring key = std::wstring(kAppPathsKey) + L"\\only32.exe";
  WCHAR folder[MAX_PATH];
  int error = 0;
  EXPECT_FALSE(GetRegAppPath(key.c_str(), folder, MAX_PATH, &error, false));
  ASSERT_TRUE(GetRegAppPath(key.c_str(), folder, MAX_PATH, &error, true));
  EXPECT_EQ(std::wstring(folder), L"C:\\Wow");
}

// The order matters: the first call has to run before BuildMachineHere gives the temporary root
// its identity. Until then the view flag is removed and the other rights stay; afterwards the mask
// passes through unchanged.
TEST(AdjustWow64AccessMask, DropsTheViewsOnlyWhereTheSystemIsOlderOrUnknown) {
  plat::testing::TempSysroot root;
  REGSAM mask = KEY_QUERY_VALUE | KEY_WOW64_32KEY;
  AdjustWow64AccessMask(&mask);  // no identity: the version check fails
  EXPECT_EQ(mask, static_cast<REGSAM>(KEY_QUERY_VALUE));
  ASSERT_TRUE(sysroot::BuildMachineHere());
  mask = KEY_QUERY_VALUE | KEY_WOW64_64KEY;
  AdjustWow64AccessMask(&mask);
  EXPECT_EQ(mask, static_cast<REGSAM>(KEY_QUERY_VALUE | KEY_WOW64_64KEY));
}

}  // namespace
