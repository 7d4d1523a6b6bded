// The SysInfo table: one row of system facts, compared group by group.
#define INV_SOURCE "hwinvdb.cpp"

#include <cstring>
#include <string>

#include "inventory/database.h"
#include "inventory/delta.h"
#include "inventory/invlog.h"
#include "inventory/sqlexec.h"
#include "inventory/tables.h"

namespace inventory {
namespace {

// Keeps one stored row of system and hardware facts in step with the latest records and notes what
// moved in the change set. UpdateSysInfoData reads the row; when there is none, it records the two
// records as added and has FirstRow insert them. Otherwise it goes through the groups in turn: one
// that differs is rewritten by an update, passed on as a detail through Record, and sets *changed.
// The times are the exception, as they go into the change set's header. A database exception ends
// the step with kErrDatabase.
constexpr const char* kFn = "UpdateSysInfoData()";
// The limit itself counts as a move: a difference of 1048576 is recorded, one of 1048575 is not.
constexpr uint64_t kMemoryThreshold = 1048576;  // 1 MiB

// TextOf turns NULL into the empty text, so a NULL column and an empty new value count as equal.
bool Differs(const CppSQLite3Table& t, const char* column, const std::string& now) { return now != TextOf(t, column); }

// A failure is logged but not returned, so the caller goes on with its next group.
void Record(void* record, uint8_t kind, uint8_t mark, ASSET_DATA_DELTA* delta) {
  if (!InsertRecordsInDeltaSet(record, TABLE_ID_SYSINFO, kind, mark, delta)) {
    INV_LOG(LOG_LEVEL_ERROR, kFn, L"InsertRecordsInDeltaSet() failed...");
  }
}

// A detail record's text slots point at the step's own texts; the recorder copies them.
DELTA_TEXT View(const std::string& text) {
  // No copy is made here, so the string must outlive the Record call: pass a field of the records,
  // not a temporary. The length leaves out the terminating zero.
  DELTA_TEXT t{};
  t.text = const_cast<char*>(text.c_str());
  t.length = text.size();
  return t;
}

// The 30 values are bound by position, so their order must match the column list; a new column
// needs a name, a question mark and a value at the same place. The braces in int32_t{...} let the
// compiler refuse a field type that could lose bits.
void FirstRow(const SystemRecord& s, const HardwareRecord& h, CppSQLite3DB& db) {
  ExecBound(db, kFn,
            "insert into SysInfo (ComputerName, DomainName, PlatformID, OSID, OSName, OSVersion, OSServicePack, "
            "OSSystemType, OSManufacturer, OSPartialKey, SystemStartTime, SystemLastShutDownTime, BIOSDate, "
            "BIOSVersion, BIOSManufacturer, BIOSSerialNo, ProcessorCoreCount, ProcessorLogicalCoreCount, "
            "ProcessorName, ProcessorFrequency, ProcessorManufacturer, ProcessorVersion, SystemManufacturer, "
            "SystemModel, MBoardName, MBoardManufacturer, MBoardModel, MBoardSerial, PhysicalMemorySize, "
            "VirtualMemorySize ) values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
            "?, ?, ?, ?, ?)",
            {s.strComputerName,
             s.strDomainName,
             int32_t{s.PlatformID},
             int32_t{s.OSID},
             s.OSName,
             s.OSVersion,
             int32_t{s.OSServicePack},
             s.OSSystemType,
             s.OSManufacturer,
             s.OSPartialKey,
             s.SystemStartTime,
             s.SystemLastShutDownTime,
             h.strDate,
             h.strVersion,
             h.strManufacturer,
             h.strSerialNumber,
             int32_t{h.ProcessorCoreCount},
             int32_t{h.ProcessorLogicalCoreCount},
             h.ProcessorName,
             h.ProcessorFrequency,
             h.ProcessorManufacturer,
             h.ProcessorVersion,
             h.strSystemManufacturer,
             h.strSystemModel,
             h.strMBoardName,
             h.strMBoardManufacturer,
             h.strMBoardModel,
             h.strMBoardSerial,
             h.PhysicalMemorySize,
             h.VirtualMemorySize});
}

// Takes pointers because an initializer_list of strings would copy each text just to test it.
bool AnyText(std::initializer_list<const std::string*> texts) {
  for (const std::string* t : texts) {
    if (!t->empty()) return true;
  }
  return false;
}

}  // namespace

const char* TextOf(const CppSQLite3Table& table, const char* column, const char* null) {
  const char* value = table.FieldValue(column);
  return value == nullptr ? null : value;
}

// The step through unsigned types drops the upper half without overflow: a stored 4294967294 gives
// -2, and so does a stored -2. A NULL column reads as 0.
int32_t Low32(const CppSQLite3Table& table, const char* column) {
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(table.GetInt64Field(column, 0))));
}

