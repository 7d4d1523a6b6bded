/*
 * Holds the text of a simulated machine and writes it below a temporary system root, at the paths
 * the platform layer names for its fixtures. The constants describe one machine between them: a
 * device's "parent" names another device's id, and its "disk" is a disk number in the storage
 * text, so a change to one often needs the same change in the other. Accounts take a different
 * road, through registry values, and belong after the machine's registry has been built. The
 * volume sizes come from neither: a file system wrapper overrides what the host answers for as
 * long as it is installed.
 */
#include "inventory/tests/fixture_machine.h"

#include "platform/devices/devtree.h"
#include "platform/netinfo/adapters.h"
#include "platform/registry/registry.h"

namespace inventory_test {

// eth0: two IPv4 networks (/24 and /20), IPv6 with a link-local scope, DNS, WINS, DHCP.
// wlan0: down. ppp0: a /0 address and an 8-byte hardware address. tun0: a tunnel, never listed.
const char* const kFixtureAdapters =
    "eth0 00-0C-29-0A-BB-01 192.168.1.10/24,10.1.2.3/20 192.168.1.1 Lab Ethernet Adapter\n"
    "+ ipv6=fe80::20c:29ff:fe0a:bb01/64,2001:db8::10/64 gw6=fe80::1 dns=192.168.1.53,2001:db8::53\n"
    "+ wins=192.168.1.2 dhcp=1\n"
    "wlan0 02-00-00-AA-BB-CC 10.9.9.9/32 - Lab Wireless Adapter\n"
    "+ state=down autoconfig=0 netbios=0\n"
    "ppp0 00-11-22-33-44-55-66-77 172.16.0.5/0 - Lab Dial-up Link\n"
    "tun0 00 10.8.0.2/24 - Lab VPN Tunnel\n"
    "+ type=131\n";

// The two USBSTOR entries link a USB device to a disk of kFixtureStorage. The one with serial
// XY7K2Q9 leads to disk 1 and so to volume E:, the other to disk 2, which has no medium. The
// USBSTOR-service devices on ports 3 and 4 have no such child, and the last USB entry has the
// service HidUsb. The second audio device carries neither description nor friendly name, which
// gives the collectors a device they cannot name.
const char* const kFixtureDevices = R"([
  {"id": "PCI\\VEN_15AD&DEV_0405\\3&2411E6FE&0&78", "class": "{4d36e968-e325-11ce-bfc1-08002be10318}",
   "className": "Display", "description": "Lab VGA Adapter", "friendlyName": "Lab Display Adapter"},
  {"id": "HDAUDIO\\FUNC_01&VEN_15AD&DEV_1975\\4&1", "class": "{4d36e96c-e325-11ce-bfc1-08002be10318}",
   "className": "MEDIA", "description": "Lab High Definition Audio"},
  {"id": "HDAUDIO\\FUNC_01&VEN_15AD&DEV_1976\\4&2", "class": "{4d36e96c-e325-11ce-bfc1-08002be10318}",
   "className": "MEDIA"},
  {"id": "DISPLAY\\LAB0001\\5&1", "class": "{4d36e96e-e325-11ce-bfc1-08002be10318}", "className": "Monitor",
   "description": "Generic PnP Monitor", "friendlyName": "LAB 24W"},
  {"id": "SCSI\\CDROM&VEN_LAB&PROD_DVD\\5&2", "class": "{4d36e965-e325-11ce-bfc1-08002be10318}",
   "className": "CDROM", "friendlyName": "LAB DVD-RW"},
  {"id": "SWD\\PRINTENUM\\{1}", "class": "{0ecef634-6ef0-472a-8085-5ad023ecbccd}", "className": "PrintQueue",
   "friendlyName": "A print queue"},
  {"id": "USB\\VID_12AB&PID_34CD\\XY7K2Q9", "class": "{36fc9e60-c465-11cf-8056-444553540000}", "className": "USB",
   "service": "USBSTOR", "hardwareIds": ["USB\\VID_12AB&PID_34CD&REV_0100"], "description": "USB Mass Storage Device",
   "enumerator": "USB", "location": "Port_#0001.Hub_#0001"},
  {"id": "USBSTOR\\DISK&VEN_LAB&PROD_STICK&REV_1.00\\XY7K2Q9&0", "class": "{4d36e967-e325-11ce-bfc1-08002be10318}",
   "parent": "USB\\VID_12AB&PID_34CD\\XY7K2Q9", "disk": 1},
  {"id": "USB\\VID_0BDA&PID_0129\\20100201396000000", "class": "{36fc9e60-c465-11cf-8056-444553540000}",
   "className": "USB", "service": "USBSTOR", "hardwareIds": ["USB\\VID_0BDA&PID_0129&REV_3960"],
   "description": "USB Mass Storage Device", "enumerator": "USB", "location": "Port_#0002.Hub_#0001"},
  {"id": "USBSTOR\\DISK&VEN_GENERIC-&PROD_SD_MMC&REV_1.00\\20100201396000000&0",
   "class": "{4d36e967-e325-11ce-bfc1-08002be10318}", "parent": "USB\\VID_0BDA&PID_0129\\20100201396000000", "disk": 2},
  {"id": "USB\\VID_0000&PID_0000\\6&1A2B3C4D&0", "class": "{36fc9e60-c465-11cf-8056-444553540000}",
   "className": "USB", "service": "USBSTOR", "hardwareIds": ["USB\\VID_0000&PID_0000"], "description": "Odd device",
   "enumerator": "USB", "location": "Port_#0003.Hub_#0001"},
  {"id": "USB\\VID_0C45&PID_6366\\6&2B3C4D5E&0&4", "class": "{36fc9e60-c465-11cf-8056-444553540000}",
   "className": "USB", "service": "USBSTOR", "hardwareIds": ["USB\\VID_0C45&PID_6366&REV_0100"],
   "description": "USB Mass Storage Device", "enumerator": "USB", "location": "Port_#0004.Hub_#0001"},
  {"id": "USB\\VID_046D&PID_C077\\5&3", "class": "{36fc9e60-c465-11cf-8056-444553540000}", "className": "USB",
   "service": "HidUsb", "description": "USB Input Device"}
])";

