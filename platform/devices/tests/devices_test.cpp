/*
 * Checks the device, storage, printer and memory calls against machines built from files in a
 * temporary system root. One group of tests writes JSON fixtures and goes through the
 * Windows-style calls; another lays out fake sysfs and procfs trees and asks HostDevices and
 * HostStorage directly. Two tests touch the real host, one comparing drive C: with df and lsblk,
 * the other starting a private CUPS scheduler, and both skip when the host lacks what they need.
 * Files have to be written before the call that reads them, and the environment variable set for
 * CUPS is undone in TearDown.
 */
#include <gtest/gtest.h>

#include <limits.h>
#include <stdlib.h>
#include <sys/statvfs.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/base/files.h"
#include "platform/base/textconv.h"
#include "platform/devices/devtree.h"
#include "platform/devices/setupapi.h"
#include "platform/devices/storage.h"
#include "platform/devices/winspool.h"
#include "platform/testing/testkit.h"

namespace {

using plat::testing::TempSysroot;
using plat::testing::WriteHostFile;

// GoogleTest builds a new fixture object for each test, so root_ starts fresh and no fixture file
// leaks from one test into the next.
class Devices : public ::testing::Test {
 protected:
  void Fixture(const char* relative, const std::string& text) { WriteHostFile(root_.Host(relative), text); }
  TempSysroot root_;
};

// The letters stand out of order (D, C, E, F) so that the sorted drive list below proves
// something. Disk number 1 is left out on purpose, which makes PhysicalDrive1 a gap between two
// drives that open.
constexpr const char* kStorage = R"({
  "disks": [{"number": 0, "size": 500107862016}, {"number": 2, "size": 0, "noMedium": true, "removable": true}],
  "volumes": [{"letter": "D", "disk": 2, "fileSystem": "FAT32", "media": 11, "driveType": 2},
              {"letter": "C", "disk": 0, "fileSystem": "NTFS"},
              {"letter": "E", "fileSystem": "NTFS", "locked": true},
              {"letter": "F", "disk": 0, "fileSystem": "NTFS", "openable": false}]
})";

