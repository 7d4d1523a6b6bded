/*
 * Exercises the handling of older agents end to end: reading their versions from App Paths
 * entries, choosing one that is older than the current agent, running its uninstaller, and
 * stopping and disabling its service. A version travels as a major and a minor number, and the
 * program name, the service name and the registry entry are all built from that pair. The fixtures
 * add fake installations first, then a test calls one function and compares its answer with the
 * recorded uninstaller starts, the service controls and the log. Tables that run several rows on
 * one machine clear the App Paths entries before each row, since an entry left behind would be
 * found again.
 */
#include "deploy/buildfetch/oldagent.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "deploy/buildfetch/tests/install_fixture.h"
#include "platform/base/paths.h"
#include "platform/base/textconv.h"
#include "platform/service/winsvc.h"
#include "platform/testing/services.h"
#include "support/agentutil/agentutil.h"
#include "support/agentutil/clientdb/clientdb.h"
#include "support/agentutil/clientdb/persistinfo.h"

namespace buildfetch {
namespace {

using plat::testing::WriteHostFile;
using testing::Narrow;

class OldAgentTest : public testing::InstallTest {};

// The defaulted equality lets EXPECT_EQ compare single versions as well as whole vectors of them.
struct Pair {
  int major;
  int minor;
  bool operator==(const Pair&) const = default;
};

// Reads only the first `count` rows of the fixed array, so the vector comparison checks number,
// order and values in one step.
std::vector<Pair> ListOf(const AgentVersionList& list) {
  std::vector<Pair> pairs;
  for (int i = 0; i < list.count; ++i) pairs.push_back({list.versions[i][0], list.versions[i][1]});
  return pairs;
}

TEST_F(OldAgentTest, VersionsComeFromBothViewsAtMostFive) {
  struct Entry {
    bool view32;
    const wchar_t* name;
  };
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    bool ok;
    std::vector<Pair> versions;
  };
  const std::vector<Case> cases = {
      {"32-bit view first; no digits is 3.0; other programs skipped",
       {{false, L"agentsvc.exe"}, {false, L"Scanner.exe"}, {true, L"agentsvc760.exe"}, {true, L"AGENTSVC706.EXE"}},
       true,
       {{7, 6}, {7, 60}, {3, 0}}},
      {"six entries give five",
       {{true, L"agentsvc1001.exe"},
        {true, L"agentsvc1002.exe"},
        {true, L"agentsvc1003.exe"},
        {false, L"agentsvc1004.exe"},
        {false, L"agentsvc1005.exe"},
        {false, L"agentsvc1006.exe"}},
       true,
       {{10, 1}, {10, 2}, {10, 3}, {10, 4}, {10, 5}}},
      {"ten digits fail the whole enumeration",
       {{true, L"agentsvc760.exe"}, {false, L"agentsvc1234567890.exe"}},
       false,
       {}},
      {"none", {}, true, {}},
  };
  for (const Case& c : cases) {
    ClearAppPaths();
    for (const Entry& e : c.entries) AddAppPath(e.view32, e.name, L"C:\\Old\\");
    // Both outputs start from known values; the 7 shows that the call itself writes the error
    // code.
    AgentVersionList list{};
    DWORD error = 7;
    EXPECT_EQ(GetClientAgentVersionsFromAppPaths(&list, &error), c.ok) << c.what;
    // Zero is expected for the failing ten-digit row too, so a caller can learn of that failure
    // from the return value alone.
    EXPECT_EQ(error, 0u) << c.what;
    // After a failure the contents of the list are left unchecked, so callers should not rely on
    // them.
    if (c.ok) {
      EXPECT_EQ(ListOf(list), c.versions) << c.what;
    }
  }
}

// The minor version is padded to two digits in the program name, which keeps 7.6 (706) apart from
// 7.60 (760); 3.0 has no digits at all. Building a name does not depend on the table of known
// versions: 7.61 and 10.10 are unknown and still get one.
TEST_F(OldAgentTest, VersionTableAndProgramNames) {
  struct Case {
    BYTE major, minor;
    bool known;
    const wchar_t* program;
  };
  const Case cases[] = {
      {3, 0, false, L"agentsvc.exe"},     {3, 50, true, L"agentsvc350.exe"},    {7, 6, true, L"agentsvc706.exe"},
      {7, 60, true, L"agentsvc760.exe"},  {7, 61, false, L"agentsvc761.exe"},   {10, 1, true, L"agentsvc1001.exe"},
      {10, 9, true, L"agentsvc1009.exe"}, {10, 10, false, L"agentsvc1010.exe"},
  };
  for (const Case& c : cases) {
    // The casts make the failure message print numbers; a BYTE would be streamed as a character.
    EXPECT_EQ(IsKnownOldAgentVersion(c.major, c.minor), c.known) << int(c.major) << "." << int(c.minor);
    WCHAR name[64] = {};
    ASSERT_TRUE(AgentServiceProgramName(c.major, c.minor, name, 64));
    EXPECT_STREQ(name, c.program);
  }
}

TEST_F(OldAgentTest, OnlyAnOlderAgentIsReported) {
  struct Case {
    std::vector<const wchar_t*> names;  // 32-bit view, in order
    Pair current;
    bool found;
    Pair version;
  };
  // In the first row 10.5 equals the current version and 10.7 is newer, so the search has to pass
  // over both and go on to 7.60 instead of giving up at the first entry that does not qualify.
  const std::vector<Case> cases = {
      {{L"agentsvc1005.exe", L"agentsvc1007.exe", L"agentsvc760.exe"}, {10, 5}, true, {7, 60}},
      {{L"agentsvc1005.exe"}, {10, 5}, false, {0, 0}},  // the same version is never reported
      {{L"agentsvc1006.exe"}, {10, 5}, false, {0, 0}},
      {{}, {10, 5}, false, {0, 0}},
  };
  for (const Case& c : cases) {
    ClearAppPaths();
    for (const wchar_t* name : c.names) AddAppPath(true, name, L"C:\\Old\\");
    const BYTE current[2] = {static_cast<BYTE>(c.current.major), static_cast<BYTE>(c.current.minor)};
    // Preset to 9.9 so that the rows without a result prove that the call resets the version to
    // 0.0.
    BYTE found[2] = {9, 9};
    DWORD error = 7;
    EXPECT_EQ(IsOldClientAgentInstalled(current, found, &error), c.found);
    // The extra parentheses are needed because the preprocessor would otherwise split the macro's
    // arguments at the comma inside the braces.
    EXPECT_EQ((Pair{found[0], found[1]}), c.version);
  }
}

// The folder is whatever stands before the last backslash, so a value ending in "\bin" loses that
// word just as a trailing backslash is lost. A value without a backslash has no folder and fails.
TEST_F(OldAgentTest, AppPathFolderDropsTheLastBackslash) {
  struct Case {
    const wchar_t* value;
    bool ok;
    const wchar_t* folder;
  };
  const Case cases[] = {{L"C:\\Old Agent\\", true, L"C:\\Old Agent"},
                        {L"C:\\Old Agent\\bin", true, L"C:\\Old Agent"},
                        {L"NoBackslash", false, L""}};
  for (const Case& c : cases) {
    ClearAppPaths();
    AddAppPath(true, L"agentsvc760.exe", c.value);
    // Its size is handed over as sizeof, in bytes and not in characters.
    WCHAR folder[260] = {};
    DWORD error = 0;
    const std::wstring key = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\agentsvc760.exe";
    // Only in the 32-bit view: found with the other-view flag alone.
    EXPECT_FALSE(GetRegAppPath(key.c_str(), folder, sizeof(folder), &error, false));
    EXPECT_EQ(GetRegAppPath(key.c_str(), folder, sizeof(folder), &error, true), c.ok) << Narrow(c.value);
    if (c.ok) {
      EXPECT_STREQ(folder, c.folder);
    }
  }
}

// An old agent's installation: its App Paths entry, its uninstaller, its settings (client GUID) and
// its client database (uninstall password).
class OldRemovalTest : public OldAgentTest {
 protected:
  // An empty `guid` leaves the settings file out. The password is stored only for versions below
  // 10; for later ones it is ignored.
  std::wstring Install(BYTE major, BYTE minor, const std::string& guid, const std::string& password) {
    WCHAR program[64] = {};
    AgentServiceProgramName(major, minor, program, 64);
    const std::wstring folder = L"C:\\Old Agent " + std::to_wstring(major) + L"." + std::to_wstring(minor);
    // The trailing backslash matters: the folder is cut at the last one, so without it the result
    // would be the parent folder.
    AddAppPath(true, program, folder + L"\\");
    PlaceProgram(folder + L"\\agentremove.exe");
    if (!guid.empty()) {
      WriteHostFile(HostOf(folder) + "/config/ovraconf.ini",
                    "[ADMIN_CONSOLE_CLIENT_AGENT_SECTION]\r\nclientguid=" + guid + "\r\n");
    }
    if (major < 10) {
      WCHAR dbFolder[260] = {};
      std::wcscpy(dbFolder, (folder + L"\\config\\").c_str());
      std::filesystem::create_directories(HostOf(folder) + "/config");
      void* db = nullptr;
      EXPECT_TRUE(CLOpenDatabaseWithPath(&db, dbFolder));
      // The password sits at offset 50 of a zero-filled record of 150 bytes, so it has to be
      // shorter than 100 bytes to fit and keep a terminating zero.
      unsigned char record[150] = {};
      std::memcpy(record + 50, password.data(), password.size());
      EXPECT_TRUE(CLSetDataByType(db, 2, 3, sizeof(record), record));
      CLCloseDatabase(db);
    }
    return folder;
  }

