// The hardware collectors on the fixture machine: printers, disks and volumes, device names, memory,
// network adapters and USB storage devices.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "inventory/hwinfo.h"
#include "inventory/tests/fixture_machine.h"
#include "inventory/tests/inventory_fixture.h"
#include "platform/devices/devtree.h"
#include "platform/netinfo/adapters.h"
#include "tools/sysroot/machine.h"

namespace inventory_test {
namespace {

using namespace inventory;

// Every test starts from a newly built Windows 10 machine with the fixture files on top, and calls
// the collectors directly, without a pass or a database. A test that needs another machine or
// another file changes it in its own body before calling the collector.
class Hardware : public Machine {
 protected:
  // The base class builds the machine first, so the fixture files are what stands at their paths
  // afterwards, whatever the build put there.
  void SetUp() override {
    Machine::SetUp();
    WriteFixtureMachine(root_);
  }
  // As a member it is installed before SetUp runs and withdrawn when the test object is destroyed,
  // which happens before the base class gives up root_.
  FixedVolumes volumes_;
  // The path is relative to the system root, like the platform's fixture constants. Collectors
  // called after it see the new text.
  void Write(const char* relative, const std::string& text) {
    plat::testing::WriteHostFile(root_.Host(relative), text);
  }

  // The result points into the list, so it is good only while the vector is left unchanged. It is
  // null when no name matches exactly, which is why callers assert on it before reading fields.
  // Looking up by name keeps the tests free of the order in which adapters are listed.
  const NetAdapterEntry* Adapter(const std::vector<NetAdapterEntry>& list, const std::string& name) {
    const auto a =
        std::find_if(list.begin(), list.end(), [&](const NetAdapterEntry& e) { return e.strAdapterName == name; });
    return a == list.end() ? nullptr : &*a;
  }
};

using Texts = std::vector<std::string>;

TEST_F(Hardware, PrintersLeaveOutXpsAndFaxButNotLowerCaseFax) {
  std::vector<PrinterEntry> printers;
  // 99 is a value no check expects, so a 0 afterwards shows that the collector itself set it.
  uint32_t error = 99;
  ASSERT_TRUE(GetPrinterInfoList(&printers, &error));
  EXPECT_EQ(error, 0u);
  ASSERT_EQ(printers.size(), 2u);
  EXPECT_EQ(printers[0].strPrinterName, "Office Laser");
  EXPECT_EQ(printers[0].strPrinterLocation, "Room 4");
  EXPECT_EQ(printers[1].strPrinterName, "fax-gateway");
  EXPECT_EQ(printers[1].strPrinterLocation, "");

  // The return value and the error are separate answers: with no printers the call succeeds and
  // the error still carries a code. A caller that took a nonzero error for a failure would go
  // wrong here.
  Write(plat::devices::kPrintersFixture, "[]");
  printers.clear();
  ASSERT_TRUE(GetPrinterInfoList(&printers, &error)) << "no printers is no failure";
  EXPECT_EQ(error, kErrNoPrinters);
  EXPECT_TRUE(printers.empty());
}

TEST_F(Hardware, DisksAndVolumes) {
  std::vector<DiskEntry> disks;
  uint32_t error = 99;
  ASSERT_TRUE(GetDiskInfoList(&disks, &error));
  ASSERT_EQ(disks.size(), 3u);
  // One row per volume, flattened out of the disk list, so that the order and the grouping by disk
  // are checked along with the fields.
  struct Expected {
    uint32_t disk;
    std::string name;
    std::string fileSystem;
    uint32_t media;
    uint8_t encrypted;
    bool sized;
  };
  // F: is grouped with C: on disk 0 and so comes before E:. Being locked, it keeps its media type
  // but loses its file system and sizes and gains a suffix in its name. D: cannot be opened and G:
  // is an optical drive without a disk number, so neither has a row. E: still shows the 12 it
  // reports; only GetUsbDeviceList turns that into 11.
  const std::vector<Expected> expected = {
      {0, "C:", "NTFS", 12, 0, true},
      {0, "F: (Encrypted Drive)", "", 12, 1, false},
      {1, "E:", "FAT32", 12, 0, true},
  };
  std::vector<Expected> found;
  for (const DiskEntry& d : disks) {
    for (const VolumeEntry& v : d.vtVolumes) {
      // The last field reduces the sizes to one yes or no. An encrypted volume has a total of 0,
      // so its answer is false, and the two checks below then pin both sizes to 0.
      found.push_back({d.DiskNumber, v.strVolumeName, v.strFileSystemName, v.MediaType, v.IsVolEncrypted,
                       v.TotalSize > 0 && v.FreeSpace <= v.TotalSize});
      if (!v.IsVolEncrypted) continue;
      EXPECT_EQ(v.TotalSize, 0u);
      EXPECT_EQ(v.FreeSpace, 0u);
    }
  }
  // This has to stop the test on a mismatch, because the loop indexes found by the length of
  // expected.
  ASSERT_EQ(found.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(found[i].disk, expected[i].disk) << i;
    EXPECT_EQ(found[i].name, expected[i].name) << i;
    EXPECT_EQ(found[i].fileSystem, expected[i].fileSystem) << i;
    EXPECT_EQ(found[i].media, expected[i].media) << i;
    EXPECT_EQ(found[i].encrypted, expected[i].encrypted) << i;
    EXPECT_EQ(found[i].sized, expected[i].sized) << i;
  }
  EXPECT_EQ(disks[2].vtVolumes.size(), 0u) << "the empty card reader is listed without volumes";
  // Error 5 is the Windows code for access denied.
  EXPECT_NE(Log().find("GetStorageVolumeInfo() failed...(Error : 5)"), std::string::npos)
      << "D: cannot be opened: logged and left out";

  // Drives 0 and 2 only: the gap is no end, and nothing past 31 is looked at.
  Write(plat::devices::kStorageFixture, R"({"disks": [{"number": 0, "size": 1}, {"number": 2, "size": 1},
      {"number": 32, "size": 1}], "volumes": [{"letter": "C", "disk": 0, "fileSystem": "NTFS"}]})");
  disks.clear();
  ASSERT_TRUE(GetDiskInfoList(&disks, &error));
  ASSERT_EQ(disks.size(), 2u);
  EXPECT_EQ(disks[0].DiskNumber, 0u);
  EXPECT_EQ(disks[1].DiskNumber, 2u);

