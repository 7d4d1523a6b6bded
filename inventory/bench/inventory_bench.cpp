// The database update of a machine-sized inventory: the first fill of a new database, and an update
// in which nothing changed (which must write nothing), beside SQLite reading the nine tables.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

#include "inventory/delta.h"
#include "inventory/tables.h"
#include "platform/registry/registry.h"
#include "platform/testing/testkit.h"
#include "support/tracelog/tracelog.h"
#include "tools/sysroot/machine.h"

namespace {

using namespace inventory;

// Times the database update on a fixed set of made-up data inside a temporary machine tree.
// MachineSized builds the same data on each call, Machine prepares the folder and registry value,
// and Machine::Update runs one update with a fresh change set. The first benchmark deletes the
// database before each run, while the other two fill it once before their timed loops and then
// update or read it unchanged.
struct Inventory {
  SystemRecord system;
  HardwareRecord hardware;
  std::vector<ProgramEntry> programs;
  std::vector<UsbEntry> usb;
};

Inventory MachineSized() {
  Inventory i;
  i.system.strComputerName = "DESK-17";
  i.system.OSName = "Windows 10 Pro";
  i.system.SystemStartTime = 1700000000000;
  for (int u = 0; u < 20; ++u) i.system.vtLocalUsers.push_back({"user" + std::to_string(u), 2, -1, 1, 1000u + u});
  HardwareRecord& h = i.hardware;
  h.strDate = "20230115";
  h.ProcessorName = "Kestrel 9";
  h.ProcessorCoreCount = 8;
  h.strMBoardName = "Base Board";
  h.PhysicalMemorySize = 34359738368ull;
  for (int p = 0; p < 10; ++p)
    h.vtPrinterInfo.push_back({"Printer " + std::to_string(p), "floor " + std::to_string(p)});
  // Gives 20 adapters, five in each of four separate lists.
  for (int d = 0; d < 5; ++d) {
    h.vtVideoAdapter.push_back("Video " + std::to_string(d));
    h.vtSoundAdapter.push_back("Sound " + std::to_string(d));
    h.vtOpticalDrives.push_back("Drive " + std::to_string(d));
    h.vtMonitors.push_back("Monitor " + std::to_string(d));
  }
  // Three disks of two volumes each. The last disk has media type 11 and zero sizes, where the
  // others have type 12.
  h.vtDisks = {{0, {{0, "C:", "NTFS", 12, 512000000000ull, 210000000000ull}, {0, "D:", "NTFS", 12, 1000000000, 5}}},
               {1, {{0, "E:", "NTFS", 12, 2000000000000ull, 1}, {0, "F:", "NTFS", 12, 3, 1}}},
               {2, {{0, "G:", "FAT32", 11, 0, 0}, {0, "H:", "FAT32", 11, 0, 0}}}};
  for (int a = 0; a < 4; ++a) {
    NetAdapterEntry n;
    n.strAdapterName = "{adapter-" + std::to_string(a) + "}";
    n.strMacAddresses = "00:1A:2B:3C:4D:5" + std::to_string(a);
    const std::string net = "10." + std::to_string(a) + ".0.";
    n.vtIPv4Address = {net + "5", net + "6", net + "7"};
    n.vtSubnetMask = {"255.255.255.0", "255.255.255.0", "255.255.255.0"};
    n.vtIPv4GateWay = {net + "1"};
    n.vtIPv4DnsServer = {net + "1"};
    n.vtIPv6Address = {"fe80::" + std::to_string(a)};
    n.vtWinsServer = {};
    h.vtAdapterInfo.push_back(n);  // 10 addresses each
  }
  // Names are unique but other values repeat: program 40 gets "Publisher 3", version parts 4 and
  // 0, and size 40000.
  for (int p = 0; p < 500; ++p) {
    ProgramEntry e;
    e.Name = "Program " + std::to_string(p);
    e.Publisher = "Publisher " + std::to_string(p % 37);
    e.InstalledDate = 1650000000000 + p;
    e.ProgramSize = 1000u * p;
    e.Version1 = p % 9;
    e.Version2 = p % 4;
    i.programs.push_back(e);
  }
  // The first two devices differ only in their first two values, and the third starts with an
  // empty string.
  i.usb = {{"K:", "AA55", "Stick", "Vendo", 1, 2, 3},
           {"L:", "BB66", "Stick", "Vendo", 1, 2, 3},
           {"", "CC77", "Disk", "Vendo", 4, 5, 6}};
  return i;
}

class Machine {
 public:
  Machine() {
    sysroot::BuildMachineHere("win10-pro-x64", nullptr);
    // The empty file brings the REPORT folder into being, where Database() points. SQLite can
    // create a database file but not a missing folder.
    plat::testing::WriteHostFile(root_.Host("c/Program Files/Norvale/Scanner/REPORT/.keep"), "");
    HKEY key = nullptr;
    RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\Scanner.exe", 0,
                    nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    const std::wstring path = L"C:\\Program Files\\Norvale\\Scanner\\";
    // The size is in bytes and must include the terminating zero of a REG_SZ value: 33 characters
    // plus one, times sizeof(WCHAR).
    RegSetValueExW(key, L"Path", 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                   static_cast<DWORD>((path.size() + 1) * sizeof(WCHAR)));
    RegCloseKey(key);
  }
  std::string Database() const { return root_.Host("c/Program Files/Norvale/Scanner/REPORT/hwinventory.db"); }
  // Each call pairs InitDeltaSet with DestroyDeltaSet. The result is kept in `ok` so that the
  // change set is released after a failed update too.
  bool Update(Inventory& i, uint8_t* changed) {
    ASSET_DATA_DELTA delta;
    InitDeltaSet(delta);
    uint32_t error = 0;
    const bool ok =
        UpdateAssetManagementDatabase(&i.system, &i.hardware, &i.programs, &i.usb, 0, &delta, changed, &error);
    DestroyDeltaSet(delta);
    return ok;
  }

