// The inventory pass on the fixture machine with 200 programs: a first pass on a new database, a pass
// in which nothing changed, and its parts apart (collection, database update, hand-over), beside a
// bare walk of the Uninstall keys.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "inventory/collectors.h"
#include "inventory/delta.h"
#include "inventory/hwinfo.h"
#include "inventory/pass.h"
#include "inventory/report.h"
#include "inventory/tables.h"
#include "inventory/tests/fixture_machine.h"
#include "inventory/wmidata.h"
#include "platform/registry/registry.h"
#include "platform/testing/testkit.h"
#include "standins/testing/install.h"
#include "tools/sysroot/machine.h"

namespace {

using namespace inventory;

// Times one whole inventory pass and its parts against a machine built in a temporary folder. Each
// benchmark builds its own FixtureMachine first, outside the timed loop, so files and registry
// start from the same state. The parts are fed by Collect, whose result goes to the database
// update; the change set made there goes to the hand-over. Runs that stand for a later pass fill
// the database before the loop, while first-run cases delete the file with the clock stopped. A
// benchmark whose work fails or finds unexpected changes is reported as an error instead of a
// time.
constexpr const char* kProductHost = "c/Program Files/Norvale/Scanner";
constexpr const wchar_t* kUninstall = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

// Creates the key with its missing parents, or opens it when it exists, so repeated calls for one
// key add values to it. Results are not checked.
void SetText(const std::wstring& key, const wchar_t* name, const std::wstring& text) {
  HKEY handle = nullptr;
  RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &handle, nullptr);
  // The size is in bytes and counts the ending null: "8.3.1" has 5 characters, so 6 are stored, 12
  // bytes with a 2-byte WCHAR.
  RegSetValueExW(handle, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                 static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR)));
  RegCloseKey(handle);
}

// Members are constructed before the constructor body runs, so root_ and volumes_ are in place
// while the machine is written. They are destroyed in reverse order, root_ last.
class FixtureMachine {
 public:
  FixtureMachine() {
    sysroot::BuildMachineHere("win10-pro-x64", nullptr);
    inventory_test::WriteFixtureMachine(root_);
    inventory_test::AddFixtureAccounts();
    standins::testing::InstallModule(root_.Host(kProductHost), "reportsink.dll");
    plat::testing::WriteHostFile(root_.Host(std::string(kProductHost) + "/REPORT/.keep"), "");
    // Names the folder of kProductHost in its Windows spelling; the two must be changed together.
    SetText(L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\Scanner.exe", L"Path",
            L"C:\\Program Files\\Norvale\\Scanner\\");
    // Clears the Uninstall key first so that it holds exactly the 200 programs written below, the
    // number BM_BareUninstallWalk checks for.
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, kUninstall);
    for (int p = 0; p < 200; ++p) {
      const std::wstring key = std::wstring(kUninstall) + L"\\Program " + std::to_wstring(p);
      SetText(key, L"DisplayName", L"Program " + std::to_wstring(p));
      // The remainders vary the data without randomness: program 35 gets version 8.3.1 (35 % 9 =
      // 8, 35 % 4 = 3). There are 36 different versions and 37 publishers, the same in every run.
      SetText(key, L"DisplayVersion", std::to_wstring(p % 9) + L"." + std::to_wstring(p % 4) + L".1");
      SetText(key, L"Publisher", L"Publisher " + std::to_wstring(p % 37));
      SetText(key, L"UninstallString", L"C:\\uninstall.exe");
    }
  }
  // Must name the same file as kDatabaseFile in the REPORT folder, or the removals between
  // iterations would miss the database.
  std::string Database() const { return root_.Host(std::string(kProductHost) + "/REPORT/hwinventory.db"); }
  std::string Reports() const { return root_.Host(std::string(kProductHost) + "/reportsink.jsonl"); }

 private:
  plat::testing::TempSysroot root_;
  inventory_test::FixedVolumes volumes_;
};

struct Collected {
  SystemRecord system;
  HardwareRecord hardware;
  std::vector<ProgramEntry> programs;
  std::vector<UsbEntry> usb;
};

bool Collect(Collected& c) {
  uint32_t error = 0;
  CWmiData::getInstance();  // held across the steps, as the pass holds it
  // The order matters: the USB step takes the disks of the hardware record, and the licence step
  // adds to programs already listed. The chain stops at the first failure, yet the release below
  // still runs because the result is kept in ok.
  const bool ok = GetSystemInformation(&c.system, &error) && GetHardwareInformation(&c.hardware, &error) &&
                  GetUsbDeviceList(&c.usb, &c.hardware.vtDisks, &error) &&
                  GetInstalledProgramList(&c.programs, &error) && GetMSLicenseInfo(&c.programs, &error);
  CWmiData::releaseInstance();
  return ok;
}