TEST_F(Devices, DrivesAndVolumesFromTheFixture) {
  Fixture(plat::devices::kStorageFixture, kStorage);
  WCHAR drives[64] = {};
  // A root takes four characters, "C:\" and its nul, so four drives give 4 * 4 = 16. The closing
  // terminator is not counted here, but it is in the 17 returned for the short buffer.
  ASSERT_EQ(GetLogicalDriveStringsW(64, drives), 16u);
  // The length is passed explicitly because the text holds nuls; without it the string would end
  // after "C:\".
  EXPECT_EQ(std::wstring(drives, 16), std::wstring(L"C:\\\0D:\\\0E:\\\0F:\\\0", 16));
  EXPECT_EQ(GetLogicalDriveStringsW(4, drives), 17u) << "too small: the size needed";

  struct DriveCase {
    const wchar_t* path;
    DWORD openError;  // 0: opens
  };
  // Drives 1 and 32 and letter Z are not in the fixture and so are not found, while F is listed
  // with "openable": false and is refused instead.
  const std::vector<DriveCase> opens = {{L"\\\\.\\PhysicalDrive0", 0},
                                        {L"\\\\.\\PhysicalDrive1", ERROR_FILE_NOT_FOUND},
                                        {L"\\\\.\\PhysicalDrive2", 0},
                                        {L"\\\\.\\PhysicalDrive32", ERROR_FILE_NOT_FOUND},
                                        {L"\\\\.\\C:", 0},
                                        {L"\\\\.\\F:", ERROR_ACCESS_DENIED},
                                        {L"\\\\.\\Z:", ERROR_FILE_NOT_FOUND}};
  for (const auto& c : opens) {
    // Access 0 asks for no read or write rights, which is enough for the control codes used below;
    // share mode 3 lets others read and write.
    HANDLE h = CreateFileW(c.path, 0, 3, nullptr, OPEN_EXISTING, 0, nullptr);
    if (c.openError == 0) {
      EXPECT_NE(h, INVALID_HANDLE_VALUE) << static_cast<const void*>(c.path);
      CloseHandle(h);
    } else {
      EXPECT_EQ(h, INVALID_HANDLE_VALUE);
      EXPECT_EQ(GetLastError(), c.openError);
    }
  }

  HANDLE disk = CreateFileW(L"\\\\.\\PhysicalDrive0", 0, 3, nullptr, OPEN_EXISTING, 0, nullptr);
  PARTITION_INFORMATION partition{};
  DWORD bytes = 0;
  ASSERT_TRUE(
      DeviceIoControl(disk, IOCTL_DISK_GET_PARTITION_INFO, nullptr, 0, &partition, sizeof(partition), &bytes, nullptr));
  // On a whole-disk handle the partition length is the size of the disk, here the fixture's "size"
  // for disk 0.
  EXPECT_EQ(partition.PartitionLength.QuadPart, 500107862016);
  EXPECT_FALSE(DeviceIoControl(disk, 0x12345, nullptr, 0, &partition, sizeof(partition), &bytes, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FUNCTION));
  CloseHandle(disk);

  HANDLE reader = CreateFileW(L"\\\\.\\PhysicalDrive2", 0, 3, nullptr, OPEN_EXISTING, 0, nullptr);
  // Disk 2 is marked noMedium: asking for its length fails, yet its device number is still
  // answered, since that belongs to the reader and not to a medium.
  EXPECT_FALSE(DeviceIoControl(reader, IOCTL_DISK_GET_PARTITION_INFO, nullptr, 0, &partition, sizeof(partition), &bytes,
                               nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_READY)) << "a card reader without a medium";
  STORAGE_DEVICE_NUMBER number{};
  EXPECT_TRUE(
      DeviceIoControl(reader, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &number, sizeof(number), &bytes, nullptr));
  EXPECT_EQ(number.DeviceNumber, 2u);
  CloseHandle(reader);

  HANDLE volume = CreateFileW(L"\\\\.\\D:", 0, 3, nullptr, OPEN_EXISTING, 0, nullptr);
  DISK_GEOMETRY geometry{};
  ASSERT_TRUE(
      DeviceIoControl(volume, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &geometry, sizeof(geometry), &bytes, nullptr));
  // D: carries "media": 11 in the fixture, and the volume handle reports it even though its disk 2
  // has no medium.
  EXPECT_EQ(geometry.MediaType, RemovableMedia);
  VOLUME_DISK_EXTENTS extents{};
  ASSERT_TRUE(DeviceIoControl(volume, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, &extents, sizeof(extents),
                              &bytes, nullptr));
  // The structure has room for one extent, which is enough for a volume lying on a single disk.
  EXPECT_EQ(extents.Extents[0].DiskNumber, 2u);
  CloseHandle(volume);

  // C: has no "driveType" in the fixture, so this checks the default; D: states 2, and Q: is not
  // listed.
  EXPECT_EQ(GetDriveTypeW(L"C:\\"), DRIVE_FIXED);
  EXPECT_EQ(GetDriveTypeW(L"D:\\"), DRIVE_REMOVABLE);
  EXPECT_EQ(GetDriveTypeW(L"Q:\\"), DRIVE_NO_ROOT_DIR);
  WCHAR fs[20] = {};
  // The last argument counts characters, not bytes, so it matches the array length of fs.
  ASSERT_TRUE(GetVolumeInformationW(L"C:\\", nullptr, 0, nullptr, nullptr, nullptr, fs, 20));
  EXPECT_STREQ(fs, L"NTFS");
  EXPECT_FALSE(GetVolumeInformationW(L"E:\\", nullptr, 0, nullptr, nullptr, nullptr, fs, 20));
  EXPECT_EQ(GetLastError(), FVE_E_LOCKED_VOLUME);
}

