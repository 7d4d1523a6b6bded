// The setup helper library: old agents' services, the debugger and compatibility-layer clean-up,
// string resources, the product's and the system's folders, and the trust feature.
#include "setup/installer/setuphelp.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cwctype>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/base/module.h"
#include "platform/base/paths.h"
#include "platform/base/textconv.h"
#include "platform/registry/registry.h"
#include "platform/service/winsvc.h"
#include "platform/testing/services.h"
#include "platform/testing/testkit.h"
#include "standins/testing/install.h"
#include "standins/testing/palstub.h"

namespace {

// The trailing backslash lets a test append a program name and get that program's own subkey, as
// in kOptions + L"notepad.exe".
constexpr const wchar_t* kOptions = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Image File Execution Options\\";
// Programs are value names under this key, not subkeys, and the same relative path is used in both
// the user's and the machine's hive.
constexpr const wchar_t* kLayers = L"Software\\Microsoft\\Windows NT\\CurrentVersion\\AppCompatFlags\\Layers";
// The "Path" value of this key tells the library where the product lives. Tests move the product
// by rewriting it, and with no entry the folder lookups fail.
constexpr const wchar_t* kScanner = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\Scanner.exe";

// Creates the key when it is missing, so a test can call this on an empty registry. A failed
// ASSERT leaves only this helper, not the test that called it.
void SetText(HKEY hive, const std::wstring& key, const wchar_t* name, const std::wstring& value) {
  HKEY handle = nullptr;
  ASSERT_EQ(RegCreateKeyExW(hive, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &handle, nullptr),
            ERROR_SUCCESS);
  // The byte count takes in the terminating null, as REG_SZ data should: L"C:\\Agent\\" has 9
  // characters and is stored as 10 * sizeof(WCHAR) bytes.
  ASSERT_EQ(RegSetValueExW(handle, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                           static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR))),
            ERROR_SUCCESS);
  RegCloseKey(handle);
}

// A key that cannot be opened for reading for whatever reason counts as absent.
bool KeyExists(HKEY hive, const std::wstring& key) {
  HKEY handle = nullptr;
  if (RegOpenKeyExW(hive, key.c_str(), 0, KEY_READ, &handle) != ERROR_SUCCESS) return false;
  RegCloseKey(handle);
  return true;
}

