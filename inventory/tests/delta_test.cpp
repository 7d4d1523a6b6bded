// The change set: its layout as the report module reads it, the recorder's kinds and marks, and
// running out of memory.
#include <gtest/gtest.h>
#include <json/json.h>

#include <cstring>
#include <functional>
#include <string>

#include "inventory/delta.h"
#include "inventory/report.h"
#include "inventory/tests/inventory_fixture.h"
#include "inventory/tests/sample.h"

namespace inventory_test {
namespace {

using namespace inventory;

// Reads a value at a byte offset, as the report module's own build would: no struct names involved.
template <typename T>
T At(const void* base, size_t offset) {
  // T has to be trivially copyable. The bytes are copied out because many offsets are odd, such as
  // 165 for OSPartialKey, and reading through a cast pointer there would be a misaligned access.
  T value;
  std::memcpy(&value, static_cast<const char*>(base) + offset, sizeof(T));
  return value;
}
// A stored text is a pointer at offset 0 and a 64-bit length at offset 8. The length decides how
// much is read, not a terminator, and a null pointer reads as an empty string.
std::string TextAt(const void* base, size_t offset) {
  const char* text = At<const char*>(base, offset);
  return text == nullptr ? std::string() : std::string(text, At<uint64_t>(base, offset + 8));
}
// A list header holds the address of its entries at offset 0 and the size of one entry at offset
// 16. The index is not checked against the count, so the caller must know that the entry exists.
const char* EntryAt(const void* list, size_t index) {
  return At<const char*>(list, 0) + index * At<uint64_t>(list, 16);
}

// The change set of a pass, destroyed with the test.
struct DeltaSet {
  DeltaSet() { InitDeltaSet(delta); }
  // Also runs after a test has destroyed the set itself, so DestroyDeltaSet has to leave a set
  // that can be destroyed again.
  ~DeltaSet() { DestroyDeltaSet(delta); }
  ASSET_DATA_DELTA delta;
};

class ChangeSet : public Machine {
 protected:
  void SetUp() override {
    Machine::SetUp();
    // The switches are shared by the whole process, so each test starts from the reset state,
    // whatever ran before it.
    inventory::testing::ResetMarkSwitches();
  }
  // An ASSERT can leave a test at any point, so the shared state is put back here: the mark
  // switches, the allocation limit (-1 lifts it) and the disk totals.
  void TearDown() override {
    inventory::testing::ResetMarkSwitches();
    inventory::testing::FailAllocationsAfter(-1);
    ProcessDiskTotals() = DiskTotals();
  }
};

Json::Value Texts(const std::vector<std::string>& texts) {
  // Starts as an array, so a list without entries gives [] and not null.
  Json::Value v(Json::arrayValue);
  for (const auto& t : texts) v.append(t);
  return v;
}

// What the report module must file for the sample recorded as the layout test records it.
Json::Value Expected(const Sample& s) {
  // Members may be filled in any order, because Json::Value keeps an object's members sorted by
  // name.
  Json::Value v;
  v["Unused"] = "";
  v["EnumerationTime"] = Json::Int64(1702800000000);
  v["UserName"] = "m\xc3\xa4rta";
  v["ComputerName"] = "DESK-17";
  v["SystemStartTime"] = Json::Int64(s.system.SystemStartTime);
  v["SystemLastShutDownTime"] = Json::Int64(s.system.SystemLastShutDownTime);
  Json::Value& info = v["CLIENT_SYS_INFO"];
  info["OS_DETAILS"] = Json::Value();
  Json::Value& os = info["OS_DETAILS"];
  os["OSName"] = "Windows 10 Pro";
  os["OSVersion"] = "10.0.19045";
  os["OSServicePack"] = 2;
  os["OSSystemType"] = "64 - Bit Operating System";
  os["OSManufacturer"] = "Microsoft Corporation";
  os["PlatformID"] = 7;
  os["OSID"] = 10;
  os["OSPartialKey"] = "a2V5";
  // The complete record is made with mark 1 and both switches on, yet its details carry mark 0. A
  // mark reaches a detail only through a single change, as for the RAM below.
  os["Mark"] = 0;
  Json::Value& bios = info["BIOS_DETAILS"];
  bios["Mark"] = 0;
  bios["BIOSDate"] = "20230115";
  bios["BIOSVersion"] = "F.21";
  bios["BIOSManufacturer"] = "Halvern";
  bios["BIOSSerialNo"] = "SN-0001";
  Json::Value& cpu = info["PROCESSOR_DETAILS"];
  cpu["ProcessorCoreCount"] = 8;
  cpu["ProcessorLogicalCoreCount"] = 16;
  cpu["ProcessorName"] = "Kestrel 9 7700";
  cpu["ProcessorFrequency"] = "3800";
  cpu["ProcessorManufacturer"] = "Kestrel";
  cpu["ProcessorVersion"] = "Family 25 Model 97";
  cpu["Mark"] = 0;
  Json::Value& board = info["MBOARD_DETAILS"];
  // The board is the one detail with a change kind of its own; 1 is the DELTA_ADDED of the
  // complete record.
  board["ChangeKind"] = 1;
  board["Mark"] = 0;
  board["MBoardManufacturer"] = "Halvern Boards";
  board["MBoardModel"] = "B650";
  board["MBoardName"] = "Base Board";
  board["MBoardSerial"] = "MB-42";
  Json::Value& ram = info["RAM_DETAILS"];
  ram["Mark"] = 1;  // changed after the complete record, with a mark
  // 1 shifted left by 40 is 1099511627776, too large for 32 bits, so a size cut short on the way
  // would show.
  ram["PhysicalMemorySize"] = Json::UInt64(1ull << 40);
  ram["VirtualMemorySize"] = Json::UInt64(s.hardware.VirtualMemorySize);
  Json::Value& misc = info["SYS_MISC_INFO"];
  misc["SystemModel"] = "HX-500";
  misc["SystemManufacturer"] = "Halvern";
  misc["ComputerName"] = "DESK-17";
  misc["DomainName"] = "WORKGROUP";

  for (const UserEntry& u : s.system.vtLocalUsers) {
    Json::Value e;
    e["UserName"] = u.UserName;
    e["AccountType"] = u.AccountType;
    e["LastLogonTime"] = Json::Int64(u.LastLogonTime);
    e["AccountStatus"] = u.AccountStatus;
    // The reserved field is eight zero bytes, written as sixteen hexadecimal digits.
    e["Reserved"] = "0000000000000000";
    e["ChangeKind"] = 3;
    e["Mark"] = 1;
    v["USER_INFO_LIST"].append(e);
  }
  // Disks are filed as an object and not as a bare array: the mark and the totals belong to the
  // whole list, and a single disk has only a change kind.
  Json::Value& disks = v["DISK_LIST"];
  disks["Mark"] = 1;
  // The two totals differ by just 1000, so swapped or rounded values would not match.
  disks["PreviousTotal"] = Json::Int64(512110191592);
  disks["CurrentTotal"] = Json::Int64(512110190592);
  Json::Value disk;
  disk["DiskNumber"] = 3;
  disk["ChangeKind"] = 2;
  for (const VolumeEntry& vol : s.hardware.vtDisks[0].vtVolumes) {
    Json::Value e;
    e["IsVolEncrypted"] = vol.IsVolEncrypted;
    e["VolumeName"] = vol.strVolumeName;
    e["FileSystem"] = vol.strFileSystemName;
    e["MediaType"] = vol.MediaType;
    e["TotalSize"] = Json::UInt64(vol.TotalSize);
    e["FreeSpace"] = Json::UInt64(vol.FreeSpace);
    disk["Volumes"].append(e);
  }
  disks["Disks"].append(disk);
  Json::Value adapter;
  // Kind and mark are 1 although RecordSample builds the adapter with zeros there; the recorder
  // fills both in.
  adapter["ChangeKind"] = 1;
  adapter["Mark"] = 1;
  adapter["Name"] = "Video One";
  adapter["Type"] = 0;
  v["ADAPTERS_INFO_LIST"].append(adapter);
  for (const PrinterEntry& p : s.hardware.vtPrinterInfo) {
    Json::Value e;
    e["Name"] = p.strPrinterName;
    e["Location"] = p.strPrinterLocation;
    e["ChangeKind"] = 1;
    e["Mark"] = 1;
    v["PRINTER_LIST"].append(e);
  }
  Json::Value usb;
  usb["DriveLetter"] = "E:";
  usb["SerialNumber"] = "AA55";
  usb["ProductName"] = "Stick";
  usb["VendorName"] = "Vendo";
  usb["VendorId"] = 0x0781;
  usb["ProductID"] = 0x5567;
  usb["StorageCapacity"] = -1;
  usb["ChangeKind"] = 2;
  // The device is recorded with mark 0, and the general switch being on does not raise it.
  usb["Mark"] = 0;
  v["USB_DEVS_LIST"].append(usb);
  const NetAdapterEntry& n = s.hardware.vtAdapterInfo[0];
  Json::Value net;
  net["Name"] = n.strAdapterName;
  net["Description"] = n.strAdapterDesc;
  net["MacAddress"] = n.strMacAddresses;
  net["IsTunnelAdapter"] = 0;
  net["DHCPEnabled"] = 1;
  net["AutoConfigure"] = 1;
  net["NetBiosOverTcpip"] = 2;
  net["IPv4Address"] = Texts(n.vtIPv4Address);
  net["IPv6Address"] = Texts(n.vtIPv6Address);
  net["SubnetMask"] = Texts(n.vtSubnetMask);
  net["IPv4GateWay"] = Texts(n.vtIPv4GateWay);
  net["IPv6GateWay"] = Texts(n.vtIPv6GateWay);
  net["IPv4DnsServer"] = Texts(n.vtIPv4DnsServer);
  net["IPv6DnsServer"] = Texts(n.vtIPv6DnsServer);
  net["WinsServer"] = Texts(n.vtWinsServer);
  net["ChangeKind"] = 3;
  net["Mark"] = 1;
  v["NET_ADAPTER_LIST"].append(net);
  Json::Value program;
  program["Name"] = "Tabula Office";
  program["Publisher"] = "Tabula";
  program["PartialKey"] = "X7Q2P";
  program["LicenseStatus"] = 1;
  program["InstalledDate"] = Json::Int64(1650000000000);
  // 4294967296 is 2 to the power of 32, the first value that no longer fits an unsigned 32-bit
  // field.
  program["ProgramSize"] = Json::UInt64(4294967296ull);
  program["Version1"] = 16;
  program["Version2"] = 0;
  // The version parts are signed 32-bit values: -1 has to stay negative and 2147483647 is the
  // largest one.
  program["Version3"] = -1;
  program["Version4"] = 2147483647;
  program["ChangeKind"] = 2;
  program["Mark"] = 1;
  v["PROGRAMS_LIST"].append(program);
  return v;
}

// Records one change of every kind the change set holds.
void RecordSample(Sample& s, ASSET_DATA_DELTA& d) {
  // Both switches go on before the first record, because a mark of 1 is otherwise stored as 0 for
  // programs and for most other kinds.
  SwitchOnGeneralMarks();
  SwitchOnProgramMarks();
  d.enumerationTime = 1702800000000;
  ASSERT_TRUE(SetDeltaText(d.userName, "m\xc3\xa4rta"));
  ASSERT_TRUE(SetDeltaText(d.computerName, "DESK-17"));
  // The recorder takes an untyped pointer, so type and change kind must fit the record passed. For
  // TABLE_ID_SYSINFO, DELTA_ADDED goes with a SysInfoPair and DELTA_CHANGED with a DetailChange.
  SysInfoPair pair{&s.system, &s.hardware};
  ASSERT_TRUE(InsertRecordsInDeltaSet(&pair, TABLE_ID_SYSINFO, DELTA_ADDED, 1, &d));
  RAM_DETAILS ram{};
  ram.PhysicalMemorySize = 1ull << 40;
  ram.VirtualMemorySize = s.hardware.VirtualMemorySize;
  // Comes after the complete record on purpose: the change replaces the RAM detail stored there
  // and leaves the other five as they were.
  DetailChange change{RAM_DETAILS_KIND, &ram};
  ASSERT_TRUE(InsertRecordsInDeltaSet(&change, TABLE_ID_SYSINFO, DELTA_CHANGED, 1, &d));
  for (UserEntry& u : s.system.vtLocalUsers) {
    ASSERT_TRUE(InsertRecordsInDeltaSet(&u, TABLE_ID_LOCAL_USERS, DELTA_CHANGED, 1, &d));
  }
  // Must be set before the disk is recorded, since the list header takes the totals as they stand
  // at that moment.
  ProcessDiskTotals() = DiskTotals{512110191592, 512110190592};
  ASSERT_TRUE(InsertRecordsInDeltaSet(&s.hardware.vtDisks[0], TABLE_ID_DISK_STORAGE, DELTA_REMOVED, 1, &d));
  // The two leading zeros are the change kind and the mark, which the recorder overwrites.
  AdapterRecord adapter{0, 0, "Video One", 0};
  ASSERT_TRUE(InsertRecordsInDeltaSet(&adapter, TABLE_ID_ADAPTERS, DELTA_ADDED, 1, &d));
  EXPECT_EQ(adapter.changeKind, DELTA_ADDED);  // set in the caller's record
  EXPECT_EQ(adapter.mark, 1);
  for (PrinterEntry& p : s.hardware.vtPrinterInfo) {
    ASSERT_TRUE(InsertRecordsInDeltaSet(&p, TABLE_ID_PRINTERS, DELTA_ADDED, 1, &d));
  }
  ASSERT_TRUE(InsertRecordsInDeltaSet(&s.usb, TABLE_ID_USB_MASS_STORAGE_DEVICES, DELTA_REMOVED, 0, &d));
  ASSERT_TRUE(InsertRecordsInDeltaSet(&s.hardware.vtAdapterInfo[0], TABLE_ID_NETWORK_ADAPTER, DELTA_CHANGED, 1, &d));
  ASSERT_TRUE(InsertRecordsInDeltaSet(&s.program, TABLE_ID_INSTALLED_PROGRAMS, DELTA_REMOVED, 1, &d));
}

TEST_F(ChangeSet, EveryListAndDetailReachesTheReportModuleFieldForField) {
  InstallProduct();
  Sample s = MakeSample();
  DeltaSet set;
  // Without this wrapper a failed ASSERT inside RecordSample would let the test go on and read
  // entries that were never recorded.
  ASSERT_NO_FATAL_FAILURE(RecordSample(s, set.delta));
  const void* d = &set.delta;

  // The layout at its byte offsets, read without the struct's names.
  EXPECT_EQ(At<int64_t>(d, 40), 1702800000000);
  EXPECT_EQ(TextAt(d, 48), "m\xc3\xa4rta");
  // A text field takes 40 bytes, so the user name at 48 is followed by the computer name at 88 and
  // the start time at 128.
  EXPECT_EQ(TextAt(d, 88), "DESK-17");
  EXPECT_EQ(At<int64_t>(d, 128), s.system.SystemStartTime);
  EXPECT_EQ(At<int64_t>(d, 136), s.system.SystemLastShutDownTime);
  // The system facts hold pointers to the details, not the details themselves: OS at 0, board at
  // 24, RAM at 32 and the miscellaneous facts at 40.
  const char* info = At<const char*>(d, 144);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(TextAt(At<const char*>(info, 0), 165), "a2V5");           // OSPartialKey
  // The fields are packed: the two-byte OSID at 163 ends exactly where the text at 165 begins.
  EXPECT_EQ(At<uint16_t>(At<const char*>(info, 0), 163), 10);         // OSID
  EXPECT_EQ(TextAt(At<const char*>(info, 24), 122), "MB-42");         // MBoardSerial
  EXPECT_EQ(At<uint64_t>(At<const char*>(info, 32), 1), 1ull << 40);  // PhysicalMemorySize
  EXPECT_EQ(TextAt(At<const char*>(info, 40), 120), "WORKGROUP");     // DomainName
  // Takes the second user, so a wrong entry size in the list header would show, which entry 0
  // could not reveal.
  const char* user = EntryAt(At<const char*>(d, 152), 1);
  EXPECT_EQ(At<int64_t>(user, 44), 1700000123000);
  // Eight bytes from 53 end at 61, where the change kind follows without a gap.
  EXPECT_EQ(At<uint64_t>(user, 53), 0u);  // the reserved bytes
  EXPECT_EQ(At<uint8_t>(user, 61), DELTA_CHANGED);
  const char* disks = At<const char*>(d, 160);
  // The header starts with a one-byte mark, so the totals lie at 1 and 9 and the list itself at
  // 17.
  EXPECT_EQ(At<int64_t>(disks, 1), 512110191592);
  EXPECT_EQ(At<int64_t>(disks, 9), 512110190592);
  // This list is embedded in the disk header, so its address is computed; the user list above is
  // reached through a stored pointer.
  const char* disk = EntryAt(disks + 17, 0);
  EXPECT_EQ(At<uint8_t>(disk, 52), DELTA_REMOVED);
  // The volume list is embedded too, after the four-byte disk number. It takes 48 bytes, from 4 to
  // 52, which is where the disk's change kind stands.
  EXPECT_EQ(At<uint64_t>(EntryAt(disk + 4, 0), 93), 210000000000ull);       // FreeSpace of C:
  EXPECT_EQ(At<int32_t>(EntryAt(At<const char*>(d, 168), 0), 42), 0);       // adapter Type
  EXPECT_EQ(TextAt(EntryAt(At<const char*>(d, 176), 0), 40), "2nd floor");  // printer Location
  EXPECT_EQ(At<int64_t>(EntryAt(At<const char*>(d, 184), 0), 168), -1);     // StorageCapacity
  const char* net = EntryAt(At<const char*>(d, 192), 0);
  // Eight lists of 48 bytes start at 124, and IPv4DnsServer is the sixth, so it lies at 124 + 240
  // = 364. All eight end at 508, the place of the change kind, with the mark at 509. Entry 1 is
  // the second server.
  EXPECT_EQ(TextAt(EntryAt(net + 124 + 5 * 48, 1), 0), "9.9.9.9");  // IPv4DnsServer
  EXPECT_EQ(At<uint8_t>(net, 509), 1);
  const char* program = EntryAt(At<const char*>(d, 200), 0);
  EXPECT_EQ(At<int32_t>(program, 152), 2147483647);  // Version4
  EXPECT_EQ(At<uint8_t>(program, 156), DELTA_REMOVED);

  // The report module reads the same change set whole.
  ASSERT_TRUE(AddAssetReport(&set.delta)) << Log();
  const std::vector<std::string> lines = ReportLines();
  ASSERT_EQ(lines.size(), 1u);
  // Compared as text: both sides in one compact form, members in name order.
  Json::StreamWriterBuilder compact;
  compact["indentation"] = "";
  // An exact text match also catches a missing or extra member and a wrong JSON type, such as "7"
  // in place of 7.
  EXPECT_EQ(lines[0], Json::writeString(compact, Expected(s)));

  // Destroyed by hand so that the emptied state can be checked: pointers are null and the time is
  // back at -1. The destructor of set then destroys it a second time.
  DestroyDeltaSet(set.delta);
  EXPECT_EQ(static_cast<CLIENT_SYS_INFO*>(set.delta.sysInfo), nullptr);
  EXPECT_EQ(static_cast<DELTA_LIST*>(set.delta.programs), nullptr);
  EXPECT_EQ(static_cast<int64_t>(set.delta.enumerationTime), -1);
}

// Reads the stored change kind and mark of the first record a change left, by byte offset.
struct Stored {
  int kind;
  int mark;
};
using Reader = std::function<Stored(const ASSET_DATA_DELTA&)>;

// Works for records whose mark is the byte right after the change kind. The list must hold at
// least one entry.
Stored FirstOf(const DELTA_LIST* list, size_t kindAt) {
  const char* e = EntryAt(list, 0);
  return {At<uint8_t>(e, kindAt), At<uint8_t>(e, kindAt + 1)};
}

TEST_F(ChangeSet, StoredKindAndMarkFollowTheArgumentAndTheSwitches) {
  Sample s = MakeSample();
  RAM_DETAILS ram{};
  BIOS_DETAILS bios{};
  PROCESSOR_DETAILS cpu{};
  MBOARD_DETAILS board{};
  OS_DETAILS os{};
  AdapterRecord adapter{0, 0, "Monitor", 3};
  // Ties a record to the table type it must be passed with and to the way its kind and mark are
  // read back. The record pointer is untyped, so a wrong pairing would compile.
  struct Kind {
    const char* name;
    uint32_t type;
    void* record;
    Reader read;
  };
  // These hold pointers to the local details above, which therefore have to outlive the loop over
  // the cases.
  DetailChange ramChange{RAM_DETAILS_KIND, &ram}, biosChange{BIOS_DETAILS_KIND, &bios},
      cpuChange{PROCESSOR_DETAILS_KIND, &cpu}, boardChange{MBOARD_DETAILS_KIND, &board}, osChange{OS_DETAILS_KIND, &os};
  const Kind program{"program", TABLE_ID_INSTALLED_PROGRAMS, &s.program,
                     [](const ASSET_DATA_DELTA& d) { return FirstOf(d.programs, 156); }};
  const Kind user{"user", TABLE_ID_LOCAL_USERS, &s.system.vtLocalUsers[0],
                  [](const ASSET_DATA_DELTA& d) { return FirstOf(d.users, 61); }};
  const Kind printer{"printer", TABLE_ID_PRINTERS, &s.hardware.vtPrinterInfo[0],
                     [](const ASSET_DATA_DELTA& d) { return FirstOf(d.printers, 80); }};
  // Adapter entries keep kind and mark in their first two bytes, not at the end as the other lists
  // do.
  const Kind adapters{"adapter", TABLE_ID_ADAPTERS, &adapter, [](const ASSET_DATA_DELTA& d) {
                        const char* e = EntryAt(d.adapters, 0);
                        return Stored{At<uint8_t>(e, 0), At<uint8_t>(e, 1)};
                      }};
  const Kind net{"network adapter", TABLE_ID_NETWORK_ADAPTER, &s.hardware.vtAdapterInfo[0],
                 [](const ASSET_DATA_DELTA& d) { return FirstOf(d.netAdapters, 508); }};
  const Kind usb{"usb", TABLE_ID_USB_MASS_STORAGE_DEVICES, &s.usb,
                 [](const ASSET_DATA_DELTA& d) { return FirstOf(d.usbDevices, 176); }};
  // The kind comes from the disk entry and the mark from the list header, as a disk entry has no
  // mark.
  const Kind disk{"disk (header mark)", TABLE_ID_DISK_STORAGE, &s.hardware.vtDisks[0], [](const ASSET_DATA_DELTA& d) {
                    return Stored{At<uint8_t>(EntryAt(&d.disks->disks, 0), 52), d.disks->mark};
                  }};
  // This detail stores no change kind, so the reader answers a fixed 3. Its cases must use
  // DELTA_CHANGED, and only their mark is really tested; the same goes for the BIOS, processor and
  // OS readers.
  const Kind ramKind{"RAM_DETAILS", TABLE_ID_SYSINFO, &ramChange, [](const ASSET_DATA_DELTA& d) {
                       return Stored{3, d.sysInfo->ram->mark};
                     }};
  const Kind biosKind{"BIOS_DETAILS", TABLE_ID_SYSINFO, &biosChange, [](const ASSET_DATA_DELTA& d) {
                        return Stored{3, d.sysInfo->bios->mark};
                      }};
  const Kind cpuKind{"PROCESSOR_DETAILS", TABLE_ID_SYSINFO, &cpuChange, [](const ASSET_DATA_DELTA& d) {
                       return Stored{3, At<uint8_t>(d.sysInfo->processor, 162)};
                     }};
  const Kind boardKind{"MBOARD_DETAILS", TABLE_ID_SYSINFO, &boardChange, [](const ASSET_DATA_DELTA& d) {
                         return Stored{At<uint8_t>(d.sysInfo->mboard, 0), At<uint8_t>(d.sysInfo->mboard, 1)};
                       }};
  // The mark follows the 40-byte OSPartialKey text: 165 + 40 = 205.
  const Kind osKind{"OS_DETAILS", TABLE_ID_SYSINFO, &osChange, [](const ASSET_DATA_DELTA& d) {
                      return Stored{3, At<uint8_t>(d.sysInfo->os, 205)};
                    }};

  struct Case {
    // A reference, so the Kind objects must be named locals that live as long as the table.
    const Kind& kind;
    uint8_t changeKind;
    uint8_t mark;
    bool programSwitch;
    bool generalSwitch;
    Stored expected;
  };
  // The change kind is expected back unchanged in every row; only the mark depends on a switch.
  // For example, program with kind 2, mark 1 and just the general switch on is stored as kind 2,
  // mark 0.
  const Case cases[] = {
      // programs: marked only with the program switch
      {program, 1, 1, false, false, {1, 0}},
      {program, 2, 1, false, true, {2, 0}},
      {program, 2, 1, true, false, {2, 1}},
      {program, 3, 0, true, true, {3, 0}},
      // users and the OS details: the argument itself
      {user, 3, 1, false, false, {3, 1}},
      {user, 1, 0, true, true, {1, 0}},
      {osKind, 3, 1, false, false, {3, 1}},
      {osKind, 3, 0, true, true, {3, 0}},
      // everything else: the general switch
      {printer, 1, 1, false, true, {1, 1}},
      {printer, 1, 1, true, false, {1, 0}},
      {adapters, 2, 1, false, true, {2, 1}},
      {adapters, 2, 1, true, false, {2, 0}},
      {net, 3, 1, false, true, {3, 1}},
      {net, 3, 0, true, true, {3, 0}},
      {usb, 2, 1, false, true, {2, 1}},
      {usb, 2, 1, true, false, {2, 0}},
      {disk, 1, 1, false, true, {1, 1}},
      {disk, 1, 1, true, false, {1, 0}},
      {ramKind, 3, 1, false, true, {3, 1}},
      {ramKind, 3, 1, true, false, {3, 0}},
      {biosKind, 3, 1, false, true, {3, 1}},
      {cpuKind, 3, 1, false, true, {3, 1}},
      {cpuKind, 3, 0, true, true, {3, 0}},
      {boardKind, 3, 1, false, true, {3, 1}},
      {boardKind, 3, 1, false, false, {3, 0}},
  };
  for (const Case& c : cases) {
    // Clears what the previous case switched on; otherwise a row that expects mark 0 with its
    // switch off could find 1.
    inventory::testing::ResetMarkSwitches();
    if (c.programSwitch) SwitchOnProgramMarks();
    if (c.generalSwitch) SwitchOnGeneralMarks();
    // A new set for each case, because the readers look at the first entry only.
    DeltaSet set;
    ASSERT_TRUE(InsertRecordsInDeltaSet(c.kind.record, c.kind.type, c.changeKind, c.mark, &set.delta)) << c.kind.name;
    const Stored got = c.kind.read(set.delta);
    EXPECT_EQ(got.kind, c.expected.kind) << c.kind.name << " mark " << int(c.mark);
    // The switches are printed as two digits, program first: 01 means that only the general one
    // was on.
    EXPECT_EQ(got.mark, c.expected.mark) << c.kind.name << " mark " << int(c.mark) << " switches " << c.programSwitch
                                         << c.generalSwitch;
  }
}

TEST_F(ChangeSet, DetailsDisksAndUnknownTypes) {
  Sample s = MakeSample();
  // With the general switch on, a stored 0 below comes from the mark argument and not from a
  // switch that is off.
  SwitchOnGeneralMarks();
  {
    // Detail kind 6 names no detail: an empty system-facts record and nothing else.
    DeltaSet set;
    RAM_DETAILS ram{};
    DetailChange change{6, &ram};
    ASSERT_TRUE(InsertRecordsInDeltaSet(&change, TABLE_ID_SYSINFO, DELTA_CHANGED, 1, &set.delta));
    ASSERT_NE(static_cast<CLIENT_SYS_INFO*>(set.delta.sysInfo), nullptr);
    const CLIENT_SYS_INFO empty{};
    EXPECT_EQ(std::memcmp(set.delta.sysInfo, &empty, sizeof(empty)), 0);
    // Still the value from InitDeltaSet: a detail change does not fill in the start time.
    EXPECT_EQ(static_cast<int64_t>(set.delta.systemStartTime), -1);
  }
  {
    // Two RAM changes: the second is kept; the other details stay absent.
    DeltaSet set;
    RAM_DETAILS first{0, 100, 200};
    RAM_DETAILS second{0, 300, 400};
    DetailChange a{RAM_DETAILS_KIND, &first};
    DetailChange b{RAM_DETAILS_KIND, &second};
    ASSERT_TRUE(InsertRecordsInDeltaSet(&a, TABLE_ID_SYSINFO, DELTA_CHANGED, 1, &set.delta));
    // Mark 0 replaces the earlier 1. A detail is overwritten as a whole, unlike the disk header
    // below, which keeps a mark once set.
    ASSERT_TRUE(InsertRecordsInDeltaSet(&b, TABLE_ID_SYSINFO, DELTA_CHANGED, 0, &set.delta));
    ASSERT_NE(static_cast<RAM_DETAILS*>(set.delta.sysInfo->ram), nullptr);
    const RAM_DETAILS kept = *set.delta.sysInfo->ram;
    EXPECT_EQ(static_cast<uint64_t>(kept.PhysicalMemorySize), 300u);
    EXPECT_EQ(static_cast<uint64_t>(kept.VirtualMemorySize), 400u);
    EXPECT_EQ(kept.mark, 0);
    EXPECT_EQ(static_cast<OS_DETAILS*>(set.delta.sysInfo->os), nullptr);
    EXPECT_EQ(static_cast<SYS_MISC_INFO*>(set.delta.sysInfo->misc), nullptr);
  }
  {
    // Type 2 (and any unknown type) records nothing; still true.
    DeltaSet set;
    for (uint32_t type : {2u, 3u, 4u, 8u, 11u, 13u, 99u}) {
      EXPECT_TRUE(InsertRecordsInDeltaSet(&s.program, type, DELTA_ADDED, 1, &set.delta)) << type;
    }
    // A freshly initialised set to compare with; an equal byte image shows that no list was
    // created and no field was touched.
    ASSET_DATA_DELTA empty;
    InitDeltaSet(empty);
    EXPECT_EQ(std::memcmp(&set.delta, &empty, sizeof(empty)), 0);
  }
  {
    // The disk header ORs the marks and carries the totals as they stood at the last disk recorded.
    DeltaSet set;
    ProcessDiskTotals() = DiskTotals{10, 20};
    ASSERT_TRUE(InsertRecordsInDeltaSet(&s.hardware.vtDisks[0], TABLE_ID_DISK_STORAGE, DELTA_ADDED, 1, &set.delta));
    ProcessDiskTotals() = DiskTotals{30, 40};
    // The same disk again, with mark 0 and new totals. The header mark stays 1 (1 OR 0), while the
    // totals move from 10 and 20 to 30 and 40.
    ASSERT_TRUE(InsertRecordsInDeltaSet(&s.hardware.vtDisks[0], TABLE_ID_DISK_STORAGE, DELTA_REMOVED, 0, &set.delta));
    const DISK_LIST header = *set.delta.disks;
    EXPECT_EQ(header.mark, 1);
    EXPECT_EQ(static_cast<int64_t>(header.previousTotal), 30);
    EXPECT_EQ(static_cast<int64_t>(header.currentTotal), 40);
    // Recording a disk twice gives two entries; they are not merged by disk.
    EXPECT_EQ(static_cast<uint64_t>(header.disks.count), 2u);
  }
}

// Every allocation of a full recording fails in turn: the recorder answers false with the text of
// what it was making, and the change set stays whole (destroyed without a leak or a bad free).
TEST_F(ChangeSet, RunningOutOfMemoryLeavesTheChangeSetWhole) {
  int failures = 0;
  // Each round lets one more allocation succeed, so the failure moves on by one step until the
  // whole recording goes through and the loop ends.
  for (int allowed = 0;; ++allowed) {
    // Sample and set are made before the limit applies, so building them uses up none of the
    // allowed allocations.
    Sample s = MakeSample();
    DeltaSet set;
    inventory::testing::FailAllocationsAfter(allowed);
    SysInfoPair pair{&s.system, &s.hardware};
    AdapterRecord adapter{0, 0, "Video One", 0};
    // The chain stops at the first record that answers false, so what follows checks the set
    // exactly as that failure left it.
    const bool whole =
        InsertRecordsInDeltaSet(&pair, TABLE_ID_SYSINFO, DELTA_ADDED, 1, &set.delta) &&
        InsertRecordsInDeltaSet(&s.system.vtLocalUsers[0], TABLE_ID_LOCAL_USERS, 1, 1, &set.delta) &&
        InsertRecordsInDeltaSet(&s.hardware.vtDisks[0], TABLE_ID_DISK_STORAGE, 1, 1, &set.delta) &&
        InsertRecordsInDeltaSet(&adapter, TABLE_ID_ADAPTERS, 1, 1, &set.delta) &&
        InsertRecordsInDeltaSet(&s.hardware.vtPrinterInfo[0], TABLE_ID_PRINTERS, 1, 1, &set.delta) &&
        InsertRecordsInDeltaSet(&s.usb, TABLE_ID_USB_MASS_STORAGE_DEVICES, 1, 1, &set.delta) &&
        InsertRecordsInDeltaSet(&s.hardware.vtAdapterInfo[0], TABLE_ID_NETWORK_ADAPTER, 1, 1, &set.delta) &&
        InsertRecordsInDeltaSet(&s.program, TABLE_ID_INSTALLED_PROGRAMS, 1, 1, &set.delta);
    // Lifted before anything else, so that the checks, the destruction of the set and the next
    // sample can allocate again.
    inventory::testing::FailAllocationsAfter(-1);
    if (whole) break;
    ++failures;
    // The OS detail stands for all six: if it is absent, no other detail may have been left behind
    // by a record that failed halfway.
    if (set.delta.sysInfo != nullptr && set.delta.sysInfo->os == nullptr) {
      // A complete record is all six details or none.
      const CLIENT_SYS_INFO empty{};
      EXPECT_EQ(std::memcmp(set.delta.sysInfo, &empty, sizeof(empty)), 0) << allowed;
    }
  }
  // Guards the test itself: if the limit had no effect, round 0 would already succeed and the loop
  // would end with no failure seen.
  EXPECT_GT(failures, 40);
  // Read after all rounds, so it holds the messages from every point of failure.
  const std::string log = Log();
  for (const char* text :
       {"Memory allocation failed for CLIENT_SYS_INFO.",
        "Memory allocation failed for internal data of CLIENT_SYS_INFO.",
        "Memory allocation failed for USER_INFO_LIST.", "Memory allocation failed for DISK_LIST.",
        "Memory allocation failed for ADAPTERS_INFO_LIST.", "Memory allocation failed for PRINTER_LIST.",
        "Memory allocation failed for USB_DEVS_LIST.", "Memory allocation failed for NET_ADAPTER_LIST.",
        "Memory allocation failed for PROGRAMS_LIST."}) {
    EXPECT_NE(log.find(text), std::string::npos) << text;
  }
  for (const char* text : {"Memory allocation failed for RAM_DETAILS.", "Memory allocation failed for OS_DETAILS."}) {
    Sample s = MakeSample();
    DeltaSet set;
    RAM_DETAILS ram{};
    OS_DETAILS os{};
    // Gives the OS detail a text of its own, set before the limit so that this allocation
    // succeeds.
    ASSERT_TRUE(SetDeltaText(os.OSName, "x"));
    DetailChange change =
        std::strstr(text, "RAM") ? DetailChange{RAM_DETAILS_KIND, &ram} : DetailChange{OS_DETAILS_KIND, &os};
    inventory::testing::FailAllocationsAfter(1);  // the system-facts record, then nothing
    EXPECT_FALSE(InsertRecordsInDeltaSet(&change, TABLE_ID_SYSINFO, DELTA_CHANGED, 1, &set.delta));
    inventory::testing::FailAllocationsAfter(-1);
    EXPECT_NE(Log().find(text), std::string::npos) << text;
    // The OS detail belongs to the test and not to the change set, so destroying the set does not
    // cover its text; it is cleared here.
    SetDeltaText(os.OSName, "");
  }
}

}  // namespace
}  // namespace inventory_test