TEST_F(Devices, DeviceListsAndTreeFromTheFixture) {
  // In the raw string the doubled backslashes reach the JSON parser, which turns each pair into
  // one. The third entry names the second as its "parent", and that link is what the child and
  // parent queries below follow.
  Fixture(plat::devices::kDevicesFixture, R"([
    {"id": "PCI\\VEN_15AD&DEV_0405\\3&2411E6FE&0&78", "class": "{4d36e968-e325-11ce-bfc1-08002be10318}",
     "description": "VGA compatible adapter", "friendlyName": "Lab Display"},
    {"id": "USB\\VID_12AB&PID_34CD\\XY7K2Q9", "class": "{36fc9e60-c465-11cf-8056-444553540000}",
     "className": "USB", "service": "USBSTOR", "hardwareIds": ["USB\\VID_12AB&PID_34CD&REV_0100", "USB\\VID_12AB&PID_34CD"]},
    {"id": "USBSTOR\\DISK&VEN_LAB&PROD_STICK&REV_1.00\\XY7K2Q9&0", "class": "{4d36e967-e325-11ce-bfc1-08002be10318}",
     "parent": "USB\\VID_12AB&PID_34CD\\XY7K2Q9", "disk": 1}
  ])");
  // The class filter leaves one of the three entries, so index 0 succeeds and index 1 ends the
  // enumeration.
  HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVCLASS_USB, nullptr, nullptr, DIGCF_PRESENT);
  ASSERT_NE(set, INVALID_HANDLE_VALUE);
  SP_DEVINFO_DATA device{};
  // SetupAPI structures carry their own size, which the caller fills in before the call.
  device.cbSize = sizeof(device);
  ASSERT_TRUE(SetupDiEnumDeviceInfo(set, 0, &device));
  EXPECT_FALSE(SetupDiEnumDeviceInfo(set, 1, &device));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
  // Fetches the entry again so that device holds a valid element after the failed call; its
  // DevInst is used to the end of the test.
  ASSERT_TRUE(SetupDiEnumDeviceInfo(set, 0, &device));

  WCHAR id[260] = {};
  ASSERT_TRUE(SetupDiGetDeviceInstanceIdW(set, &device, id, 260, nullptr));
  EXPECT_STREQ(id, L"USB\\VID_12AB&PID_34CD\\XY7K2Q9");
  BYTE buffer[520] = {};
  DWORD type = 0;
  DWORD required = 0;
  ASSERT_TRUE(
      SetupDiGetDeviceRegistryPropertyW(set, &device, SPDRP_HARDWAREID, &type, buffer, sizeof(buffer), &required));
  EXPECT_EQ(type, 7u);  // REG_MULTI_SZ
  // The comparison stops at the first nul, so it covers the first string of the list and not the
  // second.
  EXPECT_STREQ(reinterpret_cast<WCHAR*>(buffer), L"USB\\VID_12AB&PID_34CD&REV_0100");
  EXPECT_FALSE(
      SetupDiGetDeviceRegistryPropertyW(set, &device, SPDRP_FRIENDLYNAME, &type, buffer, sizeof(buffer), &required));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_DATA)) << "an absent property";
  // Four bytes cannot hold "USBSTOR", which needs 7 characters and a terminator; required is
  // therefore 8 characters in bytes.
  EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyW(set, &device, SPDRP_SERVICE, &type, buffer, 4, &required));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(required, 8u * sizeof(WCHAR));

  DEVINST child = 0;
  ASSERT_EQ(CM_Get_Child(&child, device.DevInst, 0), CR_SUCCESS);
  ULONG length = 0;
  ASSERT_EQ(CM_Get_Device_ID_Size(&length, child, 0), CR_SUCCESS);
  // The size query leaves out the terminator, hence the extra element here and in the length
  // passed on.
  std::vector<WCHAR> childId(length + 1);
  ASSERT_EQ(CM_Get_Device_IDW(child, childId.data(), length + 1, 0), CR_SUCCESS);
  EXPECT_STREQ(childId.data(), L"USBSTOR\\DISK&VEN_LAB&PROD_STICK&REV_1.00\\XY7K2Q9&0");
  SetupDiDestroyDeviceInfoList(set);

  set = SetupDiGetClassDevsW(&GUID_DEVINTERFACE_DISK, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  SP_DEVICE_INTERFACE_DATA data{};
  data.cbSize = sizeof(data);
  ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set, nullptr, &GUID_DEVINTERFACE_DISK, 0, &data));
  DWORD size = 0;
  // The call without a buffer has to fail, but it leaves the needed byte count in size for the
  // allocation that follows.
  EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &size, nullptr));
  std::vector<BYTE> detailBytes(size);
  auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(detailBytes.data());
  // This is the size of the fixed structure, not of the whole buffer, which also holds the path.
  detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
  SP_DEVINFO_DATA disk{};
  disk.cbSize = sizeof(disk);
  ASSERT_TRUE(SetupDiGetDeviceInterfaceDetailW(set, &data, detail, size, nullptr, &disk));
  EXPECT_STREQ(detail->DevicePath, L"\\\\.\\PhysicalDrive1");
  DEVINST parent = 0;
  ASSERT_EQ(CM_Get_Parent(&parent, disk.DevInst, 0), CR_SUCCESS);
  // The USB set was destroyed above, so this also checks that a device keeps the same DevInst
  // across sets.
  EXPECT_EQ(parent, device.DevInst);
  // Of the three entries only the stick has a "disk" number, so there is no second disk interface.
  EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, &GUID_DEVINTERFACE_DISK, 1, &data));
  SetupDiDestroyDeviceInfoList(set);
}