  // The credential the old agent's uninstaller derives from the same inputs.
  static std::string Expected(const std::string& machine, const std::string& guid, bool stamped) {
    BYTE key[260] = {};
    // Goes in as the capacity of the buffer; the value it holds after the call is used as the
    // key's length for the cipher.
    DWORD size = sizeof(key);
    EXPECT_TRUE(DeriveMasterKey(machine.c_str(), guid.c_str(), key, &size));
    char cipher[260] = {};
    EXPECT_TRUE(GenerateCipher(machine.c_str(), guid.c_str(), key, static_cast<int>(size), cipher, sizeof(cipher),
                               stamped ? TRUE : FALSE));
    return cipher;
  }
};

// Upgrade types 1 and 3 yield "withoutvzav", 0 and 2 yield "norvale", whatever the version.
// Whether a credential follows depends on the version alone and not on a simple threshold: 4.5 and
// 7.60 get a time-stamped one, 7.4 and 10.4 none, 10.5 and 10.9 one without a time.
TEST_F(OldRemovalTest, OptionsAndCredentialPerVersion) {
  char mac[260] = {};
  ASSERT_TRUE(getMAC(mac, sizeof(mac)));
  enum Credential { kNone, kStamped, kPlain };
  struct Case {
    BYTE major, minor;
    int upgradeType;
    std::string password;  // below 10: the old agent's uninstall password; empty takes the MAC
    const char* option;    // the word after "/silent"
    Credential credential;
  };
  const Case cases[] = {
      {7, 60, 1, "s3cret-pw", "withoutvzav", kStamped},
      {4, 5, 0, "", "norvale", kStamped},
      {7, 4, 2, "pw74", "norvale", kNone},
      {10, 4, 1, "", "withoutvzav", kNone},
      {10, 5, 0, "", "norvale", kPlain},
      {10, 9, 3, "", "withoutvzav", kPlain},
  };
  const std::string guid = "GUID-TEXT-OF-THE-OLD-AGENT";
  for (const Case& c : cases) {
    const std::string row = std::to_string(c.major) + "." + std::to_string(c.minor);
    ClearAppPaths();
    // The record of started programs is dropped for each row, so that the count of one below
    // covers this row's uninstaller only.
    std::filesystem::remove(root.Host("standins/starts.txt"));
    // From 10.5 on the GUID is read deciphered; the plain text stored here is none: it goes on empty.
    const bool readable = !(c.major >= 10 && c.minor >= 5);
    Install(c.major, c.minor, guid, c.password);
    // Higher than every version in the table, so each row counts as older.
    const BYTE current[2] = {11, 0};
    // A time-stamped credential carries the second it was made in: one of the two around the call.
    const std::string machine = c.major < 10 ? (c.password.empty() ? mac : c.password) : mac;
    const std::string before = Expected(machine, readable ? guid : "", c.credential == kStamped);
    ASSERT_TRUE(UninstallOldClientAgent(current, c.upgradeType)) << row;
    // Computed again after the call because the second may have changed in between; a stamped
    // credential has to equal one of the two values.
    const std::string after = Expected(machine, readable ? guid : "", c.credential == kStamped);

    const auto starts = Starts();
    // Stops the test here if nothing was started, as the next lines index into the record.
    ASSERT_EQ(starts.size(), 1u) << row;
    const std::vector<std::string>& s = starts[0];
    ASSERT_GE(s.size(), 4u) << row;
    // Item 0 is the program, 2 and 3 are the fixed words and 4 is the credential, if the version
    // takes one.
    EXPECT_EQ(s[0], "agentremove.exe");
    EXPECT_EQ(s[2], "/silent") << row;
    EXPECT_EQ(s[3], c.option) << row;
    const std::wstring log = Log();
    if (c.credential == kNone) {
      EXPECT_EQ(s.size(), 4u) << row;
    } else {
      ASSERT_EQ(s.size(), 5u) << row;
      EXPECT_TRUE(s[4] == before || s[4] == after) << row << ": " << s[4];
      if (c.credential == kPlain) {
        // Without a time stamp the same inputs give the same text, so both computed values have to
        // agree.
        EXPECT_EQ(before, after) << row;
      }
      // The credential is passed on the command line but must not show up in the log, and the same
      // goes for the password below.
      EXPECT_EQ(log.find(plat::Utf8ToWideLossy(s[4])), std::wstring::npos) << row;
    }
    // An empty password has to be skipped: searching for an empty string succeeds at position 0
    // and would look like a leak.
    if (!c.password.empty()) {
      EXPECT_EQ(log.find(plat::Utf8ToWideLossy(c.password)), std::wstring::npos) << row;
    }
    EXPECT_NE(log.find(L"Calling ExecFile() with path("), std::wstring::npos);
  }
}

// Two different ways to end without a removal, told apart by the log. 7.61 is older than 11.0 but
// is not in the version table; 11.0 equals the current version, so no older agent is reported in
// the first place. Both return false and start no uninstaller.
TEST_F(OldRemovalTest, UnknownOrNoOlderVersionRemovesNothing) {
  struct Case {
    BYTE major, minor;
    const wchar_t* logged;
  };
  const Case cases[] = {{7, 61, L"No old version found."}, {11, 0, L"IsOldClientAgentInstalled() Failed"}};
  for (const Case& c : cases) {
    ClearAppPaths();
    Install(c.major, c.minor, "GUID", "pw");
    const BYTE current[2] = {11, 0};
    EXPECT_FALSE(UninstallOldClientAgent(current, 1));
    EXPECT_TRUE(Starts().empty());
    EXPECT_NE(Log().find(c.logged), std::wstring::npos) << Narrow(c.logged);
  }
}

// Old agents' services under the service manager, each the stand-in service program.
class OldServiceTest : public OldAgentTest {
 protected:
  OldServiceTest() { manager_ = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS); }
  // The services are removed while the manager handle is still open, because the removal works
  // through it.
  ~OldServiceTest() override {
    plat::testing::RemoveServices(manager_, created_);
    CloseServiceHandle(manager_);
  }

