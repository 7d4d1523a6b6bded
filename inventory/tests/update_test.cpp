// The database update end to end: inventories built here, changes read back from the report module
// stand-in's JSON line and rows read back with SQLite.
#include <gtest/gtest.h>
#include <json/json.h>
#include <sqlite3.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "inventory/database.h"
#include "inventory/delta.h"
#include "inventory/report.h"
#include "inventory/tables.h"
#include "inventory/tests/inventory_fixture.h"

namespace inventory_test {
namespace {

using namespace inventory;

// The four inputs of one database update, held together so that a test can edit them as one value.
// Pass hands the address of each member to UpdateAssetManagementDatabase, which compares them with
// the rows left by the pass before.
struct Inventory {
  SystemRecord system;
  HardwareRecord hardware;
  std::vector<ProgramEntry> programs;
  std::vector<UsbEntry> usb;
};

// Version parts that are not given stay -1. The table shows such a part as 4294967295, the same 32
// bits read as unsigned, while the report shows -1 again. Licence fields keep the defaults of
// ProgramEntry unless a test sets them.
ProgramEntry Program(const char* name, int v1, int v2, int v3 = -1, int v4 = -1) {
  ProgramEntry p;
  p.Name = name;
  p.Publisher = "Tabula";
  p.InstalledDate = 1650000000000;
  p.ProgramSize = 1234;
  p.Version1 = v1;
  p.Version2 = v2;
  p.Version3 = v3;
  p.Version4 = v4;
  return p;
}

// Only the name, MAC text and IPv4 list vary. With one IPv4 address an adapter yields seven
// address rows: one IPv4, one IPv6, one gateway, two DNS servers, one subnet mask and one WINS
// server. The check on {Port} further down counts on that seven, so a longer list here changes it.
NetAdapterEntry Adapter(const char* name, const char* mac, std::vector<std::string> ipv4) {
  NetAdapterEntry a;
  a.strAdapterName = name;
  a.strAdapterDesc = std::string("Adapter ") + name;
  a.strMacAddresses = mac;
  a.DHCPEnabled = 1;
  a.vtIPv4Address = std::move(ipv4);
  a.vtSubnetMask = {"255.255.255.0"};
  a.vtIPv4GateWay = {"192.168.1.1"};
  a.vtIPv4DnsServer = {"192.168.1.1", "9.9.9.9"};
  a.vtIPv6Address = {"fe80::1"};
  a.vtWinsServer = {"192.168.1.2"};
  return a;
}

// Builds a new value on each call, so assigning Baseline() to inv_ undoes a test's edits. The
// literal rows expected by the tests are derived from these values and must change together with
// them.
Inventory Baseline() {
  Inventory i;
  SystemRecord& s = i.system;
  s.strComputerName = "DESK-17";
  s.strDomainName = "WORKGROUP";
  s.OSName = "Windows 10 Pro";
  s.OSVersion = "10.0.19045";
  s.OSSystemType = "64 - Bit Operating System";
  s.OSManufacturer = "Microsoft Corporation";
  s.OSID = 10;
  s.OSPartialKey = "a2V5";
  s.SystemStartTime = 1700000000000;
  s.SystemLastShutDownTime = 1690000000000;
  // The table keeps the first four values of a user: ines is stored as "ines|2|1700000123000|1",
  // and the trailing 1001 has no column there.
  s.vtLocalUsers = {{"Administrator", 3, -1, 0, 500}, {"ines", 2, 1700000123000, 1, 1001}};
  HardwareRecord& h = i.hardware;
  h.strDate = "20230115";
  h.strVersion = "F.21";
  h.strManufacturer = "Halvern";
  h.strSerialNumber = "SN-0001";
  h.vtPrinterInfo = {{"Office Laser", "hall"}, {"PDF writer", ""}};
  h.ProcessorCoreCount = 8;
  h.ProcessorLogicalCoreCount = 16;
  h.ProcessorName = "Kestrel 9";
  h.ProcessorFrequency = "3800";
  h.ProcessorManufacturer = "Kestrel";
  h.ProcessorVersion = "Family 25";
  h.strSystemManufacturer = "Halvern";
  h.strSystemModel = "HX-500";
  h.strMBoardManufacturer = "Halvern Boards";
  h.strMBoardModel = "B650";
  h.strMBoardName = "Base Board";
  h.strMBoardSerial = "MB-42";
  h.vtVideoAdapter = {"Video One"};
  h.vtSoundAdapter = {"Sound One"};
  h.vtOpticalDrives = {"Disc Drive"};
  h.vtMonitors = {"Panel 27"};
  // Exactly 32 GiB, with 64 GiB of virtual memory below. SysInfoGroups moves these sizes by
  // fractions and multiples of a MiB.
  h.PhysicalMemorySize = 34359738368ull;
  h.VirtualMemorySize = 68719476736ull;
  // One disk with two volumes. F: has no size, so C: alone makes up the total of 512000000000
  // bytes that the grown volume case expects as the previous one.
  h.vtDisks = {{0, {{0, "C:", "NTFS", 12, 512000000000ull, 210000000000ull}, {0, "F:", "FAT32", 11, 0, 0}}}};
  h.vtAdapterInfo = {Adapter("{6B4E}", "00:1A:2B:3C:4D:5E", {"192.168.1.20"})};
  // Tests address programs by position: these two are 0 and 1, and entries pushed later start at
  // 2.
  i.programs = {Program("Tabula Office", 16, 0), Program("Sketch", 2, 1, 7, 0)};
  i.programs[0].PartialKey = "X7Q2P";
  i.programs[0].LicenseStatus = 1;
  // The two ids are written in hexadecimal here and come back from the table in decimal: 0x0781 as
  // 1921 and 0x5567 as 21863.
  i.usb = {{"E:", "AA55", "Stick", "Vendo", 0x0781, 0x5567, 32000000000}};
  return i;
}

// The tables that Dump reads, in this order. A table left out of the list is not covered by the
// checks that nothing was written or that everything was rolled back.
constexpr const char* kTables[] = {"SysInfo",
                                   "LocalUsers",
                                   "Installed_Programs",
                                   "Printers",
                                   "Adapters",
                                   "DiskStorage",
                                   "NetworkAdapter",
                                   "NetworkAdapterAddresses",
                                   "UsbMassStorageDevices"};

// A test edits inv_, calls Pass and then checks the returned Result and the stored rows. The
// database carries over from pass to pass within a test, so each pass is judged against what the
// last successful one stored.
class Update : public Machine {
 protected:
  // The flag and the error start at 9, a value no test expects, so an output that the update
  // leaves unwritten fails the check instead of passing as 0 or 1.
  struct Result {
    bool ok = false;
    uint8_t changed = 9;
    uint32_t error = 9;
    Json::Value json;  // null when nothing was reported
  };