  // A volume whose media is neither fixed nor removable is left out with 1001.
  Write(plat::devices::kStorageFixture, R"({"disks": [{"number": 0, "size": 1}],
      "volumes": [{"letter": "C", "disk": 0, "fileSystem": "NTFS", "media": 0}]})");
  disks.clear();
  ASSERT_TRUE(GetDiskInfoList(&disks, &error));
  EXPECT_TRUE(disks[0].vtVolumes.empty());
  // The collector again returns true beside a nonzero error. Disk 0 stays in the list and only its
  // volume is missing.
  EXPECT_EQ(error, kErrNotFixedOrRemovable);
}

// Checks the record put together from the single collectors. Printers, disks and adapters are
// compared by count here, since their fields have tests of their own.
TEST_F(Hardware, DeviceNamesMemoryAndTheWholeRecord) {
  HardwareRecord hw;
  uint32_t error = 99;
  ASSERT_TRUE(GetHardwareInformation(&hw, &error)) << Log();
  // The display device has both names, "Lab VGA Adapter" as its description and "Lab Display
  // Adapter" as its friendly name, and the friendly name wins.
  EXPECT_EQ(hw.vtVideoAdapter, Texts{"Lab Display Adapter"});
  EXPECT_EQ(hw.vtSoundAdapter, Texts{"Lab High Definition Audio"}) << "the description serves; no name: skipped";
  EXPECT_EQ(hw.vtOpticalDrives, Texts{"LAB DVD-RW"}) << "the CD-ROM class, not the print queues'";
  EXPECT_EQ(hw.vtMonitors, Texts{"LAB 24W"});
  EXPECT_EQ(hw.PhysicalMemorySize, 17179869184u);
  // The product, 18,857,603,072, does not fit 32 bits, so the multiplication is done in unsigned
  // long long.
  EXPECT_EQ(hw.VirtualMemorySize, 18415628ull * 1024);
  EXPECT_EQ(hw.strSystemModel, "KS-200");
  EXPECT_EQ(hw.vtPrinterInfo.size(), 2u);
  EXPECT_EQ(hw.vtDisks.size(), 3u);
  EXPECT_EQ(hw.vtAdapterInfo.size(), 3u);
  // This line comes from the second audio device, which has neither name.
  EXPECT_NE(Log().find("failed to get friendly name and description..."), std::string::npos);
}

