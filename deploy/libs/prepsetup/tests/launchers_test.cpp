// The launchers: the arguments buildfetch is started with, and the requests that start nothing.
#include <filesystem>
#include <functional>

#include "deploy/libs/prepsetup/prepsetup.h"
#include "deploy/libs/prepsetup/tests/prepsetup_fixture.h"
#include "platform/kernel/sync.h"
#include "platform/process/hostproc.h"

#include <cerrno>

namespace prepsetup_test {
namespace {

using Args = std::vector<std::string>;

// The single `expected` field decides both checks: with a value the call must return true and
// buildfetch must record exactly these arguments; with none it must return false and leave no
// record.
struct LaunchCase {
  const char* name;
  std::function<bool()> call;
  std::optional<Args> expected;  // none: refused, nothing started
};

// Longer than MAX_PATH (260). The rows below expect such a text to count as empty, so the other of
// the pair stands in for it, and with no other the request is refused.
const std::string kLong300(300, 'a');
// 7 + 243 = 250 characters: each text is under 260, while the pair, at 500, is not. A 260 limit
// applied to the joined arguments would fail the row that passes it twice.
const std::string kLong250 = "http://" + std::string(243, 'b');

std::vector<LaunchCase> Cases() {
  return {
      {"install", [] { return PREPSETUP_EXPORT(PrepSetupInstall)("http://a/x", "http://b/y", 0); },
       Args{"http://a/x", "http://b/y"}},
      {"install stored", [] { return PREPSETUP_EXPORT(PrepSetupInstall)("", nullptr, 1); }, Args{"1"}},
      {"install null second", [] { return PREPSETUP_EXPORT(PrepSetupInstall)("http://a/x", nullptr, 0); },
       std::nullopt},
      {"patch slash both", [] { return PREPSETUP_EXPORT(PrepSetupApplyPatch)("http://a/sp", ""); },
       Args{"http://a/sp/", "http://a/sp/", "-CASP"}},
      {"patch first empty", [] { return PREPSETUP_EXPORT(PrepSetupApplyPatch)("", "http://b/sp"); },
       Args{"http://b/sp", "http://b/sp", "-CASP"}},
      {"patch slash kept", [] { return PREPSETUP_EXPORT(PrepSetupApplyPatch)("http://a/", "http://b"); },
       Args{"http://a/", "http://b", "-CASP"}},
      {"patch both empty", [] { return PREPSETUP_EXPORT(PrepSetupApplyPatch)("", ""); }, std::nullopt},
      {"sp and av",
       [] { return PREPSETUP_EXPORT(PrepSetupApplySPAndInstallAV)("http://s1", "http://s2", "http://p1", ""); },
       Args{"http://s1/[#^#]http://p1", "http://s2[#^#]http://p1", "-CASP"}},
      {"sp and av no product", [] { return PREPSETUP_EXPORT(PrepSetupApplySPAndInstallAV)("http://s1", "", "", ""); },
       std::nullopt},
      {"upgrade ua empty", [] { return PREPSETUP_EXPORT(PrepSetupApplyUpgrade)("", "http://i/u"); },
       Args{"http://i/u", "http://i/u", "-CAUPG"}},
      {"upgrade long pair", [] { return PREPSETUP_EXPORT(PrepSetupApplyUpgrade)(kLong250.c_str(), kLong250.c_str()); },
       Args{kLong250, kLong250, "-CAUPG"}},
      {"upgrade blank refused", [] { return PREPSETUP_EXPORT(PrepSetupApplyUpgrade)("http://a/ -caupg", ""); },
       std::nullopt},
      {"upgrade quote refused", [] { return PREPSETUP_EXPORT(PrepSetupApplyUpgrade)("http://a/\"x", ""); },
       std::nullopt},
      {"upgrade control refused", [] { return PREPSETUP_EXPORT(PrepSetupApplyUpgrade)("http://a/\nx", ""); },
       std::nullopt},
      {"upgrade 300 taken empty", [] { return PREPSETUP_EXPORT(PrepSetupApplyUpgrade)(kLong300.c_str(), "http://i"); },
       Args{"http://i", "http://i", "-CAUPG"}},
      {"upgrade 300 alone", [] { return PREPSETUP_EXPORT(PrepSetupApplyUpgrade)(kLong300.c_str(), ""); }, std::nullopt},
      {"special patch", [] { return PREPSETUP_EXPORT(PrepSetupApplySpecialPatch)("http://h/b", "http://1.2.3.4/b"); },
       Args{"http://h/b", "http://1.2.3.4/b", "-CASSP"}},
      {"new client", [] { return PREPSETUP_EXPORT(PrepSetupInstallNewClientRp)("http://a", "http://b"); },
       Args{"http://a", "http://b", "-carpupg"}},
      {"new client empty", [] { return PREPSETUP_EXPORT(PrepSetupInstallNewClientRp)("", ""); }, Args{"-carpupg"}},
      {"new client utf8", [] { return PREPSETUP_EXPORT(PrepSetupInstallNewClientRp)("http://caf\xC3\xA9", "x"); },
       Args{"http://caf\xC3\xA9", "x", "-carpupg"}},
      {"new client null", [] { return PREPSETUP_EXPORT(PrepSetupInstallNewClientRp)(nullptr, ""); }, std::nullopt},
  };
}

class Launchers : public InstalledAgent {};

TEST_F(Launchers, StartBuildfetchWithTheirArgumentsOrNothing) {
  for (const LaunchCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    // A record left by the previous row would satisfy StartedWith at once with the wrong
    // arguments, or make a refusal look like a start.
    Forget();
    const bool started = c.call();
    EXPECT_EQ(started, c.expected.has_value());
    if (c.expected) {
      EXPECT_EQ(StartedWith(), c.expected);
    } else {
      EXPECT_FALSE(Started());
    }
  }
}

// Service-pack texts go past one path; cut at 260 they would lose their mode word.
TEST_F(Launchers, LongServicePackTextIsHandedOverWhole) {
  const std::string sp(1500, 's');
  const std::string av(1000, 'p');
  ASSERT_TRUE(PREPSETUP_EXPORT(PrepSetupApplySPAndInstallAV)(sp.c_str(), "", av.c_str(), ""));
  const auto args = StartedWith();
  ASSERT_TRUE(args.has_value());
  // Each argument is 1500 + 1 + 5 + 1000 = 2506 characters: text, added slash, separator, product.
  // The empty second texts take the first ones, so both arguments are equal.
  EXPECT_EQ(*args, (Args{sp + "/[#^#]" + av, sp + "/[#^#]" + av, "-CASP"}));
}

TEST_F(Launchers, ReturnWithoutWaitingAndFailWhenNoProgram) {
  std::filesystem::remove(agent_.Host("buildfetch.exe"));
  EXPECT_FALSE(PREPSETUP_EXPORT(PrepSetupApplyUpgrade)("http://a", "http://b"));
  // Install can also start through the shell, and that way must fail too once the file is gone.
  EXPECT_FALSE(PREPSETUP_EXPORT(PrepSetupInstall)("http://a", "http://b", 0));
}

// Fails the first start it is asked for, as a machine short of processes would.
class FailFirstSpawn : public plat::HostProcessesWrapper {
 public:
  // The object is in force while it lives. Its destructor sets null rather than an earlier
  // override, so two of them must not overlap.
  FailFirstSpawn() : HostProcessesWrapper(plat::DefaultHostProcesses()) { plat::SetHostProcesses(this); }
  ~FailFirstSpawn() override { plat::SetHostProcesses(nullptr); }
  int Spawn(const plat::SpawnRequest& r, pid_t* pid, int* pidfd) override {
    // The counter rises on each call, so only the first sees 0 and gets EAGAIN, with `pid` and
    // `pidfd` untouched; later calls reach the wrapped implementation.
    if (failed_++ == 0) return EAGAIN;
    return target_.Spawn(r, pid, pidfd);
  }

