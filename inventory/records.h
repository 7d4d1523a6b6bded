// The inventory of one pass as the collectors fill it and the table steps read it: texts are UTF-8,
// lists hold their entries by value in the order they were appended, times are milliseconds since
// 1970 with -1 for a missing one. Each record starts at its start values; Clear() brings it back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace inventory {

struct UserEntry {
  std::string UserName;
  uint32_t AccountType = 0;  // 1 guest, 2 user, 3 administrator
  int64_t LastLogonTime = -1;
  uint8_t AccountStatus = 0;  // 1 enabled, 0 disabled
  uint32_t UserId = 0;
};

struct SystemRecord {
  std::string strComputerName;
  std::string strDomainName;
  // The OS block, in the order the OS details repeat it.
  std::string OSName;
  std::string OSVersion;
  uint8_t OSServicePack = 0;
  std::string OSSystemType;
  std::string OSManufacturer;
  uint16_t PlatformID = 0;
  uint16_t OSID = 0;
  std::string OSPartialKey;
  int64_t SystemStartTime = -1;
  int64_t SystemLastShutDownTime = -1;
  std::vector<UserEntry> vtLocalUsers;

  void Clear() { *this = SystemRecord(); }
};

struct PrinterEntry {
  std::string strPrinterName;
  std::string strPrinterLocation;
};

struct VolumeEntry {
  uint8_t IsVolEncrypted = 0;
  std::string strVolumeName;
  std::string strFileSystemName;
  uint32_t MediaType = 0;  // 11 removable, 12 fixed
  uint64_t TotalSize = 0;
  uint64_t FreeSpace = 0;
};

struct DiskEntry {
  uint32_t DiskNumber = 0;
  std::vector<VolumeEntry> vtVolumes;
};

struct NetAdapterEntry {
  std::string strAdapterName;
  std::string strAdapterDesc;
  std::string strMacAddresses;
  uint8_t IsTunnelAdapter = 0;
  uint8_t DHCPEnabled = 0;
  uint8_t AutoConfigure = 0;
  uint8_t NetBiosOverTcpip = 0;
  std::vector<std::string> vtIPv4Address;
  std::vector<std::string> vtIPv6Address;
  std::vector<std::string> vtSubnetMask;
  std::vector<std::string> vtIPv4GateWay;
  std::vector<std::string> vtIPv6GateWay;
  std::vector<std::string> vtIPv4DnsServer;
  std::vector<std::string> vtIPv6DnsServer;
  std::vector<std::string> vtWinsServer;
};

// What the memory reader finds per slot; nothing beyond the reader uses it.
struct MemorySlot {
  std::string name;
  uint64_t size = 0;
};

struct HardwareRecord {
  // BIOS
  std::string strDate;
  std::string strVersion;
  std::string strManufacturer;
  std::string strSerialNumber;
  std::vector<PrinterEntry> vtPrinterInfo;
  // processor
  uint8_t ProcessorCoreCount = 0;
  uint8_t ProcessorLogicalCoreCount = 0;
  std::string ProcessorName;
  std::string ProcessorFrequency;
  std::string ProcessorManufacturer;
  std::string ProcessorVersion;
  // system
  std::string strSystemManufacturer;
  std::string strSystemModel;
  std::string strMBoardManufacturer;
  std::string strMBoardModel;
  std::string strMBoardName;
  std::string strMBoardSerial;
  std::vector<std::string> vtVideoAdapter;
  std::vector<std::string> vtSoundAdapter;
  std::vector<std::string> vtOpticalDrives;
  std::vector<std::string> vtMonitors;
  // memory
  uint64_t PhysicalMemorySize = 0;
  uint64_t VirtualMemorySize = 0;
  std::vector<MemorySlot> vtMemorySlots;
  // disks and network
  std::vector<DiskEntry> vtDisks;
  std::vector<NetAdapterEntry> vtAdapterInfo;

  void Clear() { *this = HardwareRecord(); }
};

struct ProgramEntry {
  std::string Name;
  std::string Publisher;
  std::string PartialKey;
  int32_t LicenseStatus = -1;
  int64_t InstalledDate = -1;
  uint64_t ProgramSize = 0;
  int32_t Version1 = -1;
  int32_t Version2 = -1;
  int32_t Version3 = -1;
  int32_t Version4 = -1;
};

struct UsbEntry {
  std::string DriveLetter;
  std::string SerialNumber;
  std::string ProductName;
  std::string VendorName;
  uint32_t VendorId = 0;
  uint32_t ProductID = 0;
  int64_t StorageCapacity = -1;
};

struct OsVersionRecord {
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t servicePackMajor = 0;
};

// The record argument of an adapter change: the kind and mark bytes are set by the recorder.
struct AdapterRecord {
  uint8_t changeKind = 0;
  uint8_t mark = 0;
  std::string Name;
  int32_t Type = 0;  // 0 video, 1 audio, 2 optical drive, 3 monitor
};

}  // namespace inventory