void BM_FirstPass(benchmark::State& state) {
  FixtureMachine machine;
  for (auto _ : state) {
    state.PauseTiming();
    // Without this only the first iteration would meet a new database. Removing a file that does
    // not exist yet is no error.
    std::filesystem::remove(machine.Database());
    state.ResumeTiming();
    if (!RunInventoryPass(0)) state.SkipWithError("the pass failed");
  }
}
BENCHMARK(BM_FirstPass)->Unit(benchmark::kMillisecond);

void BM_NoChangePass(benchmark::State& state) {
  FixtureMachine machine;
  // Fills the database and makes the first hand-over, so the timed passes have nothing left to
  // report.
  RunInventoryPass(0);
  const auto written = std::filesystem::last_write_time(machine.Database());
  const auto reports = std::filesystem::file_size(machine.Reports());
  for (auto _ : state) {
    if (!RunInventoryPass(0)) state.SkipWithError("the pass failed");
  }
  // Compared once after the loop, which keeps the file queries out of the measured time.
  if (std::filesystem::last_write_time(machine.Database()) != written ||
      std::filesystem::file_size(machine.Reports()) != reports) {
    state.SkipWithError("a pass with nothing changed wrote the database or handed something over");
  }
}
BENCHMARK(BM_NoChangePass)->Unit(benchmark::kMillisecond);

void BM_Collection(benchmark::State& state) {
  FixtureMachine machine;
  for (auto _ : state) {
    // A new record per iteration, so no pass sees lists filled by an earlier one; its construction
    // and destruction are timed too.
    Collected c;
    if (!Collect(c)) state.SkipWithError("the collection failed");
  }
}
BENCHMARK(BM_Collection)->Unit(benchmark::kMillisecond);

void BM_DatabaseFirstFill(benchmark::State& state) {
  FixtureMachine machine;
  Collected c;
  Collect(c);
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove(machine.Database());
    // Each fill gets an empty change set; building and freeing it stay outside the measured time.
    ASSET_DATA_DELTA delta;
    InitDeltaSet(delta);
    state.ResumeTiming();
    uint8_t changed = 0;
    uint32_t error = 0;
    if (!UpdateAssetManagementDatabase(&c.system, &c.hardware, &c.programs, &c.usb, 0, &delta, &changed, &error)) {
      state.SkipWithError("the update failed");
    }
    state.PauseTiming();
    DestroyDeltaSet(delta);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_DatabaseFirstFill)->Unit(benchmark::kMillisecond);

void BM_DatabaseNoChange(benchmark::State& state) {
  FixtureMachine machine;
  RunInventoryPass(0);
  Collected c;
  // Collected separately from the pass that filled the database, so changed stays 0 only if both
  // collections give the same values.
  Collect(c);
  for (auto _ : state) {
    ASSET_DATA_DELTA delta;
    InitDeltaSet(delta);
    uint8_t changed = 0;
    uint32_t error = 0;
    if (!UpdateAssetManagementDatabase(&c.system, &c.hardware, &c.programs, &c.usb, 0, &delta, &changed, &error) ||
        changed != 0) {
      state.SkipWithError("the update failed or found a change");
    }
    DestroyDeltaSet(delta);
  }
}
BENCHMARK(BM_DatabaseNoChange)->Unit(benchmark::kMillisecond);

void BM_HandOver(benchmark::State& state) {
  FixtureMachine machine;
  Collected c;
  Collect(c);
  ASSET_DATA_DELTA delta;
  InitDeltaSet(delta);
  uint8_t changed = 0;
  uint32_t error = 0;
  // Run once against a new database, so the set handed over in each iteration holds the changes of
  // a first fill.
  UpdateAssetManagementDatabase(&c.system, &c.hardware, &c.programs, &c.usb, 0, &delta, &changed, &error);
  for (auto _ : state) {
    if (!AddAssetReport(&delta)) state.SkipWithError("the hand-over failed");
  }
  DestroyDeltaSet(delta);
}
BENCHMARK(BM_HandOver)->Unit(benchmark::kMillisecond);

// The floor of the program step: the Uninstall keys walked and their names read, nothing more.
void BM_BareUninstallWalk(benchmark::State& state) {
  FixtureMachine machine;
  for (auto _ : state) {
    HKEY key = nullptr;
    RegOpenKeyExW(HKEY_LOCAL_MACHINE, kUninstall, 0, KEY_READ, &key);
    int found = 0;
    WCHAR name[256];
    for (DWORD i = 0;; ++i) {
      // In: the buffer size in characters; out: the length of the name. It must be set again for
      // each key, or the next longer name would not fit. The same holds for bytes below.
      DWORD chars = 256;
      if (RegEnumKeyExW(key, i, name, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
      WCHAR value[256];
      DWORD bytes = sizeof(value);
      if (RegGetValueW(key, name, L"DisplayName", RRF_RT_REG_SZ, nullptr, value, &bytes) == ERROR_SUCCESS) ++found;
    }
    RegCloseKey(key);
    if (found != 200) state.SkipWithError("not every program was read");
  }
}
BENCHMARK(BM_BareUninstallWalk)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
