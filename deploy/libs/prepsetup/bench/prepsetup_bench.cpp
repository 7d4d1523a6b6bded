// What the agent pays for the pre-install library: the installed check it asks on every heartbeat,
// and a launcher against starting the same program directly on the host.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "deploy/libs/prepsetup/prepsetup.h"
#include "platform/base/module.h"
#include "platform/kernel/sync.h"
#include "platform/process/process.h"
#include "platform/registry/registry.h"
#include "platform/testing/testkit.h"
#include "tools/agentkit/install.h"

// POSIX has the program declare this itself; the direct starts pass it on so that the child gets
// this process's environment.
extern char** environ;

namespace {

// A temporary machine with the library loaded from the agent's folder. The destructor's body runs
// before the members are destroyed, so the library is unloaded while the sysroot still exists.
struct Machine {
  plat::testing::TempSysroot root;
  agentkit::InstalledAgent agent;
  HMODULE library = nullptr;

  Machine() {
    agent = agentkit::InstallAgent({.modules = {"prepsetup.dll", "agentutil.dll", "editioninfo.dll", "tracelog.dll"}});
    // The stub program stands under buildfetch.exe's name, so the launcher finds it in the agent's
    // folder and starts it as it would buildfetch.
    std::filesystem::copy_file(JOBSTUB_PROGRAM, agent.Host("buildfetch.exe"));
    library = LoadLibraryW((agent.folder + L"prepsetup.dll").c_str());
  }
  ~Machine() { FreeLibrary(library); }

  // `Fn` is the function's type taken from the header with decltype, so calls through the pointer
  // are checked against the declared signature. The name is looked up at run time, and a missing
  // export gives null.
  template <class Fn>
  Fn* Export(const char* name) {
    return reinterpret_cast<Fn*>(GetProcAddress(library, name));
  }
};

void SetText(const wchar_t* key, const wchar_t* name, const wchar_t* value) {
  HKEY handle = nullptr;
  RegCreateKeyExW(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &handle, nullptr);
  RegSetValueExW(handle, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value),
                 static_cast<DWORD>((std::wcslen(value) + 1) * sizeof(wchar_t)));
  RegCloseKey(handle);
}

// These three values take the check down its whole path. No PRODQUERY.DLL is put into C:\Kestrix,
// so ReadProductInfo falls back to its fixed names, and those form the key that CType and
// AdminConsoleVersion are written under.
void BM_IsAvInstalled(benchmark::State& state) {
  Machine machine;
  SetText(L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\Scanner.exe", L"Path", L"C:\\Kestrix");
  SetText(L"SOFTWARE\\Norvale Technologies\\Kestrix", L"CType", L"4");
  SetText(L"SOFTWARE\\Norvale Technologies\\Kestrix", L"AdminConsoleVersion", L"10.6");
  auto* check = machine.Export<decltype(PrepSetupIsAvInstalled)>("PrepSetupIsAvInstalled");
  // Without this test the loop could time an early failing return, which does less work than the
  // full check.
  if (!check()) state.SkipWithError("product not seen as installed");
  for (auto _ : state) benchmark::DoNotOptimize(check());
}
BENCHMARK(BM_IsAvInstalled)->Unit(benchmark::kMicrosecond);

void BM_LauncherStart(benchmark::State& state) {
  Machine machine;
  auto* launch = machine.Export<decltype(PrepSetupApplyUpgrade)>("PrepSetupApplyUpgrade");
  const std::string record = machine.root.Host("buildfetch.exe.args");
  for (auto _ : state) {
    if (!launch("http://ua/x", "http://net/x")) state.SkipWithError("not started");
    // Untimed: the started program has done its work before the next start and before the
    // machine goes away.
    state.PauseTiming();
    while (!std::filesystem::exists(record)) std::this_thread::sleep_for(std::chrono::microseconds(100));
    // A record left in place would satisfy the next wait at once, before the next program had run.
    std::filesystem::remove(record);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_LauncherStart)->Unit(benchmark::kMicrosecond)->Iterations(200);

// The layer's start alone, to tell the library's share from the layer's.
void BM_CreateProcessW(benchmark::State& state) {
  Machine machine;
  const std::wstring program = machine.agent.folder + L"buildfetch.exe";
  for (auto _ : state) {
    // Built anew for each start because CreateProcessW may write into the command line it is
    // given. The building is therefore part of the measured time.
    std::wstring line = L"\"" + program + L"\" http://ua/x http://net/x -CAUPG";
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process = {};
    if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &process)) {
      state.SkipWithError("not started");
      break;
    }
    state.PauseTiming();
    WaitForSingleObject(process.hProcess, INFINITE);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_CreateProcessW)->Unit(benchmark::kMicrosecond)->Iterations(200);

void BM_DirectPosixSpawn(benchmark::State& state) {
  Machine machine;
  const std::string program = machine.agent.Host("buildfetch.exe");
  // The same three arguments that PrepSetupApplyUpgrade puts on its command line for these
  // addresses, after the program's own path; the null pointer ends the list.
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("http://ua/x"),
                  const_cast<char*>("http://net/x"), const_cast<char*>("-CAUPG"), nullptr};
  for (auto _ : state) {
    pid_t pid = 0;
    if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) state.SkipWithError("spawn");
    state.PauseTiming();
    // Collects the ended child; otherwise each start would leave a zombie process behind. It stays
    // outside the measured time.
    waitpid(pid, nullptr, 0);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_DirectPosixSpawn)->Unit(benchmark::kMicrosecond)->Iterations(200);