  void SetUp() override {
    Machine::SetUp();
    InstallProduct();
    // The switches outlive a single test in the process, so they are reset before and after each
    // one. Otherwise the program switch turned on by one test would change the marks seen by the
    // next.
    inventory::testing::ResetMarkSwitches();
    // The user name is kept once it has been looked up. Without this a name from an earlier test
    // could appear in the report, where SYSTEM is expected.
    inventory::testing::ForgetCurrentUserName();
    SwitchOnGeneralMarks();
    inv_ = Baseline();
  }
  void TearDown() override { inventory::testing::ResetMarkSwitches(); }

  // One database update and, when it found a change, the report of its change set.
  Result Pass() {
    Result r;
    ASSET_DATA_DELTA delta;
    InitDeltaSet(delta);
    r.ok = UpdateAssetManagementDatabase(&inv_.system, &inv_.hardware, &inv_.programs, &inv_.usb, 0, &delta, &r.changed,
                                         &r.error);
    // A pass that fails or finds nothing adds no report, and json stays null. Tests rely on that
    // when they look for details after an unchanged pass.
    if (r.ok && r.changed == 1) {
      EXPECT_TRUE(AddAssetReport(&delta));
      const auto lines = ReportLines();
      EXPECT_FALSE(lines.empty());
      // The newest report is the last line, since lines of earlier passes are still there. The
      // checks are EXPECT and not ASSERT because a fatal assertion cannot be used in a function
      // that returns a value, hence the separate guard before back().
      if (!lines.empty()) {
        EXPECT_TRUE(Json::Reader().parse(lines.back(), r.json));
      }
    }
    // Released only now because the report is made from the change set. This also runs when the
    // update failed.
    DestroyDeltaSet(delta);
    return r;
  }
  // A pass expected to find nothing.
  void Unchanged() {
    const Result r = Pass();
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.changed, 0);
  }

  // The path on the host of the database file inside the simulated machine, so that SQLite and the
  // file system can open it directly.
  std::string DatabaseHost() const { return root_.Host(std::string(kProductHost) + "/REPORT/hwinventory.db"); }
  // Rows as "a|b|c" texts (NULL as "NULL").
  std::vector<std::string> Rows(const std::string& sql) const {
    // Each call opens its own connection and therefore sees only what the update has committed.
    // The queries have no order by, so expected lists rely on the order in which SQLite scans the
    // table, normally that of insertion.
    std::vector<std::string> out;
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(DatabaseHost().c_str(), &db), SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    // If the statement could not be prepared, s is still null. The failure has been recorded by
    // then, and the result is an empty list.
    while (s != nullptr && sqlite3_step(s) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(s); ++i) {
        // SQLite converts numbers to decimal text here, and a null pointer means NULL. An empty
        // text therefore stays distinct from NULL: a printer without a location reads "PDF
        // writer|".
        const auto* text = sqlite3_column_text(s, i);
        row += (i > 0 ? "|" : "") + std::string(text == nullptr ? "NULL" : reinterpret_cast<const char*>(text));
      }
      out.push_back(row);
    }
    // The statement has to go first, because sqlite3_close refuses to close a connection that
    // still has one open.
    sqlite3_finalize(s);
    sqlite3_close(db);
    return out;
  }
  // Changes the database behind the update's back, between passes. The text may hold several
  // statements separated by semicolons, as the trigger set-ups do.
  void Exec(const std::string& sql) const {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(DatabaseHost().c_str(), &db), SQLITE_OK);
    char* message = nullptr;
    // The message is streamed only when the check fails. On success it stays null, which
    // sqlite3_free accepts.
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK) << message;
    sqlite3_free(message);
    sqlite3_close(db);
  }
  // A snapshot for comparing the contents before and after a pass. The table name in front keeps
  // equal rows of two tables apart and shows in a failed comparison where the difference lies.
  std::vector<std::string> Dump() const {
    std::vector<std::string> all;
    for (const char* t : kTables) {
      for (const std::string& r : Rows(std::string("select * from ") + t)) all.push_back(std::string(t) + ":" + r);
    }
    return all;
  }
  // The kinds and marks of a list in the report, in order: "kind/mark".
  static std::vector<std::string> KindsAndMarks(const Json::Value& list) {
    // Kind 1 is an addition, 2 a removal and 3 a change, so "2/1" reads as a marked removal. A
    // list missing from the report gives an empty result.
    std::vector<std::string> out;
    for (const Json::Value& e : list) out.push_back(e["ChangeKind"].asString() + "/" + e["Mark"].asString());
    return out;
  }

  // Edits stay in place for the following passes of a test, so later steps build on earlier ones
  // unless Baseline() is assigned again.
  Inventory inv_;
};

