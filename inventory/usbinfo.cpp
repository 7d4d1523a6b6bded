// The USB mass-storage devices: their ids, names, capacity and drive letter, and the removable mark
// of their volumes in the disk list.
#include <cstdlib>
#include <cwchar>
#include <cwctype>
#include <memory>
#include <string>
#include <vector>

#include "agent/core/textconv.h"
#include "inventory/database.h"
#include "inventory/devhandles.h"
#include "inventory/hwinfo.h"
#include "inventory/invlog.h"
#include "platform/base/files.h"
#include "platform/devices/setupapi.h"
#include "platform/devices/storage.h"

namespace inventory {
namespace {

// Lists the USB mass-storage devices that are present and marks the volumes of their disks in the
// disk list. GetUsbDeviceList walks the USB device class, keeps the nodes driven by USBSTOR and
// has GetUsbMassStorageInfo fill an entry for each. That entry is pieced together from three
// places: the node's own instance id, the id of its child disk, and the disk interface whose
// parent is the node, which gives capacity and drive letter. Errors travel up through the error
// pointers, and the list decides which of them merely skip a device.
constexpr DWORD kIdChars = 260;
// Upper limit for one interface detail. A disk whose detail is larger is skipped, and if it was
// the one looked for, the search ends with kErrNoUsbDisk.
constexpr DWORD kMaxDetailBytes = 1024;

bool SameIgnoringCase(const std::string& a, const char* b) {
  const std::string other = b;
  if (a.size() != other.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The casts matter: tolower is undefined for a negative char, which a UTF-8 byte above 127 can
    // be.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(other[i]))) {
      return false;
    }
  }
  return true;
}

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// The hexadecimal number at `from` up to the first non-hexadecimal character.
uint32_t HexAt(const std::string& text, size_t from) {
  // Stops after eight digits so that the value fits 32 bits. For "1234&PID_" it reads 0x1234,
  // since '&' ends the number. With no digit at `from`, or `from` past the end, the result is 0.
  size_t end = from;
  while (end < text.size() && IsHex(text[end]) && end - from < 8) ++end;
  return end == from ? 0 : static_cast<uint32_t>(std::strtoul(text.substr(from, end - from).c_str(), nullptr, 16));
}

bool SameLetters(const std::string& text, size_t at, const char* expected) {
  const std::string e = expected;
  // Guards the substr below, which would throw if `at` lay beyond the end of the text.
  if (text.size() < at + e.size()) return false;
  return SameIgnoringCase(text.substr(at, e.size()), expected);
}

}  // namespace

// Checks the fixed layout of ids such as USB\VID_1234&PID_5678\ABC123: "VID_" at 4, four digits at
// 8, "&PID_" at 12, four digits at 17, and the serial part from 22. A size of 22 or less would
// leave no serial character, and the size check also keeps the indexing below in range. The first
// four characters and the one at 21 are not compared.
bool IsValidUsbDevInstId(const std::string& id) {
  if (id.size() <= 22) return false;
  if (!SameLetters(id, 4, "VID_") || !SameLetters(id, 12, "&PID_")) return false;
  for (size_t i : {8u, 9u, 10u, 11u, 17u, 18u, 19u, 20u}) {
    if (!IsHex(id[i])) return false;
  }
  return true;
}

// Requires three things at once: the USBSTOR service, the USB class and a well-formed instance id.
// The service is tested first, so devices with another driver leave without a log line.
bool IsDeviceOk(const std::string& instanceId, const std::string& service, const std::string& className) {
  constexpr const char* kFn = "IsDeviceOk()";
  if (instanceId.empty() || !SameIgnoringCase(service, "USBSTOR")) return false;
  INV_LOGA(LOG_LEVEL_DEBUG, kFn, "strClass : %s", className.c_str());
  const bool valid = IsValidUsbDevInstId(instanceId);
  INV_LOGA(LOG_LEVEL_DEBUG, kFn, "IsValidUsbDevInstId : %d, %s", valid ? 1 : 0, instanceId.c_str());
  return SameIgnoringCase(className, "USB") && valid;
}

