// The hardware collectors of the inventory: printers, memory, disks and volumes, device names, the
// network adapters and the USB storage devices. Texts handed out are UTF-8; *error is set to 0 on
// entry unless noted, and carries a Windows error or one of the inventory's numbers on failure.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "inventory/records.h"
#include "platform/devices/setupapi.h"
#include "platform/wintypes.h"

namespace inventory {

constexpr uint32_t kErrNotFixedOrRemovable = 1001;
constexpr uint32_t kErrNoPrinters = 2001;
constexpr uint32_t kErrNoUsbDisk = 5100;
constexpr uint32_t kErrNotUsbStorage = 5101;

// The whole hardware record: the WMI facts, adapters, printers, disks, memory and device names, in
// that order; stops at the first step that fails (what earlier steps filled stays).
bool GetHardwareInformation(HardwareRecord* hardware, uint32_t* error);
// No printer at all is success with error 2001.
bool GetPrinterInfoList(std::vector<PrinterEntry>* printers, uint32_t* error);
bool GetMemoryInfo(HardwareRecord* memory, uint32_t* error);
bool GetOsVersion(OsVersionRecord* version, uint32_t* error);
// One entry per physical drive 0..31 that opens, then the volumes of the fixed and removable drive
// letters; a volume that fails is logged and left out.
bool GetDiskInfoList(std::vector<DiskEntry>* disks, uint32_t* error);
bool GetStorageVolumeInfo(std::vector<DiskEntry>* disks, wchar_t letter, uint32_t* error);
bool GetDiskSpaceInfo(const wchar_t* root, uint64_t* freeToCaller, uint64_t* total, uint64_t* totalFree,
                      uint32_t* error);
bool GetHwMiscInfo(HardwareRecord* system, uint32_t* error);
bool GetDevicesForGuid(const GUID& classGuid, int32_t adapterType, HardwareRecord* system, uint32_t* error);

// The network adapters by Windows version.
bool GetNetworkAdapterInfoList(std::vector<NetAdapterEntry>* adapters, uint32_t* error);
bool GetNetworkAdapterAddresses(std::vector<NetAdapterEntry>* adapters, bool vista, uint32_t* error);
bool GetNetworkAdaptorInfo(std::vector<NetAdapterEntry>* adapters, bool full, uint32_t* error);
// The mask of the address table's row for that address; `mask` is left as it is when no row has it.
bool GetSubNetMaskFromIpTable(const std::string& address, std::string& mask, uint32_t* error);
bool GetGatewayListFromRegistry(const std::string& description, std::vector<std::string>* gateways, uint32_t* error);
// "%x" of each byte joined by "-": 00 0C 29 0A BB 01 -> "0-c-29-a-bb-1".
std::string MacText(const BYTE* bytes, size_t count);
// The dotted mask of an on-link prefix length (0 gives 0.0.0.0; above 32 counts as 32).
std::string MaskOfPrefix(unsigned prefix);

// The USB storage devices; devices not ready (21), without a disk (5100) or not valid (5101) are left
// out. Volumes of a USB disk's drive letter get media type 11 in the disk list.
bool GetUsbDeviceList(std::vector<UsbEntry>* usb, std::vector<DiskEntry>* disks, uint32_t* error);
bool IsUsbStorageDevice(HDEVINFO set, SP_DEVINFO_DATA* device, bool* storage, uint32_t* error);
bool GetUsbMassStorageInfo(HDEVINFO set, SP_DEVINFO_DATA* device, UsbEntry* entry, uint32_t* error);
bool GetDeviceStringProperty(HDEVINFO set, SP_DEVINFO_DATA* device, DWORD property, std::string& text, uint32_t* error);
bool GetDeviceInstanceID(HDEVINFO set, SP_DEVINFO_DATA* device, std::string& id, uint32_t* error);
bool IsDeviceOk(const std::string& instanceId, const std::string& service, const std::string& className);
bool IsValidUsbDevInstId(const std::string& instanceId);
// The numbers and serial of an instance id "USB\VID_vvvv&PID_pppp\serial" (the hardware id serves
// the serial of a device without one); false when VendorId is 0 and there is no serial.
bool ParseUsbInstanceId(const std::string& instanceId, const std::string& hardwareId, UsbEntry* entry);
// VEN_ and PROD_ of a disk id "USBSTOR\DISK&VEN_x&PROD_y&REV_z\...".
void ParseUsbDiskId(const std::string& diskId, std::string& vendor, std::string& product);
bool GetStorageCapacityAndDriveLetter(DEVINST device, int64_t* capacity, wchar_t* letter, uint32_t* error);
bool GetDriveLetterFromHandle(HANDLE disk, wchar_t* letter, uint32_t* error);
bool GetDeviceNumber(HANDLE device, DWORD* number, uint32_t* error);

}  // namespace inventory