TEST_F(Update, FirstFillStoresEveryRowAndReportsEveryRecordAdded) {
  const Result r = Pass();
  ASSERT_TRUE(r.ok) << Log();
  EXPECT_EQ(r.changed, 1);
  EXPECT_EQ(r.error, 0u);
  const Json::Value& j = r.json;
  EXPECT_EQ(j["UserName"].asString(), "SYSTEM");
  EXPECT_GT(j["EnumerationTime"].asInt64(), 1700000000000);
  EXPECT_EQ(j["SystemStartTime"].asInt64(), 1700000000000);
  for (const char* detail :
       {"OS_DETAILS", "BIOS_DETAILS", "PROCESSOR_DETAILS", "MBOARD_DETAILS", "RAM_DETAILS", "SYS_MISC_INFO"}) {
    EXPECT_TRUE(j["CLIENT_SYS_INFO"][detail].isObject()) << detail;
  }
  EXPECT_EQ(j["CLIENT_SYS_INFO"]["MBOARD_DETAILS"]["ChangeKind"].asInt(), 1);
  struct Listed {
    const char* list;
    std::vector<std::string> expected;
  };
  // On the first fill only the USB device is marked. The program switch is off here, and the
  // Printers table does not exist yet; both cases give marked additions in a later test.
  const Listed lists[] = {
      {"USER_INFO_LIST", {"1/0", "1/0"}}, {"PROGRAMS_LIST", {"1/0", "1/0"}},
      {"PRINTER_LIST", {"1/0", "1/0"}},   {"ADAPTERS_INFO_LIST", {"1/0", "1/0", "1/0", "1/0"}},
      {"NET_ADAPTER_LIST", {"1/0"}},      {"USB_DEVS_LIST", {"1/1"}},
  };
  for (const Listed& l : lists) EXPECT_EQ(KindsAndMarks(j[l.list]), l.expected) << l.list;
  EXPECT_EQ(j["ADAPTERS_INFO_LIST"][0]["Type"].asInt(), 2);  // optical drives first
  // Disks are reported one record per disk, not per volume: the two volumes of the baseline share
  // a single entry. On a first fill the current total is reported as 0, although C: has a size.
  EXPECT_EQ(KindsAndMarks(j["DISK_LIST"]["Disks"]).size(), 1u);
  EXPECT_EQ(j["DISK_LIST"]["Disks"][0]["ChangeKind"].asInt(), 1);
  EXPECT_EQ(j["DISK_LIST"]["CurrentTotal"].asInt64(), 0);

  EXPECT_EQ(Rows("select ComputerName, OSID, PhysicalMemorySize, ProcessorFrequency from SysInfo"),
            std::vector<std::string>{"DESK-17|10|34359738368|3800"});
  EXPECT_EQ(Rows("select * from LocalUsers"),
            (std::vector<std::string>{"Administrator|3|-1|0", "ines|2|1700000123000|1"}));
  // The version parts that were not given and the unset licence status are -1 in the entry and
  // read 4294967295 here, which is 2 to the power of 32 minus 1.
  EXPECT_EQ(
      Rows("select Name, Version1, Version2, Version3, Version4, PartialKey, LicenseStatus from Installed_Programs"),
      (std::vector<std::string>{"Tabula Office|16|0|4294967295|4294967295|X7Q2P|1", "Sketch|2|1|7|0||4294967295"}));
  EXPECT_EQ(Rows("select * from Printers"), (std::vector<std::string>{"Office Laser|hall", "PDF writer|"}));
  // Rows follow the order optical drives, video, sound, monitors, while the type numbers in the
  // second column are 2, 0, 1 and 3.
  EXPECT_EQ(Rows("select * from Adapters"),
            (std::vector<std::string>{"Disc Drive|2", "Video One|0", "Sound One|1", "Panel 27|3"}));
  EXPECT_EQ(Rows("select * from DiskStorage"),
            (std::vector<std::string>{"0|12|C:|NTFS|512000000000|210000000000|0", "0|11|F:|FAT32|0|0|0"}));
  EXPECT_EQ(Rows("select * from NetworkAdapter"),
            std::vector<std::string>{"00:1A:2B:3C:4D:5E|{6B4E}|Adapter {6B4E}|1|0|0|0"});
  EXPECT_EQ(Rows("select IPAddress, AddressType, AddressIndex, AddressQualifier from NetworkAdapterAddresses"),
            (std::vector<std::string>{"192.168.1.20|0|0|0", "fe80::1|1|0|0", "192.168.1.1|0|0|2", "192.168.1.1|0|0|4",
                                      "9.9.9.9|0|1|4", "255.255.255.0|0|0|1", "192.168.1.2|0|0|3"}));
  EXPECT_EQ(Rows("select * from UsbMassStorageDevices"),
            std::vector<std::string>{"AA55|1921|21863|Stick|Vendo|E:|32000000000"});

  // The same inventory again: nothing to report, nothing written (a two-part version matches itself).
  const auto before = Dump();
  const std::string bytes = plat::testing::ReadHostFile(DatabaseHost());
  // Equal bytes alone would not reveal a file rewritten with the same content, so the time of the
  // last write is compared too.
  const auto written = std::filesystem::last_write_time(DatabaseHost());
  const size_t reports = ReportLines().size();
  Unchanged();
  EXPECT_EQ(Dump(), before);
  EXPECT_EQ(plat::testing::ReadHostFile(DatabaseHost()), bytes);
  EXPECT_EQ(std::filesystem::last_write_time(DatabaseHost()), written);
  EXPECT_EQ(ReportLines().size(), reports);
}

