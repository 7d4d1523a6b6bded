#include "deploy/buildfetch/prodfolder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "deploy/buildfetch/tests/install_fixture.h"
#include "deploy/buildfetch/userproc.h"
#include "platform/base/files.h"
#include "platform/base/process_ids.h"
#include "platform/kernel/sync.h"
#include "platform/process/process.h"
#include "platform/registry/registry.h"
#include "platform/security/filesec.h"
#include "standins/testing/install.h"

namespace buildfetch {
namespace {

using testing::Narrow;

// Adds two helpers to the install fixture: one starts a placed program and leaves it running, the
// other turns the folder lookup into a plain string that a table row can name.
class ProdFolderTest : public testing::InstallTest {
 protected:
  // Starts a placed stand-in program; its process handle is owed a CloseHandle.
  HANDLE Start(const std::wstring& path) {
    // The quotes keep a path with blanks together as one program name. The line is a writable
    // string because CreateProcessW may change the buffer it is given.
    std::wstring line = L"\"" + path + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info{};
    // EXPECT_TRUE rather than ASSERT_TRUE: a fatal assertion returns without a value, which a
    // function returning a HANDLE cannot do.
    EXPECT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info))
        << GetLastError();
    // Closing the thread handle does not stop the program; it leaves the caller with the process
    // handle as its one debt.
    CloseHandle(info.hThread);
    return info.hProcess;
  }

  // Folds the success flag and the folder into one value, so a failed lookup compares as
  // "<failed>" and cannot be mistaken for an empty folder.
  static std::wstring ProductAppPathValue(bool view64) {
    WCHAR folder[MAX_PATH + 1] = {};
    return GetVZPathEx(folder, view64 ? TRUE : FALSE) ? folder : L"<failed>";
  }
};

TEST_F(ProdFolderTest, ProductFolderFromAppPathsGetsABackslash) {
  struct Case {
    bool view32;  // where the entry is written
    const wchar_t* value;
    const wchar_t* default64;  // the answer with the 64-bit view flag and without
    const wchar_t* plain;
  };
  // The first two rows differ only in the closing backslash of the stored value and expect the
  // same answer: "C:\Program Files\Kestrix" gains one, "C:\Program Files\Kestrix\" does not get a
  // second.
  const Case cases[] = {
      {false, L"C:\\Program Files\\Kestrix\\", L"C:\\Program Files\\Kestrix\\", L"C:\\Program Files\\Kestrix\\"},
      {false, L"C:\\Program Files\\Kestrix", L"C:\\Program Files\\Kestrix\\", L"C:\\Program Files\\Kestrix\\"},
      // Only in the 32-bit view: neither the program's own view nor the 64-bit one has it.
      {true, L"C:\\Kestrix", L"<failed>", L"<failed>"},
  };
  for (const Case& c : cases) {
    // Without this the entry of an earlier row would still answer, and the 32-bit row, which
    // expects both lookups to fail, would find the 64-bit entry.
    ClearAppPaths();
    AddAppPath(c.view32, L"Scanner.exe", c.value);
    EXPECT_EQ(ProductAppPathValue(true), c.default64) << Narrow(c.value);
    EXPECT_EQ(ProductAppPathValue(false), c.plain) << Narrow(c.value);
  }
  EXPECT_FALSE(GetVZPathEx(nullptr, TRUE));
}

