// The installed checks and the folder exports against the machine's registry.
#include "deploy/libs/prepsetup/prepsetup.h"
#include "deploy/libs/prepsetup/tests/prepsetup_fixture.h"
#include "platform/registry/registry.h"
#include "standins/testing/install.h"

namespace prepsetup_test {
namespace {

constexpr const wchar_t* kScannerKey = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\Scanner.exe";
constexpr const wchar_t* kCorvaneKey = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\Corvane.exe";
constexpr const wchar_t* kDefaultProductKey = L"SOFTWARE\\Norvale Technologies\\Kestrix";

// Creates the key if needed and overwrites the value, which lets a loop reuse one entry for all
// its cases. The view is added to the access mask: 0 takes the default view and KEY_WOW64_32KEY
// the 32-bit one. A failed ASSERT ends only this helper, not the test that called it.
void SetText(const wchar_t* key, const wchar_t* name, const std::wstring& value, REGSAM view = 0) {
  HKEY handle = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_SET_VALUE | view, nullptr, &handle, nullptr),
            ERROR_SUCCESS);
  // The size is in bytes and includes the terminator, so the text "4" is stored as two characters.
  ASSERT_EQ(RegSetValueExW(handle, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                           static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);
  RegCloseKey(handle);
}

class Checks : public InstalledAgent {};

// The product counts only when its settings say an agent of this version installed it.
TEST_F(Checks, AvInstalledFollowsTypeAndVersion) {
  struct Case {
    const char* name;
    const wchar_t* ctype;
    const wchar_t* version;
    bool installed;
  };
  // Each refused case differs from the accepted one in a single value, so a false answer points to
  // that value.
  const std::vector<Case> cases = {
      {"managed by this agent", L"4", L"10.6", true},
      {"other agent version", L"4", L"10.5", false},
      {"other copy type", L"3", L"10.6", false},
  };
  // No prodquery.dll is placed in this folder, so the settings are looked for under
  // kDefaultProductKey.
  SetText(kScannerKey, L"Path", L"C:\\Program Files\\Norvale\\Kestrix");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetText(kDefaultProductKey, L"CType", c.ctype);
    SetText(kDefaultProductKey, L"AdminConsoleVersion", c.version);
    EXPECT_EQ(PREPSETUP_EXPORT(PrepSetupIsAvInstalled)(), c.installed);
  }
}

// The product's own information module names its settings key; the defaults stand in without it.
TEST_F(Checks, AvSettingsKeyNamedByTheProductModule) {
  SetText(kScannerKey, L"Path", L"C:\\Program Files\\Norvale\\Kestrix\\");
  SetText(L"SOFTWARE\\Acme\\Shield", L"CType", L"4");
  SetText(L"SOFTWARE\\Acme\\Shield", L"AdminConsoleVersion", L"10.6");
  // The settings are good but stand under a key nothing names yet, and the default key holds none,
  // so the answer is still false.
  EXPECT_FALSE(PREPSETUP_EXPORT(PrepSetupIsAvInstalled)());
  const std::string product = root_.Host("c/Program Files/Norvale/Kestrix");
  standins::testing::InstallModule(product, "prodquery.dll");
  // Company and Product form the key: Acme and Shield lead to SOFTWARE\Acme\Shield, whose values
  // were written above. Nothing in the registry changes between the two answers.
  plat::testing::WriteHostFile(product + "/prodquery.ini", "[ProductQuery]\r\nCompany=Acme\r\nProduct=Shield\r\n");
  EXPECT_TRUE(PREPSETUP_EXPORT(PrepSetupIsAvInstalled)());
}

TEST_F(Checks, AvNotInstalledWithoutItsAppPath) { EXPECT_FALSE(PREPSETUP_EXPORT(PrepSetupIsAvInstalled)()); }