// Subtracting as unsigned keeps results that do not fit a signed value: for 9223372036854775807
// and -1 the answer is 9223372036854775808, where a signed subtraction would overflow.
uint64_t AbsoluteDifference(int64_t a, int64_t b) {
  return a > b ? static_cast<uint64_t>(a) - static_cast<uint64_t>(b)
               : static_cast<uint64_t>(b) - static_cast<uint64_t>(a);
}

bool UpdateSysInfoData(const SystemRecord* system, const HardwareRecord* hardware, CppSQLite3DB* db,
                       ASSET_DATA_DELTA* delta, uint8_t* changed, uint32_t* error) {
  INV_LOG(LOG_LEVEL_DEBUG, kFn, L"Entry.");
  // Checked on its own and first, because the failures below report through this pointer.
  if (error == nullptr) {
    INV_LOG(LOG_LEVEL_ERROR, kFn, L"Invalid Parameter. Exit.");
    return false;
  }
  if (changed == nullptr || system == nullptr || hardware == nullptr || db == nullptr || delta == nullptr) {
    INV_LOG(LOG_LEVEL_ERROR, kFn, L"NULL Parameter received. Exit.");
    *error = kErrGeneral;
    return false;
  }
  *error = 0;
  *changed = 0;
  const SystemRecord& s = *system;
  const HardwareRecord& h = *hardware;
  try {
    // The result is a copy held in memory, so the updates below do not alter what later groups are
    // compared with.
    CppSQLite3Table t = db->GetTable("select * from SysInfo;");
    if (t.NumRows() == 0) {
      SysInfoPair pair{system, hardware};
      // Recorded before the insert, so no row is written when the recording fails.
      if (!InsertRecordsInDeltaSet(&pair, TABLE_ID_SYSINFO, DELTA_ADDED, 0, delta)) {
        INV_LOG(LOG_LEVEL_ERROR, kFn, L"InsertRecordsInDeltaSet() failed...");
        return false;
      }
      FirstRow(s, h, *db);
      *changed = 1;
      INV_LOG(LOG_LEVEL_DEBUG, kFn, L"Exit.");
      return true;
    }
    // Field reads refer to the current row, so it is chosen before the first of them. The updates
    // carry no where clause and rely on the table holding this single row.
    t.SetRow(0);

    // Times: written and carried in the header, no detail.
    const int64_t storedStart = t.GetInt64Field("SystemStartTime", 0);
    const int64_t storedShutdown = t.GetInt64Field("SystemLastShutDownTime", 0);
    if (storedStart != s.SystemStartTime || storedShutdown != s.SystemLastShutDownTime) {
      // Both times are written together, but the header takes only the one that moved: with an
      // unchanged start and a shutdown going from 50 to 80, only systemLastShutDownTime is set.
      ExecBound(*db, kFn, "update SysInfo set SystemStartTime=?, SystemLastShutDownTime=?;",
                {s.SystemStartTime, s.SystemLastShutDownTime});
      if (storedStart != s.SystemStartTime) delta->systemStartTime = s.SystemStartTime;
      if (storedShutdown != s.SystemLastShutDownTime) delta->systemLastShutDownTime = s.SystemLastShutDownTime;
      *changed = 1;
    }

    // Names.
    if (Differs(t, "ComputerName", s.strComputerName) || Differs(t, "DomainName", s.strDomainName) ||
        Differs(t, "SystemManufacturer", h.strSystemManufacturer) || Differs(t, "SystemModel", h.strSystemModel)) {
      // Filled by position, model first, which is not the order of the comparison above. The
      // manufacturer and model come from the hardware record, the two names from the system
      // record.
      SYS_MISC_INFO misc{View(h.strSystemModel), View(h.strSystemManufacturer), View(s.strComputerName),
                         View(s.strDomainName)};
      // The kind tells which structure the pointer leads to, so the two must be changed together.
      // Both objects live on the stack and last until Record has returned.
      DetailChange change{SYS_MISC_INFO_KIND, &misc};
      Record(&change, DELTA_CHANGED, 0, delta);
      ExecBound(*db, kFn,
                "update SysInfo set ComputerName=?, DomainName=?, SystemModel=?, SystemManufacturer=?, "
                "SystemStartTime=?, SystemLastShutDownTime=?;",
                {s.strComputerName, s.strDomainName, h.strSystemModel, h.strSystemManufacturer, s.SystemStartTime,
                 s.SystemLastShutDownTime});
      *changed = 1;
    }

    // Memory: a move of 1 MiB or more, either way.
    const bool physical = AbsoluteDifference(static_cast<int64_t>(h.PhysicalMemorySize),
                                             t.GetInt64Field("PhysicalMemorySize", 0)) >= kMemoryThreshold;
    const bool virt = AbsoluteDifference(static_cast<int64_t>(h.VirtualMemorySize),
                                         t.GetInt64Field("VirtualMemorySize", 0)) >= kMemoryThreshold;
    // A smaller move leaves the stored sizes alone, so slow drift adds up against the old value: a
    // first drop of 600000 is ignored, a second makes 1200000 and is recorded. When either size
    // passes the limit, both are written.
    if (physical || virt) {
      ExecBound(*db, kFn, "update SysInfo set PhysicalMemorySize = ?, VirtualMemorySize = ?;",
                {h.PhysicalMemorySize, h.VirtualMemorySize});
      RAM_DETAILS ram{0, h.PhysicalMemorySize, h.VirtualMemorySize};
      DetailChange change{RAM_DETAILS_KIND, &ram};
      // The mark is 1 when the physical size moved; a move of the virtual size alone carries 0.
      Record(&change, DELTA_CHANGED, physical ? 1 : 0, delta);
      *changed = 1;
    }

    // BIOS, when the collector found any of it.
    if (AnyText({&h.strDate, &h.strVersion, &h.strManufacturer, &h.strSerialNumber}) &&
        (Differs(t, "BIOSDate", h.strDate) || Differs(t, "BIOSVersion", h.strVersion) ||
         Differs(t, "BIOSManufacturer", h.strManufacturer) || Differs(t, "BIOSSerialNo", h.strSerialNumber))) {
      // If the collector found none of the four texts, the stored ones stay. If it found at least
      // one, all four are written, and empty ones replace what was stored.
      ExecBound(*db, kFn, "update SysInfo set BIOSSerialNo = ?, BIOSManufacturer = ?, BIOSDate = ?, BIOSVersion = ?;",
                {h.strSerialNumber, h.strManufacturer, h.strDate, h.strVersion});
      BIOS_DETAILS bios{0, View(h.strDate), View(h.strVersion), View(h.strManufacturer), View(h.strSerialNumber)};
      DetailChange change{BIOS_DETAILS_KIND, &bios};
      Record(&change, DELTA_CHANGED, 1, delta);
      *changed = 1;
    }

    // Base board, likewise.
    if (AnyText({&h.strMBoardName, &h.strMBoardManufacturer, &h.strMBoardModel, &h.strMBoardSerial}) &&
        (Differs(t, "MBoardName", h.strMBoardName) || Differs(t, "MBoardManufacturer", h.strMBoardManufacturer) ||
         Differs(t, "MBoardModel", h.strMBoardModel) || Differs(t, "MBoardSerial", h.strMBoardSerial))) {
      ExecBound(*db, kFn,
                "update SysInfo set MBoardName = ?, MBoardManufacturer = ?, MBoardModel = ?, MBoardSerial = ?;",
                {h.strMBoardName, h.strMBoardManufacturer, h.strMBoardModel, h.strMBoardSerial});
      // The order here is manufacturer, model, name, serial, unlike the update above, which starts
      // with the name.
      MBOARD_DETAILS board{
          0, 0, View(h.strMBoardManufacturer), View(h.strMBoardModel), View(h.strMBoardName), View(h.strMBoardSerial)};
      DetailChange change{MBOARD_DETAILS_KIND, &board};
      Record(&change, DELTA_CHANGED, 1, delta);
      *changed = 1;
    }

    // Processor: name, manufacturer and counts (frequency and version ride along).
    if ((!h.ProcessorName.empty() || !h.ProcessorManufacturer.empty() || h.ProcessorCoreCount != 0 ||
         h.ProcessorLogicalCoreCount != 0) &&
        (Differs(t, "ProcessorName", h.ProcessorName) || Differs(t, "ProcessorManufacturer", h.ProcessorManufacturer) ||
         t.GetIntField("ProcessorCoreCount", 0) != h.ProcessorCoreCount ||
         t.GetIntField("ProcessorLogicalCoreCount", 0) != h.ProcessorLogicalCoreCount)) {
      // A new frequency or version alone does not lead here; the row keeps the old text until a
      // name, manufacturer or count differs as well. A record with empty names and zero counts is
      // taken as nothing found and leaves the row alone.
      ExecBound(*db, kFn,
                "update SysInfo set ProcessorName = ?, ProcessorManufacturer = ?, ProcessorFrequency = ?, "
                "ProcessorVersion = ?, ProcessorCoreCount = ?, ProcessorLogicalCoreCount = ?;",
                {h.ProcessorName, h.ProcessorManufacturer, h.ProcessorFrequency, h.ProcessorVersion,
                 int32_t{h.ProcessorCoreCount}, int32_t{h.ProcessorLogicalCoreCount}});
      PROCESSOR_DETAILS cpu{h.ProcessorCoreCount,
                            h.ProcessorLogicalCoreCount,
                            View(h.ProcessorName),
                            View(h.ProcessorFrequency),
                            View(h.ProcessorManufacturer),
                            View(h.ProcessorVersion),
                            0};
      DetailChange change{PROCESSOR_DETAILS_KIND, &cpu};
      Record(&change, DELTA_CHANGED, 1, delta);
      *changed = 1;
    }

    // Operating system.
    if (Differs(t, "OSVersion", s.OSVersion) || Differs(t, "OSName", s.OSName) ||
        static_cast<uint8_t>(t.GetIntField("OSServicePack", 0)) != s.OSServicePack ||
        static_cast<uint16_t>(t.GetIntField("OSID", 0)) != s.OSID || Differs(t, "OSPartialKey", s.OSPartialKey)) {
      // Unlike the hardware groups, this one has no check for empty input, so an empty name or
      // version replaces the stored one. The stored service pack and OSID are narrowed to 8 and 16
      // bits before the comparison, to match the record's fields. OSManufacturer and OSSystemType
      // are written but do not trigger the update.
      ExecBound(*db, kFn,
                "update SysInfo set OSName = ?, OSManufacturer = ?, OSVersion = ?, OSID = ?, OSServicePack = ?, "
                "OSPartialKey = ?, OSSystemType = ?;",
                {s.OSName, s.OSManufacturer, s.OSVersion, int32_t{s.OSID}, int32_t{s.OSServicePack}, s.OSPartialKey,
                 s.OSSystemType});
      OS_DETAILS os{View(s.OSName),
                    View(s.OSVersion),
                    s.OSServicePack,
                    View(s.OSSystemType),
                    View(s.OSManufacturer),
                    s.PlatformID,
                    s.OSID,
                    View(s.OSPartialKey),
                    0};
      DetailChange change{OS_DETAILS_KIND, &os};
      Record(&change, DELTA_CHANGED, 0, delta);
      *changed = 1;
    }
  } catch (const CppSQLite3Exception& e) {
    *error = kErrDatabase;
    // Updates made by earlier groups are not undone here; that is left to the transaction the
    // caller runs the step in.
    INV_LOGA(LOG_LEVEL_ERROR, kFn, "%s", e.errorMessage());
    return false;
  }
  INV_LOG(LOG_LEVEL_DEBUG, kFn, L"Exit.");
  return true;
}

}  // namespace inventory