// Reads the ids at the offsets that IsValidUsbDevInstId checks, but tolerates shorter input by
// giving 0 or an empty serial. USB\VID_1234&PID_5678\ABC123 yields vendor 0x1234, product 0x5678
// and serial ABC123. It returns false when neither a vendor nor a serial was found.
bool ParseUsbInstanceId(const std::string& id, const std::string& hardwareId, UsbEntry* entry) {
  entry->ProductID = id.size() > 17 ? HexAt(id, 17) : 0;
  entry->VendorId = id.size() > 8 ? HexAt(id, 8) : 0;
  std::string serial = id.size() > 22 ? id.substr(22) : std::string();
  // Keeps what follows the last '&' and drops it if shorter than three characters. So 6&1A2B&0&3
  // leaves "3", which is cleared, since such a short tail does not identify a device.
  if (const size_t amp = serial.rfind('&'); amp != std::string::npos) {
    serial = serial.substr(amp + 1);
    if (serial.size() < 3) serial.clear();
  }
  if (entry->ProductID == 0 && serial.empty()) {
    // Last resort when both product and serial are missing: the revision in the hardware id stands
    // in as the serial. From ...&REV_0100 the text REV_0100 is kept, without the '&'.
    for (const char* rev : {"&rev", "&REV", "&Rev"}) {
      const size_t at = hardwareId.rfind(rev);
      if (at != std::string::npos) {
        serial = hardwareId.substr(at + 1);
        break;
      }
    }
  }
  entry->SerialNumber = serial;
  return !(entry->VendorId == 0 && serial.empty());
}

// Takes the names from the child disk's id. USBSTOR\DISK&VEN_ACME&PROD_STICK&REV_1.0\123 gives
// ACME and STICK. The vendor has to be the first part after DISK and the product the one right
// behind it, with the prefix in all upper or all lower case; otherwise that name stays empty.
void ParseUsbDiskId(const std::string& diskId, std::string& vendor, std::string& product) {
  vendor.clear();
  product.clear();
  const size_t slash = diskId.find('\\');
  if (slash == std::string::npos) return;
  const size_t first = diskId.find('&', slash + 1);  // past "DISK"
  if (first == std::string::npos) return;
  // Returns the text from `from` up to the next '&' or backslash and leaves the position of that
  // separator in `next`, or npos at the end. The caller needs it to tell whether a product part
  // can follow.
  auto partAt = [&diskId](size_t from, size_t& next) {
    size_t end = diskId.find_first_of("&\\", from);
    next = end;
    return diskId.substr(from, end == std::string::npos ? std::string::npos : end - from);
  };
  size_t next = 0;
  const std::string vendorPart = partAt(first + 1, next);
  std::string productPart;
  if (next != std::string::npos && diskId[next] == '&') {
    size_t after = 0;
    productPart = partAt(next + 1, after);
  }
  if (vendorPart.compare(0, 4, "VEN_") == 0 || vendorPart.compare(0, 4, "ven_") == 0) vendor = vendorPart.substr(4);
  if (productPart.compare(0, 5, "PROD_") == 0 || productPart.compare(0, 5, "prod_") == 0) {
    product = productPart.substr(5);
  }
}

// Asks for the size first, then for the data. A device that lacks the property is no failure:
// Windows reports ERROR_INVALID_DATA, and the function returns true with empty text while *error
// keeps that code. Callers therefore have to go by the return value and not by *error.
bool GetDeviceStringProperty(HDEVINFO set, SP_DEVINFO_DATA* device, DWORD property, std::string& text,
                             uint32_t* error) {
  constexpr const char* kFn = "GetDeviceStringProperty()";
  if (error == nullptr) {
    INV_LOG(LOG_LEVEL_INFO, kFn, L"Invalid Parameter.");
    return false;
  }
  *error = 0;
  text.clear();
  DWORD type = 0;
  DWORD bytes = 0;
  SetupDiGetDeviceRegistryPropertyW(set, device, property, &type, nullptr, 0, &bytes);
  // Two zero characters more than the data needs. The registry does not promise a terminator and
  // the conversion below is given no length, so these zeros end the string. The second call is
  // still told the size without them.
  std::vector<BYTE> buffer(bytes + sizeof(WCHAR) * 2, 0);
  if (!SetupDiGetDeviceRegistryPropertyW(set, device, property, &type, buffer.data(), bytes, &bytes)) {
    *error = GetLastError();
    INV_LOG(LOG_LEVEL_ERROR, kFn, L"SetupDiGetDeviceRegistryProperty() failed...(Error : %lu)",
            static_cast<unsigned long>(*error));
    return *error == ERROR_INVALID_DATA;
  }
  if (type != 1 && type != 7) {  // REG_SZ, REG_MULTI_SZ
    INV_LOG(LOG_LEVEL_ERROR, kFn, L"Wrong data...");
    return false;
  }
  if (!ConvertWideCharToUTF8(reinterpret_cast<const WCHAR*>(buffer.data()), text)) {
    INV_LOG(LOG_LEVEL_ERROR, kFn, L"ConvertWideCharToUTF8() failed...");
    return false;
  }
  INV_LOGA(LOG_LEVEL_DEBUG, kFn, "string property : %s", text.c_str());
  return true;
}