 private:
  // Members are constructed before the constructor body runs, so root_.Host already works there.
  plat::testing::TempSysroot root_;
};

void BM_FirstFill(benchmark::State& state) {
  Machine machine;
  Inventory inventory = MachineSized();
  for (auto _ : state) {
    state.PauseTiming();
    // Removing a file that doesn't exist is no error, so the first round passes as well. The
    // deletion stays outside the measured time.
    std::filesystem::remove(machine.Database());
    state.ResumeTiming();
    // Reset each round so that a 1 left from the round before can't pass for a reported change.
    uint8_t changed = 0;
    if (!machine.Update(inventory, &changed) || changed != 1) state.SkipWithError("the first fill failed");
  }
}
BENCHMARK(BM_FirstFill)->Unit(benchmark::kMillisecond);

void BM_NothingChanged(benchmark::State& state) {
  Machine machine;
  Inventory inventory = MachineSized();
  uint8_t changed = 0;
  // This fill runs before the loop and isn't timed. The file's time and size are taken after it,
  // as the state later updates must leave alone.
  machine.Update(inventory, &changed);
  const auto written = std::filesystem::last_write_time(machine.Database());
  const auto size = std::filesystem::file_size(machine.Database());
  for (auto _ : state) {
    if (!machine.Update(inventory, &changed) || changed != 0) state.SkipWithError("the update found a change");
  }
  // Checked once after the loop, which covers all rounds without adding file calls to the measured
  // time.
  if (std::filesystem::last_write_time(machine.Database()) != written ||
      std::filesystem::file_size(machine.Database()) != size) {
    state.SkipWithError("an update with nothing changed wrote the file");
  }
}
BENCHMARK(BM_NothingChanged)->Unit(benchmark::kMillisecond);

// The floor: SQLite itself reading the nine tables of the same database.
void BM_SqliteReadsTheNineTables(benchmark::State& state) {
  Machine machine;
  Inventory inventory = MachineSized();
  uint8_t changed = 0;
  machine.Update(inventory, &changed);
  for (auto _ : state) {
    sqlite3* db = nullptr;
    // Opening and closing are inside the loop, so each round also pays for reading the schema
    // again.
    sqlite3_open(machine.Database().c_str(), &db);
    int64_t cells = 0;
    for (const char* table : {"SysInfo", "LocalUsers", "Installed_Programs", "Printers", "Adapters", "DiskStorage",
                              "NetworkAdapter", "NetworkAdapterAddresses", "UsbMassStorageDevices"}) {
      sqlite3_stmt* s = nullptr;
      sqlite3_prepare_v2(db, (std::string("select * from ") + table).c_str(), -1, &s, nullptr);
      while (sqlite3_step(s) == SQLITE_ROW) {
        // Asking for the byte count makes SQLite fetch each value and turn numbers into text. NULL
        // counts as 0.
        for (int c = 0; c < sqlite3_column_count(s); ++c) cells += sqlite3_column_bytes(s, c);
      }
      // Must come before sqlite3_close, which refuses to close a connection that still has open
      // statements.
      sqlite3_finalize(s);
    }
    sqlite3_close(db);
    // Uses the sum, so the compiler can't drop the work that produced it.
    benchmark::DoNotOptimize(cells);
  }
}
BENCHMARK(BM_SqliteReadsTheNineTables)->Unit(benchmark::kMillisecond);

}  // namespace

// Runs what the BENCHMARK lines registered during static initialization, which is why functions in
// the unnamed namespace are reached without being named here.
BENCHMARK_MAIN();