TEST_F(Hardware, MasksOfPrefixLengths) {
  struct Case {
    unsigned prefix;
    const char* mask;
  };
  // A prefix of 20 fills two octets and leaves 4 bits for the third, binary 11110000 or 240. 0 is
  // a case of its own because shifting a 32-bit value by 32 is undefined in C++, and 33, more than
  // an IPv4 address has, is expected to give the same mask as 32.
  const std::vector<Case> cases = {{24, "255.255.255.0"}, {20, "255.255.240.0"}, {32, "255.255.255.255"},
                                   {0, "0.0.0.0"},        {1, "128.0.0.0"},      {33, "255.255.255.255"}};
  for (const Case& c : cases) EXPECT_EQ(MaskOfPrefix(c.prefix), c.mask) << c.prefix;
  // Each byte is written in lower-case hexadecimal without a leading zero, so 0x0C becomes "c" and
  // 0x00 becomes "0". A length of 0 gives an empty text and not a lone separator.
  const BYTE mac[] = {0x00, 0x0C, 0x29, 0x0A, 0xBB, 0x01};
  EXPECT_EQ(MacText(mac, 6), "0-c-29-a-bb-1");
  EXPECT_EQ(MacText(mac, 0), "");
}

TEST_F(Hardware, NetworkAdaptersOfVistaAndLater) {
  std::vector<NetAdapterEntry> list;
  uint32_t error = 99;
  ASSERT_TRUE(GetNetworkAdapterInfoList(&list, &error)) << Log();
  ASSERT_EQ(list.size(), 3u) << "no loopback, no tunnel";
  for (const auto& a : list) EXPECT_EQ(a.IsTunnelAdapter, 0);

  const NetAdapterEntry* eth = Adapter(list, "eth0");
  ASSERT_NE(eth, nullptr);
  EXPECT_EQ(eth->strAdapterDesc, "Lab Ethernet Adapter");
  EXPECT_EQ(eth->strMacAddresses, "0-c-29-a-bb-1");
  EXPECT_EQ(eth->DHCPEnabled, 1);
  EXPECT_EQ(eth->AutoConfigure, 1);
  EXPECT_EQ(eth->NetBiosOverTcpip, 1);
  // Addresses and masks are parallel lists: the second mask, from /20, belongs to 10.1.2.3. The
  // extra parentheses keep the preprocessor from splitting the macro's arguments at the comma
  // inside the braces.
  EXPECT_EQ(eth->vtIPv4Address, (Texts{"192.168.1.10", "10.1.2.3"}));
  EXPECT_EQ(eth->vtSubnetMask, (Texts{"255.255.255.0", "255.255.240.0"}));
  // A link-local address means something only together with its interface, so fe80:: addresses
  // carry the scope suffix %1 while the global 2001:db8::10 has none. The link-local gateway below
  // follows the same rule.
  EXPECT_EQ(eth->vtIPv6Address, (Texts{"fe80::20c:29ff:fe0a:bb01%1", "2001:db8::10"}));
  EXPECT_EQ(eth->vtIPv4GateWay, Texts{"192.168.1.1"});
  EXPECT_EQ(eth->vtIPv6GateWay, Texts{"fe80::1%1"});
  EXPECT_EQ(eth->vtIPv4DnsServer, Texts{"192.168.1.53"});
  EXPECT_EQ(eth->vtIPv6DnsServer, Texts{"2001:db8::53"});
  EXPECT_EQ(eth->vtWinsServer, Texts{"192.168.1.2"});

  // The fixture sets autoconfig=0 and netbios=0 for this adapter. eth0 says nothing about either
  // and is expected to have 1, so together they cover the default and the explicit value.
  const NetAdapterEntry* wlan = Adapter(list, "wlan0");
  ASSERT_NE(wlan, nullptr);
  EXPECT_EQ(wlan->strMacAddresses, "2-0-0-aa-bb-cc");
  EXPECT_TRUE(wlan->vtIPv4Address.empty() && wlan->vtSubnetMask.empty() && wlan->vtIPv6Address.empty())
      << "an adapter that is down lists no address";
  EXPECT_EQ(wlan->AutoConfigure, 0);
  EXPECT_EQ(wlan->NetBiosOverTcpip, 0);

  const NetAdapterEntry* ppp = Adapter(list, "ppp0");
  ASSERT_NE(ppp, nullptr);
  EXPECT_EQ(ppp->strMacAddresses, "0-11-22-33-44-55-66-77") << "all eight address bytes, no more";
  EXPECT_EQ(ppp->vtSubnetMask, Texts{"0.0.0.0"}) << "prefix length 0";
}