TEST_F(Checks, FolderExportsEndInABackslash) {
  struct Case {
    std::wstring value;
    std::wstring folder;
  };
  // 259 characters and the terminator fill a buffer of MAX_PATH (260) exactly. No room is left for
  // a backslash, so this path is expected back unchanged.
  const std::wstring full(MAX_PATH - 1, L'x');
  const std::vector<Case> cases = {
      {L"C:\\Kestrix", L"C:\\Kestrix\\"},
      {L"C:\\Kestrix\\", L"C:\\Kestrix\\"},
      {full, full},
  };
  for (const Case& c : cases) {
    SetText(kScannerKey, L"Path", c.value);
    SetText(kCorvaneKey, L"Path", c.value);
    WCHAR av[MAX_PATH] = {};
    WCHAR corvane[MAX_PATH] = {};
    ASSERT_TRUE(PREPSETUP_EXPORT(PrepSetupGetAvInstallationPath)(av));
    ASSERT_TRUE(PREPSETUP_EXPORT(PrepSetupGetCorvaneInstallationPath)(corvane, sizeof(corvane)));
    EXPECT_EQ(std::wstring(av), c.folder);
    EXPECT_EQ(std::wstring(corvane), c.folder);
  }
  // An entry that exists with an empty path must fail as well, not come back as a lone backslash.
  SetText(kScannerKey, L"Path", L"");
  WCHAR av[MAX_PATH] = {};
  EXPECT_FALSE(PREPSETUP_EXPORT(PrepSetupGetAvInstallationPath)(av));
  EXPECT_FALSE(PREPSETUP_EXPORT(PrepSetupGetAvInstallationPath)(nullptr));
  // The Corvane entry still holds the last case's path and the buffer is a real one, so the size
  // of 0 is what makes this call fail.
  EXPECT_FALSE(PREPSETUP_EXPORT(PrepSetupGetCorvaneInstallationPath)(av, 0));
}