  // Installs "Vuzori Dirad <major>.<minor>" and registers its program; `start` runs it.
  void Install(BYTE major, BYTE minor, bool start, DWORD startedState = SERVICE_RUNNING) {
    WCHAR program[64] = {};
    AgentServiceProgramName(major, minor, program, 64);
    const std::wstring image = L"C:\\Old\\" + std::wstring(program);
    PlaceProgram(image);
    // Unlike the program name, the service name does not pad the minor version: 7.6 runs
    // agentsvc706.exe as "Vuzori Dirad 7.6".
    const std::wstring name = L"Vuzori Dirad " + std::to_wstring(major) + L"." + std::to_wstring(minor);
    SC_HANDLE service = CreateServiceW(manager_, name.c_str(), name.c_str(), SERVICE_ALL_ACCESS,
                                       SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                       (L"\"" + image + L"\"").c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(service, nullptr) << GetLastError();
    // Recorded before the start is tried, so that a service that fails to start is still removed
    // by the destructor.
    created_.push_back(name);
    if (start) {
      ASSERT_TRUE(StartServiceW(service, 0, nullptr)) << GetLastError();
      // A caller passes another state for a service that leaves the running state by itself, since
      // waiting for SERVICE_RUNNING could miss it.
      ASSERT_TRUE(plat::testing::WaitForServiceState(service, startedState));
    }
    CloseServiceHandle(service);
    AddAppPath(true, program, L"C:\\Old\\");
  }

  std::pair<DWORD, DWORD> StateAndStart(const std::wstring& name) {
    return plat::testing::ServiceStateAndStart(manager_, name);
  }

  SC_HANDLE manager_ = nullptr;
  std::vector<std::wstring> created_;
};

TEST_F(OldServiceTest, OlderKnownAgentsAreStoppedAndDisabled) {
  // 7.60 stops slowly (three wait hints of 150 ms), 7.6 is stopped already, 10.5 is current, 3.0
  // ("agentsvc.exe") is not in the table: neither is touched.
  Tell("agentsvc760.exe", "hint=150\npending=3\n");
  Install(7, 60, true);
  Install(7, 6, false);
  Install(10, 5, true);
  Install(3, 0, true);
  const BYTE current[2] = {10, 5};
  DWORD error = 9;
  ASSERT_TRUE(StopOldClientAgents(current, &error));
  EXPECT_EQ(error, 0u);

  struct Expect {
    const wchar_t* name;
    DWORD state;
    DWORD start;
  };
  const Expect expected[] = {{L"Vuzori Dirad 7.60", SERVICE_STOPPED, SERVICE_DISABLED},
                             {L"Vuzori Dirad 7.6", SERVICE_STOPPED, SERVICE_DISABLED},
                             {L"Vuzori Dirad 10.5", SERVICE_RUNNING, SERVICE_AUTO_START},
                             {L"Vuzori Dirad 3.0", SERVICE_RUNNING, SERVICE_AUTO_START}};
  for (const Expect& e : expected) {
    EXPECT_EQ(StateAndStart(e.name), std::make_pair(e.state, e.start)) << Narrow(e.name);
  }
  // One stop control, to the running old agent only.
  EXPECT_EQ(Controls(), "agentsvc760.exe\t1\n");
  const std::wstring log = Log();
  // Comes from 7.6, which was never started. It is logged as an error, yet the whole call succeeds
  // and the service is still disabled.
  EXPECT_NE(log.find(L"[ERROR] Service is already stopped."), std::wstring::npos);
  EXPECT_NE(log.find(L"serviceStatusProcess.dwWaitHint (0)"), std::wstring::npos);
  EXPECT_NE(log.find(L"Service stopped successfully."), std::wstring::npos);
  // A version outside the table must not be logged as compatible either.
  EXPECT_EQ(log.find(L"Version (3.0) is compatible"), std::wstring::npos);
}

TEST_F(OldServiceTest, AStopUnderWayIsWaitedForWithoutAControl) {
  // The service begins to stop by itself once it runs and stays stop-pending for about a second.
  Tell("agentsvc1001.exe", "hint=200\npending=5\nselfstop=1\n");
  // Returns once the stop is pending, so the call below meets a stop that is already under way.
  Install(10, 1, true, SERVICE_STOP_PENDING);
  DWORD error = 9;
  // The version is packed with the minor number in the high byte and the major in the low one:
  // 0x010A is minor 1, major 0x0A, thus 10.1.
  EXPECT_TRUE(StopClientAgentService(0x010A, &error));
  EXPECT_EQ(error, 0u);
  EXPECT_EQ(StateAndStart(L"Vuzori Dirad 10.1").first, static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_EQ(Controls(), "");
  EXPECT_NE(Log().find(L"serviceStatusProcess.dwWaitHint (200)"), std::wstring::npos);
}

// Kind 2 disables the service and kind 1 makes it start automatically; any other kind tried here,
// 3, is refused. The rows share one service and depend on their order: row two undoes the first,
// and the last expects the start type that row two left.
TEST_F(OldServiceTest, StartTypeKinds) {
  Install(10, 2, false);
  struct Case {
    int kind;
    bool ok;
    DWORD start;
  };
  const Case cases[] = {{2, true, SERVICE_DISABLED}, {1, true, SERVICE_AUTO_START}, {3, false, SERVICE_AUTO_START}};
  for (const Case& c : cases) {
    DWORD error = 9;
    EXPECT_EQ(UpdateClientAgentServiceStatus(0x020A, c.kind, &error), c.ok) << c.kind;
    EXPECT_EQ(StateAndStart(L"Vuzori Dirad 10.2").second, c.start) << c.kind;
  }
  DWORD error = 0;
  // 0x030A stands for 10.3, while only 10.2 was installed.
  EXPECT_FALSE(UpdateClientAgentServiceStatus(0x030A, 2, &error));  // no such service
  EXPECT_NE(Log().find(L"OpenService Failed"), std::wstring::npos);
}

}  // namespace
}  // namespace buildfetch
