// The database update of a pass and its eight table steps. Each step compares one part of the new
// inventory with the rows the last committed pass stored, brings its table in line inside the
// update's transaction and records every difference in the change set.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "inventory/assetdelta.h"
#include "inventory/records.h"
#include "inventory/sqlexec.h"
#include "support/agentutil/clientdb/cppsqlite3.h"

namespace inventory {

// Opens the asset database, fills the change set's header and runs the eight steps in one
// transaction: all of them are stored, or none. *changed is 1 when any step found a difference.
// `handOver`, when given, runs with the change set before a transaction that changed something is
// committed; when it fails everything is rolled back, so the next pass finds the same changes again.
bool UpdateAssetManagementDatabase(const SystemRecord* system, const HardwareRecord* hardware,
                                   const std::vector<ProgramEntry>* programs, const std::vector<UsbEntry>* usb,
                                   uint8_t flags, ASSET_DATA_DELTA* delta, uint8_t* changed, uint32_t* error,
                                   const std::function<bool(ASSET_DATA_DELTA*)>& handOver = {});

bool UpdateSysInfoData(const SystemRecord* system, const HardwareRecord* hardware, CppSQLite3DB* db,
                       ASSET_DATA_DELTA* delta, uint8_t* changed, uint32_t* error);
bool UpdateLocalUserData(const SystemRecord* system, CppSQLite3DB* db, ASSET_DATA_DELTA* delta, uint8_t* changed,
                         uint32_t* error);
bool UpdateInstalledProgramsData(const std::vector<ProgramEntry>* programs, CppSQLite3DB* db, ASSET_DATA_DELTA* delta,
                                 uint8_t* changed, uint32_t* error);
bool UpdatePrintersData(const std::vector<PrinterEntry>* printers, CppSQLite3DB* db, uint8_t* changed,
                        ASSET_DATA_DELTA* delta, uint32_t* error);
bool UpdateAdaptersData(const HardwareRecord* hardware, CppSQLite3DB* db, uint8_t* changed, ASSET_DATA_DELTA* delta,
                        uint32_t* error);
bool UpdateDiskStorageData(const std::vector<DiskEntry>* disks, CppSQLite3DB* db, uint8_t* changed,
                           ASSET_DATA_DELTA* delta, uint32_t* error);
bool UpdateNetworkAdapterData(const std::vector<NetAdapterEntry>* adapters, CppSQLite3DB* db, uint8_t* changed,
                              ASSET_DATA_DELTA* delta, uint32_t* error);
bool UpdateUsbMassStorageDevicesData(const std::vector<UsbEntry>* usb, CppSQLite3DB* db, uint8_t* changed,
                                     ASSET_DATA_DELTA* delta, uint32_t* error);

// Rewrites DiskStorage from the disk list and records every disk as changed with the mark argument.
bool UpdateDiskTable(const std::vector<DiskEntry>& disks, CppSQLite3DB& db, uint8_t mark, ASSET_DATA_DELTA* delta,
                     uint32_t* error);
// Writes one adapter with all its addresses and records it with the kind and mark argument.
bool InsertNetworkAdaptersData(const NetAdapterEntry& adapter, CppSQLite3DB& db, ASSET_DATA_DELTA* delta,
                               uint32_t* error, uint8_t kind, uint8_t mark);
// Whether the stored addresses of one kind of an adapter are the list, in its order; false only for a
// database failure.
bool isIpListIdentical(const std::vector<std::string>& list, CppSQLite3DB& db, const std::string& mac,
                       const std::string& name, int32_t type, int32_t qualifier, bool* identical, uint32_t* error);

// Helpers of the steps.
// Texts of a stored row: NULL reads as the empty text (or as `null` where a step says so).
const char* TextOf(const CppSQLite3Table& table, const char* column, const char* null = "");
// A stored 32-bit value that was written unsigned (4294967295 for -1) read back as the signed value
// it was: its low 32 bits.
int32_t Low32(const CppSQLite3Table& table, const char* column);
// |a - b| of two 64-bit values without overflow.
uint64_t AbsoluteDifference(int64_t a, int64_t b);
// The start every step shares: "Entry.", the argument checks (5001 without a changed flag or an
// input), error and changed flag cleared.
bool BeginStep(const char* function, const void* part, CppSQLite3DB* db, ASSET_DATA_DELTA* delta, uint8_t* changed,
               uint32_t* error);
// Runs a step's queued statements in order, each logged at `level` first.
void RunQueue(CppSQLite3DB& db, const char* function, const std::vector<QueuedStatement>& queue, unsigned level);

}  // namespace inventory