bool GetDeviceInstanceID(HDEVINFO set, SP_DEVINFO_DATA* device, std::string& id, uint32_t* error) {
  constexpr const char* kFn = "GetDeviceInstanceID()";
  if (device == nullptr || error == nullptr) {
    INV_LOG(LOG_LEVEL_INFO, kFn, L"Invalid parameter recieved.");
    return false;
  }
  WCHAR buffer[kIdChars] = {};
  if (!SetupDiGetDeviceInstanceIdW(set, device, buffer, kIdChars, nullptr)) {
    *error = GetLastError();
    INV_LOG(LOG_LEVEL_ERROR, kFn, L"SetupDiGetDeviceInstanceIdW() failed...(Error : %lu)",
            static_cast<unsigned long>(*error));
    return false;
  }
  if (!ConvertWideCharToUTF8(buffer, id)) {
    INV_LOG(LOG_LEVEL_ERROR, kFn, L"ConvertWideCharToUTF8() failed...");
    return false;
  }
  return true;
}

// A cheap first test by driver service, before the costlier reading of a whole entry. Both output
// pointers must be valid, as they are written unchecked. False means that the service could not be
// read, which GetUsbDeviceList treats like a device of another kind.
bool IsUsbStorageDevice(HDEVINFO set, SP_DEVINFO_DATA* device, bool* storage, uint32_t* error) {
  constexpr const char* kFn = "IsUsbStorageDevice()";
  *storage = false;
  *error = 0;
  WCHAR service[260] = {};
  DWORD type = 0;
  // The size passed leaves out the last character, which stays zero and ends the text even if the
  // value fills the rest.
  if (!SetupDiGetDeviceRegistryPropertyW(set, device, SPDRP_SERVICE, &type, reinterpret_cast<BYTE*>(service),
                                         sizeof(service) - sizeof(WCHAR), nullptr)) {
    *error = GetLastError();
    INV_LOG(LOG_LEVEL_ERROR, kFn, L"failed to get device registry property: SPDRP_SERVICE. error: %u",
            static_cast<unsigned>(*error));
    return false;
  }
  std::string text;
  *storage = ConvertWideCharToUTF8(service, text) && SameIgnoringCase(text, "USBSTOR");
  return true;
}

// Works on a disk as well as on a volume handle. GetDriveLetterFromHandle relies on this: a volume
// that reports the same number as the disk lies on that disk.
bool GetDeviceNumber(HANDLE device, DWORD* number, uint32_t* error) {
  constexpr const char* kFn = "GetDeviceNumber()";
  if (number == nullptr || error == nullptr) {
    INV_LOG(LOG_LEVEL_ERROR, kFn, L"Invalid Parameter received.");
    return false;
  }
  STORAGE_DEVICE_NUMBER value{};
  DWORD bytes = 0;
  if (!DeviceIoControl(device, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &value, sizeof(value), &bytes, nullptr)) {
    *error = GetLastError();
    INV_LOG(LOG_LEVEL_ERROR, kFn, L"DeviceIoControl() failed for IOCTL_STORAGE_GET_DEVICE_NUMBER...(Error : %lu)",
            static_cast<unsigned long>(*error));
    return false;
  }
  *number = value.DeviceNumber;
  return true;
}