// With neither a buffer nor a size pointer RegGetValueW only reports whether the value is there,
// and RRF_RT_ANY keeps its type from mattering.
bool ValueExists(HKEY hive, const std::wstring& key, const wchar_t* name) {
  return RegGetValueW(hive, key.c_str(), name, RRF_RT_ANY, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
}

// The folder of the running test program, with its closing backslash; tests append L"Config\\" to
// it directly. EXPECT is used because a fatal ASSERT cannot return from a function that yields a
// value.
std::wstring ProgramFolder() {
  WCHAR folder[MAX_PATH] = {};
  EXPECT_TRUE(setup::GetModulePath(folder, MAX_PATH));
  return folder;
}

// Works on its own copy, so the caller can still compare against the text in its first letter
// case.
std::wstring Upper(std::wstring text) {
  for (wchar_t& c : text) c = static_cast<wchar_t>(std::towupper(c));
  return text;
}

// The test framework builds a new fixture object for each test, so registry entries and files made
// under one sysroot do not reach the next test.
class SetupHelpers : public ::testing::Test {
 protected:
  plat::testing::TempSysroot root_;
};

TEST_F(SetupHelpers, StopPollingKeepsTheWaitHintInBounds) {
  // Pairs of wait hint and expected poll time in milliseconds. The hint is used as it is between
  // 100 and 10000, both included: 99 is raised to 100, 3000 stays, 60000 is cut to 10000.
  const std::vector<std::pair<DWORD, DWORD>> cases = {
      {0, 100}, {99, 100}, {3000, 3000}, {10000, 10000}, {60000, 10000}};
  for (const auto& [hint, poll] : cases) EXPECT_EQ(setup::ServiceStopPollMs(hint), poll) << hint;
}

TEST_F(SetupHelpers, StoppingAServiceThatIsNotRunning) {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(manager, nullptr);
  // The service is created but never started, so it is already stopped when the call under test
  // looks it up by the version in its name.
  SC_HANDLE service = CreateServiceW(manager, L"Vuzori Dirad 10.5", L"Vuzori Dirad 10.5", SERVICE_ALL_ACCESS,
                                     SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                     L"C:\\Agent\\agentsvc.exe", nullptr, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(service, nullptr);
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  // Starts at a value the call would not leave by chance: reading 0 afterwards proves that success
  // writes the error.
  DWORD error = 9;
  EXPECT_TRUE(setup::StopClientAgentServiceByVersion(setup::AgentVersion(10, 5), &error));
  EXPECT_EQ(error, 0u);
  // No service carries version 10.6, so this fails, whereas the stopped 10.5 service above counted
  // as success.
  EXPECT_FALSE(setup::StopClientAgentServiceByVersion(setup::AgentVersion(10, 6), &error));
  // A null error pointer is refused even though the service for 10.5 exists.
  EXPECT_FALSE(setup::StopClientAgentServiceByVersion(setup::AgentVersion(10, 5), nullptr));
}

// Services of agent versions, running the layer's test service, with their App Paths entries.
class OldAgents : public SetupHelpers {
 protected:
  void SetUp() override {
    manager_ = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager_, nullptr);
  }
  void TearDown() override {
    // Must come before the manager handle is closed, since the services are removed through it.
    // The sysroot is a member and outlives TearDown, so it is still there while they go.
    plat::testing::RemoveServices(manager_, created_);
    CloseServiceHandle(manager_);
  }

  static std::wstring Name(const char* version) { return L"Vuzori Dirad " + plat::Utf8ToWideLossy(version); }

  // Sets up one agent version as the library expects to find it: an automatic service named after
  // the version plus an App Paths entry. Call it through ASSERT_NO_FATAL_FAILURE, because its own
  // asserts return only from here.
  void Install(const char* version, const wchar_t* appPathsKey, bool running) {
    // The quotes keep a program path with spaces in one piece, apart from the "run" argument.
    const std::wstring image = L"\"" + plat::HostToWindowsPath(SVCTEST_SERVICE) + L"\" run";
    const std::wstring name = Name(version);
    SC_HANDLE service = CreateServiceW(manager_, name.c_str(), name.c_str(), SERVICE_ALL_ACCESS,
                                       SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                       image.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(service, nullptr) << GetLastError();
    // Noted before the start is tried, so that TearDown also removes a service whose start failed.
    created_.push_back(name);
    if (running) {
      ASSERT_TRUE(StartServiceW(service, 0, nullptr)) << GetLastError();
      // StartServiceW can return while the service is still starting. Without the wait, a later
      // check for SERVICE_RUNNING could see the pending state.
      ASSERT_TRUE(plat::testing::WaitForServiceState(service, SERVICE_RUNNING));
    }
    CloseServiceHandle(service);
    // The clean-up learns the installed versions from App Paths, so a service without this entry
    // would not stand for an installed agent.
    SetText(HKEY_LOCAL_MACHINE, std::wstring(kAppPaths) + appPathsKey, L"Path", L"C:\\Agent\\");
  }

  // The service's state and start type.
  std::pair<DWORD, DWORD> State(const char* version) {
    return plat::testing::ServiceStateAndStart(manager_, Name(version));
  }

  static constexpr const wchar_t* kAppPaths = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\";
  SC_HANDLE manager_ = nullptr;
  std::vector<std::wstring> created_;
};

TEST_F(OldAgents, OlderListedVersionsAreStoppedAndDisabled) {
  struct Agent {
    const char* version;
    const wchar_t* appPathsKey;
    DWORD state;  // afterwards
    DWORD startType;
  };
  // Key names hold the major number and a two-digit minor one, so 10.5 is 1005 and 7.60 is 760, in
  // either letter case. The 10.10 row guards the comparison: as numbers it is newer than 10.6,
  // though as text it would sort before it.
  const Agent agents[] = {
      {"10.5", L"AGENTSVC1005.EXE", SERVICE_STOPPED, SERVICE_DISABLED},
      {"7.60", L"agentsvc760.exe", SERVICE_STOPPED, SERVICE_DISABLED},
      {"10.6", L"agentsvc1006.exe", SERVICE_RUNNING, SERVICE_AUTO_START},   // the current one
      {"10.10", L"agentsvc1010.exe", SERVICE_RUNNING, SERVICE_AUTO_START},  // newer
      {"8.0", L"agentsvc800.exe", SERVICE_RUNNING, SERVICE_AUTO_START},     // not an old version
  };
  // All of them run with automatic start beforehand, so a changed state or start type can only
  // come from the call under test.
  for (const Agent& a : agents) ASSERT_NO_FATAL_FAILURE(Install(a.version, a.appPathsKey, true));
  // Major number first, then minor: this is version 10.6.
  const BYTE current[2] = {10, 6};
  DWORD error = 9;
  EXPECT_TRUE(setup::StopOldClientAgents(current, &error));
  EXPECT_EQ(error, 0u);
  for (const Agent& a : agents) {
    EXPECT_EQ(State(a.version), std::make_pair(a.state, a.startType)) << a.version;
  }
}

TEST_F(OldAgents, StartTypeKinds) {
  ASSERT_NO_FATAL_FAILURE(Install("10.5", L"agentsvc1005.exe", false));
  struct Case {
    int kind;
    bool result;
    DWORD startType;  // afterwards
  };
  // The rows run in order on one service. Kinds 3 and 0 are refused and must leave the
  // SERVICE_DISABLED set by the first row; the last row then shows that the change can be undone.
  const Case cases[] = {
      {setup::kStartDisabled, true, SERVICE_DISABLED},
      {3, false, SERVICE_DISABLED},
      {0, false, SERVICE_DISABLED},
      {setup::kStartAutomatic, true, SERVICE_AUTO_START},
  };
  for (const Case& c : cases) {
    DWORD error = 9;
    EXPECT_EQ(setup::SetClientAgentServiceStartType(setup::AgentVersion(10, 5), c.kind, &error), c.result) << c.kind;
    // The error is 0 for refused kinds too, so only the return value tells a caller that nothing
    // was changed.
    EXPECT_EQ(error, 0u);
    EXPECT_EQ(State("10.5").second, c.startType) << c.kind;
  }
  DWORD error = 9;
  // Version 10.4 has no service, and the next call has a valid service but nowhere to put the
  // error; both fail.
  EXPECT_FALSE(setup::SetClientAgentServiceStartType(setup::AgentVersion(10, 4), setup::kStartDisabled, &error));
  EXPECT_FALSE(setup::SetClientAgentServiceStartType(setup::AgentVersion(10, 5), setup::kStartDisabled, nullptr));
}

TEST_F(OldAgents, StopOldClientAgentsErrors) {
  DWORD error = 9;
  EXPECT_FALSE(setup::StopOldClientAgents(nullptr, &error));
  EXPECT_EQ(error, setup::kStopOldNoVersion);
  const BYTE current[2] = {10, 6};
  // No App Paths key in either view: the installed versions cannot be read.
  for (const wchar_t* key : {L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths",
                             L"SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\App Paths"}) {
    // Both the 64-bit and the 32-bit view have to go, or versions could still be read from the
    // other one. The result is not checked here because the key may never have existed; the next
    // line settles it.
    SHDeleteKeyW(HKEY_LOCAL_MACHINE, key);
    ASSERT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, key));
  }
  // The version is valid this time, so the failure comes from the missing list and has its own
  // code, distinct from kStopOldNoVersion.
  EXPECT_FALSE(setup::StopOldClientAgents(current, &error));
  EXPECT_EQ(error, setup::kStopOldNoVersionList);
}