 private:
  int failed_ = 0;
};

// The install request falls back to the shell when creating the process fails; the others answer
// false and start nothing.
TEST_F(Launchers, InstallFallsBackToTheShell) {
  {
    FailFirstSpawn seam;
    EXPECT_TRUE(PREPSETUP_EXPORT(PrepSetupInstall)("http://a/x", "http://b/y", 0));
  }
  EXPECT_EQ(StartedWith(), (Args{"http://a/x", "http://b/y"}));
  Forget();
  {
    // A new object counts from 0 again, so this request also meets the failure on its first start.
    FailFirstSpawn seam;
    EXPECT_FALSE(PREPSETUP_EXPORT(PrepSetupApplyUpgrade)("http://a", "http://b"));
  }
  EXPECT_FALSE(Started());
}

// buildfetch creates the plain name; the agent's name carries the version. Either means busy.
TEST_F(Launchers, BuildfetchRunningUnderEitherName) {
  using NameFn = BOOL(LPCSTR, LPSTR, int);
  auto* versionName =
      reinterpret_cast<NameFn*>(GetProcAddress(LoadedModule("editioninfo.dll"), "GetEventNameByVersionA"));
  ASSERT_NE(versionName, nullptr);
  char versioned[512] = {};
  ASSERT_TRUE(versionName("Global\\buildfetch_1.0", versioned, sizeof(versioned)));
  for (const std::string& name : {std::string("Global\\buildfetch_1.0"), std::string(versioned)}) {
    SCOPED_TRACE(name);
    // Checked before the event exists, so the true answer below can only come from it. In the
    // second round it also shows that closing the first event ended the busy state.
    EXPECT_FALSE(PREPSETUP_EXPORT(PrepSetupIsBuildfetchRunning)());
    // Created unsignalled and never set: its existence alone must count as running.
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, name.c_str());
    ASSERT_NE(event, nullptr);
    EXPECT_TRUE(PREPSETUP_EXPORT(PrepSetupIsBuildfetchRunning)());
    CloseHandle(event);
  }
  EXPECT_FALSE(PREPSETUP_EXPORT(PrepSetupIsBuildfetchRunning)());
}

TEST_F(Launchers, InstallerLogFilePathIsInTheAgentFolder) {
  WCHAR path[MAX_PATH] = {};
  ASSERT_TRUE(PREPSETUP_EXPORT(PrepSetupInstallerLogFilePath)(path));
  // The folder constant carries its own closing backslash, since the file name is appended
  // directly.
  EXPECT_EQ(std::wstring(path), std::wstring(agentkit::kAgentFolder) + L"instact.lst");
  EXPECT_FALSE(PREPSETUP_EXPORT(PrepSetupInstallerLogFilePath)(nullptr));
}

}  // namespace
}  // namespace prepsetup_test