TEST_F(ProdFolderTest, AlternateFolderBesideTheAgentFolder) {
  struct Case {
    const wchar_t* moduleFolder;
    bool resources;  // agentres.dll in the module folder: its folder name "Kestrix"
    const wchar_t* expected;
  };
  // The last folder of the path is replaced by the product's folder name. "C:\Program
  // Files\Vuzori\Agent\" loses "Agent" and gets "Kestrix", giving "C:\Program
  // Files\Vuzori\Kestrix\". A closing backslash makes no difference, and without the module the
  // name falls back to "Norvale".
  const Case cases[] = {
      {L"C:\\Program Files\\Vuzori\\Agent\\", true, L"C:\\Program Files\\Vuzori\\Kestrix\\"},
      {L"C:\\Agent\\", true, L"C:\\Kestrix\\"},  // directly below a drive root
      {L"C:\\Agent", true, L"C:\\Kestrix\\"},
      {L"C:\\Other\\Agent\\", false, L"C:\\Other\\Norvale\\"},  // no message module
  };
  for (const Case& c : cases) {
    std::filesystem::create_directories(HostOf(c.moduleFolder));
    // The second and third rows mean the same folder, so the module is already there when the
    // third row runs and is not installed again.
    if (c.resources && !std::filesystem::exists(HostOf(c.moduleFolder) + "/agentres.dll")) {
      standins::testing::InstallModule(HostOf(c.moduleFolder), "agentres.dll");
    }
    WCHAR folder[MAX_PATH] = {};
    ASSERT_TRUE(GetAlternatePathIn(c.moduleFolder, folder)) << Narrow(c.moduleFolder);
    EXPECT_STREQ(folder, c.expected);
    // Made, and opened to everyone for reading and running only.
    EXPECT_TRUE(std::filesystem::is_directory(HostOf(c.expected))) << Narrow(c.expected);
    std::vector<BYTE> descriptor(4096);
    DWORD needed = 0;
    // The call returns the whole descriptor in the caller's buffer. The pointers taken from it
    // below point into that buffer, so it has to outlive the loop over the entries.
    ASSERT_TRUE(GetFileSecurityW(c.expected, DACL_SECURITY_INFORMATION, descriptor.data(),
                                 static_cast<DWORD>(descriptor.size()), &needed));
    BOOL present = FALSE, defaulted = FALSE;
    PACL acl = nullptr;
    ASSERT_TRUE(GetSecurityDescriptorDacl(descriptor.data(), &present, &acl, &defaulted));
    // A DACL can be present and still be null, which grants everyone full access. That has to fail
    // here, before the pointer is followed.
    ASSERT_NE(acl, nullptr);
    const BYTE world[] = {1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
    std::vector<DWORD> worldMasks;
    for (DWORD i = 0; i < acl->AceCount; ++i) {
      void* ace = nullptr;
      ASSERT_TRUE(GetAce(acl, i, &ace));
      auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
      // SidStart is only the first DWORD of the SID, whose bytes run on behind it in the entry.
      // The comparison therefore covers the length of the whole SID, not the size of the field.
      if (std::memcmp(&allowed->SidStart, world, sizeof(world)) == 0) worldMasks.push_back(allowed->Mask);
    }
    // Comparing the whole list fixes the number of entries as well as their rights: exactly two
    // for this SID, each with read and execute and no other bit. A further entry or a write right
    // would fail.
    EXPECT_EQ(worldMasks, (std::vector<DWORD>{GENERIC_READ | GENERIC_EXECUTE, GENERIC_READ | GENERIC_EXECUTE}));
  }
  // With no backslash in the path there is no parent folder to put the new one in, so the call
  // fails and leaves its reason in the log.
  WCHAR folder[MAX_PATH] = {};
  EXPECT_FALSE(GetAlternatePathIn(L"NoBackslash", folder));
  EXPECT_NE(Log().find(L"_tcsrchr failed."), std::wstring::npos);
}

TEST_F(ProdFolderTest, InstallationFolderFromTheSettingsPlaceholder) {
  struct Case {
    const char* value;  // null: no such key
    bool ok;
    const wchar_t* folder;
  };
  // The placeholder is replaced and a closing backslash added: "%BOOTDRIVE%\Kestrix\Engine"
  // becomes "C:\Kestrix\Engine\". A bare "%BOOTDRIVE%" would mean the drive root itself, so the
  // default folder name is put below it. The "D:\Kestrix" row uses neither placeholder and fails.
  const Case cases[] = {
      {"%ProgramFiles%\\Kestrix Suite", true, L"C:\\Program Files\\Kestrix Suite\\"},
      {"%BOOTDRIVE%\\Kestrix\\Engine", true, L"C:\\Kestrix\\Engine\\"},
      {"%BOOTDRIVE%", true, L"C:\\Norvale\\"},  // no folder below the root
      {"D:\\Kestrix", false, L""},
      {nullptr, false, L""},
  };
  for (const Case& c : cases) {
    // The null row still writes the section with another key in it, so it tests a missing key and
    // not a missing file or section.
    const std::string ini = c.value != nullptr
                                ? std::string("[SETTING]\r\nSTR_CLIENTVZ_INSTALLATION_PATH=") + c.value + "\r\n"
                                : std::string("[SETTING]\r\nOTHER=1\r\n");
    plat::testing::WriteHostFile(HostOf(L"C:\\Setup\\setup.ini"), ini);
    WCHAR folder[MAX_PATH] = {};
    EXPECT_EQ(GetInstallationPath(L"C:\\Setup\\setup.ini", folder), c.ok) << (c.value ? c.value : "none");
    // On failure the buffer's content is not checked; the empty folder in those rows is only a
    // filler.
    if (c.ok) {
      EXPECT_STREQ(folder, c.folder);  // no short names here: blanks stay
      EXPECT_TRUE(std::filesystem::is_directory(HostOf(c.folder)));
    }
  }
}

TEST_F(ProdFolderTest, WaitsForTheFirstOfTwoRunningPrograms) {
  // The process list is the host's: a name of this test process's own keeps other runs out of it.
  const std::string name = "waitme" + std::to_string(GetCurrentProcessId()) + ".exe";
  const std::wstring wide(name.begin(), name.end());
  std::wstring upper = wide, mixed = wide;
  for (wchar_t& c : upper) c = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
  // Only the first letter changes, "waitme" to "Waitme". The log check at the end uses this
  // spelling to show that the message repeats the name as the caller gave it.
  mixed[0] = L'W';
  const std::wstring path = L"C:\\Tools\\" + wide;
  PlaceProgram(path);
  // These orders are meant for the first program alone. They may be replaced only after its start
  // is recorded, or both programs would run with the second set.
  Tell(name, "sleepms=2000\n");
  // A program has read what it was told once its start is recorded.
  auto startedCount = [&](size_t n) {
    // Polls for up to about five seconds (500 times 10 ms) and returns the count either way, so a
    // program that did not start shows up as a wrong number instead of a hang.
    for (int i = 0; i < 500 && Starts().size() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return Starts().size();
  };
  HANDLE first = Start(path);
  ASSERT_EQ(startedCount(1), 1u);
  // Twenty seconds against the first program's two: when the first one ends, the second is still
  // far from its own end, which the exit code check below relies on.
  Tell(name, "sleepms=20000\n");
  HANDLE second = Start(path);
  ASSERT_EQ(startedCount(2), 2u);

  EXPECT_TRUE(IsProcessRunning(upper.c_str()));
  // Blocks until the first program has ended. The result is 1 after a wait that succeeded, 0 when
  // no such program runs and -1 for a null name or a failed wait.
  EXPECT_EQ(WaitForRunningProcessToExit(mixed.c_str()), 1);  // the name in other letter case
  // A timeout of 0 only asks for the present state: the first program must already be gone when
  // the wait above returns.
  EXPECT_EQ(WaitForSingleObject(first, 0), WAIT_OBJECT_0);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeProcess(second, &code));
  EXPECT_EQ(code, STILL_ACTIVE);  // only the first one found was waited for
  // The second program would run on for many seconds after the test. It is ended and waited for,
  // so that it is really gone before the handles are closed.
  TerminateProcess(second, 1);
  WaitForSingleObject(second, INFINITE);
  CloseHandle(first);
  CloseHandle(second);

  EXPECT_EQ(WaitForRunningProcessToExit(L"notrunning.exe"), 0);
  EXPECT_FALSE(IsProcessRunning(L"notrunning.exe"));
  EXPECT_EQ(WaitForRunningProcessToExit(nullptr), -1);
  EXPECT_FALSE(IsProcessRunning(nullptr));
  const std::wstring log = Log();
  EXPECT_NE(log.find(L"Process (" + mixed + L") exits. Wait successful."), std::wstring::npos);
  EXPECT_NE(log.find(L"Exit. (process (notrunning.exe) not running)."), std::wstring::npos);
}

TEST_F(ProdFolderTest, WaitForARunningProgramEndsAfterAnHourAsFailed) {
  // The limit is 3600000 ms, the same number the log message at the end of this test must show.
  EXPECT_EQ(UninstallerWaitMs(), 60u * 60 * 1000);
  const std::string name = "hangs" + std::to_string(GetCurrentProcessId()) + ".exe";
  const std::wstring wide(name.begin(), name.end());
  const std::wstring path = L"C:\\Tools\\" + wide;
  PlaceProgram(path);
  // Two minutes of real time, well beyond the roughly 15 seconds the polling and pauses below can
  // add up to, so the program cannot end by itself and turn the expected failure into a success.
  Tell(name, "sleepms=120000\n");
  HANDLE program = Start(path);
  for (int i = 0; i < 500 && Starts().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(Starts().size(), 1u);

  // The hour passes on the manual clock; the program keeps running in real time.
  plat::SetClock(&clock);
  // 2 is not among the results the wait gives (1, 0 and -1), so it marks a wait that has not
  // returned yet.
  std::atomic<int> result{2};
  std::thread waiter([&] { result = WaitForRunningProcessToExit(wide.c_str()); });
  const std::wstring waiting = L"Waiting for process (" + wide + L") to exit.";
  // The clock may move only after the waiter has begun. Time advanced before that would not count
  // towards its hour, and the check that it ends in time would fail.
  for (int i = 0; i < 500 && Log().find(waiting) == std::wstring::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The message comes before the wait itself; this pause gives the thread time to get from the one
  // to the other.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Stops one second short, at 3599000 ms. The pause that follows gives a wait that ends too early
  // the time to show itself.
  clock.Advance(60ull * 60 * 1000 - 1000);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(result.load(), 2) << "ended before the hour";
  uint64_t advanced = 60ull * 60 * 1000 - 1000;
  // Goes on in steps of one simulated second, with a real pause after each so that the waiter can
  // notice. The number of steps is bounded, so the loop ends even if the result does not change.
  for (int i = 0; i < 200 && result.load() == 2; ++i) {
    clock.Advance(1000);
    advanced += 1000;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The thread is joined before the manual clock is taken away, because its wait is measured on
  // that clock.
  waiter.join();
  plat::SetClock(nullptr);
  EXPECT_EQ(result.load(), -1);
  // Together with the check one second before the hour, this puts the end of the wait at the full
  // hour and not earlier.
  EXPECT_GE(advanced, 60ull * 60 * 1000);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeProcess(program, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  TerminateProcess(program, 1);
  WaitForSingleObject(program, INFINITE);
  CloseHandle(program);
  EXPECT_NE(Log().find(L"Process (" + wide + L") still runs after 3600000 ms. Wait failed."), std::wstring::npos);
}

TEST_F(ProdFolderTest, RestartIsRecordedForTheMachine) {
  ASSERT_EQ(MySystemShutdown(), 1);
  // The timeout starts at 9 because 0 is the expected answer: the value has to come from the
  // registry and not from the initialiser.
  DWORD restart = 0, timeout = 9, bytes = sizeof(DWORD);
  const wchar_t* key = L"SYSTEM\\SimulatedMachine\\Shutdown";
  ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, key, L"Restart", RRF_RT_REG_DWORD, nullptr, &restart, &bytes),
            ERROR_SUCCESS);
  // RegGetValueW writes the size it stored back into this variable, so it is set again before the
  // next read.
  bytes = sizeof(DWORD);
  ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, key, L"Timeout", RRF_RT_REG_DWORD, nullptr, &timeout, &bytes),
            ERROR_SUCCESS);
  EXPECT_EQ(restart, 1u);
  EXPECT_EQ(timeout, 0u);
  // One request at a time.
  EXPECT_EQ(MySystemShutdown(), 0);
  // 1115 is the Windows error for a shutdown that is already in progress.
  EXPECT_NE(Log().find(L"(Err -> 1115)"), std::wstring::npos);
}

TEST_F(ProdFolderTest, AgentVersionValueInTheProductKey) {
  // The product key's names come from scanchk.dat of the program folder; without it, the defaults.
  const std::wstring key = ProductRegistryKey(agent.c_str());
  EXPECT_EQ(key, L"SOFTWARE\\Norvale Technologies\\Kestrix");
  ASSERT_TRUE(SetRegistryEntry(agent.c_str(), L"AdminConsoleVersion", L"10.6"));
  WCHAR text[32] = {};
  DWORD bytes = sizeof(text);
  // Reads the value back through the key name returned above, which shows that SetRegistryEntry
  // and ProductRegistryKey mean the same key.
  ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"AdminConsoleVersion", RRF_RT_REG_SZ, nullptr, text, &bytes),
            ERROR_SUCCESS);
  EXPECT_STREQ(text, L"10.6");
  ASSERT_TRUE(DeleteRegistryEntry(agent.c_str(), L"AdminConsoleVersion"));
  // The first read has reduced this to the length of "10.6". With the full size restored, the
  // expected error can only come from the missing value.
  bytes = sizeof(text);
  EXPECT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"AdminConsoleVersion", RRF_RT_REG_SZ, nullptr, text, &bytes),
            ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(DeleteRegistryEntry(agent.c_str(), L"AdminConsoleVersion"));  // gone already
  EXPECT_FALSE(SetRegistryEntry(agent.c_str(), nullptr, L"x"));
  EXPECT_NE(Log().find(L"Invalid Parameters."), std::wstring::npos);
}