TEST_F(SetupHelpers, DebuggerEntriesOfTheSystemsProgramsGoWhole) {
  struct Entry {
    std::wstring key;
    bool debugger;
    bool kept;
  };
  // The presence of a Debugger value decides, and then the whole key is deleted: for agentsvc.exe
  // GlobalFlag goes as well. A matching program without that value keeps its key, and so does a
  // foreign program with one.
  const std::vector<Entry> entries = {
      {L"agentsvc.exe", true, false},    // any letter case, with its other values
      {L"BuildFetch.EXE", false, true},  // no debugger: left alone
      {L"notepad.exe", true, true},      // not one of the system's programs
  };
  for (const Entry& e : entries) {
    // Written for every entry, so that each key exists beforehand and the one without a debugger
    // is not simply absent.
    SetText(HKEY_LOCAL_MACHINE, kOptions + e.key, L"GlobalFlag", L"0");
    if (e.debugger) SetText(HKEY_LOCAL_MACHINE, kOptions + e.key, L"Debugger", L"C:\\dbg.exe");
  }
  DWORD error = 77;
  EXPECT_TRUE(setup::CleanDebuggerRegKeys(&error));
  // Success leaves the caller's error as it was, unlike the service calls, which set it to 0.
  EXPECT_EQ(error, 77u);
  for (const Entry& e : entries) EXPECT_EQ(KeyExists(HKEY_LOCAL_MACHINE, kOptions + e.key), e.kept) << e.key;
  EXPECT_FALSE(setup::CleanDebuggerRegKeys(nullptr));
}