// An empty table with an empty list still reports a change; not the USB step, nor an existing
// Printers table.
TEST_F(Update, EmptyTablesAndListsStillReportAChange) {
  // The steps are called one by one on a single open database, without the surrounding update, so
  // that each step's own changed flag can be seen.
  CppSQLite3DB db;
  uint32_t error = 0;
  ASSERT_TRUE(OpenDatabase(L"C:\\Program Files\\Norvale\\Scanner\\REPORT\\hwinventory.db", &db, &error));
  const Inventory none;
  const std::vector<PrinterEntry> noPrinters;
  struct Case {
    const char* step;
    // One common signature for all steps. The lambdas hide that the user and program steps take
    // the change set before the flag, while the others take the flag first.
    std::function<bool(uint8_t*, ASSET_DATA_DELTA*, uint32_t*)> run;
    uint8_t changed;
  };
  // The order matters for the two printer cases. The first finds no Printers table and reports a
  // change; the second makes the same call with the table now present and reports none.
  const Case cases[] = {
      {"users",
       [&](uint8_t* c, ASSET_DATA_DELTA* d, uint32_t* e) { return UpdateLocalUserData(&none.system, &db, d, c, e); },
       1},
      {"programs",
       [&](uint8_t* c, ASSET_DATA_DELTA* d, uint32_t* e) {
         return UpdateInstalledProgramsData(&none.programs, &db, d, c, e);
       },
       1},
      {"printers (missing table)",
       [&](uint8_t* c, ASSET_DATA_DELTA* d, uint32_t* e) { return UpdatePrintersData(&noPrinters, &db, c, d, e); }, 1},
      {"printers (existing table)",
       [&](uint8_t* c, ASSET_DATA_DELTA* d, uint32_t* e) { return UpdatePrintersData(&noPrinters, &db, c, d, e); }, 0},
      {"adapters",
       [&](uint8_t* c, ASSET_DATA_DELTA* d, uint32_t* e) { return UpdateAdaptersData(&none.hardware, &db, c, d, e); },
       1},
      {"disks",
       [&](uint8_t* c, ASSET_DATA_DELTA* d, uint32_t* e) {
         return UpdateDiskStorageData(&none.hardware.vtDisks, &db, c, d, e);
       },
       1},
      {"network",
       [&](uint8_t* c, ASSET_DATA_DELTA* d, uint32_t* e) {
         return UpdateNetworkAdapterData(&none.hardware.vtAdapterInfo, &db, c, d, e);
       },
       1},
      {"usb",
       [&](uint8_t* c, ASSET_DATA_DELTA* d, uint32_t* e) {
         return UpdateUsbMassStorageDevicesData(&none.usb, &db, c, d, e);
       },
       0},
  };
  for (const Case& c : cases) {
    ASSET_DATA_DELTA delta;
    InitDeltaSet(delta);
    uint8_t changed = 9;
    uint32_t stepError = 9;
    EXPECT_TRUE(c.run(&changed, &delta, &stepError)) << c.step;
    EXPECT_EQ(changed, c.changed) << c.step;
    EXPECT_EQ(stepError, 0u) << c.step;
    // The change set must still equal a freshly initialised one: the flag may be raised, but no
    // record may be added. Comparing bytes works only while InitDeltaSet gives two objects the
    // same contents.
    ASSET_DATA_DELTA empty;
    InitDeltaSet(empty);
    EXPECT_EQ(std::memcmp(&delta, &empty, sizeof(empty)), 0) << c.step;
    DestroyDeltaSet(delta);
  }
  CloseDatabase(&db);
}