// Tries the drive letters in turn and stops at the first volume with the disk's number, so a disk
// with several volumes yields one letter. A disk without a letter is a success with *letter left
// at 0.
bool GetDriveLetterFromHandle(HANDLE disk, wchar_t* letter, uint32_t* error) {
  constexpr const char* kFn = "GetDriveLetterFromHandle()";
  if (letter == nullptr || error == nullptr) {
    INV_LOG(LOG_LEVEL_ERROR, kFn, L"Invalid Paramter received.");
    return false;
  }
  *error = 0;
  *letter = 0;
  DWORD diskNumber = 0;
  if (!GetDeviceNumber(disk, &diskNumber, error)) {
    INV_LOG(LOG_LEVEL_INFO, kFn, L"GetDeviceNumber() failed...(Error : %lu)", static_cast<unsigned long>(*error));
    return false;
  }
  WCHAR roots[260] = {};
  const DWORD length = GetLogicalDriveStringsW(260, roots);
  // A result of 260 or more is the size the list would need, which means the buffer was not
  // filled.
  if (length == 0 || length >= 260) {
    *error = GetLastError();
    INV_LOG(LOG_LEVEL_INFO, kFn, L"GetLogicalDriveStringsW() failed...(Error : %lu)",
            static_cast<unsigned long>(*error));
    return false;
  }
  for (const WCHAR* root = roots; *root != L'\0'; root += std::wcslen(root) + 1) {
    // Built without a trailing backslash, as in \\.\C:, because that form opens the volume itself
    // and not its root folder.
    const std::wstring path = std::wstring(L"\\\\.\\") + root[0] + L":";
    ScopedHandle volume(OpenDevicePath(path));
    if (volume.get() == INVALID_HANDLE_VALUE) {
      // A drive that cannot be opened (a locked or busy volume) says nothing about this disk: the
      // next one is looked at instead of failing the device.
      INV_LOG(LOG_LEVEL_INFO, kFn, L"CreateFileW() failed for \"%s\". (Error : %lu)", path.c_str(),
              static_cast<unsigned long>(GetLastError()));
      continue;
    }
    DWORD volumeNumber = 0;
    // Kept apart from *error so that a volume passed over leaves no code behind in a successful
    // result.
    uint32_t volumeError = 0;
    if (!GetDeviceNumber(volume.get(), &volumeNumber, &volumeError)) {
      INV_LOG(LOG_LEVEL_INFO, kFn, L"GetDeviceNumber() failed...(Error : %lu)",
              static_cast<unsigned long>(volumeError));
      continue;
    }
    if (volumeNumber == diskNumber) {
      *letter = root[0];
      return true;
    }
  }
  return true;
}

