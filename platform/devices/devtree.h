// The machine's devices and storage as the device functions see them. Each part comes from a fixture
// file of the system root when there is one, else from the host:
//
//   hardware/devices.json  [{"id": "PCI\\VEN_15AD&DEV_0405\\3&2411E6FE&0&78", "class": "{4d36e968-...}",
//                            "className": "Display", "service": "vm3dmp", "hardwareIds": ["..."],
//                            "description": "...", "friendlyName": "...", "enumerator": "PCI",
//                            "location": "...", "parent": "<id>", "disk": 1}, ...]
//       (every member but "id" and "class" optional; "disk" gives the device the disk interface of
//        that physical drive)
//     live: display and audio controllers of the PCI bus named from pci.ids, monitors by their EDID
//     name, optical drives, USB devices (USB\VID_vvvv&PID_pppp\serial, service "USBSTOR" for a
//     usb-storage or uas interface) with the disk below a storage device
//     (USBSTOR\DISK&VEN_...&PROD_...&REV_...\serial&0, from its SCSI inquiry).
//   hardware/storage.json  {"disks": [{"number": 0, "size": 128000000000, "noMedium": false}],
//                           "volumes": [{"letter": "C", "disk": 0, "fileSystem": "NTFS",
//                                        "media": 12, "driveType": 3, "locked": false,
//                                        "openable": true}]}
//     live: the host's whole disks in name order (no loop, RAM, zram, optical or network block
//     device) and, for each drive folder of the system root, the host file system holding it (its
//     type from mountinfo, its disk through /sys/dev/block).
//   hardware/memory.json   {"totalPhys": 8589934592, "availPhys": 4294967296}
//     live: /proc/meminfo.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/com/guid.h"

namespace plat::devices {

inline constexpr const char* kDevicesFixture = "hardware/devices.json";
inline constexpr const char* kStorageFixture = "hardware/storage.json";
inline constexpr const char* kMemoryFixture = "hardware/memory.json";
inline constexpr const char* kPrintersFixture = "hardware/printers.json";

struct Device {
  std::wstring id;
  GUID classGuid{};
  std::wstring className;
  std::optional<std::wstring> service;
  std::vector<std::wstring> hardwareIds;
  std::optional<std::wstring> description;
  std::optional<std::wstring> friendlyName;
  std::optional<std::wstring> enumerator;
  std::optional<std::wstring> location;
  std::wstring parentId;
  int disk = -1;  // the physical drive number of a disk device
};

struct Disk {
  uint32_t number = 0;
  std::string name;  // the host's block device ("sda"), live disks only
  uint64_t size = 0;
  bool noMedium = false;
  bool removable = false;
};

struct Volume {
  wchar_t letter = L'C';
  int disk = -1;  // -1: on no disk of the machine (a network or virtual file system)
  std::wstring fileSystem;
  int media = 12;
  unsigned driveType = 3;
  bool locked = false;
  bool openable = true;
};

struct Storage {
  std::vector<Disk> disks;
  std::vector<Volume> volumes;  // in drive-letter order
};

// The devices, in a stable order; false (last error ERROR_INVALID_DATA) for a fixture that cannot
// be read as one.
bool ListDevices(std::vector<Device>& devices);
bool ReadStorage(Storage& storage);
// Live memory totals; from the fixture when there is one.
bool ReadMemory(uint64_t& totalPhys, uint64_t& availPhys);

// Parses a braced GUID text; false when it is not one.
bool ParseGuid(const std::string& text, GUID& guid);

// Live sources, read below `host` ("" for the host), apart so that tests can hand them a folder.
std::vector<Device> HostDevices(const std::string& host);
Storage HostStorage(const std::string& host, const std::string& sysroot);
// A fixture file below the system root; nullopt when there is none.
std::optional<std::string> ReadFixture(const char* relative);

}  // namespace plat::devices
