// The removal request: who may ask for it, the credential agentremove is started with, and what
// agentremove makes of it.
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "deploy/libs/prepsetup/prepsetup.h"
#include "deploy/libs/prepsetup/tests/prepsetup_fixture.h"
#include "platform/base/textconv.h"
#include "platform/crypto/wintrust.h"
#include "platform/kernel/sync.h"
#include "platform/registry/registry.h"
#include "standins/testing/install.h"
#include "tools/testpki/testpki.h"

namespace prepsetup_test {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

constexpr const wchar_t* kScannerKey = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\Scanner.exe";

enum class Signer { kNone, kMaker, kForeign, kStranger };

class Uninstall : public InstalledAgent {
 protected:
  void SetUp() override {
    InstalledAgent::SetUp();
    fs::copy_file(JOBSTUB_PROGRAM, agent_.Host("agentremove.exe"), fs::copy_options::overwrite_existing);
    // The build signed the library as the maker; the machine trusts the build's root.
    const std::string root = ReadText(SIGNING_ROOT);
    ASSERT_FALSE(root.empty());
    ASSERT_TRUE(CertAddEncodedCertificateToSystemStoreW(L"ROOT", reinterpret_cast<const BYTE*>(root.data()),
                                                        static_cast<DWORD>(root.size())));
    for (const testpki::CodeSigner* s : {&maker_, &foreign_, &stranger_}) {
      ASSERT_TRUE(s->cert);
      ASSERT_TRUE(testpki::AddToStore(L"ROOT", s->root.get()));
    }
  }

  const testpki::CodeSigner* SignerOf(Signer signer) {
    switch (signer) {
      case Signer::kMaker:
        return &maker_;
      case Signer::kForeign:
        return &foreign_;
      case Signer::kStranger:
        return &stranger_;
      default:
        return nullptr;
    }
  }

  // Runs the caller program from the machine, signed as asked; true when the request answered true.
  bool CallFrom(Signer signer, const char* argument = "") {
    const std::string caller = root_.Host("c/caller.exe");
    fs::copy_file(CALLER_PROGRAM, caller, fs::copy_options::overwrite_existing);
    if (const testpki::CodeSigner* s = SignerOf(signer)) {
      EXPECT_TRUE(testpki::SignFile(caller, *s));
    }
    const int status = std::system(("'" + caller + "' " + argument).c_str());
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 3);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  // The caller's log lines, as text.
  std::vector<std::string> LogLines() const {
    const std::string bytes = ReadText(root_.Host("c/caller.log"));
    std::wstring wide;
    plat::Utf16leToWide(bytes, wide);
    std::vector<std::string> lines;
    std::string line;
    for (char c : plat::WideToUtf8Lossy(wide)) {
      if (c == '\n') {
        lines.push_back(line);
        line.clear();
      } else if (c != '\r') {
        line += c;
      }
    }
    return lines;
  }

  // The caller's log, for a failure's message.
  std::string LogText() const {
    std::string text;
    for (const auto& line : LogLines()) text += line + "\n";
    return text;
  }

  // What agentremove wrote into the status file its second argument names.
  std::string Status() const {
    const std::string text = ReadText(root_.Host("c/Windows/norvale"));
    const size_t at = text.find("STATUS=");
    return at == std::string::npos ? "" : text.substr(at + 7, text.find_first_of("\r\n", at) - at - 7);
  }

  // No log of the machine holds the credential.
  void ExpectNoLogHolds(const std::string& credential) const {
    for (const auto& entry : fs::recursive_directory_iterator(root_.dir())) {
      if (!entry.is_regular_file() || entry.path().filename().string().find(".args") != std::string::npos) continue;
      const std::string bytes = ReadText(entry.path().string());
      std::wstring wide;
      std::string text = bytes;
      if (plat::Utf16leToWide(bytes.size() % 2 == 0 ? bytes : bytes.substr(1), wide)) {
        text += plat::WideToUtf8Lossy(wide);
      }
      EXPECT_EQ(text.find(credential), std::string::npos) << entry.path();
    }
  }

  void RemoveAgentRemove() const { fs::remove(agent_.Host("agentremove.exe")); }

  testpki::CodeSigner maker_ = testpki::NewCodeSigner(testpki::MakerName());
  testpki::CodeSigner foreign_ = testpki::NewCodeSigner(testpki::ForeignName());
  testpki::CodeSigner stranger_ = testpki::NewCodeSigner(testpki::StrangerName());
};

// A caller signed by the maker starts agentremove with the credential, which agentremove accepts:
// made from the MAC address text without the product, from the product's data with it.
TEST_F(Uninstall, MakerSignedCallerStartsAgentRemoveWithAValidKey) {
  for (const bool product : {false, true}) {
    SCOPED_TRACE(product ? "product installed" : "no product");
    if (product) {
      const std::string folder = root_.Host("c/Program Files/Norvale/Kestrix");
      standins::testing::InstallModule(folder, "prodquery.dll");
      plat::testing::WriteHostFile(folder + "/prodquery.ini", "[ProductQuery]\r\nVersion=22.1.0.14\r\n");
      HKEY key = nullptr;
      ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kScannerKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr),
                ERROR_SUCCESS);
      const std::wstring path = L"C:\\Program Files\\Norvale\\Kestrix\\";
      RegSetValueExW(key, L"Path", 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                     static_cast<DWORD>((path.size() + 1) * sizeof(wchar_t)));
      RegCloseKey(key);
    }
    Forget("agentremove.exe");
    fs::remove(root_.Host("c/Windows/norvale"));
    ASSERT_TRUE(CallFrom(Signer::kMaker)) << LogText();
    const auto args = StartedWith("agentremove.exe");
    ASSERT_TRUE(args.has_value());
    ASSERT_EQ(args->size(), 3u);
    EXPECT_EQ((*args)[0], "/silent");
    EXPECT_EQ((*args)[1], "norvale");
    EXPECT_FALSE((*args)[2].empty());
    EXPECT_EQ(Status(), "1");
    ExpectNoLogHolds((*args)[2]);
  }
}