// Finds the disk that belongs to a USB node by walking the present disk interfaces and comparing
// the parent of each with `device`. On the match it reads capacity and letter and stops. True
// means that a disk was found; kErrNoUsbDisk means that the enumeration ended normally without
// one.
bool GetStorageCapacityAndDriveLetter(DEVINST device, int64_t* capacity, wchar_t* letter, uint32_t* error) {
  constexpr const char* kFn = "GetStorageCapacityAndDriveLetter()";
  if (capacity == nullptr || error == nullptr || letter == nullptr) {
    INV_LOG(LOG_LEVEL_ERROR, kFn, L"Invalid parameter received.");
    return false;
  }
  *error = 0;
  HDEVINFO handle =
      SetupDiGetClassDevsW(&GUID_DEVINTERFACE_DISK, nullptr, nullptr, DIGCF_DEVICEINTERFACE | DIGCF_PRESENT);
  if (handle == INVALID_HANDLE_VALUE) {
    *error = GetLastError();
    INV_LOG(LOG_LEVEL_ERROR, kFn, L"SetupDiGetClassDevsW() failed...(Error : %lu)", static_cast<unsigned long>(*error));
    return false;
  }
  ScopedDeviceList set(handle);
  bool found = false;
  DWORD index = 0;
  SP_DEVICE_INTERFACE_DATA data{};
  data.cbSize = sizeof(data);
  for (; !found && SetupDiEnumDeviceInterfaces(handle, nullptr, &GUID_DEVINTERFACE_DISK, index, &data); ++index) {
    DWORD size = 0;
    SetupDiGetDeviceInterfaceDetailW(handle, &data, nullptr, 0, &size, nullptr);
    if (size == 0 || size > kMaxDetailBytes) continue;
    std::vector<BYTE> bytes(size);
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(bytes.data());
    // Windows expects the fixed size of the structure here, not that of the buffer, and refuses
    // the call otherwise. The buffer size goes in as an argument of its own.
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    SP_DEVINFO_DATA disk{};
    disk.cbSize = sizeof(disk);
    if (!SetupDiGetDeviceInterfaceDetailW(handle, &data, detail, size, nullptr, &disk)) {
      *error = GetLastError();
      INV_LOG(LOG_LEVEL_ERROR, kFn, L"SetupDiGetDeviceInterfaceDetailW() failed...(Error : %lu)",
              static_cast<unsigned long>(*error));
      return false;
    }
    DEVINST parent = 0;
    const CONFIGRET cr = CM_Get_Parent(&parent, disk.DevInst, 0);
    // The CM_ functions return their code directly and do not use GetLastError, so *error receives
    // a CR_ value here.
    if (cr != CR_SUCCESS) {
      *error = cr;
      INV_LOG(LOG_LEVEL_ERROR, kFn, L"CM_Get_Parent() failed....(CR_xxx ErrorCode: %X)", static_cast<unsigned>(cr));
      return false;
    }
    if (parent != device) continue;
    ScopedHandle drive(CreateFileW(detail->DevicePath, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                   OPEN_EXISTING, 0, nullptr));
    if (drive.get() == INVALID_HANDLE_VALUE) {
      *error = GetLastError();
      INV_LOG(LOG_LEVEL_ERROR, kFn, L"CreateFileW() failed....(Error: %lu)", static_cast<unsigned long>(*error));
      return false;
    }
    PARTITION_INFORMATION partition{};
    DWORD returned = 0;
    // Sent to the handle of the disk and not of a volume. A reader without a medium can fail here
    // with ERROR_NOT_READY, a code that GetUsbDeviceList passes over.
    if (!DeviceIoControl(drive.get(), IOCTL_DISK_GET_PARTITION_INFO, nullptr, 0, &partition, sizeof(partition),
                         &returned, nullptr)) {
      *error = GetLastError();
      INV_LOG(LOG_LEVEL_ERROR, kFn, L"DeviceIoControl() failed....(Error: %lu)", static_cast<unsigned long>(*error));
      return false;
    }
    *capacity = partition.PartitionLength.QuadPart;
    if (!GetDriveLetterFromHandle(drive.get(), letter, error)) {
      INV_LOG(LOG_LEVEL_ERROR, kFn, L"GetDriveLetterFromHandle() failed...(Error : %lu)",
              static_cast<unsigned long>(*error));
      return false;
    }
    found = true;
  }
  if (!found) {
    // Read before anything is logged, since other calls could overwrite it. The loop ended because
    // the enumeration returned false, so this is its reason.
    const DWORD end = GetLastError();
    if (end == ERROR_NO_MORE_ITEMS) {
      INV_LOG(LOG_LEVEL_DEBUG, kFn, L"SetupDiEnumDeviceInterfaces() done with enumeration (%lu interfaces iterated)",
              static_cast<unsigned long>(index));
    } else {
      INV_LOG(LOG_LEVEL_ERROR, kFn, L"SetupDiEnumDeviceInterfaces() failed...(Error : %lu)",
              static_cast<unsigned long>(end));
      *error = end;
      return false;
    }
    INV_LOG(LOG_LEVEL_INFO, kFn, L"Device instance handle to the parent node not found.");
    *error = kErrNoUsbDisk;
    return false;
  }
  return true;
}