// The launcher and a direct start of the same program, alternately in one loop, so that both meet
// the same load of a shared machine: run one after the other, they drift apart with it. The time is
// the launcher's; the counters give both medians and their ratio.
void BM_LauncherAgainstDirectSpawn(benchmark::State& state) {
  Machine machine;
  auto* launch = machine.Export<decltype(PrepSetupApplyUpgrade)>("PrepSetupApplyUpgrade");
  const std::string record = machine.root.Host("buildfetch.exe.args");
  const std::string program = machine.agent.Host("buildfetch.exe");
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("http://ua/x"),
                  const_cast<char*>("http://net/x"), const_cast<char*>("-CAUPG"), nullptr};
  // Waits for the program's record and removes it, so that the next wait needs a new one. After
  // ten seconds it marks the run as failed instead of hanging on a program that never wrote its
  // record.
  auto awaitRecord = [&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!std::filesystem::exists(record)) {
      if (std::chrono::steady_clock::now() > deadline) {
        state.SkipWithError("no record");
        return;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    std::filesystem::remove(record);
  };
  std::vector<double> direct, launcher;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) state.SkipWithError("spawn");
    direct.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    // Each start is followed alike: until its program has recorded its arguments and ended.
    awaitRecord();
    waitpid(pid, nullptr, 0);
    start = std::chrono::steady_clock::now();
    if (!launch("http://ua/x", "http://net/x")) state.SkipWithError("not started");
    const auto took = std::chrono::steady_clock::now() - start;
    launcher.push_back(std::chrono::duration<double, std::micro>(took).count());
    // With UseManualTime the reported time is what is set here: the launcher's call alone, without
    // the direct start or either wait for a record.
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    awaitRecord();
  }
  // Without samples there is no median to index and no divisor for the ratio.
  if (direct.empty()) return;
  std::sort(direct.begin(), direct.end());
  std::sort(launcher.begin(), launcher.end());
  // The middle of the sorted samples, the upper one for an even count: index 150 of 300. A few
  // slow starts on a busy machine move it far less than they would a mean.
  const double directMedian = direct[direct.size() / 2];
  const double launcherMedian = launcher[launcher.size() / 2];
  state.counters["direct_us"] = directMedian;
  state.counters["launcher_us"] = launcherMedian;
  state.counters["ratio"] = launcherMedian / directMedian;
}
BENCHMARK(BM_LauncherAgainstDirectSpawn)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(300);

}  // namespace

BENCHMARK_MAIN();