TEST_F(Devices, MemoryAndPrintersFromFixtures) {
  Fixture(plat::devices::kMemoryFixture, R"({"totalPhys": 8589934592, "availPhys": 2147483648})");
  MEMORYSTATUSEX memory{};
  memory.dwLength = sizeof(memory);
  ASSERT_TRUE(GlobalMemoryStatusEx(&memory));
  EXPECT_EQ(memory.ullTotalPhys, 8589934592ull);
  // (8589934592 - 2147483648) / 8589934592 = 0.75, so the load is 75 percent.
  EXPECT_EQ(memory.dwMemoryLoad, 75u);

  Fixture(plat::devices::kPrintersFixture, R"([{"name": "Office Laser", "location": "Room 4"}, {"name": "Label"}])");
  DWORD needed = 0;
  DWORD count = 0;
  EXPECT_FALSE(EnumPrintersW(PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS, nullptr, 2, nullptr, 0, &needed, &count));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  // The entries and the strings they point to share this buffer, so it must outlive printers.
  std::vector<BYTE> buffer(needed);
  ASSERT_TRUE(EnumPrintersW(PRINTER_ENUM_LOCAL, nullptr, 2, buffer.data(), needed, &needed, &count));
  ASSERT_EQ(count, 2u);
  const auto* printers = reinterpret_cast<const PRINTER_INFO_2W*>(buffer.data());
  EXPECT_STREQ(printers[0].pPrinterName, L"Office Laser");
  EXPECT_STREQ(printers[0].pLocation, L"Room 4");
  // "Label" has no location in the fixture; an empty string is expected, as a null pointer would
  // fail this comparison.
  EXPECT_STREQ(printers[1].pLocation, L"");

  // Replacing the file within the same test shows that the printer list is read again on a later
  // call. With no entries even a null buffer succeeds.
  Fixture(plat::devices::kPrintersFixture, "[]");
  EXPECT_TRUE(EnumPrintersW(PRINTER_ENUM_LOCAL, nullptr, 2, nullptr, 0, &needed, &count));
  EXPECT_EQ(needed, 0u);
}