// Collects into a local entry and copies it out at the very end, so on failure the caller's entry
// is untouched. kErrNotUsbStorage marks a node that is not a usable storage device, as opposed to
// a read that failed.
bool GetUsbMassStorageInfo(HDEVINFO set, SP_DEVINFO_DATA* device, UsbEntry* entry, uint32_t* error) {
  constexpr const char* kFn = "GetUsbMassStorageInfo()";
  if (entry == nullptr || error == nullptr) {
    INV_LOG(LOG_LEVEL_ERROR, kFn, L"Invalid Parameter received.");
    return false;
  }
  *error = 0;
  struct Property {
    DWORD id;
    const wchar_t* failure;
  };
  const Property properties[] = {
      {SPDRP_HARDWAREID, L"GetDeviceStringProperty() failed for SPDRP_HARDWAREID...(Error : %lu)"},
      {SPDRP_DEVICEDESC, L"GetDeviceStringProperty() failed for SPDRP_DEVICEDESC...(Error : %lu)"},
      {SPDRP_FRIENDLYNAME, L"GetDeviceStringProperty() failed for SPDRP_FRIENDLYNAME...(Error : %lu)"},
      {SPDRP_ENUMERATOR_NAME, L"GetDeviceStringProperty() failed for SPDRP_ENUMERATOR_NAME...(Error : %lu)"},
      {SPDRP_CLASS, L"GetDeviceStringProperty() failed for SPDRP_CLASS...(Error : %lu)"},
      {SPDRP_SERVICE, L"GetDeviceStringProperty() failed for SPDRP_SERVICE...(Error : %lu)"},
  };
  // Filled in the order of the table above; the indexes 0, 1, 4 and 5 used below depend on that
  // order.
  std::string texts[6];
  for (size_t i = 0; i < 6; ++i) {
    if (!GetDeviceStringProperty(set, device, properties[i].id, texts[i], error)) {
      INV_LOG(LOG_LEVEL_ERROR, kFn, properties[i].failure, static_cast<unsigned long>(*error));
      return false;
    }
  }
  const std::string& hardwareId = texts[0];
  const std::string& description = texts[1];
  const std::string& className = texts[4];
  const std::string& service = texts[5];
  std::string id;
  if (!GetDeviceInstanceID(set, device, id, error)) {
    INV_LOG(LOG_LEVEL_ERROR, kFn, L"GetDeviceInstanceID() failed...(Error : %lu)", static_cast<unsigned long>(*error));
    return false;
  }
  if (!IsDeviceOk(id, service, className)) {
    INV_LOG(LOG_LEVEL_ERROR, kFn, L"IsDeviceOk failed....");
    *error = kErrNotUsbStorage;
    return false;
  }
  UsbEntry found;
  if (!ParseUsbInstanceId(id, hardwareId, &found)) {
    // Neither a vendor nor a serial number: not a device the table can tell apart, so it is passed
    // over like any other invalid one instead of failing the whole collection with no error.
    *error = kErrNotUsbStorage;
    return false;
  }
  DEVINST child = 0;
  ULONG length = 0;
  // The disk is the child of the USB node, and its id carries the readable names. Failing to reach
  // it is no error: the names stay empty and the fallback below supplies a product.
  if (CM_Get_Child(&child, device->DevInst, 0) == CR_SUCCESS &&
      CM_Get_Device_ID_Size(&length, child, 0) == CR_SUCCESS) {
    // The size reported by CM_Get_Device_ID_Size does not count the terminator, hence the extra
    // character here and in the call.
    std::vector<WCHAR> childId(length + 1, L'\0');
    std::string diskId;
    if (CM_Get_Device_IDW(child, childId.data(), length + 1, 0) == CR_SUCCESS) {
      if (!ConvertWideCharToUTF8(childId.data(), diskId)) {
        INV_LOG(LOG_LEVEL_ERROR, kFn, L"ConvertWideCharToUTF8() failed...");
        return false;
      }
      ParseUsbDiskId(diskId, found.VendorName, found.ProductName);
    }
  }
  if (found.ProductName.empty()) {
    if (!GetDeviceStringProperty(set, device, SPDRP_LOCATION_INFORMATION, found.ProductName, error)) {
      INV_LOG(LOG_LEVEL_ERROR, kFn, L"GetDeviceStringProperty() failed...(Error : %lu)",
              static_cast<unsigned long>(*error));
      return false;
    }
    // A location such as Port_#0003.Hub_#0001 names a socket and not a product, so the device
    // description is used instead.
    if (found.ProductName.empty() || found.ProductName.find("Port_#") != std::string::npos) {
      found.ProductName = description;
    }
  }
  int64_t capacity = -1;
  wchar_t letter = 0;
  if (!GetStorageCapacityAndDriveLetter(device->DevInst, &capacity, &letter, error)) {
    INV_LOG(LOG_LEVEL_ERROR, kFn, L"GetStorageCapacityAndDriveLetter() failed...(Error : %lu)",
            static_cast<unsigned long>(*error));
    return false;
  }
  if (letter != 0) {
    const wchar_t drive[] = {letter, L':', L'\0'};
    if (!ConvertWideCharToUTF8(drive, found.DriveLetter)) {
      *error = kErrGeneral;
      INV_LOG(LOG_LEVEL_ERROR, kFn, L"ConvertWideCharToUTF8() failed...");
      return false;
    }
  }
  found.StorageCapacity = capacity;
  *entry = found;
  return true;
}