TEST_F(SetupHelpers, DebuggerCleanUpWithoutTheOptionsKey) {
  DWORD error = 0;
  // Nothing has created the options key here. Deleting for one named program reports failure,
  // while the clean-up over all programs takes the same situation as nothing to do and succeeds.
  EXPECT_FALSE(setup::DeleteDebuggerRegKeyOfProgram(L"AGENTSVC.EXE", &error));
  EXPECT_TRUE(setup::CleanDebuggerRegKeys(&error));
}

TEST_F(SetupHelpers, CompatibilityLayersOfTheSystemsProgramsGoInBothHives) {
  struct Value {
    const wchar_t* name;
    bool kept;
  };
  // Value names are program paths, and only the part after the last backslash is compared, in any
  // letter case. It must match as a whole: buildfetch.exe.bak begins with a listed name and is
  // still kept.
  const std::vector<Value> values = {
      {L"C:\\Any\\Folder\\BuildFetch.exe", false},
      {L"C:\\Any\\buildfetch.exe.bak", true},
      {L"D:\\x\\AGENTREMOVE.exe", false},
      {L"agentsvc.exe", false},  // a bare name is its own file name
      {L"C:\\Tools\\other.exe", true},
  };
  // Both hives get the same values, so a clean-up that handled only one of them would fail in the
  // other.
  for (HKEY hive : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
    for (const Value& v : values) SetText(hive, kLayers, v.name, L"WINXPSP3");
  }
  DWORD error = 77;
  EXPECT_TRUE(setup::CleanAppCompatFlagsRegValues(&error));
  EXPECT_EQ(error, 77u);
  for (HKEY hive : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
    for (const Value& v : values) EXPECT_EQ(ValueExists(hive, kLayers, v.name), v.kept) << v.name;
  }
}

