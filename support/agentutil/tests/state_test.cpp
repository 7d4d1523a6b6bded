// The state getters and setters: defaults, the empty-value rule of each, what is written, and
// values crossing from one process to the next call of another.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/profile/profile.h"
#include "support/agentutil/agentutil.h"
#include "support/agentutil/tests/agent_machine.h"

namespace {

using namespace agentutil_test;

// Exercises exported getters and setters of agent settings against INI files that the fixture's
// machine provides. Reader tests write a file's text first and then call a getter; writer tests
// call a setter and then read the raw text back with Value or ClientData, so a setter is checked
// without relying on its matching getter. Output variables are preset to odd values so that a
// cleared result can be told from an untouched one. Later tests cover multi-field records, a
// library loaded without its application path, and values passed between a parent and a forked
// child.
class StateSettings : public ::testing::Test {
 protected:
  // A value as the settings file holds it, read with the system's profile reader.
  std::wstring Value(const wchar_t* file, const wchar_t* section, const wchar_t* key) {
    wchar_t buffer[MAX_PATH];
    // The default text separates a key that is absent, read as "<missing>", from one that is
    // present but empty, read as "". Checks that expect an empty string depend on this difference.
    GetPrivateProfileStringW(section, key, L"<missing>", buffer, MAX_PATH,
                             (std::wstring(kRootFolder) + L"config\\" + file).c_str());
    return buffer;
  }
  // Works as Value does, but in the ProgramData folder, with clntdata.ini as the file unless the
  // caller names another.
  std::wstring ClientData(const wchar_t* section, const wchar_t* key, const wchar_t* file = L"clntdata.ini") {
    wchar_t buffer[MAX_PATH];
    GetPrivateProfileStringW(section, key, L"<missing>", buffer, MAX_PATH,
                             (std::wstring(L"C:\\ProgramData\\Kestrix\\") + file).c_str());
    return buffer;
  }