// Appends to `usb` without emptying it, so entries already there take part in the marking at the
// end. On failure the devices found so far stay in the list and no volume has been marked.
bool GetUsbDeviceList(std::vector<UsbEntry>* usb, std::vector<DiskEntry>* disks, uint32_t* error) {
  constexpr const char* kFn = "GetUsbDeviceList()";
  INV_LOG(LOG_LEVEL_DEBUG, kFn, L"Entry.");
  if (usb == nullptr || disks == nullptr || error == nullptr) {
    INV_LOG(LOG_LEVEL_ERROR, kFn, L"Invalid Parameter received.");
    return false;
  }
  *error = 0;
  HDEVINFO handle = SetupDiGetClassDevsW(&GUID_DEVCLASS_USB, nullptr, nullptr, DIGCF_PRESENT);
  if (handle == INVALID_HANDLE_VALUE) {
    *error = GetLastError();
    INV_LOG(LOG_LEVEL_ERROR, kFn, L"SetupDiGetClassDevsW failed (Error : %lu)", static_cast<unsigned long>(*error));
    return false;
  }
  {
    ScopedDeviceList set(handle);
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof(device);
    DWORD index = 0;
    for (; SetupDiEnumDeviceInfo(handle, index, &device); ++index) {
      // Fresh for each device, so that the code of a skipped one does not show up in *error.
      bool storage = false;
      uint32_t deviceError = 0;
      if (!IsUsbStorageDevice(handle, &device, &storage, &deviceError) || !storage) continue;
      UsbEntry entry;
      if (GetUsbMassStorageInfo(handle, &device, &entry, &deviceError)) {
        usb->push_back(entry);
        continue;
      }
      // These codes concern one device: no medium, no matching disk, or not a storage device. It
      // is left out and the walk goes on, while another code ends the whole collection.
      if (deviceError == ERROR_NOT_READY || deviceError == kErrNoUsbDisk || deviceError == kErrNotUsbStorage) continue;
      INV_LOG(LOG_LEVEL_ERROR, kFn, L"GetUsbMassStorageInfo() failed...(dev index: %lu, last error: %lu)",
              static_cast<unsigned long>(index), static_cast<unsigned long>(deviceError));
      *error = deviceError;
      return false;
    }
    // A false return from the enumeration also covers real failures; ERROR_NO_MORE_ITEMS alone
    // means that the list was read to its end.
    const DWORD end = GetLastError();
    if (end != ERROR_NO_MORE_ITEMS) {
      INV_LOG(LOG_LEVEL_ERROR, kFn, L"SetupDiEnumDeviceInfo failed, dev index: %u, last error: %u",
              static_cast<unsigned>(index), static_cast<unsigned>(end));
      *error = end;
      return false;
    }
  }
  for (const UsbEntry& entry : *usb) {
    for (DiskEntry& disk : *disks) {
      bool ours = false;
      for (const VolumeEntry& volume : disk.vtVolumes) {
        INV_LOGA(LOG_LEVEL_DEBUG, kFn, "comparing (%s, %s)", volume.strVolumeName.c_str(), entry.DriveLetter.c_str());
        ours = ours || volume.strVolumeName == entry.DriveLetter;
      }
      if (!ours) continue;
      // One matching volume marks the whole disk, because an entry holds a single letter. If a
      // stick carries E: and F: and the entry says E:, the volume F: is marked as well.
      for (VolumeEntry& volume : disk.vtVolumes) volume.MediaType = 11;
    }
  }
  INV_LOG(LOG_LEVEL_DEBUG, kFn, L"Exit.");
  return true;
}

}  // namespace inventory
