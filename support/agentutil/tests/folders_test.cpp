// The agent's folders, clntdata.ini's path, the log options and the restart counter.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/paths.h"
#include "support/agentutil/agentutil.h"
#include "support/agentutil/tests/agent_machine.h"

namespace {

using namespace agentutil_test;

// GoogleTest builds a new fixture for each test, so every test starts with its own machine_ and no
// settings carry over from the test before.
class Folders : public ::testing::Test {
 protected:
  // Folds the result and the text into one string, so a test can compare success and failure
  // alike. A root that was found ends in a backslash, so "<failed>" can't be mistaken for one.
  std::wstring Root() {
    wchar_t buffer[MAX_PATH] = {};
    return AU(GetClientAgentRootDir)(buffer, MAX_PATH) ? std::wstring(buffer) : L"<failed>";
  }

  AgentMachine machine_;
};

TEST_F(Folders, RootFolderFromTheVersionedAppPathsEntry) {
  // MAX_PATH is 260 and includes the terminator. 3 + 256 = 259 characters would just fit, but the
  // added backslash makes 260 and leaves no cell for the terminator. The string must outlive
  // cases, which keeps only its c_str() pointer.
  const std::wstring tooLong = L"C:\\" + std::wstring(256, L'a');  // 259 characters: no room for the "\"
  struct Case {
    const wchar_t* value;  // null: no value
    const wchar_t* root;   // null: the call fails
  } cases[] = {
      {L"C:\\Agent", L"C:\\Agent\\"}, {L"C:\\Agent\\", L"C:\\Agent\\"}, {L"", nullptr}, {nullptr, nullptr},
      {tooLong.c_str(), nullptr},
  };
  for (const auto& c : cases) {
    // The entry has to be set before the root is first asked for, and the library loaded anew for
    // each case. Otherwise the root found in the first case would be returned again and the
    // failing cases would appear to succeed.
    machine_.SetAppPath(c.value);
    machine_.Load();  // a fresh library: nothing cached yet
    EXPECT_EQ(Root(), c.root ? c.root : L"<failed>") << (c.value ? c.value : L"(none)");
  }
}

// No Load() between the steps here: the same library sees three different entries. The first is
// empty and fails, the second is found and kept, and the third is ignored because a root is
// already held.
TEST_F(Folders, RootFolderIsReadOncePerProcessAndRetriedUntilFound) {
  machine_.SetAppPath(L"");
  EXPECT_EQ(Root(), L"<failed>");
  machine_.SetAppPath(L"C:\\First");
  EXPECT_EQ(Root(), L"C:\\First\\") << "a failed read leaves nothing cached";
  machine_.SetAppPath(L"C:\\Second");
  EXPECT_EQ(Root(), L"C:\\First\\") << "the cache is kept for the life of the library";
}

// Races the first lookup of the root. A thread whose call fails leaves its string empty, which
// differs from kRootFolder, so both a failure and a half-written root show up in the comparison.
TEST_F(Folders, FirstCallsFromManyThreadsAgree) {
  constexpr int kThreads = 16;
  std::vector<std::wstring> seen(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // i is captured by value because the loop goes on changing it while the threads run. Each
    // thread writes only its own element of seen, so no lock is needed, and the elements are read
    // only after every join.
    threads.emplace_back([&, i] {
      wchar_t buffer[MAX_PATH];
      std::fill(std::begin(buffer), std::end(buffer), L'#');
      if (AU(GetClientAgentRootDir)(buffer, MAX_PATH)) seen[i] = buffer;
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& s : seen) EXPECT_EQ(s, kRootFolder);
  // Changing the entry afterwards shows that the threads left a cached root behind: a new lookup
  // would give C:\Elsewhere\.
  machine_.SetAppPath(L"C:\\Elsewhere");
  EXPECT_EQ(Root(), kRootFolder);
}

// The config and temp calls only build a path, while the event-log call also creates its folder.
// The sizes passed count characters including the terminator.
TEST_F(Folders, SubFoldersAndBufferSizes) {
  wchar_t buffer[MAX_PATH];
  ASSERT_TRUE(AU(GetClientAgentConfigDir)(buffer, MAX_PATH));
  EXPECT_EQ(std::wstring(buffer), std::wstring(kRootFolder) + L"config\\");
  ASSERT_TRUE(AU(GetClientAgentTempDir)(buffer, MAX_PATH));
  EXPECT_EQ(std::wstring(buffer), std::wstring(kRootFolder) + L"temp\\");
  EXPECT_FALSE(std::filesystem::exists(machine_.Agent("temp"))) << "the temp folder is not created";

  // Checked first so that finding the folder afterwards proves that the call made it.
  ASSERT_FALSE(std::filesystem::exists(machine_.Agent("eventlog")));
  ASSERT_TRUE(AU(GetClientAgentEventLogDir)(buffer, MAX_PATH));
  EXPECT_EQ(std::wstring(buffer), std::wstring(kRootFolder) + L"eventlog\\");
  EXPECT_TRUE(std::filesystem::is_directory(machine_.Agent("eventlog")));
  ASSERT_TRUE(AU(GetClientAgentEventLogDir)(buffer, MAX_PATH)) << "an existing folder is fine";

  // "C:\Program Files\Vuzori\Agent\config\" is 37 characters: 38 hold it, 37 do not, and nothing
  // is written past the size given.
  wchar_t exact[40];
  // The array has 40 cells, more than either size passed, so the first cell beyond the stated size
  // can be inspected without leaving the array: index 37 for a size of 37, index 38 for a size of
  // 38.
  std::fill(std::begin(exact), std::end(exact), L'#');
  EXPECT_FALSE(AU(GetClientAgentConfigDir)(exact, 37));
  EXPECT_EQ(exact[37], L'#');
  EXPECT_TRUE(AU(GetClientAgentConfigDir)(exact, 38));
  EXPECT_EQ(exact[38], L'#');
  EXPECT_FALSE(AU(GetClientAgentRootDir)(buffer, 0));
  EXPECT_FALSE(AU(GetClientAgentRootDir)(nullptr, MAX_PATH));
  EXPECT_FALSE(AU(GetClientAgentConfigDir)(nullptr, MAX_PATH));
  EXPECT_FALSE(AU(GetModulePathW)(nullptr));

  // A file where the event-log folder belongs fails the call.
  machine_.Load();
  // The folder must be empty here, since std::filesystem::remove throws for a folder with content.
  // The library was loaded again just before, so the result can't rest on anything kept from the
  // successful calls above.
  std::filesystem::remove(machine_.Agent("eventlog"));
  WriteFile(machine_.Agent("eventlog"), "x");
  EXPECT_FALSE(AU(GetClientAgentEventLogDir)(buffer, MAX_PATH));
}

TEST_F(Folders, UnknownRootFailsEveryFolder) {
  machine_.SetAppPath(nullptr);
  machine_.Load();
  // Only the first cell becomes '#', the others are zero. That one cell is enough to show that a
  // failing call clears the text instead of leaving the old one.
  wchar_t buffer[MAX_PATH] = {L'#'};
  EXPECT_FALSE(AU(GetClientAgentConfigDir)(buffer, MAX_PATH));
  EXPECT_EQ(buffer[0], L'\0') << "the buffer is cleared first";
  EXPECT_FALSE(AU(GetClientAgentEventLogDir)(buffer, MAX_PATH));
  EXPECT_FALSE(AU(GetClientAgentTempDir)(buffer, MAX_PATH));
  EXPECT_FALSE(AU(SetClientAgentLogOptions)());
  // Even the reset, which otherwise succeeds, fails here.
  EXPECT_FALSE(AU(GetAndSetRestartCount)(TRUE));
}

// The folder is checked against the running program's full path: it must end in a backslash and be
// the leading part of that path, with the program's file name left over behind it.
TEST_F(Folders, ModulePathIsTheProgramsFolder) {
  wchar_t buffer[MAX_PATH];
  ASSERT_TRUE(AU(GetModulePathW)(buffer));
  const std::wstring folder(buffer);
  ASSERT_EQ(folder.back(), L'\\');
  wchar_t program[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, program, MAX_PATH);
  EXPECT_EQ(std::wstring(program, n).substr(0, folder.size()), folder);
}

// A missing or empty logfile gives agentsvc.log. The backup name replaces what follows the last
// dot, so a.b.c becomes a.b.bak, and a name without a dot gets the fixed hubsvc.bak instead.
TEST_F(Folders, LogOptionsGoToTracelog) {
  struct Case {
    const char* section;  // the [ADMIN_CONSOLE_CLIENT_AGENT_LOG_SECTION] lines
    const char* log;      // file of the event-log folder that receives the log
    const char* backup;   // file it is rotated to
  } cases[] = {
      {"", "agentsvc.log", "agentsvc.bak"},
      {"logfile=\n", "agentsvc.log", "agentsvc.bak"},
      {"logfile=agent.txt\n", "agent.txt", "agent.bak"},
      {"logfile=agentlog\n", "agentlog", "hubsvc.bak"},
      {"logfile=a.b.c\n", "a.b.c", "a.b.bak"},
  };
  for (const auto& c : cases) {
    // The whole file is replaced each time, so a logfile line of an earlier case can't reach the
    // next one.
    WriteFile(machine_.Conf(), std::string("[ADMIN_CONSOLE_CLIENT_AGENT_LOG_SECTION]\nlogfilesize=1\n") + c.section);
    ASSERT_TRUE(AU(SetClientAgentLogOptions)()) << c.section;
    EXPECT_TRUE(std::filesystem::exists(machine_.Agent(std::string("eventlog/") + c.log))) << c.section;
    // With a limit of one byte every line after the first rotates the log to the backup.
    auto writeA = reinterpret_cast<BOOL (*)(INT, const char*, const char*, const char*, DWORD, const char*, ...)>(
        GetProcAddress(GetModuleHandleW(L"tracelog.dll"), "WriteToLogExA"));
    // GetModuleHandleW finds only modules that are already loaded, so a null here means that
    // tracelog.dll is not in the process or doesn't export the function.
    ASSERT_NE(writeA, nullptr);
    writeA(1, "agentutil.dll", "Test", ".\\test", 1, "first");
    writeA(1, "agentutil.dll", "Test", ".\\test", 2, "second");
    EXPECT_TRUE(std::filesystem::exists(machine_.Agent(std::string("eventlog/") + c.backup))) << c.section;
  }
}

// The bits are 1 for error, 2 for info, 4 for warning and 8 for debug. Error and warning are on by
// default, 1 + 4 = 5. In the third case debug adds 8 and gives 13: the info value "ON" does not
// switch bit 2 on, only "1" does in the last case.
TEST_F(Folders, LogLevelMask) {
  auto resetMask =
      reinterpret_cast<BOOL (*)(DWORD)>(GetProcAddress(GetModuleHandleW(L"tracelog.dll"), "ResetLogLevelAndLogSize"));
  auto writeA = reinterpret_cast<BOOL (*)(INT, const char*, const char*, const char*, DWORD, const char*, ...)>(
      GetProcAddress(GetModuleHandleW(L"tracelog.dll"), "WriteToLogExA"));
  ASSERT_TRUE(resetMask && writeA);
  struct Case {
    const char* section;
    DWORD mask;
  } cases[] = {
      {"", 5},                                              // error and warning
      {"logtracelevel_error=\nlogtracelevel_warn=0\n", 1},  // an empty value counts as the default "1"
      {"logtracelevel_info=ON\nlogtracelevel_debug=1\n", 13},
      {"logtracelevel_info=1\nlogtracelevel_error=0\nlogtracelevel_warn=0\n", 2},
  };
  for (const auto& c : cases) {
    WriteFile(machine_.Conf(), std::string("[ADMIN_CONSOLE_CLIENT_AGENT_LOG_SECTION]\n") + c.section);
    // Lines left from the previous case would be found again below and hide a level that is now
    // off.
    std::filesystem::remove(machine_.Agent("eventlog/agentsvc.log"));
    // Done before the options are applied, so that the levels seen afterwards come from this
    // case's settings and not from the mask of the case before.
    resetMask(0);
    ASSERT_TRUE(AU(SetClientAgentLogOptions)());
    // Each level is written exactly when its bit is in the mask that was handed over.
    for (DWORD bit : {1u, 2u, 4u, 8u}) writeA(static_cast<INT>(bit), "agentutil.dll", "T", "t", bit, "level %u", bit);
    const std::string log = ReadFile(machine_.Agent("eventlog/agentsvc.log"));
    for (DWORD bit : {1u, 2u, 4u, 8u}) {
      std::string wanted;
      // The braces build a string of two characters, the letter and a zero byte. With parentheses
      // it would be a run of ch zero bytes. "level 1" becomes 14 bytes this way.
      for (char ch : "level " + std::to_string(bit)) wanted += std::string{ch, '\0'};  // UTF-16LE
      EXPECT_EQ(log.find(wanted) != std::string::npos, (c.mask & bit) != 0) << c.section << " bit " << bit;
    }
  }
}

// The counter lives in the settings file, so the steps depend on one another and on their order.
// From 0 the first call is refused and copies restartcnt, 2, into restartedcnt; the next two calls
// succeed and leave 1 and 0, and the one after is refused again.
TEST_F(Folders, RestartCounterSequence) {
  WriteFile(machine_.Adv(), "[ADMIN_CONSOLE_CLIENT_AGENT_ADV_SECTION]\nrestartcnt=2\nrestartedcnt=0\n");
  auto counter = [&] {
    // 13 is the length of "restartedcnt=". One character is enough, as the values checked with
    // this lambda have a single digit.
    return ReadFile(machine_.Adv()).substr(ReadFile(machine_.Adv()).find("restartedcnt=") + 13, 1);
  };
  struct Step {
    BOOL reset;
    bool result;
    const char* after;
  } steps[] = {
      {FALSE, false, "2"},  // none left: refused, and armed again
      {FALSE, true, "1"},  {FALSE, true, "0"}, {FALSE, false, "2"},
      {FALSE, true, "1"},  {TRUE, true, "2"},  // reset arms it
  };
  for (const auto& s : steps) {
    EXPECT_EQ(AU(GetAndSetRestartCount)(s.reset), s.result);
    EXPECT_EQ(counter(), s.after);
  }
  // Never set: the first call is refused and arms the default of 5.
  WriteFile(machine_.Adv(), "");
  EXPECT_FALSE(AU(GetAndSetRestartCount)(FALSE));
  EXPECT_EQ(counter(), "5");

  // Arming copies restartcnt's text as it is; counting down writes n - 1 as "%u".
  auto value = [&] {
    const std::string adv = ReadFile(machine_.Adv());
    // Takes the whole text up to the line end, which the longer values below need. If no line end
    // follows, find_first_of gives npos and substr takes the rest of the file.
    const size_t at = adv.find("restartedcnt=") + 13;
    return adv.substr(at, adv.find_first_of("\r\n", at) - at);
  };
  struct Armed {
    const char* restartcnt;
    const char* armed;  // restartedcnt after a reset
    const char* next;   // restartedcnt after the following count-down
  } armed[] = {
      {"03", "03", "2"},
      {"-1", "-1", "4294967294"},
  };
  // "03" is armed as text but counted as 3, so the next value is "2" without the zero. "-1" is not
  // zero, so the count-down is allowed: -2 printed as an unsigned 32-bit number is 4294967296 - 2
  // = 4294967294.
  for (const auto& a : armed) {
    WriteFile(machine_.Adv(),
              std::string("[ADMIN_CONSOLE_CLIENT_AGENT_ADV_SECTION]\nrestartcnt=") + a.restartcnt + "\n");
    EXPECT_TRUE(AU(GetAndSetRestartCount)(TRUE)) << a.restartcnt;
    EXPECT_EQ(value(), a.armed) << a.restartcnt;
    EXPECT_TRUE(AU(GetAndSetRestartCount)(FALSE)) << a.restartcnt;
    EXPECT_EQ(value(), a.next) << a.restartcnt;
  }
}

// The library is not reloaded between the parts, so each change of the name in agentres.ini must
// take effect on the next call. The setter and the getter both depend on that name.
TEST_F(Folders, ClientDataFileLivesInTheDataFolderOfTheProfile) {
  ASSERT_TRUE(AU(SetRebootOnRedirValue)(1));
  EXPECT_TRUE(std::filesystem::exists(machine_.ClientData()));
  EXPECT_NE(ReadFile(machine_.ClientData()).find("rebootonredir=1"), std::string::npos);

  // The folder is named by string 3001 of agentres.dll in the root folder.
  WriteFile(machine_.Agent("agentres.ini"), "[Strings]\n3001=Vuzori Data\n");
  ASSERT_TRUE(AU(SetRebootOnRedirValue)(0));
  EXPECT_NE(ReadFile(machine_.Root("c/ProgramData/Vuzori Data/clntdata.ini")).find("rebootonredir=0"),
            std::string::npos);

  // No name, a name that is more than one folder, or no module: no file.
  for (const char* strings : {"[Strings]\n3001=\n", "[Strings]\n3001=..\\Windows\n", "[Strings]\n3001=a/b\n"}) {
    WriteFile(machine_.Agent("agentres.ini"), strings);
    // Starts at a value that is neither 0 nor 1, which shows that the getter sets its output to 0
    // even when it fails.
    BYTE reboot = 7;
    EXPECT_FALSE(AU(SetRebootOnRedirValue)(1)) << strings;
    EXPECT_FALSE(AU(GetRebootOnRedirValue)(&reboot)) << strings;
    EXPECT_EQ(reboot, 0);
  }
  std::filesystem::remove(machine_.Agent("agentres.dll"));
  EXPECT_FALSE(AU(SetRebootOnRedirValue)(1));
}

}  // namespace
