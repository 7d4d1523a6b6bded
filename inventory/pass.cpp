// The inventory pass, hwinventory.dll's export: collect, compare with the asset database and hand the
// changes to the report module.
#define INV_SOURCE "hwinventory"

#include <mutex>
#include <vector>

#include "inventory/collectors.h"
#include "inventory/database.h"
#include "inventory/delta.h"
#include "inventory/hwinfo.h"
#include "inventory/invlog.h"
#include "inventory/pass.h"
#include "inventory/report.h"
#include "inventory/tables.h"
#include "inventory/wmidata.h"

namespace inventory {
namespace {

// Runs one inventory pass from collection to report. InitAssetEnumeration wraps RunInventoryPass
// and turns its result, or an exception, into 1 or 0. Under the pass lock, Collect fills a
// PassRecords while the CWmiData instance is held. UpdateAssetManagementDatabase then gets those
// records and a callback that passes the change set to AddAssetReport.
constexpr const char* kFn = "InitAssetEnumeration()";

// The mark switches, the user name and the disk totals are the process's: one pass at a time.
std::mutex& PassLock() {
  // A function-local static is constructed on first use, and the language makes that safe between
  // threads.
  static std::mutex lock;
  return lock;
}

// The records of one pass, and the change set freed on every way out.
struct PassRecords {
  // The set is initialised before any step can fail, so the destructor meets an initialised set
  // even on an early return.
  PassRecords() { InitDeltaSet(delta); }
  ~PassRecords() { DestroyDeltaSet(delta); }
  // A copy would make two destructors release the same change set.
  PassRecords(const PassRecords&) = delete;
  PassRecords& operator=(const PassRecords&) = delete;
  SystemRecord system;
  HardwareRecord hardware;
  std::vector<ProgramEntry> programs;
  std::vector<UsbEntry> usb;
  OsVersionRecord version;
  alignas(8) ASSET_DATA_DELTA delta{};  // a packed layout: its pointers are read in place
};

bool Collect(PassRecords& r, uint32_t* error) {
  r.system.Clear();
  if (!GetSystemInformation(&r.system, error)) {
    INV_LOG(LOG_LEVEL_ERROR, kFn, L"GetSystemInformation failed. (Error : %lu)", static_cast<unsigned long>(*error));
    return false;
  }
  r.hardware.Clear();
  if (!GetHardwareInformation(&r.hardware, error)) {
    INV_LOG(LOG_LEVEL_ERROR, kFn, L"GetHardwareInformation failed. Error : %lu", static_cast<unsigned long>(*error));
    return false;
  }
  // Takes the disk list of the hardware record, so it has to follow GetHardwareInformation.
  if (!GetUsbDeviceList(&r.usb, &r.hardware.vtDisks, error)) {
    INV_LOG(LOG_LEVEL_ERROR, kFn, L"GetUsbDeviceList failed. Error : %lu", static_cast<unsigned long>(*error));
    return false;
  }
  r.programs.clear();
  if (!GetInstalledProgramList(&r.programs, error)) {
    INV_LOG(LOG_LEVEL_ERROR, kFn, L"GetInstalledProgramList failed. Error : %lu", static_cast<unsigned long>(*error));
    return false;
  }
  if (!GetOsVersion(&r.version, error)) {
    INV_LOG(LOG_LEVEL_ERROR, kFn, L"GetOsVersion failed Error : %d", static_cast<int>(*error));
    *error = kErrGeneral;
    return true;  // only the licence step is skipped
  }
  // Works on the program list, so it runs after that list is collected. Below major version 6 the
  // step is skipped and the pass still counts as collected.
  if (r.version.major >= 6 && !GetMSLicenseInfo(&r.programs, error)) {
    INV_LOG(LOG_LEVEL_ERROR, kFn, L"GetMSLicenseInfo failed. Error : %lu", static_cast<unsigned long>(*error));
    return false;
  }
  return true;
}

}  // namespace

bool RunInventoryPass(uint8_t flags) {
  std::lock_guard<std::mutex> one(PassLock());
  // Declared after the lock guard and so destroyed before it: the change set is freed while the
  // lock is still held.
  PassRecords r;
  INV_LOG(LOG_LEVEL_DEBUG, kFn, L"Entry.");
  uint32_t error = 0;
  CWmiData* wmi = CWmiData::getInstance();
  if (wmi == nullptr || !wmi->IsReady()) {
    INV_LOG(LOG_LEVEL_ERROR, kFn, L"CWmiData::getInstance failed.");
    if (wmi != nullptr) CWmiData::releaseInstance();
    return false;
  }
  // The bits are tested independently, so 0x6 switches on both kinds.
  if ((flags & 0x4) != 0) SwitchOnProgramMarks();
  if ((flags & 0x2) != 0) SwitchOnGeneralMarks();
  // The result is kept rather than tested at once, so that the instance is released whether
  // Collect reports success or failure.
  const bool collected = Collect(r, &error);
  CWmiData::releaseInstance();
  if (!collected) return false;

  uint8_t changed = 0;
  bool reportFailed = false;
  // The flag is captured by reference and outlives the call, which lets the failure branch below
  // tell a report error from a database error.
  const auto handOver = [&reportFailed](ASSET_DATA_DELTA* delta) {
    INV_LOG(LOG_LEVEL_DEBUG, kFn, L"Print enumerated delta.");
    reportFailed = !AddAssetReport(delta);
    return !reportFailed;
  };
  if (!UpdateAssetManagementDatabase(&r.system, &r.hardware, &r.programs, &r.usb, flags, &r.delta, &changed, &error,
                                     handOver)) {
    if (reportFailed) {
      INV_LOG(LOG_LEVEL_ERROR, kFn, L"AddAssetReport failed. Error : %lu", static_cast<unsigned long>(error));
    } else {
      INV_LOG(LOG_LEVEL_ERROR, kFn, L"UpdateAssetManagementDatabase failed. Error : %lu",
              static_cast<unsigned long>(error));
    }
    return false;
  }
  INV_LOG(LOG_LEVEL_DEBUG, kFn, L"Exit.");
  return true;
}

}  // namespace inventory

extern "C" __attribute__((visibility("default"))) BYTE InitAssetEnumeration(BYTE flags) {
  try {
    return inventory::RunInventoryPass(flags) ? 1 : 0;
  } catch (...) {
    return 0;  // nothing crosses the export
  }
}