TEST_F(SetupHelpers, StringResourceFallbacks) {
  standins::testing::InstallModule(root_.Host("c/Setup"), "agentres.dll");
  HMODULE module = LoadLibraryExW(L"C:\\Setup\\agentres.dll", nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  ASSERT_NE(module, nullptr);
  struct Case {
    UINT id;
    int chars;
    bool found;
    std::wstring text;
  };
  // A missing resource fails but still leaves the longest fallback that fits with its null:
  // "Resource not found." has 19 characters and needs 20, "N/A" needs 4, and a buffer of 3 gets an
  // empty text.
  const std::vector<Case> cases = {
      {9999, 3, false, L""},
      {9999, 4, false, L"N/A"},
      {9999, 20, false, L"Resource not found."},
      {3001, 260, true, L"Kestrix"},
  };
  for (const Case& c : cases) {
    // Filled with '#' instead of nulls, so the text comes out right only if the function writes
    // its own terminator.
    std::vector<WCHAR> buffer(c.chars, L'#');
    EXPECT_EQ(setup::LoadStringResourceW(module, c.id, buffer.data(), c.chars), c.found) << c.chars;
    EXPECT_EQ(std::wstring(buffer.data()), c.text) << c.chars;
    std::vector<char> narrow(c.chars, '#');
    EXPECT_EQ(setup::LoadStringResourceA(module, c.id, narrow.data(), c.chars), c.found) << c.chars;
    // The narrow variant writes UTF-8, hence the conversion before comparing it with the same
    // expected text.
    EXPECT_EQ(plat::Utf8ToWideLossy(narrow.data()), c.text) << c.chars;
  }
  WCHAR text[8];
  EXPECT_FALSE(setup::LoadStringResourceW(nullptr, 3001, text, 8));
  FreeLibrary(module);
}

TEST_F(SetupHelpers, ProductFolderAsTheProgramWritesIt) {
  const std::wstring own = ProgramFolder();
  WCHAR path[MAX_PATH] = {};
  // Without an App Paths entry there is no product folder, and so the program cannot be running
  // from it either.
  EXPECT_FALSE(setup::CFGetNorvalePathW(path, MAX_PATH));  // no entry
  EXPECT_FALSE(setup::IsRunningFromProductFolder());

  // The stored letter case differs from the folder's real one on purpose. CFGetNorvalePathW gives
  // back the real spelling, while GetVZPath further down returns the stored text untouched.
  SetText(HKEY_LOCAL_MACHINE, kScanner, L"Path", Upper(own));
  ASSERT_TRUE(setup::CFGetNorvalePathW(path, MAX_PATH));
  EXPECT_EQ(std::wstring(path), own);
  EXPECT_TRUE(setup::IsRunningFromProductFolder());
  ASSERT_TRUE(setup::GetProductConfigPathW(path, MAX_PATH));
  EXPECT_EQ(std::wstring(path), own + L"Config\\");
  // Four bytes for each character leave room for a path that grows when it is turned into UTF-8.
  char narrow[MAX_PATH * 4] = {};
  ASSERT_TRUE(setup::GetProductConfigPathA(narrow, sizeof(narrow)));
  EXPECT_EQ(plat::Utf8ToWideLossy(narrow), own + L"Config\\");
  WCHAR stored[512] = {};
  ASSERT_TRUE(setup::GetVZPath(stored));
  EXPECT_EQ(std::wstring(stored), Upper(own));
  bool inside = false;
  WCHAR self[MAX_PATH] = {};
  ASSERT_GT(GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
  ASSERT_TRUE(setup::IsPathInProductFolder(self, &inside));
  EXPECT_TRUE(inside);
  std::filesystem::create_directories(root_.Host("c/Windows"));
  // The return value says whether the question could be answered, and the flag holds the answer:
  // here the call succeeds and the flag turns from true to false.
  ASSERT_TRUE(setup::IsPathInProductFolder(L"C:\\Windows", &inside));
  EXPECT_FALSE(inside);

  // No such folder is made in the sysroot, so there is no spelling on disk to take over and the
  // stored path comes back as written.
  SetText(HKEY_LOCAL_MACHINE, kScanner, L"Path", L"C:\\Program Files\\Norvale\\");
  ASSERT_TRUE(setup::CFGetNorvalePathW(path, MAX_PATH));
  EXPECT_EQ(std::wstring(path), L"C:\\Program Files\\Norvale\\");
  EXPECT_FALSE(setup::IsRunningFromProductFolder());
  EXPECT_FALSE(setup::CFGetNorvalePathW(path, 5));  // does not fit
}

TEST_F(SetupHelpers, SystemFolders) {
  WCHAR path[MAX_PATH] = {};
  DWORD error = 0;
  ASSERT_TRUE(setup::GetSystemDirPath(path, MAX_PATH, &error));
  EXPECT_EQ(std::wstring(path), L"C:\\Windows\\System32\\");
  ASSERT_TRUE(setup::GetSystemFilePath(L"shell32.dll", path, MAX_PATH));
  EXPECT_EQ(std::wstring(path), L"C:\\Windows\\System32\\shell32.dll");
  char narrow[MAX_PATH] = {};
  ASSERT_TRUE(setup::GetSystemFilePathA("kernel32.dll", narrow, MAX_PATH));
  EXPECT_STREQ(narrow, "C:\\Windows\\System32\\kernel32.dll");
  // The folder with its closing backslash has 20 characters and needs 21 with the null, so 10 is
  // too small and the error must be set.
  EXPECT_FALSE(setup::GetSystemDirPath(path, 10, &error));
  EXPECT_NE(error, 0u);
  // Twenty characters do not even hold the folder with its null; the full path has 31 characters
  // and needs 32.
  EXPECT_FALSE(setup::GetSystemFilePath(L"shell32.dll", path, 20));
  EXPECT_FALSE(setup::GetSystemFilePath(nullptr, path, MAX_PATH));
  // The 32-bit folder exists on a 64-bit machine only.
  error = 0;
  if (setup::GetSysWow64DirPath(path, MAX_PATH, &error)) {
    EXPECT_EQ(std::wstring(path), L"C:\\Windows\\SysWOW64\\");
    ASSERT_TRUE(setup::GetSysWow64FilePathA("a.dll", narrow, MAX_PATH));
    EXPECT_STREQ(narrow, "C:\\Windows\\SysWOW64\\a.dll");
  } else {
    // The one accepted reason for failing, the code Windows gives for this folder on a 32-bit
    // system. Another error means a real fault.
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED));
  }
}

