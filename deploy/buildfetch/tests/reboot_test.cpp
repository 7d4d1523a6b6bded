// The reboot marker and the restart prompt in a whole machine: the stand-in program plays the
// prompt (recording its argument and user, ending with the exit code it is told), the agent's
// service program and shutdown.exe.
#include "deploy/buildfetch/reboot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cwctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "deploy/buildfetch/entry.h"
#include "deploy/buildfetch/tests/install_fixture.h"
#include "platform/kernel/sync.h"
#include "platform/registry/registry.h"
#include "platform/sysinfo/accounts.h"
#include "platform/sysinfo/identity.h"

namespace buildfetch {
namespace {

// Checks what follows a job's result code: which restart prompt is started, whether the machine
// restarts, and how the InstRes.LST marker carries the need for a restart to later jobs. The
// effects are read back from the record of started programs, the simulated machine's registry, the
// status event and the marker's bytes. The start record grows during a test, so its counts are
// running totals unless the file is removed. The automatic-restart setting is a global here,
// reached through two functions that the fixture installs and withdraws.
constexpr const wchar_t* kMachineKey = L"SYSTEM\\SimulatedMachine";

// The agent's automatic-restart setting, kept here in place of the agent's data file.
int gAutoRestart = -1;  // -1: never written
// Fails while the setting has never been written, which is the state the fixture gives every test;
// only the result table sets it to 0 or 1.
bool GetAutoRestart(BYTE* value) {
  if (gAutoRestart < 0) return false;
  *value = static_cast<BYTE>(gAutoRestart);
  return true;
}
bool SetAutoRestart(BYTE value) {
  gAutoRestart = value;
  return true;
}
// Has static storage, so the address handed over by the fixture stays valid for the whole test.
const RestartSettingAccess kTestAccess{GetAutoRestart, SetAutoRestart};

class RebootTest : public testing::InstallTest {
 protected:
  RebootTest() {
    PlaceProgram(agent + kRestartPrompt);
    PlaceProgram(agent + L"agentsvc.exe");
    PlaceProgram(L"C:\\Windows\\System32\\shutdown.exe");
    SetText(std::wstring(kMachineKey) + L"\\Console", L"UserName", L"alice");
    SetDword(std::wstring(kMachineKey) + L"\\Accounts\\Users\\alice", L"Privilege", USER_PRIV_USER);
    // Manual reset and initially unset: looking at the event does not clear it, so it stays set
    // until ResetEvent.
    status_ = CreateEventW(nullptr, TRUE, FALSE, kInstallStatusEvent);
    // The global outlives the fixture, so a value left by an earlier test is dropped here.
    gAutoRestart = -1;
    SetRestartSettingAccess(&kTestAccess);
  }
  ~RebootTest() override {
    SetRestartSettingAccess(nullptr);
    CloseHandle(status_);
  }