// The host's drive C: is the file system holding the system root: its disk and size as df and lsblk
// give them.
std::string Command(const std::string& command) {
  std::string out;
  // Error output is dropped, so a missing tool or a failing command yields an empty string, which
  // the callers test for.
  if (FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r")) {
    char chunk[512];
    size_t n;
    while ((n = fread(chunk, 1, sizeof(chunk), pipe)) > 0) out.append(chunk, n);
    pclose(pipe);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  // Column padding is cut on the left as well: "  sda1\n" becomes "sda1". After the loop above, a
  // string without a non-space character is empty, and substr at its size is still valid.
  return out.substr(out.find_first_not_of(' ') == std::string::npos ? out.size() : out.find_first_not_of(' '));
}

TEST_F(Devices, HostDriveCAgreesWithDfAndLsblk) {
  // tail drops the heading that df prints above the value.
  const std::string source = Command("df --output=source '" + root_.Host("c") + "' | tail -1");
  if (source.compare(0, 5, "/dev/") != 0) GTEST_SKIP() << "the system root is on no disk of this host: " << source;
  // PKNAME is the parent device, so a partition such as /dev/sda2 gives sda.
  std::string disk = Command("lsblk -no PKNAME '" + source + "' | head -1");
  if (disk.empty()) disk = source.substr(5);  // a whole disk holds the file system itself
  // The size comes in bytes (-b) and for the disk alone (-d), so it can be compared as text with
  // the size HostStorage found.
  const std::string size = Command("lsblk -bdno SIZE /dev/" + disk);
  if (size.empty()) GTEST_SKIP() << "lsblk does not know " << disk;

  // An empty host prefix makes HostStorage read the machine's real /sys and /proc, where the fake
  // host tests pass a folder.
  const auto storage = plat::devices::HostStorage("", root_.Host(""));
  ASSERT_FALSE(storage.volumes.empty());
  const auto& c = storage.volumes.front();
  EXPECT_EQ(c.letter, L'C');
  // A volume on no disk has -1 here, which must stop the test before the cast turns it into a huge
  // index.
  ASSERT_GE(c.disk, 0) << "C: should be on " << disk;
  const auto& found = storage.disks.at(static_cast<size_t>(c.disk));
  EXPECT_EQ(found.name, disk);
  EXPECT_EQ(std::to_string(found.size), size);
  EXPECT_EQ(c.fileSystem, plat::Utf8ToWideLossy(Command("df --output=fstype '" + root_.Host("c") + "' | tail -1")));
}

}  // namespace

namespace {

// A host laid out as sysfs and procfs show it, below a temporary folder.
class FakeHost : public ::testing::Test {
 protected:
  void File(const std::string& relative, const std::string& bytes) {
    WriteHostFile(root_.Host("host/" + relative), bytes);
  }
  // Makes a symbolic link in the fake host. A failed assertion here returns from this helper only;
  // the calling test goes on, marked as failed.
  void Link(const std::string& relative, const std::string& target) {
    const std::string path = root_.Host("host/" + relative);
    // symlink does not create missing folders. Writing a file next to the link and removing it
    // again leaves its folder in place.
    WriteHostFile(path + ".tmp", "");
    std::remove((path + ".tmp").c_str());
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
  }
  std::string Host() const { return root_.Host("host"); }
  TempSysroot root_;
};

// Builds a 128-byte EDID block with the identification bytes and a monitor name filled in, and the
// rest left zero.
std::string Edid(const std::string& name) {
  std::string edid(128, '\0');
  const unsigned char header[] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                  0xFF, 0x00, 0x30, 0x22, 0x01, 0x00};  // "LAB", product 0001
  edid.replace(0, sizeof(header), reinterpret_cast<const char*>(header), sizeof(header));
  // Descriptors start at byte 54 and take 18 bytes each, so this one starts at 72.
  const size_t at = 54 + 18;  // the second descriptor
  // Tag 0xFC marks the descriptor as the monitor name; its text follows at offset 5.
  edid[at + 3] = static_cast<char>(0xFC);
  // The text field is 13 bytes: a shorter name ends in a newline and is padded with spaces, and
  // resize cuts a longer one. "LAB 24W" with its newline is 8 characters, followed by 5 spaces.
  std::string text = name + "\n";
  text.resize(13, ' ');
  edid.replace(at + 5, 13, text);
  return edid;
}