  // Google Test builds a new fixture object for each test, so every test starts with its own
  // machine and member state.
  AgentMachine machine_;
};

// Runs one table over getters with different output types and different rules for missing, empty
// and zero values. Each adapter below turns a getter into the common form that takes a long long
// reference.
TEST_F(StateSettings, Readers) {
  struct Case {
    const char* adv;                       // [ADMIN_CONSOLE_CLIENT_AGENT_ADV_SECTION] ...
    const char* conf;                      // [ADMIN_CONSOLE_CLIENT_AGENT_SECTION] ...
    std::function<bool(long long&)> read;  // the value comes back in the argument
    bool ok;
    // Compared after failed calls too, so a row also fixes what a getter leaves in its output when
    // it returns false.
    long long value;
  };
  // Must stay equal to the 77 preset in the three adapters. A failing row that expects 77 says the
  // output was not touched; one that expects 0 says the getter cleared it.
  const long long kUntouched = 77;
  // Takes the getter by value into the returned lambda, which therefore stays usable after this
  // call ends. A BYTE output keeps only the low eight bits: 258 comes back as 2, while 256 becomes
  // 0 and GetClientUpgradeType reports that as a failure.
  auto byte = [&](auto fn) {
    return [fn](long long& v) {
      BYTE b = 77;
      const bool ok = fn(&b);
      v = b;
      return ok;
    };
  };
  auto integer = [&](auto fn) {
    return [fn](long long& v) {
      int i = 77;
      const bool ok = fn(&i);
      v = i;
      return ok;
    };
  };
  // This is already a complete reader, not a maker of readers like the two above, because
  // GetWebServerPort is the one getter in the table with a WORD output.
  auto port = [&](long long& v) {
    WORD w = 77;
    const bool ok = AU(GetWebServerPort)(&w);
    v = w;
    return ok;
  };
  // The rows differ on purpose between getters. A missing peerhost_enabled or ptpstatus succeeds
  // with 0 while an empty one fails, whereas a missing isavdownloaded fails.
  // GetClientConnectionStatus accepts a missing key as 0, but an empty one fails and leaves the
  // output alone.
  const Case cases[] = {
      {"", "", byte(AU(GetClientUpgradeType)), false, 0},
      {"upgradetype=0\n", "", byte(AU(GetClientUpgradeType)), false, 0},
      {"upgradetype=\n", "", byte(AU(GetClientUpgradeType)), false, 0},
      {"upgradetype=2\n", "", byte(AU(GetClientUpgradeType)), true, 2},
      {"upgradetype=258\n", "", byte(AU(GetClientUpgradeType)), true, 2},
      {"upgradetype=256\n", "", byte(AU(GetClientUpgradeType)), false, 0},
      {"isavdownloaded=1\n", "", byte(AU(GetIsAVBuildDownloaded)), true, 1},
      {"", "", byte(AU(GetIsAVBuildDownloaded)), false, 0},
      {"", "", integer(AU(GetAVDownloadUrlSrc)), false, kUntouched},
      {"avdlurlsrc=0\n", "", integer(AU(GetAVDownloadUrlSrc)), false, kUntouched},
      {"avdlurlsrc=3\n", "", integer(AU(GetAVDownloadUrlSrc)), true, 3},
      {"", "", port, false, kUntouched},
      {"[WEB_SERVER_CONFIG_SECTION]\nlistening_ports=0\n", "", port, false, kUntouched},
      {"[WEB_SERVER_CONFIG_SECTION]\nlistening_ports=8080\n", "", port, true, 8080},
      {"[WEB_SERVER_CONFIG_SECTION]\nmaxpeerretry=4\n", "", integer(AU(GetMaxPeerRetry)), true, 4},
      {"", "", integer(AU(GetMaxPeerRetry)), false, kUntouched},
      {"[WEB_SERVER_CONFIG_SECTION]\ngetURLReducedClientHBValue=15\n", "", integer(AU(GetgetURLReducedClientHBValue)),
       true, 15},
      {"[WEB_SERVER_CONFIG_SECTION]\ngetURLReducedClientHBMaxCount=-3\n", "",
       integer(AU(GetgetURLReducedClientHBMaxCount)), true, -3},
      {"", "", byte(AU(GetIsWebServerInstalled)), true, 0},
      {"", "peerhost_enabled=1\n", byte(AU(GetIsWebServerInstalled)), true, 1},
      {"", "peerhost_enabled=\n", byte(AU(GetIsWebServerInstalled)), false, 0},
      {"", "", byte(AU(GetPTPStatus)), true, 0},
      {"", "ptpstatus=\n", byte(AU(GetPTPStatus)), false, 0},
      {"", "ptpstatus=2\n", byte(AU(GetPTPStatus)), true, 2},
      {"", "", integer(AU(GetClientConnectionStatus)), true, 0},
      {"", "[TRMLX_CLIENT_AGENT_AND_AV_SHARED_DATA_SECTION]\nConnectionStatus=-5\n",
       integer(AU(GetClientConnectionStatus)), true, -5},
      {"", "[TRMLX_CLIENT_AGENT_AND_AV_SHARED_DATA_SECTION]\nConnectionStatus=\n",
       integer(AU(GetClientConnectionStatus)), false, kUntouched},
  };
  for (const auto& c : cases) {
    // The row's text follows a section header, so a bare key lands in that section, and a row that
    // starts with its own bracketed header opens a second section. Both files are written for
    // every row so that no value carries over from the row before.
    WriteFile(machine_.Adv(), std::string("[ADMIN_CONSOLE_CLIENT_AGENT_ADV_SECTION]\n") + c.adv);
    WriteFile(machine_.Conf(), std::string("[ADMIN_CONSOLE_CLIENT_AGENT_SECTION]\n") + c.conf);
    long long value = 0;
    EXPECT_EQ(c.read(value), c.ok) << c.adv << c.conf;
    EXPECT_EQ(value, c.value) << c.adv << c.conf;
  }

  WriteFile(machine_.Adv(),
            "[ADMIN_CONSOLE_CLIENT_AGENT_ADV_SECTION]\nspecialmajor=70000\nspecialminor=\n"
            "[AV_CONFIG_FLAGS]\nupgradestatus=3\n");
  WORD major = 0;
  WORD minor = 9;
  ASSERT_TRUE(AU(GetClientSpecialDatVersion)(&major, &minor));
  // The stored number is cut to 16 bits: 70000 - 65536 = 4464.
  EXPECT_EQ(major, 70000 & 0xFFFF);
  // An empty minor number reads as 0 and replaces the preset 9, and the call as a whole still
  // succeeds.
  EXPECT_EQ(minor, 0);
  EXPECT_EQ(AU(GetAVUpgradeStatus)(), 3);
  WriteFile(machine_.Adv(), "");
  // This getter returns the value itself and has no separate failure result, so a missing status
  // looks the same as a stored 0.
  EXPECT_EQ(AU(GetAVUpgradeStatus)(), 0);
}

// Checks the exact text each setter stores, then reads some of the same values through the
// getters.
TEST_F(StateSettings, WritersAndTheirReaders) {
  // 65535 is the largest WORD, so it shows that the number is written as unsigned and not as -1.
  ASSERT_TRUE(AU(SetClientSpecialDatVersion)(65535, 6));
  EXPECT_EQ(Value(L"ovraadv.ini", L"ADMIN_CONSOLE_CLIENT_AGENT_ADV_SECTION", L"specialmajor"), L"65535");
  WORD major = 0;
  WORD minor = 0;
  ASSERT_TRUE(AU(GetClientSpecialDatVersion)(&major, &minor));
  EXPECT_EQ(major, 65535);
  EXPECT_EQ(minor, 6);

  struct Case {
    std::function<bool()> write;
    const wchar_t* file;
    const wchar_t* section;
    const wchar_t* key;
    const wchar_t* text;
  };
  // Needs more than 32 bits, so a setter that narrowed the time would store a different text.
  const LONGLONG when = 1700000000123LL;
  const Case cases[] = {
      {[&] { return AU(SetClientUpgradeType)(2); }, L"ovraadv.ini", L"ADMIN_CONSOLE_CLIENT_AGENT_ADV_SECTION",
       L"upgradetype", L"2"},
      {[&] { return AU(SetIsAVBuildDownloaded)(1); }, L"ovraadv.ini", L"ADMIN_CONSOLE_CLIENT_AGENT_ADV_SECTION",
       L"isavdownloaded", L"1"},
      {[&] { return AU(SetWebServerUrlChangeValue)(1); }, L"ovraconf.ini", L"ADMIN_CONSOLE_CLIENT_AGENT_SECTION",
       L"changeurl", L"1"},
      {[&] { return AU(SetPTPStatus)(200); }, L"ovraconf.ini", L"ADMIN_CONSOLE_CLIENT_AGENT_SECTION", L"ptpstatus",
       L"200"},
      {[&] { return AU(SetClientConnectionStatus)(-1); }, L"ovraconf.ini",
       L"TRMLX_CLIENT_AGENT_AND_AV_SHARED_DATA_SECTION", L"ConnectionStatus", L"-1"},
      {[&] { return AU(SetLastConnectedTime)(&when); }, L"ovraconf.ini",
       L"TRMLX_CLIENT_AGENT_AND_AV_SHARED_DATA_SECTION", L"LastConnectedTime", L"1700000000123"},
      {[&] { return AU(SetLastRPErrorCode)(INT32_MIN); }, L"ovraconf.ini",
       L"TRMLX_CLIENT_AGENT_AND_AV_SHARED_DATA_SECTION", L"LastErrorCode", L"-2147483648"},
  };
  for (const auto& c : cases) {
    // Stops the test at the first failed write, since the getter checks after the loop need the
    // values written here.
    ASSERT_TRUE(c.write()) << c.key;
    EXPECT_EQ(Value(c.file, c.section, c.key), c.text) << c.key;
  }
  // These reads depend on the rows above having left 2, 200 and -1 in the files. The 200 also
  // shows that a byte above 127 survives as unsigned.
  BYTE type = 0;
  EXPECT_TRUE(AU(GetClientUpgradeType)(&type));
  EXPECT_EQ(type, 2);
  BYTE ptp = 0;
  EXPECT_TRUE(AU(GetPTPStatus)(&ptp));
  EXPECT_EQ(ptp, 200);
  int status = 0;
  EXPECT_TRUE(AU(GetClientConnectionStatus)(&status));
  EXPECT_EQ(status, -1);
  EXPECT_FALSE(AU(SetLastConnectedTime)(nullptr));
}

TEST_F(StateSettings, RebootOnRedirection) {
  BYTE reboot = 9;
  EXPECT_FALSE(AU(GetRebootOnRedirValue)(&reboot)) << "no value yet";
  // The failed call still clears the output, replacing the preset 9.
  EXPECT_EQ(reboot, 0);
  ASSERT_TRUE(AU(SetRebootOnRedirValue)(1));
  EXPECT_EQ(ClientData(L"DATA_FOR_CLIENT", L"rebootonredir"), L"1");
  ASSERT_TRUE(AU(GetRebootOnRedirValue)(&reboot));
  EXPECT_EQ(reboot, 1);
  ASSERT_TRUE(AU(SetRebootOnRedirValue)(2));
  EXPECT_EQ(ClientData(L"DATA_FOR_CLIENT", L"rebootonredir"), L"0") << "only 1 means on";
  WriteFile(machine_.ClientData(), "[DATA_FOR_CLIENT]\nrebootonredir=abc\n");
  // Text that is not a number counts as a present value, so the call succeeds and reports off.
  ASSERT_TRUE(AU(GetRebootOnRedirValue)(&reboot));
  EXPECT_EQ(reboot, 0);
  WriteFile(machine_.ClientData(), "[DATA_FOR_CLIENT]\nrebootonredir=00001\n");
  ASSERT_TRUE(AU(GetRebootOnRedirValue)(&reboot));
  // "00001" is cut to "0000" before it is interpreted, so the final 1 is lost.
  EXPECT_EQ(reboot, 0) << "at most four characters are read";
  WriteFile(machine_.ClientData(), "[DATA_FOR_CLIENT]\nrebootonredir=\n");
  // An empty value is treated like a missing one here, unlike "abc" above, which succeeds.
  EXPECT_FALSE(AU(GetRebootOnRedirValue)(&reboot));
}

TEST_F(StateSettings, WebVirtualFolderAndAssetTag) {
  wchar_t name[16] = L"#";
  EXPECT_FALSE(AU(GetWebVirtualDirectoryNameW)(name, 16));
  // With no folder name configured the call fails but empties the buffer, removing the preset "#".
  EXPECT_EQ(std::wstring(name), L"");
  WriteFile(machine_.Conf(), "[ADMIN_CONSOLE_CLIENT_AGENT_SECTION]\nvirtual_folder_name=agentweb\n");
  ASSERT_TRUE(AU(GetWebVirtualDirectoryNameW)(name, 16));
  EXPECT_EQ(std::wstring(name), L"agentweb");
  ASSERT_TRUE(AU(GetWebVirtualDirectoryNameW)(name, 4));
  // A size of 4 includes the terminator, so three characters fit and the shortened name still
  // counts as success.
  EXPECT_EQ(std::wstring(name), L"age");
  // A size of 1 leaves room for the terminator alone, and this is refused instead of returning an
  // empty name.
  EXPECT_FALSE(AU(GetWebVirtualDirectoryNameW)(name, 1));
  EXPECT_FALSE(AU(GetWebVirtualDirectoryNameW)(nullptr, 16));

  wchar_t tag[32] = L"x";
  int status = 9;
  ASSERT_TRUE(AU(GetOrSetAssetTagName)(tag, 32, &status, ASSET_TAG_READ));
  EXPECT_EQ(std::wstring(tag), L" ") << "a missing name reads as one blank";
  EXPECT_EQ(status, 0);
  std::wcscpy(tag, L"LAB-0042");
  status = 5;
  ASSERT_TRUE(AU(GetOrSetAssetTagName)(tag, 32, &status, ASSET_TAG_WRITE));
  status = 6;
  // The status goes from 5 to 6 in this mode, and the read that follows must find the name from
  // the earlier write still there.
  ASSERT_TRUE(AU(GetOrSetAssetTagName)(tag, 32, &status, ASSET_TAG_WRITE_STATUS));
  wchar_t back[32] = {};
  int backStatus = 0;
  ASSERT_TRUE(AU(GetOrSetAssetTagName)(back, 32, &backStatus, ASSET_TAG_READ));
  EXPECT_EQ(std::wstring(back), L"LAB-0042");
  EXPECT_EQ(backStatus, 6);
  ASSERT_TRUE(AU(GetOrSetAssetTagName)(back, 4, &backStatus, ASSET_TAG_READ));
  EXPECT_EQ(std::wstring(back), L"LAB");
  // A mode value of 3 is refused even though all the other arguments are valid.
  EXPECT_FALSE(AU(GetOrSetAssetTagName)(back, 32, &backStatus, 3));
  EXPECT_FALSE(AU(GetOrSetAssetTagName)(nullptr, 32, &backStatus, ASSET_TAG_READ));
  EXPECT_FALSE(AU(GetOrSetAssetTagName)(back, 0, &backStatus, ASSET_TAG_READ));
  EXPECT_FALSE(AU(GetOrSetAssetTagName)(back, 32, nullptr, ASSET_TAG_READ));
}

TEST_F(StateSettings, LanguageIdAndInstallSettings) {
  DWORD language = 0;
  ASSERT_TRUE(AU(GetClientLanguageId)(&language));
  EXPECT_EQ(language, 1033u);
  // An empty entry for string 107 is not a failure: the call succeeds and gives 1 in place of the
  // 1033 seen before.
  WriteFile(machine_.Agent("agentres.ini"), "[Strings]\n107=\n");
  ASSERT_TRUE(AU(GetClientLanguageId)(&language));
  EXPECT_EQ(language, 1u) << "a module without string 107";
  std::filesystem::remove(machine_.Agent("agentres.dll"));
  EXPECT_FALSE(AU(GetClientLanguageId)(&language));
  EXPECT_FALSE(AU(GetClientLanguageId)(nullptr));

  CLIENT_INSTALL_SETTINGS s{7, 7};
  // Without either setting the call fails and both fields are cleared from 7 to 0. One present
  // setting is enough for success, as the next step shows.
  EXPECT_FALSE(AU(ReadClientInstallSettings)(&s));
  EXPECT_EQ(s.nInstNetwork, 0);
  EXPECT_EQ(s.wPullFreq, 0);
  WriteFile(machine_.Conf(), "[ADMIN_CONSOLE_CLIENT_AGENT_SECTION]\nclntinstnetwk=12345\n");
  ASSERT_TRUE(AU(ReadClientInstallSettings)(&s));
  EXPECT_EQ(s.nInstNetwork, 1234) << "at most four characters";
  EXPECT_EQ(s.wPullFreq, 0);
  WriteFile(machine_.Conf(), "[ADMIN_CONSOLE_CLIENT_AGENT_SECTION]\nclntinstnetwk=-1\nclntpullfreq=60\n");
  ASSERT_TRUE(AU(ReadClientInstallSettings)(&s));
  // The sign counts toward the four characters, and "-1" fits within them.
  EXPECT_EQ(s.nInstNetwork, -1);
  EXPECT_EQ(s.wPullFreq, 60);
}

TEST_F(StateSettings, UpgradeDataRoundTrip) {
  CLIENT_AGENT_GLOBAL_INFO info;
  // Clears the whole record so that the address fields not filled below are valid empty strings
  // when they are written.
  std::memset(&info, 0, sizeof(info));
  std::strcpy(info.szClientGUID, "3F2504E0-4F89-11D3-9A0C-0305E82C3301");
  info.nType = 7;
  std::strcpy(info.szOldVersion, "10.5");
  std::strcpy(info.szNewVersion, "10.6");
  std::wcscpy(info.szCAFromCDN, L"https://cdn.example/ca.exe");
  std::wcscpy(info.szUAFromSer, L"https://server:8443/ua.exe");
  // With a null file name the record goes to clntdata.ini, the file ClientData reads by default.
  ASSERT_TRUE(AU(SetClientAgentGlobalInfoToINI)(nullptr, L"DATA_FOR_UPGRADE", GLOBAL_INFO_ALL_FIELDS, &info));
  EXPECT_EQ(ClientData(L"DATA_FOR_UPGRADE", L"type"), L"2") << "any type but 1 is written as 2";
  EXPECT_EQ(ClientData(L"DATA_FOR_UPGRADE", L"avfromua"), L"") << "empty addresses are written too";

  CLIENT_AGENT_GLOBAL_INFO back;
  // Fills the record with a non-zero pattern, so a field the getter failed to write could not pass
  // for an empty or zero one.
  std::memset(&back, 0x11, sizeof(back));
  ASSERT_TRUE(AU(GetClientAgentGlobalInfoFromINI)(nullptr, L"DATA_FOR_UPGRADE", GLOBAL_INFO_ALL_FIELDS, &back));
  EXPECT_STREQ(back.szClientGUID, info.szClientGUID);
  EXPECT_EQ(back.nType, 2);
  EXPECT_STREQ(back.szOldVersion, "10.5");
  EXPECT_STREQ(back.szNewVersion, "10.6");
  EXPECT_EQ(std::wstring(back.szCAFromCDN), info.szCAFromCDN);
  EXPECT_EQ(std::wstring(back.szUAFromSer), info.szUAFromSer);
  EXPECT_EQ(std::wstring(back.szAVFromCDN), L"");

  // Only the selected fields are read; the others stay as the caller had them.
  std::memset(&back, 0x11, sizeof(back));
  back.szAVFromCDN[259] = L'\0';
  // Bit 4 selects szCAFromCDN alone. The type and GUID checked below must therefore keep the 0x11
  // fill.
  ASSERT_TRUE(AU(GetClientAgentGlobalInfoFromINI)(nullptr, L"DATA_FOR_UPGRADE", 1u << 4, &back));
  EXPECT_EQ(std::wstring(back.szCAFromCDN), info.szCAFromCDN);
  EXPECT_EQ(back.nType, 0x11111111);
  EXPECT_EQ(static_cast<unsigned char>(back.szClientGUID[0]), 0x11);

  // A missing section finds nothing and leaves the addresses empty.
  std::memset(&back, 0x11, sizeof(back));
  EXPECT_FALSE(AU(GetClientAgentGlobalInfoFromINI)(nullptr, L"NO_SUCH_SECTION", GLOBAL_INFO_ALL_FIELDS, &back));
  EXPECT_EQ(std::wstring(back.szCAFromCDN), L"");
  EXPECT_STREQ(back.szClientGUID, "");

  // A GUID text longer than its field is left empty; the call still finds the other fields.
  WriteFile(machine_.ClientData(), "[DATA_FOR_UPGRADE]\nclientguid=" + std::string(150, 'g') + "\ntype=1\n");
  ASSERT_TRUE(AU(GetClientAgentGlobalInfoFromINI)(nullptr, L"DATA_FOR_UPGRADE", GLOBAL_INFO_ALL_FIELDS, &back));
  EXPECT_STREQ(back.szClientGUID, "");
  EXPECT_EQ(back.nType, 1);

  EXPECT_FALSE(AU(SetClientAgentGlobalInfoToINI)(nullptr, nullptr, GLOBAL_INFO_ALL_FIELDS, &info));
  EXPECT_FALSE(AU(SetClientAgentGlobalInfoToINI)(nullptr, L"DATA_FOR_UPGRADE", GLOBAL_INFO_ALL_FIELDS, nullptr));
  EXPECT_FALSE(AU(GetClientAgentGlobalInfoFromINI)(nullptr, L"DATA_FOR_UPGRADE", GLOBAL_INFO_ALL_FIELDS, nullptr));
}

TEST_F(StateSettings, UpgradeCommandResult) {
  UPGRD_CMD_INFO result{};
  result.UPActLog = 42;
  std::strcpy(result.UPCMDGUID, "9B2D7C1E-0000-4000-8000-000000000001");
  ASSERT_TRUE(AU(SetUpgrdCmdInfoToINI)(nullptr, &result));
  EXPECT_EQ(ClientData(L"UPGRD_RESULT_INFO", L"UPCMDGUID"), L"9B2D7C1E-0000-4000-8000-000000000001");
  EXPECT_EQ(ClientData(L"UPGRD_RESULT_INFO", L"UPActLog"), L"42");
  // Or into a result file the caller names.
  result.UPActLog = -1;
  const std::wstring file = L"C:\\ProgramData\\Kestrix\\UPResult.ini";
  // The same record goes to a different file when a path is given, and the -1 shows that the
  // number is stored with its sign.
  ASSERT_TRUE(AU(SetUpgrdCmdInfoToINI)(file.c_str(), &result));
  EXPECT_EQ(ClientData(L"UPGRD_RESULT_INFO", L"UPActLog", L"UPResult.ini"), L"-1");
  EXPECT_FALSE(AU(SetUpgrdCmdInfoToINI)(nullptr, nullptr));
}

// Checks how the exports behave when the configuration folder cannot be determined. Failure must
// come back as a result, without a usable folder for any read or write.
TEST_F(StateSettings, UnknownConfigurationFolderFailsEveryExport) {
  machine_.SetAppPath(nullptr);
  // Loading comes after the path is removed, so the calls below run with the path already gone.
  machine_.Load();
  BYTE b = 0;
  int i = 0;
  WORD w = 0;
  EXPECT_FALSE(AU(GetClientUpgradeType)(&b));
  EXPECT_FALSE(AU(GetIsWebServerInstalled)(&b));
  EXPECT_FALSE(AU(GetClientConnectionStatus)(&i));
  EXPECT_FALSE(AU(GetWebServerPort)(&w));
  EXPECT_FALSE(AU(GetClientSpecialDatVersion)(&w, &w));
  // The status getter cannot report an error, so an unknown folder also appears as 0.
  EXPECT_EQ(AU(GetAVUpgradeStatus)(), 0);
  EXPECT_FALSE(AU(SetPTPStatus)(1));
  EXPECT_FALSE(AU(SetClientSpecialDatVersion)(1, 2));
  EXPECT_FALSE(AU(SetRebootOnRedirValue)(1));
  EXPECT_FALSE(AU(GetRebootOnRedirValue)(&b));
  DWORD language = 0;
  EXPECT_FALSE(AU(GetClientLanguageId)(&language));
  // Readers that do not clear their output first leave it as it was.
  wchar_t name[16] = L"keep";
  EXPECT_FALSE(AU(GetWebVirtualDirectoryNameW)(name, 16));
  // With a known folder the same getter empties the buffer when the name is missing; here it fails
  // before reaching that step, so "keep" survives.
  EXPECT_EQ(std::wstring(name), L"keep");
  // Set again because the same variable was passed to GetClientConnectionStatus above.
  i = 7;
  EXPECT_FALSE(AU(GetAVDownloadUrlSrc)(&i));
  EXPECT_EQ(i, 7);
  char guid[100];
  EXPECT_FALSE(AU(GetClientGUIDText)(guid, sizeof(guid)));
  EXPECT_FALSE(AU(SetClientGUID)("x"));
}

TEST_F(StateSettings, ValuesCrossProcesses) {
  // A child process writes; the parent's next call reads it, and the other way round.
  const pid_t writer = fork();
  ASSERT_NE(writer, -1);
  // _exit ends the child at once, so it does not run the rest of the test, the fixture's cleanup
  // or the test runner's reporting. Exit code 0 means both writes succeeded.
  if (writer == 0) _exit(AU(SetPTPStatus)(9) && AU(SetClientGUID)("child-guid") ? 0 : 1);
  int status = 0;
  // Waiting first guarantees that the child has finished writing before the parent reads.
  ASSERT_EQ(waitpid(writer, &status, 0), writer);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  BYTE ptp = 0;
  ASSERT_TRUE(AU(GetPTPStatus)(&ptp));
  EXPECT_EQ(ptp, 9);
  char guid[64];
  ASSERT_TRUE(AU(GetClientGUID)(guid, sizeof(guid)));
  EXPECT_STREQ(guid, "child-guid");

  ASSERT_TRUE(AU(SetClientConnectionStatus)(3));
  const pid_t reader = fork();
  ASSERT_NE(reader, -1);
  if (reader == 0) {
    int value = 0;
    // The value travels back as the exit code, which carries only eight bits, so a small number
    // such as 3 is needed. The code 100 marks a failed read and cannot be mistaken for the
    // expected 3.
    _exit(AU(GetClientConnectionStatus)(&value) ? value : 100);
  }
  ASSERT_EQ(waitpid(reader, &status, 0), reader);
  EXPECT_EQ(WEXITSTATUS(status), 3);
}

}  // namespace
