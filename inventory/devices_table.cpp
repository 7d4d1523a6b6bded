// The Printers, Adapters and UsbMassStorageDevices tables: rows matched by their whole key, removals
// and additions queued and run after both scans.
#define INV_SOURCE "hwinvdb.cpp"

#include <string>
#include <vector>

#include "inventory/database.h"
#include "inventory/delta.h"
#include "inventory/invlog.h"
#include "inventory/sqlexec.h"
#include "inventory/tables.h"

namespace inventory {
namespace {

// Brings the Printers, Adapters and UsbMassStorageDevices tables into line with the latest scan
// and reports each difference as a delta record. An update function starts with BeginStep, then
// compares twice: stored rows with no matching entry become queued deletes, and entries with no
// matching row become queued inserts. The delta records are made during the scans, but the queue
// reaches the database only when both are over, so the rows being compared do not shift
// underneath. A missing Printers table or an empty Adapters table is filled directly instead.
// Database exceptions end in Fail, which turns them into an error code and a false result.
constexpr const char* kPrintersFn = "UpdatePrintersData()";
constexpr const char* kAdaptersFn = "UpdateAdaptersData()";
constexpr const char* kChangesFn = "UpdateChangesInAdapters()";
constexpr const char* kUsbFn = "UpdateUsbMassStorageDevicesData()";

constexpr const char* kAddPrinter = "insert into Printers (Name, Location ) values (?, ?);";
constexpr const char* kAddAdapter = "insert into Adapters (Name, Type ) values (?, ?);";
// The seven placeholders are filled by position, so the value list queued in
// UpdateUsbMassStorageDevicesData must keep this column order.
constexpr const char* kAddUsb =
    "insert into UsbMassStorageDevices (SerialNumber, VendorId, ProductID, ProductName, VendorName, DriveLetter, "
    "StorageCapacity ) values (?, ?, ?, ?, ?, ?, ?);";

// These numbers are written to the Type column and compared with rows stored by earlier runs;
// renumbering them would make existing rows look removed and added again.
enum AdapterType : int32_t { kVideo = 0, kAudio = 1, kOptical = 2, kMonitor = 3 };

// Ties a Type number to the list that feeds it. The pointer to member lets one loop pick the right
// vector out of any HardwareRecord.
struct TypeList {
  int32_t type;
  const std::vector<std::string> HardwareRecord::*list;
  // A format string that must hold exactly one %lu, which receives the error code of the failed
  // type.
  const wchar_t* failure;
};
// Always in this order: optical drives, video, audio, monitors.
constexpr TypeList kTypes[] = {
    {kOptical, &HardwareRecord::vtOpticalDrives, L"UpdateChangesInAdapters for Optical Drives failed. (Error -> %lu)"},
    {kVideo, &HardwareRecord::vtVideoAdapter, L"UpdateChangesInAdapters for Video Adapters failed. (Error -> %lu)"},
    {kAudio, &HardwareRecord::vtSoundAdapter, L"UpdateChangesInAdapters for Audio Adapters failed. (Error -> %lu)"},
    {kMonitor, &HardwareRecord::vtMonitors, L"UpdateChangesInAdapters for Monitor Adapters failed. (Error -> %lu)"},
};

// The record pointer is untyped, so the caller must pass the struct that belongs to the given
// table id. A record that cannot be added is only logged: the table change goes ahead without it.
void Record(const char* fn, void* record, uint32_t type, uint8_t kind, uint8_t mark, ASSET_DATA_DELTA* delta,
            const wchar_t* failure = L"InsertRecordsInDeltaSet() failed...") {
  if (!InsertRecordsInDeltaSet(record, type, kind, mark, delta)) INV_LOG(LOG_LEVEL_ERROR, fn, failure);
}

// The result is false in every case, so a catch block can return it directly.
bool Fail(const char* fn, const CppSQLite3Exception& e, uint32_t* error) {
  *error = kErrDatabase;
  INV_LOGA(LOG_LEVEL_ERROR, fn, "%s", e.errorMessage());
  return false;
}

// Handles one adapter type, with rows already narrowed to it by the caller. With stored names A
// and B and scanned names B and C, A is queued for deletion, C for insertion, and B is left alone.
// Both output values are reset on entry, so the caller must not pass a flag that already holds an
// earlier result.
bool UpdateChangesInAdapters(const std::vector<std::string>& names, int32_t type, CppSQLite3DB& db,
                             CppSQLite3Table& rows, uint8_t* changed, ASSET_DATA_DELTA* delta, uint32_t* error) {
  INV_LOG(LOG_LEVEL_DEBUG, kChangesFn, L"Entry.");
  *error = 0;
  *changed = 0;
  // Only optical drives carry mark 1 in their delta records here; the other three types carry 0.
  const uint8_t mark = type == kOptical ? 1 : 0;
  try {
    std::vector<QueuedStatement> queue;
    for (int row = 0; row < rows.NumRows(); ++row) {
      rows.SetRow(row);
      const std::string name = TextOf(rows, "Name");
      const int32_t storedType = rows.GetIntField("Type", 0);
      bool found = false;
      for (const std::string& n : names) {
        if (n == name && storedType == type) {
          found = true;
          break;
        }
      }
      if (found) continue;
      // Removes by value and not by row id, so one statement takes out all rows with this name and
      // type. Two identical stored rows queue it twice, and the second run finds nothing left.
      queue.push_back({"delete from Adapters where Name = ? and Type = ?;", {name, storedType}});
      AdapterRecord record{0, 0, name, storedType};
      Record(kChangesFn, &record, TABLE_ID_ADAPTERS, DELTA_REMOVED, mark, delta,
             L"InsertRecordsInDeltaSet() failed...!!!");
      *changed = 1;
    }
    // The second pass reads the same result set as the first. Names listed twice in the scan are
    // both queued when neither is stored, because queued inserts do not show up in rows.
    for (const std::string& n : names) {
      bool stored = false;
      for (int row = 0; row < rows.NumRows() && !stored; ++row) {
        rows.SetRow(row);
        stored = n == TextOf(rows, "Name") && rows.GetIntField("Type", 0) == type;
      }
      if (stored) continue;
      queue.push_back({kAddAdapter, {n, type}});
      AdapterRecord record{0, 0, n, type};
      Record(kChangesFn, &record, TABLE_ID_ADAPTERS, DELTA_ADDED, mark, delta,
             L"InsertRecordsInDeltaSet() failed...!!!");
      *changed = 1;
    }
    // Stays inside the try block so that a database exception raised while the queue runs also
    // ends in Fail.
    RunQueue(db, kChangesFn, queue, LOG_LEVEL_DEBUG);
  } catch (const CppSQLite3Exception& e) {
    return Fail(kChangesFn, e, error);
  }
  INV_LOG(LOG_LEVEL_DEBUG, kChangesFn, L"Exit.");
  return true;
}

// Only the serial number and the two ids decide. A device that comes back with another drive
// letter, product name or capacity still counts as the same one and its row is not updated. The
// ids are read from the table as 64-bit numbers and narrowed here to the 32 bits of UsbEntry.
bool SameUsb(const UsbEntry& u, const std::string& serial, int64_t vendor, int64_t product) {
  return u.SerialNumber == serial && u.VendorId == static_cast<uint32_t>(vendor) &&
         u.ProductID == static_cast<uint32_t>(product);
}

}  // namespace

// Takes one of three ways, depending on the table check: unreadable stops with the error, missing
// creates and fills the table, and present compares it with the scan.
bool UpdatePrintersData(const std::vector<PrinterEntry>* printers, CppSQLite3DB* db, uint8_t* changed,
                        ASSET_DATA_DELTA* delta, uint32_t* error) {
  if (!BeginStep(kPrintersFn, printers, db, delta, changed, error)) return false;
  try {
    const int count = IsTableExists(db, "Printers", error);
    if (count == kTableUnreadable) {
      // Busy or damaged: never taken for missing, which would refill it.
      INV_LOG(LOG_LEVEL_ERROR, kPrintersFn, L"Printers table cannot be read. (Error = %lu)",
              static_cast<unsigned long>(*error));
      return false;
    }
    // A new table counts as changed even when no printer was found, and its records carry mark 0,
    // where the comparison further down uses 1.
    if (count == kTableMissing) {
      if (!CreateTableIfNotExists(db, TABLE_ID_PRINTERS, error)) {
        INV_LOG(LOG_LEVEL_ERROR, kPrintersFn, L"CreateTableIfNotExists for Printers table failed. (Error = %lu)",
                static_cast<unsigned long>(*error));
        return false;
      }
      for (const PrinterEntry& p : *printers) {
        // Record takes a non-const pointer, so it gets a copy and the caller's list stays
        // untouched.
        PrinterEntry record = p;
        Record(kPrintersFn, &record, TABLE_ID_PRINTERS, DELTA_ADDED, 0, delta);
        ExecBound(*db, kPrintersFn, kAddPrinter, {p.strPrinterName, p.strPrinterLocation});
      }
      *changed = 1;
      *error = 0;
      INV_LOG(LOG_LEVEL_DEBUG, kPrintersFn, L"Exit.");
      return true;
    }
    *error = 0;
    CppSQLite3Table t = db->GetTable("select * from Printers;");
    std::vector<QueuedStatement> queue;
    for (int row = 0; row < t.NumRows(); ++row) {
      t.SetRow(row);
      const std::string name = TextOf(t, "Name");
      const std::string location = TextOf(t, "Location");
      bool found = false;
      for (const PrinterEntry& p : *printers) {
        // Name and location together form the key. A printer P1 moved from Room 1 to Room 2 is
        // therefore not updated in place: the old pair is queued for deletion, the new pair for
        // insertion, and two delta records are made.
        if (p.strPrinterName == name && p.strPrinterLocation == location) {
          found = true;
          break;
        }
      }
      if (found) continue;
      queue.push_back({"delete from Printers where Name = ? and Location = ?;", {name, location}});
      PrinterEntry record{name, location};
      Record(kPrintersFn, &record, TABLE_ID_PRINTERS, DELTA_REMOVED, 1, delta);
      *changed = 1;
    }
    for (const PrinterEntry& p : *printers) {
      bool stored = false;
      for (int row = 0; row < t.NumRows() && !stored; ++row) {
        t.SetRow(row);
        stored = p.strPrinterName == TextOf(t, "Name") && p.strPrinterLocation == TextOf(t, "Location");
      }
      if (stored) continue;
      queue.push_back({kAddPrinter, {p.strPrinterName, p.strPrinterLocation}});
      PrinterEntry record = p;
      Record(kPrintersFn, &record, TABLE_ID_PRINTERS, DELTA_ADDED, 1, delta);
      *changed = 1;
    }
    RunQueue(*db, kPrintersFn, queue, LOG_LEVEL_DEBUG);
  } catch (const CppSQLite3Exception& e) {
    return Fail(kPrintersFn, e, error);
  }
  INV_LOG(LOG_LEVEL_DEBUG, kPrintersFn, L"Exit.");
  return true;
}

bool UpdateAdaptersData(const HardwareRecord* hardware, CppSQLite3DB* db, uint8_t* changed, ASSET_DATA_DELTA* delta,
                        uint32_t* error) {
  if (!BeginStep(kAdaptersFn, hardware, db, delta, changed, error)) return false;
  try {
    CppSQLite3Table t = db->GetTable("select * from Adapters;");
    // The full read serves only to tell an empty table from a filled one. When empty, all four
    // lists are inserted at once in kTypes order with mark 0, and the change flag is set even if
    // the lists hold nothing.
    if (t.NumRows() == 0) {
      for (const TypeList& type : kTypes) {
        for (const std::string& name : hardware->*type.list) {
          ExecBound(*db, kAdaptersFn, kAddAdapter, {name, type.type});
          AdapterRecord record{0, 0, name, type.type};
          Record(kAdaptersFn, &record, TABLE_ID_ADAPTERS, DELTA_ADDED, 0, delta);
        }
      }
      *changed = 1;
      INV_LOG(LOG_LEVEL_DEBUG, kAdaptersFn, L"Exit.");
      return true;
    }
    for (const TypeList& type : kTypes) {
      // Read afresh for each type, because the call for the type before it may already have
      // changed the table.
      CppSQLite3Table rows =
          db->GetTable(("select * from Adapters where Type = " + std::to_string(type.type) + ";").c_str());
      // Separate flags are needed because UpdateChangesInAdapters clears the ones it is given. If
      // video changed and audio did not, passing the caller's flag straight through would wipe out
      // the video change.
      uint8_t typeChanged = 0;
      uint32_t typeError = 0;
      // A failing type ends the whole update; the queues of the types before it have already been
      // run by then.
      if (!UpdateChangesInAdapters(hardware->*type.list, type.type, *db, rows, &typeChanged, delta, &typeError)) {
        INV_LOG(LOG_LEVEL_ERROR, kAdaptersFn, type.failure, static_cast<unsigned long>(typeError));
        *error = typeError;
        return false;
      }
      if (typeChanged != 0) *changed = 1;
    }
  } catch (const CppSQLite3Exception& e) {
    return Fail(kAdaptersFn, e, error);
  }
  INV_LOG(LOG_LEVEL_DEBUG, kAdaptersFn, L"Exit.");
  return true;
}

bool UpdateUsbMassStorageDevicesData(const std::vector<UsbEntry>* usb, CppSQLite3DB* db, uint8_t* changed,
                                     ASSET_DATA_DELTA* delta, uint32_t* error) {
  if (!BeginStep(kUsbFn, usb, db, delta, changed, error)) return false;
  try {
    CppSQLite3Table t = db->GetTable("select * from UsbMassStorageDevices;");
    INV_LOG(LOG_LEVEL_DEBUG, kUsbFn, L"Number of rows : %d", t.NumRows());
    INV_LOG(LOG_LEVEL_DEBUG, kUsbFn, L"Before checking for Removed USBs.");
    std::vector<QueuedStatement> queue;
    for (int row = 0; row < t.NumRows(); ++row) {
      t.SetRow(row);
      const std::string serial = TextOf(t, "SerialNumber");
      const int64_t vendor = t.GetInt64Field("VendorId", 0);
      const int64_t product = t.GetInt64Field("ProductID", 0);
      bool found = false;
      for (const UsbEntry& u : *usb) {
        if (SameUsb(u, serial, vendor, product)) {
          found = true;
          break;
        }
      }
      if (found) {
        INV_LOG(LOG_LEVEL_DEBUG, kUsbFn, L"Found..!!!");
        continue;
      }
      // A removal record carries just the three key fields; the remaining fields keep their
      // UsbEntry defaults, since the names and capacity are not read back from the row.
      UsbEntry record;
      record.SerialNumber = serial;
      record.VendorId = static_cast<uint32_t>(vendor);
      record.ProductID = static_cast<uint32_t>(product);
      queue.push_back({"delete from UsbMassStorageDevices where SerialNumber = ? and VendorId = ? and ProductID = ?;",
                       {serial, record.VendorId, record.ProductID}});
      Record(kUsbFn, &record, TABLE_ID_USB_MASS_STORAGE_DEVICES, DELTA_REMOVED, 1, delta,
             L"InsertRecordsInDeltaSet() failed...!!!");
      *changed = 1;
    }
    INV_LOG(LOG_LEVEL_DEBUG, kUsbFn, L"After checking for Removed USBs.");
    INV_LOG(LOG_LEVEL_DEBUG, kUsbFn, L"Number of rows : %d", t.NumRows());
    INV_LOG(LOG_LEVEL_DEBUG, kUsbFn, L"Before checking for added USBs.");
    for (const UsbEntry& u : *usb) {
      bool stored = false;
      for (int row = 0; row < t.NumRows() && !stored; ++row) {
        t.SetRow(row);
        // The row's ids pass through the same narrowing as in the removal pass, so both passes
        // agree on what counts as a match.
        stored = SameUsb(u, TextOf(t, "SerialNumber"), t.GetInt64Field("VendorId", 0), t.GetInt64Field("ProductID", 0));
      }
      if (stored) {
        INV_LOG(LOG_LEVEL_DEBUG, kUsbFn, L"Found..!!!");
        continue;
      }
      queue.push_back(
          {kAddUsb,
           {u.SerialNumber, u.VendorId, u.ProductID, u.ProductName, u.VendorName, u.DriveLetter, u.StorageCapacity}});
      // Unlike a removal, an addition hands over the full entry, again as a copy.
      UsbEntry record = u;
      Record(kUsbFn, &record, TABLE_ID_USB_MASS_STORAGE_DEVICES, DELTA_ADDED, 1, delta,
             L"InsertRecordsInDeltaSet() failed...!!!");
      *changed = 1;
    }
    INV_LOG(LOG_LEVEL_DEBUG, kUsbFn, L"After checking for added USBs.");
    RunQueue(*db, kUsbFn, queue, LOG_LEVEL_DEBUG);
  } catch (const CppSQLite3Exception& e) {
    return Fail(kUsbFn, e, error);
  }
  INV_LOG(LOG_LEVEL_DEBUG, kUsbFn, L"Exit.");
  return true;
}

}  // namespace inventory