  // The result of the read is ignored on purpose of the default: with no Restart value recorded,
  // the 0 stays and means no restart.
  static DWORD RestartRequested() {
    DWORD value = 0, bytes = sizeof(value);
    RegGetValueW(HKEY_LOCAL_MACHINE, L"SYSTEM\\SimulatedMachine\\Shutdown", L"Restart", RRF_RT_REG_DWORD, nullptr,
                 &value, &bytes);
    return value;
  }
  // The restart is asked for without waiting for shutdown.exe: give it time to record it.
  static bool WaitForRestart() {
    // At most 200 waits of 25 ms, about five seconds, ending as soon as the restart is recorded.
    for (int i = 0; i < 200; ++i) {
      if (RestartRequested() == 1) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }
  // The starts of one program: its user field and arguments.
  std::vector<std::vector<std::string>> StartsOf(const std::string& name) const {
    std::vector<std::vector<std::string>> out;
    for (const auto& s : Starts()) {
      if (!s.empty() && s[0] == name) out.push_back(s);
    }
    return out;
  }
  // A missing marker gives an empty string, the same as an empty file.
  std::string MarkerBytes() const {
    std::ifstream in(AgentHost("InstRes.LST"), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  void WriteMarker(const std::string& bytes) const {
    std::ofstream(AgentHost("InstRes.LST"), std::ios::binary | std::ios::trunc) << bytes;
  }
  // Builds the marker by hand: the text in UTF-16 with the low byte first, a two-byte terminator,
  // then the result in four bytes, low byte first. The 16 characters of "Reboot Required." take 32
  // bytes, so the result starts at offset 34 and the marker is 38 bytes long; 110 is stored as 6E
  // 00 00 00.
  static std::string MarkerOf(const std::string& text16, int result) {
    std::string bytes;
    for (char c : text16) bytes += std::string{c, '\0'};
    bytes += std::string(2, '\0');
    for (int i = 0; i < 4; ++i) bytes += static_cast<char>((static_cast<unsigned>(result) >> (8 * i)) & 0xFF);
    return bytes;
  }
  bool StatusSet() const { return WaitForSingleObject(status_, 0) == WAIT_OBJECT_0; }

  HANDLE status_ = nullptr;
};

TEST_F(RebootTest, PromptArgumentAndRestartByResult) {
  struct Case {
    const char* what;
    int result;
    bool server;
    bool autoRestart;
    bool placePrompt;
    int promptExit;
    const char* argument;  // null: no prompt
    bool restart;
    bool autoRestartAfter;
    bool status;
  };
  // With a manual message, exit code 100 restarts the machine while 0 and 101 do not. The
  // automatic restart goes ahead even when the prompt ends with 0 or its program is absent, and it
  // clears the setting. On a server the setting is neither followed nor cleared. The success row
  // tells the prompt to answer 100, so a prompt started by mistake would show up as a restart.
  const std::vector<Case> cases = {
      {"native restart message", 110, false, false, true, 0, "BUILDFETCH=MSG_MANUAL_REBOOT_NATIVE", false, false, true},
      {"upgrade message, user restarts", 126, false, false, true, 100, "BUILDFETCH=MSG_MANUAL_REBOOT_UPGRADE", true,
       false, true},
      {"user declines", 138, false, false, true, 101, "BUILDFETCH=MSG_MANUAL_REBOOT_UPGRADE", false, false, true},
      {"automatic restart, then cleared", 102, false, true, true, 0, "BUILDFETCH=MSG_AUTO_REBOOT", true, false, true},
      {"automatic restart without a prompt", 134, false, true, false, 0, nullptr, true, false, true},
      {"server: setting never read", 126, true, true, true, 0, "BUILDFETCH=MSG_MANUAL_REBOOT_UPGRADE", false, true,
       true},
      {"server: user restarts", 106, true, true, true, 100, "BUILDFETCH=MSG_MANUAL_REBOOT_UPGRADE", true, true, true},
      {"corrupt build", 201, false, false, true, 0, "BUILDFETCH=MSG_MANUAL_REBOOT_CORRUPT", false, false, true},
      {"success: nothing", 1, false, true, true, 100, nullptr, false, true, false},
      {"other result: event only", 555, false, false, true, 100, nullptr, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Start record, restart request and event all outlast a row; each is cleared before the call
    // so that the checks below see this row's effects only.
    std::filesystem::remove(root.Host("standins/starts.txt"));
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"SYSTEM\\SimulatedMachine\\Shutdown");
    ResetEvent(status_);
    SetText(plat::identity::kProductOptionsKey, L"ProductType", c.server ? L"ServerNT" : L"WinNT");
    gAutoRestart = c.autoRestart ? 1 : 0;
    // The fixture's constructor has placed the prompt already, so a row without one must take it
    // away.
    std::filesystem::remove(AgentHost("RESTARTPROMPT.EXE"));
    if (c.placePrompt) PlaceProgram(agent + kRestartPrompt);
    Tell("restartprompt.exe", "exit=" + std::to_string(c.promptExit) + "\n");

    ShowMessageIn(agent.c_str(), c.result);

    const auto prompts = StartsOf("restartprompt.exe");
    if (c.argument == nullptr) {
      EXPECT_TRUE(prompts.empty());
    } else {
      ASSERT_EQ(prompts.size(), 1u) << testing::Narrow(Log());
      // A start is recorded as program, user and arguments; three fields mean the message arrived
      // as a single argument. The user field shows that the prompt ran as the console user.
      EXPECT_EQ(prompts[0].size(), 3u);
      EXPECT_EQ(prompts[0][1].substr(0, 6), "alice:");
      EXPECT_EQ(prompts[0].back(), c.argument);
    }
    if (c.restart) {
      EXPECT_TRUE(WaitForRestart());
      const auto stops = StartsOf("agentsvc.exe");
      ASSERT_EQ(stops.size(), 1u);
      EXPECT_EQ(stops[0].back(), "-stop");
    } else {
      // Absence cannot be waited for, so a short pause gives a mistaken restart the chance to be
      // recorded.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_NE(RestartRequested(), 1u);
      EXPECT_TRUE(StartsOf("agentsvc.exe").empty());
    }
    EXPECT_EQ(gAutoRestart, c.autoRestartAfter ? 1 : 0);
    EXPECT_EQ(StatusSet(), c.status);
  }
}

TEST_F(RebootTest, MarkerIsWrittenScheduledForDeletionAndPrompts) {
  ASSERT_TRUE(PutRebootRequiredIn(agent.c_str(), 110));
  EXPECT_EQ(MarkerBytes(), MarkerOf("Reboot Required.", 110));
  const auto pending = Pending();
  // The pending entry carries a full path and its letter case is not fixed, so an upper-cased copy
  // is compared by its last 11 characters, the length of INSTRES.LST.
  const bool scheduled = std::any_of(pending.begin(), pending.end(), [](std::wstring p) {
    for (auto& ch : p) ch = static_cast<wchar_t>(std::towupper(ch));
    return p.size() >= 11 && p.compare(p.size() - 11, 11, L"INSTRES.LST") == 0;
  });
  EXPECT_TRUE(scheduled);
  const auto prompts = StartsOf("restartprompt.exe");
  ASSERT_EQ(prompts.size(), 1u) << testing::Narrow(Log());
  EXPECT_EQ(prompts[0].back(), "BUILDFETCH=MSG_MANUAL_REBOOT_NATIVE");
  EXPECT_TRUE(StatusSet());

  // Later jobs find it and show the prompt again.
  EXPECT_TRUE(IsRebootRequiredIn(agent.c_str()));
  // The record was not cleared, so 2 is the prompt from writing the marker plus the one from this
  // check.
  EXPECT_EQ(StartsOf("restartprompt.exe").size(), 2u);
}

TEST_F(RebootTest, MarkerValidity) {
  struct Case {
    const char* what;
    std::string bytes;  // empty: no file
    bool required;
  };
  const std::string valid = MarkerOf("Reboot Required.", 110);
  // The text is compared without regard to case but must otherwise match fully. Cutting at 36
  // bytes leaves two of the result's four bytes, which makes the marker invalid, while four extra
  // bytes for the flag are accepted.
  const std::vector<Case> cases = {
      {"none", "", false},
      {"valid", valid, true},
      {"case differs", MarkerOf("REBOOT required.", 110), true},
      {"result cut short", valid.substr(0, 36), false},
      {"other text", MarkerOf("Reboot Requires.", 110), false},
      {"with the prompt flag", valid + std::string("\1\0\0\0", 4), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(AgentHost("InstRes.LST"));
    if (!c.bytes.empty()) WriteMarker(c.bytes);
    EXPECT_EQ(IsRebootRequiredIn(agent.c_str()), c.required);
  }
}

// A failed removal (109) prompts once per marker: the flag at offset 38 stops the second prompt,
// and a new marker clears it.
TEST_F(RebootTest, FailedRemovalPromptsOncePerMarker) {
  ASSERT_TRUE(PutRebootRequiredIn(agent.c_str(), 109));
  EXPECT_EQ(StartsOf("restartprompt.exe").size(), 1u);
  // The flag follows the 38 bytes of the marker. Its length is given explicitly because the string
  // would otherwise end at the first zero byte.
  EXPECT_EQ(MarkerBytes(), MarkerOf("Reboot Required.", 109) + std::string("\1\0\0\0", 4));
  // The marker still reports a required restart; only the prompt is held back, so the count stays
  // at 1.
  EXPECT_TRUE(IsRebootRequiredIn(agent.c_str()));
  EXPECT_EQ(StartsOf("restartprompt.exe").size(), 1u);
  EXPECT_TRUE(IsRebootPromptAlreadyShownIn(agent.c_str()));

  ASSERT_TRUE(PutRebootRequiredIn(agent.c_str(), 109));
  const auto prompts = StartsOf("restartprompt.exe");
  ASSERT_EQ(prompts.size(), 2u);
  EXPECT_EQ(prompts[1].back(), "BUILDFETCH=MSG_MANUAL_REBOOT_FAILED_UNINST");
  // No marker: no flag to read or set.
  std::filesystem::remove(AgentHost("InstRes.LST"));
  EXPECT_FALSE(IsRebootPromptAlreadyShownIn(agent.c_str()));
  // Asking about the flag must not create the marker, or later jobs would find a file where no
  // restart was requested.
  EXPECT_FALSE(std::filesystem::exists(AgentHost("InstRes.LST")));
}

TEST_F(RebootTest, CopyOnRebootSchedulesReplacementOrDeletion) {
  std::ofstream(AgentHost("new.dll")) << "new";
  std::ofstream(AgentHost("old.dll")) << "old";
  EXPECT_FALSE(CopyOnReboot(nullptr, nullptr));
  EXPECT_FALSE(CopyOnReboot(L"", nullptr));
  EXPECT_TRUE(CopyOnReboot((agent + L"new.dll").c_str(), (agent + L"old.dll").c_str()));
  EXPECT_TRUE(CopyOnReboot((agent + L"old.dll").c_str(), nullptr));
  const auto pending = Pending();
  // Each request adds a pair, source then target, so two calls give four entries. A null target
  // asks for deletion and is stored as an empty second entry.
  ASSERT_EQ(pending.size(), 4u);
  EXPECT_NE(pending[0].find(L"new.dll"), std::wstring::npos);
  EXPECT_NE(pending[1].find(L"old.dll"), std::wstring::npos);
  EXPECT_NE(pending[2].find(L"old.dll"), std::wstring::npos);
  EXPECT_TRUE(pending[3].empty());
  // Nothing moves before the restart.
  EXPECT_TRUE(std::filesystem::exists(AgentHost("new.dll")));
}

TEST_F(RebootTest, AgentServiceIsStoppedThroughItsQuotedProgram) {
  EXPECT_TRUE(StopCurrentVersionCAServiceIn(agent.c_str()));
  const auto stops = StartsOf("agentsvc.exe");
  ASSERT_EQ(stops.size(), 1u);
  // Program, user and one argument: no piece of the folder's path came through as an argument of
  // its own.
  ASSERT_EQ(stops[0].size(), 3u);
  EXPECT_EQ(stops[0][2], "-stop");
  std::filesystem::remove(AgentHost("agentsvc.exe"));
  EXPECT_FALSE(StopCurrentVersionCAServiceIn(agent.c_str()));
  EXPECT_FALSE(StopCurrentVersionCAServiceIn(L""));
}

}  // namespace
}  // namespace buildfetch