// The credential binds the client's identity: once the client GUID changes, agentremove refuses it.
TEST_F(Uninstall, ChangedClientGuidMakesTheKeyInvalid) {
  ASSERT_TRUE(CallFrom(Signer::kMaker)) << LogText();
  const auto args = StartedWith("agentremove.exe");
  ASSERT_TRUE(args.has_value() && args->size() == 3);
  ASSERT_EQ(Status(), "1");
  fs::remove(root_.Host("c/Windows/norvale"));
  using SetGuid = bool(const char*);
  auto* setGuid = reinterpret_cast<SetGuid*>(GetProcAddress(LoadedModule("agentutil.dll"), "SetClientGUID"));
  ASSERT_NE(setGuid, nullptr);
  ASSERT_TRUE(setGuid("{0A1B2C3D-0000-4000-8000-00000000C0DE}"));
  Forget("agentremove.exe");
  const std::string command = "'" + agent_.Host("agentremove.exe") + "' /silent norvale '" + (*args)[2] + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_EQ(Status(), "114");
}

// Only the maker's programs, or programs of this library's own signer, may ask; a refusal logs one
// line and starts nothing.
TEST_F(Uninstall, RefusesCallersNotSignedByTheMakerOrTheLibrarysSigner) {
  struct Case {
    const char* name;
    Signer caller;
    Signer library;  // kMaker: as the build signed it
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"unsigned caller", Signer::kNone, Signer::kMaker, false},
      {"foreign company", Signer::kForeign, Signer::kMaker, false},
      {"stranger, library the maker's", Signer::kStranger, Signer::kMaker, false},
      {"stranger, library signed by the same", Signer::kStranger, Signer::kStranger, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.library != Signer::kMaker) {
      ASSERT_TRUE(testpki::SignFile(agent_.Host("prepsetup.dll"), *SignerOf(c.library)));
    }
    Forget("agentremove.exe");
    fs::remove(root_.Host("c/caller.log"));
    EXPECT_EQ(CallFrom(c.caller), c.allowed);
    if (c.allowed) {
      EXPECT_TRUE(StartedWith("agentremove.exe").has_value());
      continue;
    }
    EXPECT_FALSE(Started("agentremove.exe"));
    const auto lines = LogLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("[ERROR] Illegal Calling from C:\\caller.exe. Exit"), std::string::npos) << lines[0];
  }
}

// While buildfetch holds its event, under either name, nothing is started.
TEST_F(Uninstall, RefusedWhileBuildfetchRuns) {
  using NameFn = BOOL(LPCSTR, LPSTR, int);
  auto* versionName =
      reinterpret_cast<NameFn*>(GetProcAddress(LoadedModule("editioninfo.dll"), "GetEventNameByVersionA"));
  ASSERT_NE(versionName, nullptr);
  char versioned[512] = {};
  ASSERT_TRUE(versionName("Global\\buildfetch_1.0", versioned, sizeof(versioned)));
  for (const std::string& name : {std::string("Global\\buildfetch_1.0"), std::string(versioned)}) {
    SCOPED_TRACE(name);
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, name.c_str());
    ASSERT_NE(event, nullptr);
    EXPECT_FALSE(CallFrom(Signer::kMaker));
    CloseHandle(event);
    EXPECT_FALSE(Started("agentremove.exe"));
  }
}

// buildfetch itself holds the event while it runs: a request made meanwhile is refused.
TEST_F(Uninstall, RefusedWhileTheBuildFetcherHoldsItsEvent) {
  plat::testing::WriteHostFile(root_.Host("buildfetch.hold"), "");
  ASSERT_TRUE(PREPSETUP_EXPORT(PrepSetupApplyUpgrade)("http://a", "http://b"));
  ASSERT_TRUE(StartedWith("buildfetch.exe").has_value());
  for (int i = 0; i < 2000 && !fs::exists(root_.Host("buildfetch.held")); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(fs::exists(root_.Host("buildfetch.held")));
  EXPECT_TRUE(PREPSETUP_EXPORT(PrepSetupIsBuildfetchRunning)());
  EXPECT_FALSE(CallFrom(Signer::kMaker));
  fs::remove(root_.Host("buildfetch.hold"));
  EXPECT_FALSE(Started("agentremove.exe"));
  for (int i = 0; i < 2000 && PREPSETUP_EXPORT(PrepSetupIsBuildfetchRunning)(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_FALSE(PREPSETUP_EXPORT(PrepSetupIsBuildfetchRunning)());
}

// When creating the process fails, the shell starts agentremove with the same arguments; without
// the program there is nothing to start.
TEST_F(Uninstall, FallsBackToTheShell) {
  ASSERT_TRUE(CallFrom(Signer::kMaker, "failspawn")) << LogText();
  const auto args = StartedWith("agentremove.exe");
  ASSERT_TRUE(args.has_value());
  EXPECT_EQ(args->size(), 3u);
  EXPECT_EQ(Status(), "1");
  Forget("agentremove.exe");
  RemoveAgentRemove();
  EXPECT_FALSE(CallFrom(Signer::kMaker, "failspawn"));
  EXPECT_FALSE(CallFrom(Signer::kMaker));
}

}  // namespace
}  // namespace prepsetup_test
