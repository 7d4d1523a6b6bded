// The hardware record: the WMI facts, adapters, printers, disks and volumes, memory and the names of
// the display, optical, sound and monitor devices.
#include <cstdio>
#include <cwchar>
#include <memory>
#include <string>
#include <vector>

#include "agent/core/textconv.h"
#include "inventory/database.h"
#include "inventory/devhandles.h"
#include "inventory/hwinfo.h"
#include "inventory/invlog.h"
#include "inventory/wmidata.h"
#include "platform/base/diskspace.h"
#include "platform/base/files.h"
#include "platform/devices/setupapi.h"
#include "platform/devices/storage.h"
#include "platform/devices/winspool.h"
#include "platform/sysinfo/version.h"

namespace inventory {
namespace {

// Fills a HardwareRecord from WMI, Win32 and SetupAPI calls. GetHardwareInformation runs a fixed
// table of steps and stops at the first that fails. The disk step lists the physical drives first
// and then hangs each volume on its drive; the last step sorts device names into lists by setup
// class. Results are appended to the lists without clearing them, so a record used twice would
// hold its entries twice. The bool result tells success from failure: the error value can be
// non-zero after a call that returned true.
constexpr DWORD kDriveStringChars = 260;
constexpr DWORD kNameChars = 260;

// The CD-ROM setup class: the interface class the older code named is the printers', which has no
// devices of its own, so optical drives were never found.
const GUID kOpticalClass = {0x4d36e965, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};

// The WMI reader held for the hardware steps and released on every way out.
struct WmiHold {
  WmiHold() : wmi(CWmiData::getInstance()) {}
  ~WmiHold() { CWmiData::releaseInstance(); }
  // A copied hold would call releaseInstance a second time for a single getInstance.
  WmiHold(const WmiHold&) = delete;
  WmiHold& operator=(const WmiHold&) = delete;
  CWmiData* wmi;
};

// Callers take either code as the sign of an encrypted volume and keep that volume in the list,
// whereas other errors drop it.
bool IsEncryptionError(DWORD error) { return error == FVE_E_LOCKED_VOLUME || error == FVE_E_NOT_ACTIVATED; }

// Holds a pointer to the GUID, so the GUID must outlive the table; those used here are constants.
struct DeviceKind {
  const GUID* guid;
  int32_t type;
  const wchar_t* failure;
};

// The numbers are the ones the Adapters table stores as Type. Any value other than 0, 1 or 2 lands
// in the monitor list, so a new type needs its own case here and in ConversionFailure.
std::vector<std::string>* ListOf(HardwareRecord* system, int32_t type) {
  switch (type) {
    case 0:
      return &system->vtVideoAdapter;
    case 1:
      return &system->vtSoundAdapter;
    case 2:
      return &system->vtOpticalDrives;
    default:
      return &system->vtMonitors;
  }
}

const wchar_t* ConversionFailure(int32_t type) {
  switch (type) {
    case 0:
      return L"ConvertWideCharToUTF8 failed for vtVideoAdapter";
    case 1:
      return L"ConvertWideCharToUTF8 failed for vtSoundAdapter";
    case 2:
      return L"ConvertWideCharToUTF8 failed for vtOpticalDrives";
    default:
      return L"ConvertWideCharToUTF8 failed for vtMonitors";
  }
}

}  // namespace

bool GetHardwareInformation(HardwareRecord* hardware, uint32_t* error) {
  constexpr const char* kFn = "GetHardwareInformation()";
  INV_LOG(LOG_LEVEL_DEBUG, kFn, L"Entry.");
  if (hardware == nullptr || error == nullptr) {
    INV_LOG(LOG_LEVEL_ERROR, kFn, L"Invalid Parameter");
    return false;
  }
  // Taken only after the parameter check, and released by the destructor on the early return in
  // the loop as well.
  WmiHold hold;
  CWmiData* wmi = hold.wmi;
  struct Step {
    const wchar_t* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing. Steps
    // that do not use WMI ignore the first argument.
    bool (*run)(CWmiData*, HardwareRecord*, uint32_t*);
  };
  // The order matters in one place: GetWmiVirtualMemory comes before GetMemoryInfo, which logs the
  // virtual size together with the physical one.
  static const Step kSteps[] = {
      {L"GetWmiBiosInfo", [](CWmiData* w, HardwareRecord* h, uint32_t* e) { return w->GetWmiBiosInfo(h, e); }},
      {L"GetWmiProcessorInfo",
       [](CWmiData* w, HardwareRecord* h, uint32_t* e) { return w->GetWmiProcessorInfo(h, e); }},
      {L"GetWmiMemorySlots", [](CWmiData* w, HardwareRecord* h, uint32_t* e) { return w->GetWmiMemorySlots(h, e); }},
      {L"GetWmiSystemHwInfo", [](CWmiData* w, HardwareRecord* h, uint32_t* e) { return w->GetWmiSystemHwInfo(h, e); }},
      {L"GetWmiBaseBoardHwInfo",
       [](CWmiData* w, HardwareRecord* h, uint32_t* e) { return w->GetWmiBaseBoardHwInfo(h, e); }},
      {L"GetNetworkAdapterInfoList",
       [](CWmiData*, HardwareRecord* h, uint32_t* e) { return GetNetworkAdapterInfoList(&h->vtAdapterInfo, e); }},
      {L"GetPrinterInfoList",
       [](CWmiData*, HardwareRecord* h, uint32_t* e) { return GetPrinterInfoList(&h->vtPrinterInfo, e); }},
      {L"GetDiskInfoList", [](CWmiData*, HardwareRecord* h, uint32_t* e) { return GetDiskInfoList(&h->vtDisks, e); }},
      {L"GetWmiVirtualMemory",
       [](CWmiData* w, HardwareRecord* h, uint32_t* e) { return w->GetWmiVirtualMemory(&h->VirtualMemorySize, e); }},
      {L"GetMemoryInfo", [](CWmiData*, HardwareRecord* h, uint32_t* e) { return GetMemoryInfo(h, e); }},
      {L"GetHwMiscInfo", [](CWmiData*, HardwareRecord* h, uint32_t* e) { return GetHwMiscInfo(h, e); }},
  };
  for (const Step& step : kSteps) {
    // What earlier steps collected stays in the record after a failure, so a false result means a
    // partly filled record.
    if (!step.run(wmi, hardware, error)) {
      INV_LOG(LOG_LEVEL_ERROR, kFn, L"%s failed. Error : %u", step.name, static_cast<unsigned>(*error));
      return false;
    }
  }
  INV_LOG(LOG_LEVEL_DEBUG, kFn, L"Exit.");
  return true;
}

bool GetPrinterInfoList(std::vector<PrinterEntry>* printers, uint32_t* error) {
  constexpr const char* kFn = "GetPrinterInfoList()";
  INV_LOG(LOG_LEVEL_DEBUG, kFn, L"Entry.");
  if (printers == nullptr || error == nullptr) {
    INV_LOG(LOG_LEVEL_ERROR, kFn, L"Invalid Parameter");
    return false;
  }
  *error = 0;
  constexpr DWORD kFlags = PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS;
  DWORD needed = 0;
  DWORD count = 0;
  // Asks only for the size. The call is expected to fail for want of a buffer, so its result is
  // ignored and needed carries the answer.
  EnumPrintersW(kFlags, nullptr, 2, nullptr, 0, &needed, &count);
  // No printers is a normal outcome: the error is set, but the result is true, so
  // GetHardwareInformation carries on with the disks.
  if (needed == 0) {
    *error = kErrNoPrinters;
    INV_LOG(LOG_LEVEL_INFO, kFn, L"EnumPrinters failed to retrieve size because No Printers Found..!!!!. (Error : %lu)",
            static_cast<unsigned long>(GetLastError()));
    return true;
  }
  std::vector<BYTE> buffer(needed);
  if (!EnumPrintersW(kFlags, nullptr, 2, buffer.data(), needed, &needed, &count)) {
    *error = GetLastError();
    INV_LOG(LOG_LEVEL_ERROR, kFn, L"EnumPrinters failed. Error : %u", static_cast<unsigned>(*error));
    return false;
  }
  // The strings of each PRINTER_INFO_2W lie in the same buffer, which must therefore live until
  // the loop has converted them.
  const auto* list = reinterpret_cast<const PRINTER_INFO_2W*>(buffer.data());
  for (DWORD i = 0; i < count; ++i) {
    // Replaces a null name, which wcsstr must not be given.
    const WCHAR* name = list[i].pPrinterName == nullptr ? L"" : list[i].pPrinterName;
    // Matches anywhere in the name and minds upper and lower case: Office Fax 2 is skipped, OFFICE
    // FAX is not.
    if (std::wcsstr(name, L"Microsoft XPS") != nullptr || std::wcsstr(name, L"Fax") != nullptr) {
      INV_LOG(LOG_LEVEL_DEBUG, kFn, L"###Skipping Printer %s", name);
      continue;
    }
    // The entry is added first and filled in place, so a failed conversion leaves an incomplete
    // entry at the end of the list.
    printers->emplace_back();
    if (!ConvertWideCharToUTF8(name, printers->back().strPrinterName)) {
      *error = kErrGeneral;
      INV_LOG(LOG_LEVEL_ERROR, kFn, L"ConvertWideCharToUTF8 failed for strPrinterName ");
      return false;
    }
    if (list[i].pLocation != nullptr &&
        !ConvertWideCharToUTF8(list[i].pLocation, printers->back().strPrinterLocation)) {
      *error = kErrGeneral;
      INV_LOG(LOG_LEVEL_ERROR, kFn, L"ConvertWideCharToUTF8 failed for strPrinterLocation");
      return false;
    }
  }
  INV_LOG(LOG_LEVEL_DEBUG, kFn, L"Exit.");
  return true;
}

bool GetMemoryInfo(HardwareRecord* memory, uint32_t* error) {
  constexpr const char* kFn = "GetMemoryInfo()";
  INV_LOG(LOG_LEVEL_DEBUG, kFn, L"Entry.");
  if (memory == nullptr || error == nullptr) {
    INV_LOG(LOG_LEVEL_ERROR, kFn, L"Invalid Parameter");
    return false;
  }
  MEMORYSTATUSEX status{};
  // Windows checks this size, and the call fails if it is not set beforehand.
  status.dwLength = sizeof(status);
  if (!GlobalMemoryStatusEx(&status)) {
    *error = GetLastError();
    INV_LOG(LOG_LEVEL_ERROR, kFn, L"GlobalMemoryStatusEx failed. Error : %u", static_cast<unsigned>(*error));
    return false;
  }
  memory->PhysicalMemorySize = status.ullTotalPhys;
  INV_LOG(LOG_LEVEL_DEBUG, kFn, L"Physical Mem : %lld , Virtual Mem : %lld",
          static_cast<long long>(memory->PhysicalMemorySize), static_cast<long long>(memory->VirtualMemorySize));
  INV_LOG(LOG_LEVEL_DEBUG, kFn, L"Exit.");
  return true;
}

// Tries the extended structure first and falls back to the plain one. After a successful fallback
// the error still holds the code of the first attempt.
bool GetOsVersion(OsVersionRecord* version, uint32_t* error) {
  constexpr const char* kFn = "GetOsVersion()";
  if (version == nullptr || error == nullptr) return false;
  OSVERSIONINFOEXW info{};
  info.dwOSVersionInfoSize = sizeof(info);
  // Both structures begin with the same fields, which makes the cast valid; the size field tells
  // the call which of them it got.
  if (GetVersionExW(reinterpret_cast<LPOSVERSIONINFOW>(&info))) {
    version->major = info.dwMajorVersion;
    version->minor = info.dwMinorVersion;
    version->servicePackMajor = info.wServicePackMajor;
    return true;
  }
  *error = GetLastError();
  INV_LOG(LOG_LEVEL_ERROR, kFn, L"GetVersionEx Failed for OSVERSIONINFOEX (%u) Hence calling it for OSVERSIONINFO",
          static_cast<unsigned>(*error));
  OSVERSIONINFOW plain{};
  plain.dwOSVersionInfoSize = sizeof(plain);
  if (!GetVersionExW(&plain)) {
    *error = GetLastError();
    INV_LOG(LOG_LEVEL_ERROR, kFn, L"GetVersionEx Failed for OSVERSIONINFO (%u)", static_cast<unsigned>(*error));
    return false;
  }
  version->major = plain.dwMajorVersion;
  version->minor = plain.dwMinorVersion;
  // The plain structure has no numeric service pack field, so 0 is reported.
  version->servicePackMajor = 0;
  return true;
}

bool GetDiskInfoList(std::vector<DiskEntry>* disks, uint32_t* error) {
  constexpr const char* kFn = "GetDiskInfoList()";
  INV_LOG(LOG_LEVEL_DEBUG, kFn, L"Entry.");
  if (disks == nullptr || error == nullptr) {
    INV_LOG(LOG_LEVEL_ERROR, kFn, L"Invalid parameter.");
    return false;
  }
  *error = 0;
  // Drive numbers can have gaps, so a failed open moves on to the next number instead of ending
  // the search. With drives 0 and 2 present, the list holds those two, and the error keeps the
  // code of the last failed open although the function can still return true.
  for (uint32_t n = 0; n < 32; ++n) {
    const std::wstring path = L"\\\\.\\PhysicalDrive" + std::to_wstring(n);
    ScopedHandle drive(OpenDevicePath(path));
    if (drive.get() == INVALID_HANDLE_VALUE) {
      *error = GetLastError();
      INV_LOG(LOG_LEVEL_DEBUG, kFn, L"CreateFileW Failed for %s (Error : %lu)", path.c_str(),
              static_cast<unsigned long>(*error));
      continue;
    }
    DiskEntry entry;
    entry.DiskNumber = n;
    // All drives must be listed before the volumes are read, because GetStorageVolumeInfo looks up
    // its disk in this list by DiskNumber.
    disks->push_back(entry);
  }
  WCHAR roots[kDriveStringChars] = {};
  const DWORD length = GetLogicalDriveStringsW(kDriveStringChars, roots);
  // When the buffer is too small, the call returns the size it needs instead of 0, so both ends
  // have to be checked.
  if (length == 0 || length >= kDriveStringChars) {
    *error = GetLastError();
    INV_LOG(LOG_LEVEL_ERROR, kFn, L"GetLogicalDriveStringsW Failed Error : (%u)", static_cast<unsigned>(*error));
    return false;
  }
  for (const WCHAR* root = roots; *root != L'\0'; root += std::wcslen(root) + 1) {
    const UINT type = GetDriveTypeW(root);
    // Leaves out network drives, optical drives and RAM disks.
    if (type != DRIVE_FIXED && type != DRIVE_REMOVABLE) continue;
    uint32_t volumeError = 0;
    // One unreadable volume is logged and passed over, so the remaining volumes are still
    // collected.
    if (!GetStorageVolumeInfo(disks, root[0], &volumeError)) {
      *error = volumeError;
      INV_LOG(LOG_LEVEL_ERROR, kFn, L"GetStorageVolumeInfo() failed...(Error : %lu)",
              static_cast<unsigned long>(volumeError));
    }
  }
  INV_LOG(LOG_LEVEL_DEBUG, kFn, L"Exit.");
  return true;
}

// Reads media type and disk number through a volume handle, then file system and sizes through the
// root path, and adds the volume to its disk only when all of that has worked.
bool GetStorageVolumeInfo(std::vector<DiskEntry>* disks, wchar_t letter, uint32_t* error) {
  constexpr const char* kFn = "GetStorageVolumeInfo()";
  INV_LOG(LOG_LEVEL_DEBUG, kFn, L"Entry.");
  if (disks == nullptr || error == nullptr) {
    INV_LOG(LOG_LEVEL_ERROR, kFn, L"Invalid Parameter.");
    return false;
  }
  VolumeEntry volume;
  DWORD diskNumber = 0;
  {
    // Without a trailing backslash the path opens the volume itself and not its root directory.
    // The inner block closes the handle before the root path is queried.
    ScopedHandle handle(OpenDevicePath(std::wstring(L"\\\\.\\") + letter + L":"));
    if (handle.get() == INVALID_HANDLE_VALUE) {
      *error = GetLastError();
      INV_LOG(LOG_LEVEL_ERROR, kFn, L"CreateFileW Failed Error : (%lu)", static_cast<unsigned long>(*error));
      return false;
    }
    DISK_GEOMETRY geometry{};
    DWORD bytes = 0;
    if (!DeviceIoControl(handle.get(), IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &geometry, sizeof(geometry), &bytes,
                         nullptr)) {
      *error = GetLastError();
      INV_LOG(LOG_LEVEL_ERROR, kFn, L"DeviceIoControl Failed for IOCTL_DISK_GET_DRIVE_GEOMETRY (Error : %lu)",
              static_cast<unsigned long>(*error));
      return false;
    }
    if (geometry.MediaType != FixedMedia && geometry.MediaType != RemovableMedia) {
      *error = kErrNotFixedOrRemovable;
      INV_LOG(LOG_LEVEL_ERROR, kFn, L"Not a Fixed Media or Removable media Error : (%lu)",
              static_cast<unsigned long>(*error));
      return false;
    }
    volume.MediaType = static_cast<uint32_t>(geometry.MediaType);
    // Has room for one extent, which suffices for a volume on a single disk. A volume spread over
    // several extents fails with ERROR_MORE_DATA but still reports their number.
    std::vector<BYTE> extents(sizeof(VOLUME_DISK_EXTENTS));
    if (!DeviceIoControl(handle.get(), IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, extents.data(),
                         static_cast<DWORD>(extents.size()), &bytes, nullptr)) {
      *error = GetLastError();
      if (*error != ERROR_MORE_DATA) {
        INV_LOG(LOG_LEVEL_ERROR, kFn, L"DeviceIoControl failed. Error : (%lu)", static_cast<unsigned long>(*error));
        return false;
      }
      const DWORD count = reinterpret_cast<VOLUME_DISK_EXTENTS*>(extents.data())->NumberOfDiskExtents;
      // The count with its padding takes 8 bytes and each extent 24, so two extents need 8 + 48 =
      // 56 bytes.
      extents.assign(8 + 24 * static_cast<size_t>(count), 0);
      if (!DeviceIoControl(handle.get(), IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, extents.data(),
                           static_cast<DWORD>(extents.size()), &bytes, nullptr)) {
        *error = GetLastError();
        INV_LOG(LOG_LEVEL_ERROR, kFn, L"DeviceIoControl failed for IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS. (Error : %lu)",
                static_cast<unsigned long>(*error));
        return false;
      }
    }
    // A volume that spans several disks is booked on the disk of its first extent only.
    diskNumber = reinterpret_cast<VOLUME_DISK_EXTENTS*>(extents.data())->Extents[0].DiskNumber;
  }
  // Volume queries by root path need the trailing backslash, unlike the device path above.
  const wchar_t root[] = {letter, L':', L'\\', L'\0'};
  WCHAR label[261] = {};
  WCHAR fileSystem[20] = {};
  if (!GetVolumeInformationW(root, label, 261, nullptr, nullptr, nullptr, fileSystem, 20)) {
    *error = GetLastError();
    INV_LOG(LOG_LEVEL_ERROR, kFn, L"GetVolumeInformationW Failed Error : (%lu)", static_cast<unsigned long>(*error));
    // An encrypted volume is kept, with an empty file system name and the flag set; other errors
    // end here.
    if (!IsEncryptionError(*error)) return false;
    INV_LOG(LOG_LEVEL_ERROR, kFn, L"This volume is encrypted ");
    volume.IsVolEncrypted = 1;
    fileSystem[0] = L'\0';
  }
  // A locked volume skips the size query and keeps the default sizes. The size test of the
  // DiskStorage table makes its allowance for this.
  if (volume.IsVolEncrypted == 0) {
    uint64_t freeToCaller = 0;
    uint64_t total = 0;
    uint64_t totalFree = 0;
    if (GetDiskSpaceInfo(root, &freeToCaller, &total, &totalFree, error)) {
      // Takes the space available to the calling user, which can be less than the total free space
      // where quotas apply.
      volume.FreeSpace = freeToCaller;
      volume.TotalSize = total;
    } else {
      INV_LOG(LOG_LEVEL_ERROR, kFn, L"GetDiskFreeSpaceExW Failed Error : (%lu)", static_cast<unsigned long>(*error));
      // The lock may show up only at this query, so the same rule is applied a second time.
      if (!IsEncryptionError(*error)) return false;
      INV_LOG(LOG_LEVEL_ERROR, kFn, L"This volume is encrypted ");
      volume.IsVolEncrypted = 1;
    }
  }
  WCHAR name[50] = {};
  // Gives D: or D: (Encrypted Drive), at most 20 characters. The letter and colon must stay in
  // front, because the disk table compares the first two characters.
  std::swprintf(name, 50, volume.IsVolEncrypted != 0 ? L"%lc: (Encrypted Drive)" : L"%lc:",
                static_cast<wint_t>(letter));
  DiskEntry* disk = nullptr;
  for (DiskEntry& d : *disks) {
    if (d.DiskNumber == diskNumber) {
      disk = &d;
      break;
    }
  }
  // Happens when the drive could not be opened or has a number above 31; the volume is then
  // dropped, as there is no entry to hold it.
  if (disk == nullptr) {
    *error = kErrGeneral;
    INV_LOG(LOG_LEVEL_ERROR, kFn, L"Disk index %d can not be located for volume %c", static_cast<int>(diskNumber),
            static_cast<int>(letter));
    return false;
  }
  if (!ConvertWideCharToUTF8(fileSystem, volume.strFileSystemName)) {
    INV_LOG(LOG_LEVEL_ERROR, kFn, L"ConvertWideCharToUTF8 failed for strFileSystemName");
    return false;
  }
  if (!ConvertWideCharToUTF8(name, volume.strVolumeName)) {
    *error = kErrGeneral;
    INV_LOG(LOG_LEVEL_ERROR, kFn, L"ConvertWideCharToUTF8 failed for strVolumeName");
    return false;
  }
  disk->vtVolumes.push_back(volume);
  INV_LOG(LOG_LEVEL_DEBUG, kFn, L"Exit.");
  return true;
}

// Asks the extended call first and the older cluster-based one if that fails. All three sizes are
// set to 0 before either call, so a failure leaves no old values behind.
bool GetDiskSpaceInfo(const wchar_t* root, uint64_t* freeToCaller, uint64_t* total, uint64_t* totalFree,
                      uint32_t* error) {
  constexpr const char* kFn = "GetDiskSpaceInfo()";
  if (freeToCaller == nullptr || total == nullptr || totalFree == nullptr || error == nullptr) {
    if (error != nullptr) *error = kErrGeneral;
    INV_LOG(LOG_LEVEL_ERROR, kFn, L"Invalid Parameter. Exit");
    return false;
  }
  *freeToCaller = *total = *totalFree = 0;
  // The extended call is always there on this platform: no look-up by name is needed.
  INV_LOG(LOG_LEVEL_DEBUG, kFn, L"Calling Getdiskfreespaceex");
  ULARGE_INTEGER available{};
  ULARGE_INTEGER size{};
  ULARGE_INTEGER free{};
  if (GetDiskFreeSpaceExW(root, &available, &size, &free)) {
    *freeToCaller = available.QuadPart;
    *total = size.QuadPart;
    *totalFree = free.QuadPart;
    return true;
  }
  *error = GetLastError();
  INV_LOG(LOG_LEVEL_ERROR, kFn, L"pfnGetDiskFreeSpaceEx failed with Error :(%lu)", static_cast<unsigned long>(*error));
  INV_LOG(LOG_LEVEL_DEBUG, kFn,
          L"After failing Getdiskfreespaceex() trying to obtain disk space using GetDiskFreeSpace");
  DWORD sectorsPerCluster = 0;
  DWORD bytesPerSector = 0;
  DWORD freeClusters = 0;
  DWORD totalClusters = 0;
  if (!GetDiskFreeSpaceW(root, &sectorsPerCluster, &bytesPerSector, &freeClusters, &totalClusters)) {
    *error = GetLastError();
    INV_LOG(LOG_LEVEL_ERROR, kFn, L"GetDiskFreeSpace failed with Error :(%lu)", static_cast<unsigned long>(*error));
    return false;
  }
  // Widened before multiplying, since the byte counts soon outgrow 32 bits: 8 sectors of 512 bytes
  // make 4096, and 2,000,000 such clusters are 8,192,000,000 bytes.
  const uint64_t cluster = static_cast<uint64_t>(sectorsPerCluster) * bytesPerSector;
  *freeToCaller = freeClusters * cluster;
  *total = totalClusters * cluster;
  // On this path totalFree stays 0 and the error keeps the code of the extended call, so callers
  // must go by the result.
  return true;
}

bool GetHwMiscInfo(HardwareRecord* system, uint32_t* error) {
  constexpr const char* kFn = "GetHwMiscInfo()";
  INV_LOG(LOG_LEVEL_DEBUG, kFn, L"Entry.");
  if (system == nullptr || error == nullptr) {
    INV_LOG(LOG_LEVEL_ERROR, kFn, L"Invalid Parameter.");
    return false;
  }
  // The second member picks the target list through ListOf and must fit the class beside it. The
  // position in the table sets only the order of the queries.
  const DeviceKind kinds[] = {
      {&GUID_DEVCLASS_DISPLAY, 0, L"GetDevicesForGuid failed for ADAPTER_TYPE_VIDEO...(Error : %lu)"},
      {&kOpticalClass, 2, L"GetDevicesForGuid failed for ADAPTER_TYPE_OPTICAL_DRIVE...(Error : %lu)"},
      {&GUID_DEVCLASS_MEDIA, 1, L"GetDevicesForGuid failed for ADAPTER_TYPE_AUDIO...(Error : %lu)"},
      {&GUID_DEVCLASS_MONITOR, 3, L"GetDevicesForGuid failed for ADAPTER_TYPE_MONITOR...(Error : %lu)"},
  };
  for (const DeviceKind& kind : kinds) {
    if (!GetDevicesForGuid(*kind.guid, kind.type, system, error)) {
      INV_LOG(LOG_LEVEL_ERROR, kFn, kind.failure, static_cast<unsigned long>(*error));
      return false;
    }
  }
  INV_LOG(LOG_LEVEL_DEBUG, kFn, L"Exit.");
  return true;
}

// Walks the present devices of one setup class and appends a name for each: the friendly name if
// there is one, otherwise the device description.
bool GetDevicesForGuid(const GUID& classGuid, int32_t adapterType, HardwareRecord* system, uint32_t* error) {
  constexpr const char* kFn = "GetDevicesForGuid()";
  if (system == nullptr || error == nullptr) {
    INV_LOG(LOG_LEVEL_INFO, kFn, L"Invalid parameter.");
    return false;
  }
  HDEVINFO handle = SetupDiGetClassDevsW(&classGuid, nullptr, nullptr, DIGCF_PRESENT);
  // Failure is INVALID_HANDLE_VALUE and not null. The check comes before the handle is given to
  // ScopedDeviceList, whose closer does not test for that value.
  if (handle == INVALID_HANDLE_VALUE) {
    *error = GetLastError();
    INV_LOG(LOG_LEVEL_ERROR, kFn, L"SetupDiGetClassDevsW failed with Error :(%u)", static_cast<unsigned>(*error));
    return false;
  }
  ScopedDeviceList set(handle);
  SP_DEVINFO_DATA device{};
  // SetupAPI uses this size to recognise the structure and rejects the call without it.
  device.cbSize = sizeof(device);
  DWORD index = 0;
  for (; SetupDiEnumDeviceInfo(handle, index, &device); ++index) {
    WCHAR name[kNameChars] = {};
    DWORD type = 0;
    // The size is in bytes and leaves out the last character: 520 - 2 = 518. That character stays
    // zero from the initialisation, so the name is terminated even if the registry value is not.
    if (!SetupDiGetDeviceRegistryPropertyW(handle, &device, SPDRP_FRIENDLYNAME, &type, reinterpret_cast<BYTE*>(name),
                                           sizeof(name) - sizeof(WCHAR), nullptr)) {
      const DWORD failure = GetLastError();
      // ERROR_INVALID_DATA means that the device lacks this property, which is common and leads on
      // to the description. Any other code ends the whole class.
      if (failure != ERROR_INVALID_DATA) {
        *error = failure;
        INV_LOG(LOG_LEVEL_ERROR, kFn, L"SetupDiGetDeviceRegistryPropertyW failed with Error :(%u)",
                static_cast<unsigned>(failure));
        return false;
      }
      INV_LOG(LOG_LEVEL_DEBUG, kFn, L"Property \"SPDRP_FRIENDLYNAME\" does not exist for this device");
      // Clears whatever the first query may have left, so the test for an empty name below sees
      // only the result of the description.
      name[0] = L'\0';
      if (!SetupDiGetDeviceRegistryPropertyW(handle, &device, SPDRP_DEVICEDESC, &type, reinterpret_cast<BYTE*>(name),
                                             sizeof(name) - sizeof(WCHAR), nullptr)) {
        const DWORD descFailure = GetLastError();
        INV_LOG(LOG_LEVEL_ERROR, kFn, L"SetupDiGetDeviceRegistryPropertyW failed with Error :(%u) boRet : %d",
                static_cast<unsigned>(descFailure), 0);
        if (descFailure != ERROR_INVALID_DATA) {
          *error = descFailure;
          return false;
        }
        name[0] = L'\0';
      }
    }
    // Covers devices with neither property as well as those whose text is empty; they are left out
    // and do not count as a failure.
    if (name[0] == L'\0') {
      INV_LOG(LOG_LEVEL_WARN, kFn, L"failed to get friendly name and description...");
      continue;
    }
    std::string text;
    if (!ConvertWideCharToUTF8(name, text)) {
      *error = kErrGeneral;
      INV_LOG(LOG_LEVEL_ERROR, kFn, ConversionFailure(adapterType));
      return false;
    }
    ListOf(system, adapterType)->push_back(text);
  }
  // The loop ends only when the enumeration returns false, and the last error tells why. It must
  // be read before another call can overwrite it; ERROR_NO_MORE_ITEMS is the normal end, also for
  // a class with no devices.
  const DWORD end = GetLastError();
  if (end != ERROR_NO_MORE_ITEMS) {
    *error = end;
    INV_LOG(LOG_LEVEL_ERROR, kFn, L"SetupDiEnumDeviceInfo failed with Error :(%u)", static_cast<unsigned>(end));
    return false;
  }
  return true;
}

}  // namespace inventory