TEST_F(ProdFolderTest, NoOlderAgentMeansNothingToRemove) {
  // No agent registered at all: nothing is stopped or started, and that is success.
  EXPECT_FALSE(UninstallOldClientIfExits(1));  // the agent's own folder is unknown here
  EXPECT_NE(Log().find(L"GetClientAgentRootDir failed"), std::wstring::npos);
  EXPECT_TRUE(Starts().empty());
}

}  // namespace
}  // namespace buildfetch

namespace buildfetch {
namespace {

// Kept apart from the tests above for its registry helper, which reads back what a restart request
// has left in the simulated machine's key.
class RestartTest : public testing::InstallTest {
 protected:
  static DWORD Dword(const wchar_t* name) {
    // The start value doubles as the answer for a value that is absent: a failed read leaves it in
    // place, and the test below takes it as "no request".
    DWORD value = 0xFFFFFFFFu, bytes = sizeof(value);
    RegGetValueW(HKEY_LOCAL_MACHINE, L"SYSTEM\\SimulatedMachine\\Shutdown", name, RRF_RT_REG_DWORD, nullptr, &value,
                 &bytes);
    return value;
  }
};

TEST_F(RestartTest, ShutdownProgramRecordsARestartThatTheToolCarriesOut) {
  const std::wstring shutdown = L"C:\\Windows\\System32\\shutdown.exe";
  PlaceProgram(shutdown);
  // Neither the expected 0 nor a likely exit code, so the check shows that the call really filled
  // it in.
  DWORD code = 99;
  ASSERT_TRUE(MyShellExec(shutdown.c_str(), L"open", L"/r /t 0", SW_HIDE, 1, &code));
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(Dword(L"Restart"), 1u);
  EXPECT_EQ(Dword(L"Timeout"), 0u);

  // Work scheduled for the restart: a deletion and a move over an existing file.
  plat::testing::WriteHostFile(HostOf(L"C:\\Windows\\Temp\\KXUNMAIN.EXE"), "main");
  plat::testing::WriteHostFile(HostOf(L"C:\\Data\\new.cfg"), "new");
  plat::testing::WriteHostFile(HostOf(L"C:\\Data\\live.cfg"), "old");
  // A null target asks for a deletion instead of a move.
  ASSERT_TRUE(MoveFileExW(L"C:\\Windows\\Temp\\KXUNMAIN.EXE", nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
  ASSERT_TRUE(MoveFileExW(L"C:\\Data\\new.cfg", L"C:\\Data\\live.cfg",
                          MOVEFILE_DELAY_UNTIL_REBOOT | MOVEFILE_REPLACE_EXISTING));
  // A missing source is refused when the work is scheduled, not later at the restart.
  EXPECT_FALSE(MoveFileExW(L"C:\\Data\\missing.cfg", nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
  EXPECT_FALSE(MoveFileExW(L"C:\\Data\\new.cfg", L"C:\\Data\\x.cfg",
                           MOVEFILE_DELAY_UNTIL_REBOOT | MOVEFILE_COPY_ALLOWED));  // a copy cannot wait
  // The list holds pairs of source and target. An empty target means a deletion, and the "!"
  // before a target allows it to be replaced. Four strings are two pairs, so the two refused calls
  // have left nothing behind.
  EXPECT_EQ(Pending(), (std::vector<std::wstring>{L"\\??\\C:\\Windows\\Temp\\KXUNMAIN.EXE", L"",
                                                  L"\\??\\C:\\Data\\new.cfg", L"!\\??\\C:\\Data\\live.cfg"}));
  // Nothing happens before the restart.
  EXPECT_TRUE(std::filesystem::exists(HostOf(L"C:\\Windows\\Temp\\KXUNMAIN.EXE")));

  // The tool plays the restart on the test's own root folder. The quotes keep that folder's path
  // together in the shell, and the output is dropped because only the exit status and the files
  // matter.
  const std::string command = std::string(SYSROOT_TOOL) + " restart '" + root.dir() + "' > /dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_FALSE(std::filesystem::exists(HostOf(L"C:\\Windows\\Temp\\KXUNMAIN.EXE")));
  EXPECT_FALSE(std::filesystem::exists(HostOf(L"C:\\Data\\new.cfg")));
  // The target held "old" before the restart, so "new" shows that the move replaced it and did not
  // merely remove the source.
  EXPECT_EQ(plat::testing::ReadHostFile(HostOf(L"C:\\Data\\live.cfg")), "new");
  EXPECT_TRUE(Pending().empty());
  EXPECT_EQ(Dword(L"Restart"), 0xFFFFFFFFu);  // the request is gone: a new one may come
  EXPECT_EQ(MySystemShutdown(), 1);
}

}  // namespace
}  // namespace buildfetch
