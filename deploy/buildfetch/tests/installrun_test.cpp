// The setup's run and the actions on its result, with the setup stand-in as the setup (its exit
// code and the INSTSTS.JSON it writes where it finds the agent, as told), and the stand-in program as
// the restart prompt and the agent's service program.
#include "deploy/buildfetch/installrun.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "deploy/buildfetch/bflog.h"
#include "deploy/buildfetch/reboot.h"
#include "deploy/buildfetch/tests/install_fixture.h"
#include "platform/registry/registry.h"
#include "platform/sysinfo/accounts.h"

namespace buildfetch {
namespace {

// Answers 0 and reports success, so the code under test reads a fixed setting and never the
// machine's own.
bool NeverAutoRestart(BYTE* value) {
  *value = 0;
  return true;
}
bool IgnoreAutoRestart(BYTE) { return true; }
// At namespace scope because the fixture hands out its address, which has to stay valid for as
// long as a test runs.
const RestartSettingAccess kNoAutoRestart{NeverAutoRestart, IgnoreAutoRestart};

class InstallRunTest : public testing::InstallTest {
 protected:
  // The body may use setup although it is declared further down: members are initialised before
  // the constructor body, and agent comes from the base class.
  InstallRunTest() {
    // The same folder is entered in both registry views, so a lookup through either one leads to
    // the same agent.
    AddAppPath(false, L"AGENTSVC.EXE", agent);
    AddAppPath(true, L"AGENTSVC.EXE", agent);
    PlaceProgram(setup, SETUP_PROGRAM);
    PlaceProgram(agent + kRestartPrompt);
    PlaceProgram(agent + L"agentsvc.exe");
    HKEY k = nullptr;
    RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\SimulatedMachine\\Console", 0, nullptr, 0, KEY_WRITE, nullptr, &k,
                    nullptr);
    const std::wstring user = L"alice";
    // The size of a REG_SZ value is in bytes and counts the terminating null: for "alice" it is (5
    // + 1) * sizeof(wchar_t).
    RegSetValueExW(k, L"UserName", 0, REG_SZ, reinterpret_cast<const BYTE*>(user.c_str()),
                   static_cast<DWORD>((user.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(k);
    SetRestartSettingAccess(&kNoAutoRestart);
  }
  // Both settings are made through free functions and outlast the fixture object, so they are put
  // back here; otherwise a 300 ms limit set by one test would still apply to the next.
  ~InstallRunTest() override {
    SetRestartSettingAccess(nullptr);
    SetSetupWaitLimit(kDefaultSetupWaitMs);
  }

  // Field 0 of a recorded start is the file name and the arguments come last, which is why the
  // tests compare back().
  std::vector<std::vector<std::string>> StartsOf(const std::string& name) const {
    std::vector<std::vector<std::string>> out;
    for (const auto& s : Starts()) {
      if (!s.empty() && s[0] == name) out.push_back(s);
    }
    return out;
  }
  // Gives nullopt for a file that cannot be opened, so a missing marker differs from an empty one.
  // Binary mode keeps the marker's bytes as they are.
  std::optional<std::string> Read(const std::string& relative) const {
    std::ifstream in(AgentHost(relative), std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  const std::wstring setup = agent + L"build\\setup.exe";
  // Unescaped, the text ends in three backslashes and a quote. That last quote is taken literally,
  // so the opening quote is never closed and the space in "Program Files" does not split the
  // argument.
  const std::wstring parameters = L"\"C:\\Program Files\\Norvale\\\\\\\"";
};

TEST_F(InstallRunTest, SetupResultGivesNumberAndActions) {
  struct Case {
    const char* what;
    std::string exitCode;
    const char* json;  // null: no INSTSTS.JSON
    int returned;
    DWORD error;
    DWORD installerResult;  // 0: not set
    const char* prompt;     // null: none shown
    int markerResult;       // -1: no marker
  };
  // With exit code 0 the "ecd" number decides: 110 gives error 567, a prompt and a marker, while
  // 4242 gives 563 and neither. With 138, 117, 130 or 5001 the exit code decides alone: the JSON
  // holds 1, yet the installer result stays 0.
  const std::vector<Case> cases = {
      {"restart needed after setup", "0", "{\"ecd\":110}", 0, 567, 110, "BUILDFETCH=MSG_MANUAL_REBOOT_NATIVE", 110},
      {"restart for an upgrade", "0", "{\"ecd\":126}", 0, 566, 126, "BUILDFETCH=MSG_MANUAL_REBOOT_UPGRADE", 126},
      {"other result", "0", "{\"ecd\":4242}", 0, 563, 4242, nullptr, -1},
      {"self protection: json unread", "138", "{\"ecd\":1}", 0, 703, 0, "BUILDFETCH=MSG_MANUAL_REBOOT_UPGRADE", 138},
      {"corrupt setup", "117", "{\"ecd\":1}", 0, 704, 0, nullptr, -1},
      {"setup failed early", "130", "{\"ecd\":1}", 0, 557, 0, nullptr, -1},
      // Beyond the host's 8 bits (5001 & 0xFF is 137, no failure): the whole code is seen.
      {"setup failed, code beyond 8 bits", "5001", "{\"ecd\":1}", 0, 557, 0, nullptr, -1},
      {"array", "0", "[1]", 0, 555, 0, nullptr, -1},
      {"no ecd", "0", "{\"x\":1}", 0, 555, 0, nullptr, -1},
      {"not json", "0", "ecd=1", 0, 555, 0, nullptr, -1},
      {"no result file", "0", nullptr, 0, 555, 0, nullptr, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts, marker and result file of the previous case must go first: an old start would break
    // the counts below, and an old INSTSTS.JSON would stand in for the one the last case leaves
    // out.
    std::filesystem::remove(root.Host("standins/starts.txt"));
    std::filesystem::remove(AgentHost("InstRes.LST"));
    std::filesystem::remove(AgentHost("INSTSTS.JSON"));
    Tell("setup.exe", "exit=" + c.exitCode + "\n" + (c.json != nullptr ? std::string("inststs=") + c.json + "\n" : ""));
    DWORD result = 0;
    DWORD error = 0;

    // The return value is 0 throughout this table, so the cases are told apart by the error number
    // and the installer result.
    EXPECT_EQ(RunNorvaleInstallerIn(agent.c_str(), setup.c_str(), parameters.c_str(), L"http://a/", L"http://b/", true,
                                    &result, false, &error),
              c.returned);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(result, c.installerResult);
    const auto setups = StartsOf("setup.exe");
    // ASSERT, not EXPECT, because the next check indexes the first element.
    ASSERT_EQ(setups.size(), 1u);
    // Three backslashes before the closing quote leave one and a literal quote, as the setup expects.
    EXPECT_EQ(setups[0].back(), "C:\\Program Files\\Norvale\\\"");
    const auto prompts = StartsOf("restartprompt.exe");
    if (c.prompt == nullptr) {
      EXPECT_TRUE(prompts.empty());
    } else {
      ASSERT_EQ(prompts.size(), 1u) << testing::Narrow(Log());
      EXPECT_EQ(prompts[0].back(), c.prompt);
    }
    const auto marker = Read("InstRes.LST");
    EXPECT_EQ(marker.has_value(), c.markerResult >= 0);
    // The result follows the UTF-16 text "Reboot Required." and its null: 16 * 2 + 2 = 34, and
    // four more bytes make 38. Comparing the low byte is enough for 110, 126 and 138; the unsigned
    // cast matters for 138, which is negative in a signed char.
    if (marker && marker->size() >= 38) {
      EXPECT_EQ(static_cast<unsigned char>((*marker)[34]), static_cast<unsigned>(c.markerResult));
    }
    // Nothing but success restarts the agent.
    EXPECT_TRUE(StartsOf("agentsvc.exe").empty());
  }
}

// Three ways to end without a setup result, each with its own number: not waiting returns 2 with
// 553, a program that is not there returns 0 with 552, and a null setup path returns 0 with 550.
TEST_F(InstallRunTest, SetupThatCannotStartOrIsNotWaitedFor) {
  DWORD result = 0;
  DWORD error = 0;
  EXPECT_EQ(RunNorvaleInstallerIn(agent.c_str(), setup.c_str(), parameters.c_str(), L"a", L"b", false, &result, false,
                                  &error),
            2);
  EXPECT_EQ(error, 553u);

  EXPECT_EQ(RunNorvaleInstallerIn(agent.c_str(), (agent + L"build\\missing.exe").c_str(), parameters.c_str(), L"a",
                                  L"b", true, &result, false, &error),
            0);
  EXPECT_EQ(error, 552u);

  error = 0;
  EXPECT_EQ(RunNorvaleInstallerIn(agent.c_str(), nullptr, parameters.c_str(), L"a", L"b", true, &result, false, &error),
            0);
  EXPECT_EQ(error, 550u);
}

// A setup that hangs ends the wait at the limit with 557 instead of holding buildfetch for ever.
TEST_F(InstallRunTest, SetupWaitEndsAtTheLimit) {
  // The limit of 300 ms is far below the 8000 ms the setup sleeps. The 6 second bound lies between
  // them, so it is met only if the wait ended before the setup did, with room left for a slow
  // machine.
  SetSetupWaitLimit(300);
  Tell("setup.exe", "sleepms=8000\nexit=0\necd=1\n");
  DWORD result = 0;
  DWORD error = 0;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(
      RunNorvaleInstallerIn(agent.c_str(), setup.c_str(), parameters.c_str(), L"a", L"b", true, &result, false, &error),
      0);
  EXPECT_EQ(error, 557u);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(6));
}

// True does not mean success, only that the code is not a general failure. 117 and 138 pass here
// and get their own errors, 704 and 703, in the result table above, while 130 and 5001 are refused
// and end as 557.
TEST_F(InstallRunTest, FailureExitCodes) {
  for (DWORD code : {125u, 127u, 128u, 130u, 131u, 5001u}) EXPECT_FALSE(CheckErrorCode(code)) << code;
  for (DWORD code : {0u, 1u, 110u, 117u, 126u, 138u}) EXPECT_TRUE(CheckErrorCode(code)) << code;
}

// The cleaner removes a product with full rights: one the maker did not sign is never started.
TEST_F(InstallRunTest, UnsignedCleanerIsNotRun) {
  PlaceProgram(agent + L"clean.exe");
  EXPECT_FALSE(RunVZCLEANIn(agent.c_str(), L"http://a/", L"http://a/", false));
  EXPECT_TRUE(StartsOf("clean.exe").empty());
  std::filesystem::remove(AgentHost("clean.exe"));
  // With no clean.exe in the folder and two different addresses the call fails too, and again
  // nothing is started.
  EXPECT_FALSE(RunVZCLEANIn(agent.c_str(), L"http://a/", L"http://b/", false));
  EXPECT_TRUE(StartsOf("clean.exe").empty());
}

}  // namespace
}  // namespace buildfetch
