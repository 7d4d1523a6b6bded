// Building the change set: its start and end, the one routine that records a change, the two
// process-wide mark switches it consults and the disk totals the disk step keeps for it.
#pragma once

#include <cstdint>
#include <string_view>

#include "inventory/assetdelta.h"
#include "inventory/records.h"

namespace inventory {

// Table ids; a change's record type is the id of the table whose change it records.
enum TableId : uint32_t {
  TABLE_ID_SYSINFO = 0,
  TABLE_ID_INSTALLED_PROGRAMS = 1,
  TABLE_ID_INSTALLED_UPDATES = 2,
  TABLE_ID_ASSET_MANAGEMENT = 3,
  TABLE_ID_LOCAL_USERS = 5,
  TABLE_ID_PRINTERS = 6,
  TABLE_ID_ADAPTERS = 7,
  TABLE_ID_MEMORY_SLOTS = 8,
  TABLE_ID_DISK_STORAGE = 9,
  TABLE_ID_NETWORK_ADAPTER = 10,
  TABLE_ID_DISK_NETWORK_ADAPTER_ADDRESSES = 11,
  TABLE_ID_USB_MASS_STORAGE_DEVICES = 12,
  TABLE_ID_STATUS_CHANGE = 13,
};

// Which detail of the system facts a kind-3 change of record type 0 carries.
enum DetailKind : uint32_t {
  RAM_DETAILS_KIND = 2,
  BIOS_DETAILS_KIND = 3,
  PROCESSOR_DETAILS_KIND = 4,
  MBOARD_DETAILS_KIND = 5,
  OS_DETAILS_KIND = 20,
  SYS_MISC_INFO_KIND = 23,
};

// Record argument of type 0, kind 1: the whole system facts.
struct SysInfoPair {
  const SystemRecord* system;
  const HardwareRecord* hardware;
};

// Record argument of type 0, kind 3: the detail kind and a detail record (RAM_DETAILS, ...) holding
// the new values, whose texts the recorder copies.
struct DetailChange {
  uint32_t detailKind;
  const void* detail;
};

// The fixed-media totals of the disk step: as stored before the pass and as found now.
struct DiskTotals {
  int64_t previous = 0;
  int64_t current = 0;
};
DiskTotals& ProcessDiskTotals();

// The mark switches: off when the library is loaded, switched on by a pass's flags, never off again.
void SwitchOnProgramMarks();
void SwitchOnGeneralMarks();
bool ProgramMarksOn();
bool GeneralMarksOn();

// An empty change set: empty texts, times -1, no lists.
void InitDeltaSet(ASSET_DATA_DELTA& delta);
// Frees everything the change set holds, in the order the report module's writer frees it, and
// leaves it empty.
void DestroyDeltaSet(ASSET_DATA_DELTA& delta);
// Replaces a text of the change set. False when memory cannot be had (the text is then empty).
bool SetDeltaText(DELTA_TEXT& slot, std::string_view text);

// Records one change (record type, change kind 1 added, 2 removed, 3 changed, mark argument 0 or 1).
// The record argument by type: 0 kind 1 SysInfoPair, 0 kind 3 DetailChange, 1 ProgramEntry,
// 5 UserEntry, 6 PrinterEntry, 7 AdapterRecord (its kind and mark are set here), 9 DiskEntry,
// 10 NetAdapterEntry, 12 UsbEntry. Other types record nothing. False only when memory runs out; the
// change set then stays whole (every pointer null or complete).
bool InsertRecordsInDeltaSet(void* record, uint32_t recordType, uint8_t changeKind, uint8_t mark,
                             ASSET_DATA_DELTA* delta);

namespace testing {
// Lets the next `count` allocations of the change set succeed and fails the ones after; -1 never.
void FailAllocationsAfter(int count);
// Back to the state of a freshly loaded library.
void ResetMarkSwitches();
}  // namespace testing

}  // namespace inventory
