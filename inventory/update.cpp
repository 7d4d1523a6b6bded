// The database update of a pass: the eight table steps in one transaction.
#define INV_SOURCE "hwinvdb.cpp"

#include <ctime>
#include <string>

#include "inventory/database.h"
#include "inventory/delta.h"
#include "inventory/invlog.h"
#include "inventory/report.h"
#include "inventory/tables.h"

namespace inventory {
namespace {

// Writes one inventory pass into the SQLite database: eight table updates run in a fixed order
// inside one transaction, so their changes are kept or dropped together. Each step receives the
// shared delta and tells through a flag whether its table changed. If one did, the delta goes to
// the caller's handOver function before the commit, and a refusal there undoes the tables too. The
// path, user name and computer name are settled before the transaction opens.
constexpr const char* kFn = "UpdateAssetManagementDatabase()";

// A writer from the start: a transaction that only later turns from reading to writing cannot wait
// for another process's writer and would fail at once instead.
constexpr const char* kBegin = "BEGIN IMMEDIATE TRANSACTION;";

// Log texts of one step. The failure text is used as a format and takes the error as its %lu; the
// changed text takes no argument.
struct Step {
  const wchar_t* failure;
  const wchar_t* changed;
};
// Entry i belongs to case i of the switch in UpdateAssetManagementDatabase. Moving a row without
// its case would log the wrong table.
constexpr Step kSteps[] = {
    {L"UpdateSysInfoData() failed...(Error : %lu)", L"Some change has occured in SysInfo table."},
    {L"UpdateLocalUserData() failed...(Error : %lu)", L"Some change has occured in LocalUser table."},
    {L"UpdateInstalledProgramsData() failed...(Error : %lu)", L"Some change has occured in Installed_Programs table."},
    {L"UpdatePrintersData() failed...(Error : %lu)", L"Some change has occured in Printers table."},
    {L"UpdateAdaptersData() failed...(Error : %lu)", L"Some change has occured in Adapters table."},
    {L"UpdateDiskStorageData() failed...(Error : %lu)", L"Some change has occured in DiskStorage table."},
    {L"UpdateNetworkAdapterData() failed...(Error : %lu)",
     L"Some change has occured in NetworkAdapterAddresses table."},
    {L"UpdateUsbMassStorageDevicesData() failed...(Error : %lu)",
     L"Some change has occured in UsbMassStorageDevices table."},
};

// Called from a catch block, so it must not throw itself. ROLLBACK raises an error when no
// transaction is open, for example when BEGIN was what failed, and that error is logged and
// dropped.
void RollBack(CppSQLite3DB& db) {
  try {
    db.ExecDML("ROLLBACK;");
  } catch (const CppSQLite3Exception& e) {
    INV_LOGA(LOG_LEVEL_ERROR, kFn, "%s", e.errorMessage());
  }
}

}  // namespace

bool UpdateAssetManagementDatabase(const SystemRecord* system, const HardwareRecord* hardware,
                                   const std::vector<ProgramEntry>* programs, const std::vector<UsbEntry>* usb,
                                   uint8_t /*flags*/, ASSET_DATA_DELTA* delta, uint8_t* changed, uint32_t* error,
                                   const std::function<bool(ASSET_DATA_DELTA*)>& handOver) {
  CppSQLite3DB db;
  INV_LOG(LOG_LEVEL_DEBUG, kFn, L"Entry.");
  // Checked before the other pointers because their failure is reported through it.
  if (error == nullptr) {
    INV_LOG(LOG_LEVEL_ERROR, kFn, L"Invalid Parameter. Exit.");
    return false;
  }
  if (changed == nullptr || system == nullptr || hardware == nullptr || programs == nullptr || usb == nullptr ||
      delta == nullptr) {
    INV_LOG(LOG_LEVEL_ERROR, kFn, L"NULL Parameter received. Exit.");
    *error = kErrGeneral;
    return false;
  }
  *error = 0;
  *changed = 0;
  WCHAR folder[kPathChars] = {};
  if (!CFGetNorvalePathW(folder)) {
    INV_LOG(LOG_LEVEL_ERROR, kFn, L"CFGetNorvalePathW failed...");
    *error = kErrGeneral;
    return false;
  }
  // No separator is added between the two parts, so the folder has to end with a backslash.
  const std::wstring path = std::wstring(folder) + L"REPORT\\" + kDatabaseFile;
  // A length equal to kPathChars is refused too, because the terminator needs a place.
  if (path.size() >= kPathChars) {
    INV_LOG(LOG_LEVEL_ERROR, kFn, L"StringCchCatW failed...(Error : %lu)", 0x7Aul);  // low 16 bits of the overflow
    *error = kErrGeneral;
    return false;
  }
  if (!OpenDatabase(path.c_str(), &db, error)) {
    INV_LOG(LOG_LEVEL_ERROR, kFn, L"OpenDatabase() failed...(Error : %lu)", static_cast<unsigned long>(*error));
    *error = kErrDatabase;
    return false;
  }
  INV_LOG(LOG_LEVEL_INFO, kFn, L"Begining Transaction.");
  // Seconds are turned into milliseconds, so 1700000000 becomes 1700000000000. The cast comes
  // first so that the product is computed in 64 bits.
  delta->enumerationTime = static_cast<int64_t>(std::time(nullptr)) * 1000;
  std::string user;
  if (!GetCurrentUserName(user, error) || !SetDeltaText(delta->userName, user)) {
    INV_LOG(LOG_LEVEL_ERROR, kFn, L"GetCurrentUserName failed (Error -> %lu)", static_cast<unsigned long>(*error));
    CloseDatabase(&db);
    return false;
  }
  // The caller's system record is const, so the name is read into a local one, of which the
  // computer name alone is used.
  SystemRecord names;
  if (!GetSystemNetBiosInfo(&names, error) || !SetDeltaText(delta->computerName, names.strComputerName)) {
    INV_LOG(LOG_LEVEL_ERROR, kFn, L"GetSystemNetBiosInfo failed (Error -> %lu)", static_cast<unsigned long>(*error));
    CloseDatabase(&db);
    return false;
  }
  try {
    db.ExecDML(kBegin);
    for (int i = 0; i < 8; ++i) {
      uint8_t stepChanged = 0;
      bool ok = false;
      switch (i) {
        case 0:
          ok = UpdateSysInfoData(system, hardware, &db, delta, &stepChanged, error);
          break;
        case 1:
          ok = UpdateLocalUserData(system, &db, delta, &stepChanged, error);
          break;
        case 2:
          ok = UpdateInstalledProgramsData(programs, &db, delta, &stepChanged, error);
          break;
        case 3:
          ok = UpdatePrintersData(&hardware->vtPrinterInfo, &db, &stepChanged, delta, error);
          break;
        case 4:
          ok = UpdateAdaptersData(hardware, &db, &stepChanged, delta, error);
          break;
        case 5:
          ok = UpdateDiskStorageData(&hardware->vtDisks, &db, &stepChanged, delta, error);
          break;
        case 6:
          ok = UpdateNetworkAdapterData(&hardware->vtAdapterInfo, &db, &stepChanged, delta, error);
          break;
        default:
          ok = UpdateUsbMassStorageDevicesData(usb, &db, &stepChanged, delta, error);
          break;
      }
      if (!ok) {
        INV_LOG(LOG_LEVEL_ERROR, kFn, kSteps[i].failure, static_cast<unsigned long>(*error));
        // Undoes the earlier steps of this pass as well. If this statement throws, the handler
        // below replaces the step's error with kErrDatabase, tries the rollback again and closes
        // the database.
        db.ExecDML("ROLLBACK;");
        CloseDatabase(&db);
        return false;
      }
      if (stepChanged == 1) {
        INV_LOG(LOG_LEVEL_DEBUG, kFn, kSteps[i].changed);
        *changed = 1;
      }
    }
    // Without a change, or with an empty handOver, nothing is handed over and the pass goes
    // straight to the commit. The call runs while the write transaction is open, so other writers
    // wait for it.
    if (*changed == 1 && handOver && !handOver(delta)) {
      // The report module never saw these changes: keeping them uncommitted lets the next pass find
      // and report them, where a committed table would hide them for good.
      db.ExecDML("ROLLBACK;");
      CloseDatabase(&db);
      return false;
    }
    // A commit that throws ends in the handler below and is rolled back, so the next pass finds
    // the same differences again, even if they were already handed over.
    db.ExecDML("COMMIT TRANSACTION;");
    INV_LOG(LOG_LEVEL_INFO, kFn, L"Transaction Committed.");
  } catch (const CppSQLite3Exception& e) {
    *error = kErrDatabase;
    INV_LOGA(LOG_LEVEL_ERROR, kFn, "%s", e.errorMessage());
    RollBack(db);
    CloseDatabase(&db);
    return false;
  }
  CloseDatabase(&db);
  INV_LOG(LOG_LEVEL_DEBUG, kFn, L"Exit.");
  return true;
}

}  // namespace inventory