// The console server is a 32-bit program: its entry is looked for in the 32-bit view, while the
// folder export reads the 64-bit one.
TEST_F(Checks, ConsoleServerEntryViews) {
  using NameFn = BOOL(LPCWSTR, LPWSTR, int);
  // The entry's versioned name is asked from editioninfo.dll, so the test does not spell it out
  // itself.
  auto* versionKey =
      reinterpret_cast<NameFn*>(GetProcAddress(LoadedModule("editioninfo.dll"), "GetRegAppPathByVersionW"));
  ASSERT_NE(versionKey, nullptr);
  WCHAR key[MAX_PATH] = {};
  ASSERT_TRUE(versionKey(L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\HUBSVC.EXE", key, MAX_PATH));
  WCHAR folder[MAX_PATH] = {};
  EXPECT_FALSE(PREPSETUP_EXPORT(PrepSetupIsAcInstalled)());
  // Written without a view flag, this entry is seen by the folder export but not by the installed
  // check.
  SetText(key, L"Path", L"C:\\Console64");
  EXPECT_FALSE(PREPSETUP_EXPORT(PrepSetupIsAcInstalled)());
  ASSERT_TRUE(PREPSETUP_EXPORT(PrepSetupGetAcInstallationPath)(folder));
  EXPECT_EQ(std::wstring(folder), L"C:\\Console64\\");
  SetText(key, L"Path", L"C:\\Console32", KEY_WOW64_32KEY);
  EXPECT_TRUE(PREPSETUP_EXPORT(PrepSetupIsAcInstalled)());
  ASSERT_TRUE(PREPSETUP_EXPORT(PrepSetupGetAcInstallationPath)(folder));
  // Both views now hold a path, and the folder export must still answer with the 64-bit one.
  EXPECT_EQ(std::wstring(folder), L"C:\\Console64\\");
}

// The stand-alone update manager's entry is formed from the agent version: 10.6 gives 10 and 56.
TEST_F(Checks, StandAloneUpdateManagerKeyCarriesTheVersion) {
  WCHAR folder[MAX_PATH] = {};
  EXPECT_FALSE(PREPSETUP_EXPORT(PrepSetupGetUmStdAloneInstallationPath)(folder));
  // The 10 and the 56 are joined without a separator, which gives updmgr1056.exe.
  SetText(L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\updmgr1056.exe", L"Path", L"C:\\Upd");
  ASSERT_TRUE(PREPSETUP_EXPORT(PrepSetupGetUmStdAloneInstallationPath)(folder));
  EXPECT_EQ(std::wstring(folder), L"C:\\Upd\\");
}

// The update manager counts when its interface module loads and supports this agent version (10.6);
// the site check only proves that a module loads, from the versioned or else the stand-alone one.
TEST_F(Checks, UpdateManagerAskedThroughItsInterfaceModule) {
  using NameFn = BOOL(LPCWSTR, LPWSTR, int);
  auto* versionKey =
      reinterpret_cast<NameFn*>(GetProcAddress(LoadedModule("editioninfo.dll"), "GetRegAppPathByVersionW"));
  ASSERT_NE(versionKey, nullptr);
  WCHAR umKey[MAX_PATH] = {};
  ASSERT_TRUE(versionKey(L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\updmgr.exe", umKey, MAX_PATH));
  const wchar_t* standAloneKey = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\updmgr1056.exe";
  const std::string um = root_.Host("c/Program Files/Norvale/Update");
  const std::string standAlone = root_.Host("c/Program Files/Norvale/UpdateSA");
  auto settings = [](const std::string& folder, const std::string& text) {
    plat::testing::WriteHostFile(folder + "/updmgrai.ini", "[UpdateManager]\r\n" + text);
  };
  // Asks the site check and proves on each call that the buffer keeps its text, whether the answer
  // is true or false.
  auto site = [] {
    WCHAR url[8] = L"keep";
    const bool loaded = PREPSETUP_EXPORT(PrepSetupGetUmStdAloneSiteURL)(url);
    EXPECT_EQ(std::wstring(url), L"keep");
    return loaded;
  };

  EXPECT_FALSE(PREPSETUP_EXPORT(PrepSetupIsUmInstalled)());
  EXPECT_FALSE(PREPSETUP_EXPORT(PrepSetupIsStdAloneUmInstalled)());
  EXPECT_FALSE(site());
  EXPECT_FALSE(PREPSETUP_EXPORT(PrepSetupGetUmStdAloneSiteURL)(nullptr));

  // Only the stand-alone update manager: its module serves the site check.
  SetText(standAloneKey, L"Path", L"C:\\Program Files\\Norvale\\UpdateSA");
  // An entry alone is not enough: the folder has no updmgrai.dll yet, so there is nothing to load.
  EXPECT_FALSE(site());
  standins::testing::InstallModule(standAlone, "updmgrai.dll");
  EXPECT_TRUE(site());
  // The default one, once installed, is the one asked; without its module nothing loads.
  SetText(umKey, L"Path", L"C:\\Program Files\\Norvale\\Update");
  // The stand-alone module is still in place and loadable, yet the site check must now fail. Once
  // the default entry exists, a missing module there does not lead back to the stand-alone one.
  EXPECT_FALSE(PREPSETUP_EXPORT(PrepSetupIsUmInstalled)());
  EXPECT_FALSE(site());
  standins::testing::InstallModule(um, "updmgrai.dll");
  struct Case {
    const char* settings;
    bool supported;
  };
  // The first case shows that 10.6 is found in a list of several versions. The last two list 10.6
  // as well but must answer false, so InitAI=0 or DeInitAI=0 outweighs a matching version.
  const std::vector<Case> cases = {
      {"Supported=9.5 10.6\r\n", true},
      {"Supported=10.5\r\n", false},
      {"", false},
      {"InitAI=0\r\nSupported=10.6\r\n", false},
      {"DeInitAI=0\r\nSupported=10.6\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    settings(um, c.settings);
    // Both folders get the same settings, so both checks must give the same answer whichever of
    // the two modules each one asks.
    settings(standAlone, c.settings);
    EXPECT_EQ(PREPSETUP_EXPORT(PrepSetupIsUmInstalled)(), c.supported);
    EXPECT_EQ(PREPSETUP_EXPORT(PrepSetupIsStdAloneUmInstalled)(), c.supported);
    // The site check needs only a module that loads, so it stays true even in the cases where the
    // version is not supported.
    EXPECT_TRUE(site());
  }
}

}  // namespace
}  // namespace prepsetup_test