TEST_F(SetupHelpers, TextCopies) {
  char buffer[4] = {};
  // Each of the two letters takes two bytes in UTF-8, which with the null makes 5. One letter
  // needs 3, and the next call shows that an exact fit is enough.
  EXPECT_FALSE(setup::ConvertWideCharToUTF8Buffer(L"\u00e9\u00e9", buffer, 4));  // needs 5 bytes
  EXPECT_TRUE(setup::ConvertWideCharToUTF8Buffer(L"\u00e9", buffer, 3));
  EXPECT_STREQ(buffer, "\xc3\xa9");
  // Unlike the conversion above, this copy cuts text that is too long and still succeeds: 4 bytes
  // hold "abc" and the null. Only a buffer without room for the null is refused.
  EXPECT_TRUE(setup::CopyTextA("abcdef", buffer, 4));
  EXPECT_STREQ(buffer, "abc");
  EXPECT_FALSE(setup::CopyTextA("abc", buffer, 0));
}

class TrustFeature : public SetupHelpers {
 protected:
  void SetUp() override {
    palstub_.Install();
    // The path has no closing backslash here, so the library has to find the feature's module with
    // the folder written this way too.
    SetText(HKEY_LOCAL_MACHINE, kScanner, L"Path", L"C:\\Program Files\\Norvale");
  }

  // Built from root_, which belongs to the base class and therefore already exists when this
  // member is initialised.
  const standins::testing::PalstubFolder palstub_{root_.Host("c/Program Files/Norvale")};
};

TEST_F(TrustFeature, AsksThePalisorFeature) {
  const std::string pid = std::to_string(getpid());
  struct Case {
    const char* name;
    std::string settings;
    bool result;
    DWORD error;
    std::string calls;
  };
  // An unsupported or absent feature gives false with error 0, so callers can tell it from a
  // refusal, which passes on the feature's own code, here 5. The calls name this process's id and
  // are recorded only when they go through.
  const std::vector<Case> cases = {
      {"unsupported", "Supported=0\n", false, 0, ""},
      {"not installed", "Installed=0\n", false, 0, ""},
      {"refused", "TrustMeError=5\n", false, 5, ""},
      {"trusted", "", true, 0, "trustme " + pid + "\nuntrustme " + pid + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    palstub_.Configure(c.settings);
    // Preset to 99 before each call, so an expected 0 must have been written by that call.
    DWORD error = 99;
    EXPECT_EQ(setup::TrustMe(&error), c.result);
    EXPECT_EQ(error, c.error);
    error = 99;
    EXPECT_EQ(setup::UntrustMe(&error), c.result);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(palstub_.Calls(), c.calls);
  }
}

TEST_F(SetupHelpers, TrustWithoutTheProduct) {
  DWORD error = 99;
  EXPECT_FALSE(setup::TrustMe(&error));
  // A product that is not installed is no error. Once an entry names a folder without the feature,
  // as below, the failure does carry a code, and the 0 left here proves that the second call set
  // it.
  EXPECT_EQ(error, 0u);
  SetText(HKEY_LOCAL_MACHINE, kScanner, L"Path", L"C:\\Nowhere");
  EXPECT_FALSE(setup::TrustMe(&error));
  EXPECT_NE(error, 0u);
}

}  // namespace