// Disk 0 fixed; disk 1 the USB stick (its volume E: reports fixed media); disk 2 the empty card reader.
// D: cannot be opened (it comes before E: in drive order), F: is locked, G: is an optical drive.
const char* const kFixtureStorage = R"({
  "disks": [{"number": 0, "size": 256060514304}, {"number": 1, "size": 15518924800, "removable": true},
            {"number": 2, "size": 0, "noMedium": true, "removable": true}],
  "volumes": [{"letter": "C", "disk": 0, "fileSystem": "NTFS"},
              {"letter": "D", "disk": 0, "fileSystem": "NTFS", "openable": false},
              {"letter": "E", "disk": 1, "fileSystem": "FAT32", "media": 12, "driveType": 2},
              {"letter": "F", "disk": 0, "fileSystem": "NTFS", "locked": true},
              {"letter": "G", "fileSystem": "CDFS", "driveType": 5, "media": 0}]
})";

// The last two names differ in case and in what follows: "Fax" is dropped by the printer collector
// while "fax-gateway" is kept. With the XPS writer dropped as well, two of the four remain. Only
// the first has a location, so the other shows what a missing one turns into.
const char* const kFixturePrinters = R"([
  {"name": "Office Laser", "location": "Room 4"}, {"name": "Microsoft XPS Document Writer"},
  {"name": "Fax"}, {"name": "fax-gateway"}
])";

// Asks the wrapped file system first, so a path that does not exist below the root still fails
// with its own result. That is why the volumes need real drive folders such as e/. Only a
// successful answer has its sizes replaced.
int FixedVolumes::StatVfs(const std::string& path, struct statvfs* st) {
  const int rc = plat::HostFsWrapper::StatVfs(path, st);
  if (rc != 0) return rc;
  // The block counts are in units of f_frsize, so these values belong together: 62,500,000 x 4096
  // is 256,000,000,000 bytes in all and 25,000,000 x 4096 is 102,400,000,000 free. f_bfree and
  // f_bavail are equal, so the free space is the same whichever of them a caller reads.
  st->f_frsize = 4096;
  st->f_bsize = 4096;
  st->f_blocks = 62500000;
  st->f_bfree = 25000000;
  st->f_bavail = 25000000;
  return 0;
}

namespace {

// RegCreateKeyExW opens the key if it exists and otherwise creates it with its missing parents, so
// callers can name a deep path at once.
void SetDword(const std::wstring& key, const wchar_t* name, DWORD value) {
  HKEY handle = nullptr;
  RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &handle, nullptr);
  RegSetValueExW(handle, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
  RegCloseKey(handle);
}

}  // namespace