// Rebuilding the machine with an XP profile changes the route the collector takes, while the
// fixture files still describe the same adapters. The registry values are set after the build so
// that they belong to the XP machine.
TEST_F(Hardware, NetworkAdaptersOfXpTakeTheAddressTableRegistryGatewaysAndWins) {
  std::string problem;
  ASSERT_TRUE(sysroot::BuildMachineHere("winxp-pro-x86", &problem)) << problem;
  // ServiceName {E1} is the link from the network card to the Interfaces\\{E1} key below, where
  // the gateways are stored.
  SetText(L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\NetworkCards\\2", L"Description", L"Lab Ethernet");
  SetText(L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\NetworkCards\\2", L"ServiceName", L"{E1}");
  HKEY key = nullptr;
  ASSERT_EQ(
      RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\services\\Tcpip\\Parameters\\Interfaces\\{E1}",
                      0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
      ERROR_SUCCESS);
  const wchar_t gateways[] =
      L"192.168.1.254\0"
      L"192.168.1.253\0";
  ASSERT_EQ(RegSetValueExW(key, L"DefaultGateway", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(gateways),
                           sizeof(gateways)),
            ERROR_SUCCESS);
  RegCloseKey(key);

  std::vector<NetAdapterEntry> list;
  uint32_t error = 99;
  ASSERT_TRUE(GetNetworkAdapterInfoList(&list, &error)) << Log();
  const NetAdapterEntry* eth = Adapter(list, "eth0");
  ASSERT_NE(eth, nullptr);
  EXPECT_EQ(eth->vtSubnetMask, (Texts{"255.255.255.0", "255.255.240.0"})) << "from the address table";
  EXPECT_EQ(eth->vtIPv4GateWay, (Texts{"192.168.1.254", "192.168.1.253"})) << "from the registry";
  EXPECT_EQ(eth->vtWinsServer, Texts{"192.168.1.2"}) << "from the adapter information";
  // The fixture does give eth0 an IPv6 gateway, but on this route it is not reported.
  EXPECT_TRUE(eth->vtIPv6GateWay.empty());
}

// Calls the adapter information route directly, so the Windows 10 machine can stay. Entries are
// taken by position because their names are GUIDs here and Adapter() could not find "eth0".
TEST_F(Hardware, NetworkAdaptersOfWindows2000FromTheAdapterInformation) {
  std::vector<NetAdapterEntry> list;
  uint32_t error = 99;
  ASSERT_TRUE(GetNetworkAdaptorInfo(&list, true, &error)) << Log();
  ASSERT_GE(list.size(), 3u);
  const NetAdapterEntry& eth = list[0];
  EXPECT_EQ(eth.strAdapterName.front(), '{') << "the adapter's GUID name";
  EXPECT_EQ(eth.strAdapterDesc, "Lab Ethernet Adapter");
  EXPECT_EQ(eth.strMacAddresses, "0-c-29-a-bb-1");
  EXPECT_EQ(eth.DHCPEnabled, 1);
  EXPECT_EQ(eth.vtIPv4Address, (Texts{"192.168.1.10", "10.1.2.3"}));
  EXPECT_EQ(eth.vtSubnetMask, (Texts{"255.255.255.0", "255.255.240.0"}));
  EXPECT_EQ(eth.vtIPv4GateWay, Texts{"192.168.1.1"});
  EXPECT_EQ(eth.vtIPv4DnsServer, Texts{"192.168.1.53"});
  EXPECT_EQ(eth.vtWinsServer, Texts{"192.168.1.2"}) << "the secondary 0.0.0.0 is left out";
  EXPECT_EQ(list[1].vtWinsServer, Texts{}) << "no WINS, nothing listed";
}

// The disks must be collected first: the USB collector looks up the stick's volumes in that list
// and also changes it, as the last checks show.
TEST_F(Hardware, UsbStorageDevices) {
  std::vector<DiskEntry> disks;
  uint32_t error = 99;
  ASSERT_TRUE(GetDiskInfoList(&disks, &error));
  std::vector<UsbEntry> usb;
  ASSERT_TRUE(GetUsbDeviceList(&usb, &disks, &error)) << Log();
  EXPECT_EQ(error, 0u);
  // The fixture's fifth USB device, the input device, is not among those named because its service
  // is HidUsb and not USBSTOR.
  ASSERT_EQ(usb.size(), 1u) << "the empty reader (21), the device without a disk (5100) and the one without "
                               "vendor or serial (5101) are left out";
  const UsbEntry& stick = usb[0];
  // The ids and the serial number match the USB device's own instance id; the names match its
  // USBSTOR child, where VEN_LAB&PROD_STICK gives LAB and STICK.
  EXPECT_EQ(stick.VendorId, 0x12ABu);
  EXPECT_EQ(stick.ProductID, 0x34CDu);
  EXPECT_EQ(stick.SerialNumber, "XY7K2Q9");
  EXPECT_EQ(stick.VendorName, "LAB");
  EXPECT_EQ(stick.ProductName, "STICK");
  EXPECT_EQ(stick.DriveLetter, "E:") << "D:, which cannot be opened, comes first and is passed over";
  EXPECT_EQ(stick.StorageCapacity, 15518924800);
  ASSERT_EQ(disks[1].vtVolumes.size(), 1u);
  // The same volume has media type 12 straight after GetDiskInfoList, as the DisksAndVolumes test
  // shows. C: on the fixed disk keeps its 12.
  EXPECT_EQ(disks[1].vtVolumes[0].MediaType, 11u) << "the USB disk's volumes are removable";
  EXPECT_EQ(disks[0].vtVolumes[0].MediaType, 12u);
}

TEST_F(Hardware, UsbInstanceIds) {
  struct Case {
    const char* id;
    const char* hardwareId;
    bool accepted;
    uint32_t vendor;
    uint32_t product;
    const char* serial;
  };
  // Windows makes up the last part when a device has no serial number, so "6&1A2B3C4D&0&2" gives
  // an empty serial, whereas a tail of "ABC" is taken as one. With product 0 the revision from the
  // hardware id stands in for the serial; with both ids 0 and no revision the device is refused.
  // The cut-off "VID_12" is still accepted, as vendor 0x12 and product 0.
  const std::vector<Case> cases = {
      {"USB\\VID_12AB&PID_34CD\\XY7K2Q9", "", true, 0x12AB, 0x34CD, "XY7K2Q9"},
      {"USB\\VID_12AB&PID_34CD\\6&1A2B3C4D&0&2", "", true, 0x12AB, 0x34CD, ""},
      {"USB\\VID_12AB&PID_34CD\\6&1A2B3C4D&0&ABC", "", true, 0x12AB, 0x34CD, "ABC"},
      {"USB\\VID_12AB&PID_0000\\6&1A2B3C4D&0", "USB\\VID_12AB&PID_0000&REV_0100", true, 0x12AB, 0, "REV_0100"},
      {"USB\\VID_0000&PID_0000\\6&1A2B3C4D&0", "USB\\VID_0000&PID_0000", false, 0, 0, ""},
      {"USB\\VID_12", "", true, 0x12, 0, ""},
  };
  for (const Case& c : cases) {
    UsbEntry e;
    EXPECT_EQ(ParseUsbInstanceId(c.id, c.hardwareId, &e), c.accepted) << c.id;
    EXPECT_EQ(e.VendorId, c.vendor) << c.id;
    EXPECT_EQ(e.ProductID, c.product) << c.id;
    EXPECT_EQ(e.SerialNumber, c.serial) << c.id;
  }
  struct Valid {
    const char* id;
    bool valid;
  };
  // The part before the first backslash is free and case does not matter, but the last part must
  // not be empty, the ids must be hexadecimal, which G is not, and VID must come before PID.
  const std::vector<Valid> valid = {{"USB\\VID_12AB&PID_34CD\\X", true},
                                    {"XYZ\\vid_12ab&pid_34cd\\X", true},
                                    {"USB\\VID_12AB&PID_34CD\\", false},
                                    {"USB\\VID_12AG&PID_34CD\\X", false},
                                    {"USB\\PID_12AB&VID_34CD\\X", false}};
  for (const Valid& v : valid) EXPECT_EQ(IsValidUsbDevInstId(v.id), v.valid) << v.id;
  // Service and enumerator are compared without regard to case. The second call fails on the
  // service "disk" alone.
  EXPECT_TRUE(IsDeviceOk("USB\\VID_12AB&PID_34CD\\X", "usbstor", "usb"));
  EXPECT_FALSE(IsDeviceOk("USB\\VID_12AB&PID_34CD\\X", "disk", "USB"));

  std::string vendor;
  std::string product;
  ParseUsbDiskId("USBSTOR\\DISK&VEN_LAB&PROD_STICK&REV_1.00\\XY7K2Q9&0", vendor, product);
  EXPECT_EQ(vendor, "LAB");
  EXPECT_EQ(product, "STICK");
  // Both strings still hold LAB and STICK from the call above, so this also checks that an id
  // without those parts empties them.
  ParseUsbDiskId("USBSTOR\\DISK&REV_1.00\\X", vendor, product);
  EXPECT_EQ(vendor, "");
  EXPECT_EQ(product, "");
}

}  // namespace
}  // namespace inventory_test