TEST_F(FakeHost, DevicesFromSysfs) {
  // The leading class byte decides what is listed: 0x03 gives a display adapter and 0x04 a media
  // device, while the 0x0c controller below must not appear among the ids.
  File("sys/bus/pci/devices/0000:00:02.0/class", "0x030000\n");
  File("sys/bus/pci/devices/0000:00:02.0/vendor", "0x8086\n");
  File("sys/bus/pci/devices/0000:00:02.0/device", "0x1234\n");
  File("sys/bus/pci/devices/0000:00:02.0/uevent", "DRIVER=i915\nPCI_CLASS=30000\n");
  File("sys/bus/pci/devices/0000:00:1f.3/class", "0x040300\n");
  File("sys/bus/pci/devices/0000:00:1f.3/vendor", "0x8086\n");
  File("sys/bus/pci/devices/0000:00:1f.3/device", "0xfffe\n");
  File("sys/bus/pci/devices/0000:00:14.0/class", "0x0c0330\n");  // a USB controller: neither kind
  File("sys/class/drm/card0-HDMI-A-1/edid", Edid("LAB 24W"));
  // The card itself has no EDID and must add no monitor; the connector folder above does.
  File("sys/class/drm/card0/dev", "226:0\n");
  // The values are padded with spaces as SCSI inquiry fields are. In the expected id the trailing
  // spaces are gone and the inner one has become an underscore: "DVD RW  " gives DVD_RW.
  File("sys/class/block/sr0/device/vendor", "LAB     \n");
  File("sys/class/block/sr0/device/model", "DVD RW  \n");
  const std::string usb = "sys/devices/pci0000:00/usb1/1-2";
  File(usb + "/idVendor", "12ab\n");
  File(usb + "/idProduct", "34cd\n");
  File(usb + "/serial", "XY7K2Q9\n");
  File(usb + "/bcdDevice", "0100\n");
  // The driver is named on the interface folder, not on the device, and usb-storage there is what
  // should give the device the USBSTOR service.
  File(usb + "/1-2:1.0/uevent", "DEVTYPE=usb_interface\nDRIVER=usb-storage\n");
  // The SCSI device lies below the stick's USB folder, so the path behind the sdb link leads back
  // to its USB parent.
  const std::string scsi = usb + "/1-2:1.0/host0/target0:0:0/0:0:0:0";
  File(scsi + "/vendor", "LAB     \n");
  File(scsi + "/model", "STICK 2         \n");
  File(scsi + "/rev", "1.00\n");
  // This device has no serial file, so its expected id ends in a part built from the port name,
  // 6&1-3&0.
  const std::string mouse = "sys/devices/pci0000:00/usb1/1-3";
  File(mouse + "/idVendor", "046d\n");
  File(mouse + "/idProduct", "c077\n");
  File(mouse + "/product", "Lab Mouse\n");
  File(mouse + "/1-3:1.0/uevent", "DRIVER=usbhid\n");
  File("sys/bus/usb/devices/.keep", "");
  Link("sys/bus/usb/devices/1-2", root_.Host("host/" + usb));
  Link("sys/bus/usb/devices/1-3", root_.Host("host/" + mouse));
  // Gives the sda link below a real folder to point at, one outside any USB device, so sda adds no
  // USBSTOR entry.
  File("sys/devices/ata/sda/size", "500118192\n");
  File("sys/block/.keep", "");
  for (const char* name : {"loop0", "sda", "sdb", "zram0"}) File(std::string("sys/block/") + name + "/size", "8\n");
  Link("sys/block/sda/device", root_.Host("host/sys/devices/ata/sda"));
  Link("sys/block/sdb/device", root_.Host("host/" + scsi));

  const auto devices = plat::devices::HostDevices(Host());
  std::vector<std::wstring> ids;
  for (const auto& d : devices) ids.push_back(d.id);
  // The comparison covers the order too: PCI devices by address, the monitor, the optical drive,
  // then the USB devices with the stick's disk directly after the stick.
  const std::vector<std::wstring> expected = {
      L"PCI\\VEN_8086&DEV_1234\\0000:00:02.0", L"PCI\\VEN_8086&DEV_FFFE\\0000:00:1F.3",
      L"DISPLAY\\LAB0001\\CARD0-HDMI-A-1",     L"SCSI\\CDROM&VEN_LAB&PROD_DVD_RW\\SR0",
      L"USB\\VID_12AB&PID_34CD\\XY7K2Q9",      L"USBSTOR\\DISK&VEN_LAB&PROD_STICK_2&REV_1.00\\XY7K2Q9&0",
      L"USB\\VID_046D&PID_C077\\6&1-3&0",
  };
  EXPECT_EQ(ids, expected);
  // Stops the test before the fixed indexes below could run past the end.
  ASSERT_EQ(devices.size(), expected.size());
  EXPECT_EQ(devices[0].classGuid, GUID_DEVCLASS_DISPLAY);
  EXPECT_FALSE(devices[0].description.value_or(L"").empty()) << "named from pci.ids, or by its numbers";
  EXPECT_EQ(devices[1].classGuid, GUID_DEVCLASS_MEDIA);
  EXPECT_EQ(devices[2].friendlyName.value_or(L""), L"LAB 24W") << "the EDID's monitor name";
  EXPECT_EQ(devices[3].classGuid, GUID_DEVCLASS_CDROM);
  EXPECT_EQ(devices[4].service.value_or(L""), L"USBSTOR");
  EXPECT_EQ(devices[5].parentId, devices[4].id);
  EXPECT_EQ(devices[5].disk, 1) << "sdb, the second whole disk (loop and zram are none)";
  EXPECT_FALSE(devices[6].service.has_value()) << "a mouse is no storage device";
}