TEST_F(Update, SysInfoGroups) {
  ASSERT_TRUE(Pass().ok);
  const auto stored = Baseline();
  // An empty details list means that no change is reported and no row is altered.
  struct Case {
    const char* name;
    std::function<void(Inventory&)> change;
    // The details expected in the report ("" when nothing is reported), with their marks.
    std::vector<std::string> details;
  };
  // Physical memory is judged by the size of the difference: 524288 bytes pass unnoticed, 1048576
  // count. Comparing whole MiB would not do, since 32 GiB less 512 KiB truncates to 32767 MiB just
  // as 32 GiB less 1 MiB does. A change of virtual memory alone is reported without a mark.
  const Case cases[] = {
      {"physical memory 512 KiB lower", [](Inventory& i) { i.hardware.PhysicalMemorySize -= 512 * 1024; }, {}},
      {"physical memory 1 MiB lower",
       [](Inventory& i) { i.hardware.PhysicalMemorySize -= 1024 * 1024; },
       {"RAM_DETAILS/1"}},
      {"only virtual memory 2 MiB higher",
       [](Inventory& i) { i.hardware.VirtualMemorySize += 2 * 1024 * 1024; },
       {"RAM_DETAILS/0"}},
      {"empty BIOS texts",
       [](Inventory& i) {
         // Empty texts do not count as new values, so the stored BIOS columns keep what they had.
         i.hardware.strDate = i.hardware.strVersion = i.hardware.strManufacturer = i.hardware.strSerialNumber = "";
       },
       {}},
      {"the frequency alone", [](Inventory& i) { i.hardware.ProcessorFrequency = "4200"; }, {}},
      {"a new BIOS version", [](Inventory& i) { i.hardware.strVersion = "F.22"; }, {"BIOS_DETAILS/1"}},
      {"a new computer name", [](Inventory& i) { i.system.strComputerName = "DESK-18"; }, {"SYS_MISC_INFO/-"}},
      {"another service pack", [](Inventory& i) { i.system.OSServicePack = 1; }, {"OS_DETAILS/0"}},
      {"two more cores", [](Inventory& i) { i.hardware.ProcessorCoreCount = 10; }, {"PROCESSOR_DETAILS/1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken after the restoring pass of the case before, so it shows the baseline rows.
    const auto before = Dump();
    inv_ = Baseline();
    c.change(inv_);
    const Result r = Pass();
    ASSERT_TRUE(r.ok);
    std::vector<std::string> details;
    // Without a report the JSON is null and has no member names, so the list stays empty. Names
    // come back sorted, which matters once a case expects more than one detail.
    for (const std::string& name : r.json["CLIENT_SYS_INFO"].getMemberNames()) {
      const Json::Value& d = r.json["CLIENT_SYS_INFO"][name];
      // SYS_MISC_INFO carries no mark, which is shown as "-".
      if (!d.isNull()) details.push_back(name + "/" + (d.isMember("Mark") ? d["Mark"].asString() : "-"));
    }
    EXPECT_EQ(details, c.details);
    EXPECT_EQ(r.changed, c.details.empty() ? 0 : 1);
    if (c.details.empty()) {
      EXPECT_EQ(Dump(), before);
    }
    // Back to the stored facts for the next case.
    inv_ = Baseline();
    // This pass writes the baseline values back. Without it the next case would be compared with
    // the changed row and report two differences at once.
    Pass();
  }
  EXPECT_EQ(Rows("select BIOSVersion, ProcessorFrequency, ComputerName from SysInfo"),
            std::vector<std::string>{"F.21|3800|DESK-17"});

  // A restart: new times in the header and the row, no detail, a change.
  inv_.system.SystemStartTime += 86400000;
  // Both times move by one day in milliseconds: 1700000000000 plus 86400000 gives the
  // 1700086400000 expected in the row.
  inv_.system.SystemLastShutDownTime += 86400000;
  const Result r = Pass();
  EXPECT_EQ(r.changed, 1);
  EXPECT_TRUE(r.json["CLIENT_SYS_INFO"].isNull());
  EXPECT_EQ(r.json["SystemStartTime"].asInt64(), inv_.system.SystemStartTime);
  EXPECT_EQ(r.json["SystemLastShutDownTime"].asInt64(), inv_.system.SystemLastShutDownTime);
  EXPECT_EQ(Rows("select SystemStartTime from SysInfo"), std::vector<std::string>{"1700086400000"});
}

TEST_F(Update, ProgramsUsersPrintersAndAdapters) {
  // These become entries 2 (version 1.2) and 3 (version 2.0). The shared name forces the update to
  // match programs by version as well.
  inv_.programs.push_back(Program("Tool", 1, 2));
  inv_.programs.push_back(Program("Tool", 2, 0));
  inv_.programs.back().LicenseStatus = 5;  // two versions of one name with different licence data
  ASSERT_TRUE(Pass().ok);
  Unchanged();  // neither version's licence data flips the other's

  // 1.2 to 1.3: a removal and an addition; the other version of the name stays.
  inv_.programs[2].Version2 = 3;
  Result r = Pass();
  EXPECT_EQ(KindsAndMarks(r.json["PROGRAMS_LIST"]), (std::vector<std::string>{"2/0", "1/0"}));
  EXPECT_EQ(r.json["PROGRAMS_LIST"][0]["Version2"].asInt(), 2);
  // The stored 4294967295 has been turned back into -1 in the removal record.
  EXPECT_EQ(r.json["PROGRAMS_LIST"][0]["Version3"].asInt(), -1);
  // Version 2.0 comes first because its row was left alone, while 1.3 was inserted after 1.2 had
  // been deleted.
  EXPECT_EQ(Rows("select Version1, Version2, LicenseStatus from Installed_Programs where Name = 'Tool'"),
            (std::vector<std::string>{"2|0|5", "1|3|4294967295"}));
  Unchanged();
  // With the program switch on, removals and additions are marked.
  SwitchOnProgramMarks();
  inv_.programs[2].Version2 = 4;
  r = Pass();
  EXPECT_EQ(KindsAndMarks(r.json["PROGRAMS_LIST"]), (std::vector<std::string>{"2/1", "1/1"}));

  // A licence change of one version: a change record with the new entry, that row only.
  inv_.programs[3].LicenseStatus = 6;
  inv_.programs[3].PartialKey = "QQ";
  r = Pass();
  // The program switch is still on, yet a licence change is not marked; the switch affects
  // removals and additions.
  EXPECT_EQ(KindsAndMarks(r.json["PROGRAMS_LIST"]), std::vector<std::string>{"3/0"});
  EXPECT_EQ(r.json["PROGRAMS_LIST"][0]["LicenseStatus"].asInt(), 6);
  EXPECT_EQ(Rows("select PartialKey, LicenseStatus from Installed_Programs where Name = 'Tool'"),
            (std::vector<std::string>{"QQ|6", "|4294967295"}));
  Unchanged();

  // A disabled user: the record carries the stored (enabled) status.
  inv_.system.vtLocalUsers[1].AccountStatus = 0;
  r = Pass();
  EXPECT_EQ(KindsAndMarks(r.json["USER_INFO_LIST"]), std::vector<std::string>{"3/0"});
  // Report and table differ on purpose: the record holds the old status 1, the row already the new
  // 0.
  EXPECT_EQ(r.json["USER_INFO_LIST"][0]["AccountStatus"].asInt(), 1);
  EXPECT_EQ(Rows("select AccountStatus from LocalUsers where UserName = 'ines'"), std::vector<std::string>{"0"});

  // An existing empty Printers table: every printer added, marked.
  Exec("delete from Printers");
  r = Pass();
  // The additions are marked here, unlike those of the first fill, where the table itself was
  // missing.
  EXPECT_EQ(KindsAndMarks(r.json["PRINTER_LIST"]), (std::vector<std::string>{"1/1", "1/1"}));
  // A moved printer, and one whose name differs in case and trailing blanks: removals, then additions.
  inv_.hardware.vtPrinterInfo[0].strPrinterLocation = "2nd floor";
  inv_.hardware.vtPrinterInfo[1].strPrinterName = "pdf writer ";
  r = Pass();
  // Name and location both take part in the match, and the name is compared exactly. Each edit
  // thus gives a removal and an addition, with both removals listed before the additions.
  EXPECT_EQ(KindsAndMarks(r.json["PRINTER_LIST"]), (std::vector<std::string>{"2/1", "2/1", "1/1", "1/1"}));
  EXPECT_EQ(Rows("select * from Printers"), (std::vector<std::string>{"Office Laser|2nd floor", "pdf writer |"}));

  // Adapters: an optical drive is marked, other types are not.
  inv_.hardware.vtOpticalDrives = {"Disc Drive 2"};
  inv_.hardware.vtVideoAdapter = {"Video Two"};
  r = Pass();
  std::vector<std::string> adapters;
  for (const Json::Value& a : r.json["ADAPTERS_INFO_LIST"]) {
    adapters.push_back(a["Name"].asString() + " " + a["ChangeKind"].asString() + "/" + a["Mark"].asString());
  }
  // Removal and addition stay together within a type, optical drives before video. The untouched
  // sound card and monitor do not appear.
  EXPECT_EQ(adapters,
            (std::vector<std::string>{"Disc Drive 2/1", "Disc Drive 2 1/1", "Video One 2/0", "Video Two 1/0"}));
  Unchanged();
}

TEST_F(Update, Disks) {
  ASSERT_TRUE(Pass().ok);
  struct Case {
    const char* name;
    std::function<void(Inventory&)> change;
    int changed;
    int mark;  // of the rewrite's records
  };
  // Free space counts from a difference of 104857600 bytes, which is 100 MiB, in either direction;
  // one byte less is ignored. A change that is found rewrites the whole table, and the mark
  // depends on whether fixed space or the number of disks with fixed volumes grew.
  const Case cases[] = {
      {"free space moved by 104857599 bytes",
       [](Inventory& i) { i.hardware.vtDisks[0].vtVolumes[0].FreeSpace -= 104857599; }, 0, 0},
      {"free space moved by 104857600 bytes",
       [](Inventory& i) { i.hardware.vtDisks[0].vtVolumes[0].FreeSpace += 104857600; }, 1, 0},
      {"a grown volume", [](Inventory& i) { i.hardware.vtDisks[0].vtVolumes[0].TotalSize += 1 << 30; }, 1, 1},
      {"a volume locked by drive encryption",
       [](Inventory& i) {
         // The total drops from 512000000000 to 0 and the name changes. The table is rewritten,
         // but the records stay unmarked.
         VolumeEntry& v = i.hardware.vtDisks[0].vtVolumes[0];
         v.strVolumeName = "C: (Encrypted Drive)";
         v.TotalSize = 0;
         v.IsVolEncrypted = 1;
       },
       1, 0},
      {"a new disk with fixed space (size test)",
       [](Inventory& i) {
         i.hardware.vtDisks.push_back({1, {{0, "G:", "NTFS", 12, 1000000000, 5}}});
       },
       1, 1},
      {"a new disk whose first fixed volume is empty (count test)",
       [](Inventory& i) {
         // With a total of 0 the size test sees no growth, so the mark has to come from the count.
         i.hardware.vtDisks.push_back({1, {{0, "G:", "RAW", 12, 0, 0}}});
       },
       1, 1},
      {"a new disk with removable media first (count and volume tests)",
       [](Inventory& i) {
         i.hardware.vtDisks.push_back({1, {{0, "H:", "FAT32", 11, 0, 0}}});
       },
       1, 0},
      {"a vanished volume", [](Inventory& i) { i.hardware.vtDisks[0].vtVolumes.pop_back(); }, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    inv_ = Baseline();
    c.change(inv_);
    const Result r = Pass();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.changed, c.changed);
    if (c.changed == 1) {
      const Json::Value& disks = r.json["DISK_LIST"];
      ASSERT_TRUE(disks.isObject());
      EXPECT_EQ(disks["Mark"].asInt(), c.mark);
      EXPECT_EQ(disks["Disks"].size(), inv_.hardware.vtDisks.size());
      // Even a disk that was not there before has kind 3, because the records describe a rewrite
      // and not single additions.
      for (const Json::Value& d : disks["Disks"]) EXPECT_EQ(d["ChangeKind"].asInt(), 3);
      size_t volumes = 0;
      for (const DiskEntry& d : inv_.hardware.vtDisks) volumes += d.vtVolumes.size();
      // One row per volume shows that the old rows were replaced: a new disk with one volume gives
      // 2 + 1 = 3 rows, not five.
      EXPECT_EQ(Rows("select * from DiskStorage").size(), volumes);
      if (std::string(c.name) == "a grown volume") {
        EXPECT_EQ(disks["PreviousTotal"].asInt64(), 512000000000);
        // The growth is 1 GiB, so the new total is 512000000000 + 1073741824 = 513073741824.
        EXPECT_EQ(disks["CurrentTotal"].asInt64(), 512000000000 + (1 << 30));
      }
    }
    inv_ = Baseline();
    Pass();
  }
}

TEST_F(Update, NetworkAdaptersAndUsbDevices) {
  // Two adapters share one MAC text, so only the name can tell their rows apart. Later steps
  // change and remove one of them and check that the other is left alone.
  inv_.hardware.vtAdapterInfo.push_back(Adapter("{Port}", "00:AA:BB:CC:DD:EE", {"10.0.0.5"}));
  inv_.hardware.vtAdapterInfo.push_back(Adapter("{VLAN}", "00:AA:BB:CC:DD:EE", {"10.0.1.5"}));
  ASSERT_TRUE(Pass().ok);
  Unchanged();

  // An IPv4 change: one changed record with the whole entry; the rows written again.
  inv_.hardware.vtAdapterInfo[0].vtIPv4Address = {"192.168.1.21"};
  Result r = Pass();
  EXPECT_EQ(KindsAndMarks(r.json["NET_ADAPTER_LIST"]), std::vector<std::string>{"3/0"});
  EXPECT_EQ(r.json["NET_ADAPTER_LIST"][0]["IPv4DnsServer"].size(), 2u);
  // A count of 1 shows that the rewrite left no duplicate of the new address.
  EXPECT_EQ(Rows("select count(*) from NetworkAdapterAddresses where Name = '{6B4E}' and IPAddress = '192.168.1.21'"),
            std::vector<std::string>{"1"});
  Unchanged();

  // Addresses reordered, and a WINS server alone: nothing.
  inv_.hardware.vtAdapterInfo[0].vtIPv4DnsServer = {"9.9.9.9", "192.168.1.1"};
  inv_.hardware.vtAdapterInfo[0].vtWinsServer = {"192.168.1.3"};
  Unchanged();

  // A new address behind an unchanged adapter.
  inv_.hardware.vtAdapterInfo[2].vtIPv6DnsServer = {"fd00::53"};
  r = Pass();
  // Fatal, because the next line reads the first record of the list.
  ASSERT_EQ(KindsAndMarks(r.json["NET_ADAPTER_LIST"]), std::vector<std::string>{"3/0"});
  EXPECT_EQ(r.json["NET_ADAPTER_LIST"][0]["Name"].asString(), "{VLAN}");

  // A renamed adapter: the old name removed, the new one added.
  inv_.hardware.vtAdapterInfo[0].strAdapterName = "{6B4F}";
  r = Pass();
  EXPECT_EQ(KindsAndMarks(r.json["NET_ADAPTER_LIST"]), (std::vector<std::string>{"2/1", "1/1"}));
  EXPECT_EQ(r.json["NET_ADAPTER_LIST"][0]["Name"].asString(), "{6B4E}");
  Unchanged();

  // An adapter gone whose MAC text another adapter shares: the other keeps its rows.
  inv_.hardware.vtAdapterInfo.pop_back();
  r = Pass();
  EXPECT_EQ(KindsAndMarks(r.json["NET_ADAPTER_LIST"]), std::vector<std::string>{"2/1"});
  EXPECT_EQ(Rows("select Name from NetworkAdapter where MacAddress = '00:AA:BB:CC:DD:EE'"),
            std::vector<std::string>{"{Port}"});
  // The seven rows made by Adapter() for one IPv4 address. Deleting addresses by MAC text alone
  // would have taken these as well.
  EXPECT_EQ(Rows("select count(*) from NetworkAdapterAddresses where Name = '{Port}'"), std::vector<std::string>{"7"});
  Unchanged();

  // USB: another letter or capacity is no change; a serial in another case is another device.
  inv_.usb[0].DriveLetter = "K:";
  inv_.usb[0].StorageCapacity = 1;
  Unchanged();
  inv_.usb[0].SerialNumber = "aa55";
  r = Pass();
  EXPECT_EQ(KindsAndMarks(r.json["USB_DEVS_LIST"]), (std::vector<std::string>{"2/1", "1/1"}));
  // The removal record does not carry the stored capacity and letter: it shows -1 and an empty
  // text, although the row held values for both.
  EXPECT_EQ(r.json["USB_DEVS_LIST"][0]["StorageCapacity"].asInt64(), -1);
  EXPECT_EQ(r.json["USB_DEVS_LIST"][0]["DriveLetter"].asString(), "");
  // Unplugged.
  inv_.usb.clear();
  r = Pass();
  EXPECT_EQ(KindsAndMarks(r.json["USB_DEVS_LIST"]), std::vector<std::string>{"2/1"});
  EXPECT_TRUE(Rows("select * from UsbMassStorageDevices").empty());
}

// A step that fails after others wrote, or a failing commit: everything rolled back.
TEST_F(Update, AFailureRollsTheWholeUpdateBack) {
  ASSERT_TRUE(Pass().ok);
  const auto stored = Dump();
  struct Case {
    const char* name;
    const char* arrange;
    const char* line;
  };
  // The first trigger refuses the insert into the USB table, after other steps have written. The
  // second adds a child row without a parent under a deferred foreign key, so the statement itself
  // succeeds and the violation appears only at commit. That needs foreign keys to be enforced on
  // the update's connection.
  const Case cases[] = {
      {"the last step fails",
       "create trigger refuse before insert on UsbMassStorageDevices begin select raise(abort, 'refused'); end;",
       "UpdateUsbMassStorageDevicesData() failed...(Error : 5000)"},
      {"the commit fails",
       "create table parent (id integer primary key); create table child (p integer references parent(id) deferrable "
       "initially deferred); create trigger orphan after update on SysInfo begin insert into child values (42); end;",
       "FOREIGN KEY constraint failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exec(c.arrange);
    const auto arranged = Dump();
    inv_ = Baseline();
    // The edits touch several tables so that there is work to roll back. The new start time
    // updates SysInfo and fires the second trigger; the added USB device fires the first.
    inv_.system.SystemStartTime += 1000;
    inv_.system.vtLocalUsers.pop_back();
    inv_.programs.pop_back();
    inv_.hardware.vtPrinterInfo.clear();
    inv_.usb.push_back({"F:", "BB66", "Other", "Vendo", 1, 2, 3});
    const Result r = Pass();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, kErrDatabase);
    EXPECT_NE(Log().find(c.line), std::string::npos);
    EXPECT_EQ(Dump(), arranged);
    // Only one of the two triggers exists in a given round, hence "if exists". The helper tables
    // of the second case remain, but Dump does not read them.
    Exec("drop trigger if exists refuse; drop trigger if exists orphan;");
  }
  EXPECT_EQ(Dump(), stored);
}

}  // namespace
}  // namespace inventory_test