// Each user is a key below Users with four numbers, and each group a key below Groups whose
// Members value lists user names. Pass::SetUp calls this after Machine::SetUp, so that the keys
// land in the machine just built.
void AddFixtureAccounts() {
  constexpr const wchar_t* kAccounts = L"SYSTEM\\SimulatedMachine\\Accounts\\";
  struct Account {
    const wchar_t* name;
    DWORD rid;
    DWORD privilege;
    DWORD flags;
    DWORD lastLogon;
  };
  // 501 is the relative id Windows gives its built-in guest account. The 2 in Guest's flags is
  // what makes it disabled; ana's 0 leaves her enabled.
  for (const Account& a : {Account{L"ana", 1001, 2, 0, 1700000000}, Account{L"Guest", 501, 0, 2, 0}}) {
    const std::wstring key = std::wstring(kAccounts) + L"Users\\" + a.name;
    SetDword(key, L"Rid", a.rid);
    SetDword(key, L"Privilege", a.privilege);
    SetDword(key, L"Flags", a.flags);
    SetDword(key, L"LastLogon", a.lastLogon);
  }
  // Membership is by name alone, so a member here has to be spelled as in the user list above.
  for (const auto& [group, member] :
       {std::pair<const wchar_t*, const wchar_t*>{L"Administrators", L"ana"}, {L"Guests", L"Guest"}}) {
    // A REG_MULTI_SZ value ends each string with a null and the whole list with one more. Both are
    // added by hand because size() does not count the string's own terminator: "ana" gives 5
    // characters, and the call below takes that length in bytes.
    const std::wstring all = std::wstring(member) + L'\0' + L'\0';
    HKEY handle = nullptr;
    RegCreateKeyExW(HKEY_LOCAL_MACHINE, (std::wstring(kAccounts) + L"Groups\\" + group).c_str(), 0, nullptr, 0,
                    KEY_ALL_ACCESS, nullptr, &handle, nullptr);
    RegSetValueExW(handle, L"Members", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(all.data()),
                   static_cast<DWORD>(all.size() * sizeof(WCHAR)));
    RegCloseKey(handle);
  }
}

// Writes files only and leaves the registry alone. A test may overwrite one of these files
// afterwards to change a single part, as the hardware tests do with printers and storage.
void WriteFixtureMachine(const plat::testing::TempSysroot& root) {
  using plat::testing::WriteHostFile;
  // The class name becomes the file name: Win32_BIOS is written to hardware/Win32_BIOS.json, as an
  // array with one object per instance.
  auto wmi = [&root](const char* name, const char* json) {
    WriteHostFile(root.Host(std::string("hardware/") + name + ".json"), json);
  };
  wmi("Win32_BIOS", R"([{"SMBIOSPresent":true,"Manufacturer":"Orlen","SMBIOSBIOSVersion":"1.42",
      "ReleaseDate":"20190815000000.000000+000","SerialNumber":"SN-1","BIOSVersion":["a","b","c"]}])");
  wmi("Win32_Processor", R"([{"Manufacturer":"Kestrel","Name":"Kestrel 9 7700","MaxClockSpeed":3800,
      "NumberOfCores":8,"NumberOfLogicalProcessors":16,"Version":"v1"}])");
  wmi("Win32_BaseBoard", R"([{"Caption":"Base Board","SerialNumber":"BB-1","Manufacturer":"Maker","Model":null,
      "Product":"Board 9"}])");
  wmi("Win32_ComputerSystem", R"([{"Manufacturer":"Kestrel","Model":"KS-200"}])");
  // The two modules add up to 17,179,869,184 bytes, the same as totalPhys in the memory fixture
  // below; keep the two in step. The capacities are strings because WMI hands 64-bit integers to
  // its clients as text.
  wmi("Win32_PhysicalMemory", R"([{"Capacity":"8589934592","DeviceLocator":"DIMM 0"},
      {"Capacity":"8589934592","DeviceLocator":"DIMM 1"}])");
  // This figure is in kilobytes: the hardware test expects 18,415,628 x 1024 = 18,857,603,072
  // bytes.
  wmi("Win32_OperatingSystem", R"([{"TotalVirtualMemorySize":"18415628"}])");
  WriteHostFile(root.Host(plat::netinfo::kAdaptersFixture), kFixtureAdapters);
  WriteHostFile(root.Host(plat::devices::kDevicesFixture), kFixtureDevices);
  WriteHostFile(root.Host(plat::devices::kStorageFixture), kFixtureStorage);
  WriteHostFile(root.Host(plat::devices::kPrintersFixture), kFixturePrinters);
  WriteHostFile(root.Host(plat::devices::kMemoryFixture), R"({"totalPhys": 17179869184, "availPhys": 8589934592})");
  // The volumes' free space is the host folder's of each drive.
  WriteHostFile(root.Host("e/.keep"), "");
}

}  // namespace inventory_test