TEST_F(FakeHost, DriveFoldersOnTheirDisks) {
  // sysfs counts sizes in 512-byte sectors, so 1000 becomes the 512000 bytes checked below.
  for (const char* name : {"sda", "sdb", "loop0"}) File(std::string("sys/block/") + name + "/size", "1000\n");
  File("sys/block/sdb/removable", "1\n");
  File("sys/block/sda/sda2/partition", "2\n");
  File("sys/dev/block/.keep", "");
  // 8:2 leads to a partition folder inside sda, so the volume belongs to sda, whereas 8:16 is the
  // whole disk sdb.
  Link("sys/dev/block/8:2", root_.Host("host/sys/block/sda/sda2"));
  Link("sys/dev/block/8:16", root_.Host("host/sys/block/sdb"));
  char real[PATH_MAX];
  // Mount points must match the machine path as text, so any symbolic link in the temporary
  // folder's path is resolved first.
  ASSERT_NE(realpath(root_.dir().c_str(), real), nullptr);
  const std::string machine = real;
  WriteHostFile(machine + "/d/.keep", "");
  WriteHostFile(machine + "/e/.keep", "");
  // The fields used are the device number, the mount point and, after the dash, the file system
  // type. C: has no mount of its own and falls under "/", which is on 8:2. Device 0:52 has no
  // entry in sys/dev/block, so E: is on no disk.
  File("proc/self/mountinfo",
       "22 1 8:2 / / rw - ext4 /dev/sda2 rw\n"
       "40 22 8:16 / " +
           machine +
           "/d rw - vfat /dev/sdb rw\n"
           "41 22 0:52 / " +
           machine + "/e rw - tmpfs tmpfs rw\n");
  const auto storage = plat::devices::HostStorage(Host(), machine);
  ASSERT_EQ(storage.disks.size(), 2u);
  EXPECT_EQ(storage.disks[0].size, 512000u);
  EXPECT_TRUE(storage.disks[1].removable);
  ASSERT_EQ(storage.volumes.size(), 3u);
  struct Expected {
    wchar_t letter;
    int disk;
    const wchar_t* fileSystem;
    int media;
  };
  // D: gets media 11 because sdb is marked removable; C: and E: get 12, the value for fixed media.
  const std::vector<Expected> expected = {{L'C', 0, L"ext4", 12}, {L'D', 1, L"vfat", 11}, {L'E', -1, L"tmpfs", 12}};
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(storage.volumes[i].letter, expected[i].letter);
    EXPECT_EQ(storage.volumes[i].disk, expected[i].disk) << i;
    EXPECT_EQ(storage.volumes[i].fileSystem, expected[i].fileSystem) << i;
    EXPECT_EQ(storage.volumes[i].media, expected[i].media) << i;
  }
}

}  // namespace

namespace {

// The CUPS scheduler's queues: a private scheduler of the test's own, with a queue added by lpadmin.
class Scheduler : public ::testing::Test {
 protected:
  void TearDown() override {
    // The guard matters: kill with -1 would signal every process the user may signal, and 0 the
    // whole process group.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      // Waiting reaps the child, so the scheduler is gone before root_ removes the folder it
      // writes to.
      waitpid(pid_, nullptr, 0);
    }
    // The variable belongs to the whole process and would otherwise steer later tests to a socket
    // that is gone.
    unsetenv("CUPS_SERVER");
  }
  // False when this host has no scheduler to start.
  bool Start() {
    if (access("/usr/sbin/cupsd", X_OK) != 0 || access("/usr/sbin/lpadmin", X_OK) != 0) return false;
    const std::string d = root_.Host("cups");
    for (const char* sub : {"state", "cache", "spool", "tmp"}) WriteHostFile(d + "/" + sub + "/.keep", "");
    socket_ = d + "/cups.sock";
    // The scheduler listens on a socket in the temporary folder alone, and the open policy lets
    // lpadmin add a queue without a password.
    WriteHostFile(d + "/cupsd.conf", "Listen " + socket_ +
                                         "\nLogLevel warn\nBrowsing No\nWebInterface No\nDefaultAuthType None\n"
                                         "<Location />\n Order allow,deny\n Allow all\n</Location>\n"
                                         "<Location /admin>\n Order allow,deny\n Allow all\n</Location>\n"
                                         "<Policy default>\n <Limit All>\n  Order deny,allow\n </Limit>\n</Policy>\n");
    // State, spool and logs stay in the temporary folder, away from the host's own CUPS.
    // FileDevice allows the file: queue that the test adds.
    WriteHostFile(d + "/cups-files.conf", "ServerRoot " + d + "\nStateDir " + d + "/state\nCacheDir " + d +
                                              "/cache\nRequestRoot " + d + "/spool\nTempDir " + d + "/tmp\nErrorLog " +
                                              d + "/error_log\nAccessLog " + d + "/access_log\nPageLog " + d +
                                              "/page_log\nFileDevice Yes\n");
    pid_ = fork();
    if (pid_ == 0) {
      // With -f the scheduler stays in the foreground, so pid_ is the process that TearDown must
      // stop.
      execl("/usr/sbin/cupsd", "cupsd", "-f", "-c", (d + "/cupsd.conf").c_str(), "-s", (d + "/cups-files.conf").c_str(),
            static_cast<char*>(nullptr));
      // Reached when execl fails; _exit ends the child without running the parent's exit handlers
      // or the remaining tests.
      _exit(127);
    }
    // Polls for the socket up to 100 times 50 ms, about 5 seconds. On a timeout pid_ stays set, so
    // TearDown still stops the child.
    for (int i = 0; i < 100 && access(socket_.c_str(), F_OK) != 0; ++i) usleep(50000);
    setenv("CUPS_SERVER", socket_.c_str(), 1);
    return access(socket_.c_str(), F_OK) == 0;
  }
  int Run(const std::string& command) { return std::system(("CUPS_SERVER='" + socket_ + "' " + command).c_str()); }

  TempSysroot root_;
  pid_t pid_ = -1;
  std::string socket_;
};

TEST_F(Scheduler, QueuesOfAPrivateSchedulerAndNoneWithoutOne) {
  // Points at a socket that does not exist, so a scheduler already running on the host cannot
  // answer. This test writes no printer fixture, which would take precedence over CUPS.
  setenv("CUPS_SERVER", root_.Host("no-scheduler.sock").c_str(), 1);
  // Starting at 1 makes the zero check below prove that the call wrote the value.
  DWORD needed = 1;
  DWORD count = 1;
  EXPECT_TRUE(EnumPrintersW(PRINTER_ENUM_LOCAL, nullptr, 2, nullptr, 0, &needed, &count));
  EXPECT_EQ(needed, 0u) << "no scheduler: no printers";

  if (!Start()) GTEST_SKIP() << "no CUPS scheduler on this host (cups-daemon)";
  ASSERT_EQ(Run("/usr/sbin/lpadmin -p LabQueue -v file:///dev/null -L 'Room 5' -D 'Lab queue' -E 2>/dev/null"), 0);
  EXPECT_FALSE(EnumPrintersW(PRINTER_ENUM_LOCAL, nullptr, 2, nullptr, 0, &needed, &count));
  ASSERT_GT(needed, 0u);
  std::vector<BYTE> buffer(needed);
  ASSERT_TRUE(EnumPrintersW(PRINTER_ENUM_LOCAL, nullptr, 2, buffer.data(), needed, &needed, &count));
  ASSERT_EQ(count, 1u);
  const auto* printer = reinterpret_cast<const PRINTER_INFO_2W*>(buffer.data());
  EXPECT_STREQ(printer->pPrinterName, L"LabQueue");
  EXPECT_STREQ(printer->pLocation, L"Room 5");
  // The description given with -D comes back as the comment, and -L as the location.
  EXPECT_STREQ(printer->pComment, L"Lab queue");
}

}  // namespace
