/*
 * Describes the machine's devices, disks, volumes and memory in Windows terms, read from Linux
 * sysfs and procfs or from JSON fixtures under the system root. ListDevices, ReadStorage and
 * ReadMemory each ask ReadFixture first: a fixture that was read decides the answer, and a
 * malformed one ends in ERROR_INVALID_DATA instead of falling back to the host. Without a fixture,
 * HostDevices lets the bus scanners append to one vector, and HostStorage numbers the disks and
 * ties drive letters to them through the mount table. Both sides take disk numbers from the order
 * of HostDiskNames, so a device's disk and a storage disk's number agree only while that order is
 * shared.
 */
#include "platform/devices/devtree.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <sstream>

#include <json/json.h>

extern "C" {
#include <pci/pci.h>
}

#include "platform/base/hostread.h"
#include "platform/base/paths.h"
#include "platform/base/textconv.h"

namespace plat::devices {
namespace {

// A file that cannot be read and an empty one both give an empty string, which the numeric callers
// then parse as 0.
std::string Attribute(const std::string& folder, const char* name) {
  std::string bytes;
  return ReadSmallHostFile(folder + "/" + name, bytes) ? TrimBlanks(bytes) : std::string();
}

std::vector<std::string> Entries(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return names;
  while (dirent* e = readdir(dir)) {
    // Skipping names with a leading dot also drops "." and "..".
    if (e->d_name[0] != '.') names.emplace_back(e->d_name);
  }
  closedir(dir);
  // readdir promises no order, and disk numbers are positions in this list, so the sort keeps them
  // stable between calls.
  std::sort(names.begin(), names.end());
  return names;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

std::wstring Wide(const std::string& text) { return Utf8ToWideLossy(text); }

std::string Upper(std::string text) {
  // toupper is undefined for negative values, hence the step through unsigned char for bytes above
  // 0x7F.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// A SCSI inquiry text as the system writes it into a device id: blanks become "_".
std::string IdPart(std::string text) {
  // Trimming comes first so that the padding of fixed-width inquiry fields does not turn into
  // underscores. "&" and "\" separate the parts of a device id and are replaced too: "A&B C  "
  // becomes "A_B_C".
  text = TrimBlanks(text);
  for (char& c : text) {
    if (c == ' ' || c == '&' || c == '\\' || static_cast<unsigned char>(c) < 0x20) c = '_';
  }
  return text;
}

// Device setup classes. The scanners set className beside these, so the identifier and the text
// have to change together.
const GUID kDisplay = {0x4d36e968, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};
const GUID kMedia = {0x4d36e96c, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};
const GUID kMonitor = {0x4d36e96e, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};
const GUID kCdrom = {0x4d36e965, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};
const GUID kUsb = {0x36fc9e60, 0xc465, 0x11cf, {0x80, 0x56, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
const GUID kDiskDrive = {0x4d36e967, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};

// Names from pci.ids through libpci; the numbers when it has none.
class PciNames {
 public:
  PciNames() : access_(pci_alloc()) {
    if (access_ != nullptr) pci_init(access_);
  }
  ~PciNames() {
    if (access_ != nullptr) pci_cleanup(access_);
  }
  // The destructor frees access_, so a copy would free it a second time.
  PciNames(const PciNames&) = delete;
  PciNames& operator=(const PciNames&) = delete;
  std::string Name(unsigned vendor, unsigned device) {
    char buffer[256] = {};
    // PCI_LOOKUP_NO_NUMBERS makes libpci return null for an unknown device instead of a text of
    // its own, which leads to the fallback below: vendor 0x1234 and device 0xab give "PCI device
    // 1234:00ab".
    if (access_ != nullptr &&
        pci_lookup_name(access_, buffer, sizeof(buffer), PCI_LOOKUP_VENDOR | PCI_LOOKUP_DEVICE | PCI_LOOKUP_NO_NUMBERS,
                        vendor, device) != nullptr &&
        buffer[0] != '\0') {
      return buffer;
    }
    std::snprintf(buffer, sizeof(buffer), "PCI device %04x:%04x", vendor, device);
    return buffer;
  }

 private:
  pci_access* access_;
};

void AddPciDevices(const std::string& host, std::vector<Device>& devices) {
  const std::string bus = host + "/sys/bus/pci/devices";
  PciNames names;
  for (const std::string& slot : Entries(bus)) {
    const std::string folder = bus + "/" + slot;
    const unsigned long cls = std::strtoul(Attribute(folder, "class").c_str(), nullptr, 16);
    const unsigned vendor = static_cast<unsigned>(std::strtoul(Attribute(folder, "vendor").c_str(), nullptr, 16));
    const unsigned device = static_cast<unsigned>(std::strtoul(Attribute(folder, "device").c_str(), nullptr, 16));
    // The class is a 24-bit number: base class, subclass, programming interface. 0x030000 >> 16 is
    // 0x03, a display controller; 0x040300 >> 8 is 0x0403, an audio device. Other PCI devices are
    // left out.
    const bool display = (cls >> 16) == 0x03;
    const bool audio = (cls >> 8) == 0x0401 || (cls >> 8) == 0x0403;
    if (!display && !audio) continue;
    char id[96];
    std::snprintf(id, sizeof(id), "PCI\\VEN_%04X&DEV_%04X\\%s", vendor, device, Upper(slot).c_str());
    Device d;
    d.id = Wide(id);
    d.classGuid = display ? kDisplay : kMedia;
    d.className = display ? L"Display" : L"MEDIA";
    d.description = Wide(names.Name(vendor, device));
    d.enumerator = L"PCI";
    d.location = Wide("PCI slot " + slot);
    // The buffer can be reused because d.id already holds its own wide copy. The hardware id is
    // the device id without the slot, so two equal cards share it while their ids differ.
    std::snprintf(id, sizeof(id), "PCI\\VEN_%04X&DEV_%04X", vendor, device);
    d.hardwareIds = {Wide(id)};
    const std::string driver = Attribute(folder, "uevent");
    if (const size_t at = driver.find("DRIVER="); at != std::string::npos) {
      // The value runs from behind the 7 characters of "DRIVER=" to the line end. In
      // "DRIVER=abc\n" at offset 0 the break is at 10, so 3 characters are taken. With no break,
      // npos gives a huge count that substr cuts at the end of the text. A device without a bound
      // driver keeps service unset.
      d.service = Wide(driver.substr(at + 7, driver.find('\n', at) - at - 7));
    }
    devices.push_back(std::move(d));
  }
}

// The monitor name of an EDID block (descriptor 0xFC), empty when it carries none.
std::string EdidName(const std::string& edid) {
  if (edid.size() < 128) return {};
  // The base block holds four 18-byte descriptors at 54, 72, 90 and 108; the last ends at 126,
  // before the extension count and the checksum.
  for (size_t at = 54; at + 18 <= 126; at += 18) {
    const auto* d = reinterpret_cast<const unsigned char*>(edid.data() + at);
    // Two leading zero bytes mark a descriptor that is not a video timing, and only then is byte 3
    // a tag. The text takes the last 13 bytes and ends with a line break when it is shorter.
    if (d[0] == 0 && d[1] == 0 && d[3] == 0xFC) {
      std::string name(reinterpret_cast<const char*>(d + 5), 13);
      name = name.substr(0, name.find('\n'));
      return TrimBlanks(name);
    }
  }
  return {};
}

void AddMonitors(const std::string& host, std::vector<Device>& devices) {
  const std::string drm = host + "/sys/class/drm";
  for (const std::string& connector : Entries(drm)) {
    std::string edid;
    // Connectors are named like "card0-HDMI-A-1"; entries without a hyphen, such as "card0", are
    // the cards themselves.
    if (connector.find('-') == std::string::npos || !ReadSmallHostFile(drm + "/" + connector + "/edid", edid)) continue;
    const std::string name = EdidName(edid);
    // A connector with nothing attached has an empty edid. The check must also precede the reads
    // of bytes 8 to 11 below.
    if (edid.size() < 128) continue;
    char code[16];
    const auto* b = reinterpret_cast<const unsigned char*>(edid.data());
    // Bytes 8 and 9 pack three 5-bit letters, with 1 for "A", so "@" is the base. 0x04 0x43 splits
    // into 1, 2, 3 and gives "ABC". The product code is little-endian, so its high byte 11 is
    // printed first: 0x34 0x12 gives "1234".
    std::snprintf(code, sizeof(code), "%c%c%c%02X%02X", '@' + ((b[8] >> 2) & 0x1F),
                  '@' + (((b[8] & 3) << 3) | (b[9] >> 5)), '@' + (b[9] & 0x1F), b[11], b[10]);
    Device d;
    d.id = Wide(std::string("DISPLAY\\") + code + "\\" + Upper(connector));
    d.classGuid = kMonitor;
    d.className = L"Monitor";
    d.hardwareIds = {Wide(std::string("MONITOR\\") + code)};
    d.description = L"Generic PnP Monitor";
    if (!name.empty()) d.friendlyName = Wide(name);
    d.service = L"monitor";
    d.enumerator = L"DISPLAY";
    devices.push_back(std::move(d));
  }
}

void AddOpticalDrives(const std::string& host, std::vector<Device>& devices) {
  const std::string block = host + "/sys/class/block";
  for (const std::string& name : Entries(block)) {
    if (name.compare(0, 2, "sr") != 0) continue;
    const std::string dev = block + "/" + name + "/device";
    const std::string vendor = IdPart(Attribute(dev, "vendor"));
    const std::string model = IdPart(Attribute(dev, "model"));
    Device d;
    d.id = Wide("SCSI\\CDROM&VEN_" + vendor + "&PROD_" + model + "\\" + Upper(name));
    d.classGuid = kCdrom;
    d.className = L"CDROM";
    d.hardwareIds = {Wide("SCSI\\CdRom" + vendor + model)};
    d.description = L"CD-ROM Drive";
    // The display name uses the raw attributes, so it keeps the inner blanks that IdPart replaces
    // in the ids.
    d.friendlyName = Wide(TrimBlanks(Attribute(dev, "vendor") + " " + Attribute(dev, "model")));
    d.service = L"cdrom";
    d.enumerator = L"SCSI";
    devices.push_back(std::move(d));
  }
}

// The whole disks of the host, in name order; their place is the physical drive number.
std::vector<std::string> HostDiskNames(const std::string& host) {
  std::vector<std::string> names;
  for (const std::string& name : Entries(host + "/sys/block")) {
    bool skip = false;
    // Skipped names take no number: loop0, sda, sdb gives sda number 0 and sdb number 1. The order
    // is by bytes, so nvme0n1 comes before sda. Changing this list renumbers the disks in both the
    // device list and the storage.
    for (const char* prefix : {"loop", "ram", "zram", "sr", "nbd", "fd"}) {
      skip = skip || name.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
    }
    if (!skip) names.push_back(name);
  }
  return names;
}

// The SCSI disk (sdX) below a USB device's folder, found through the block class links.
std::string DiskBelow(const std::string& host, const std::string& usbFolder, std::string& scsiFolder) {
  char real[PATH_MAX];
  // Both folders are reached through links, so only their resolved paths show whether one lies
  // inside the other.
  if (realpath(usbFolder.c_str(), real) == nullptr) return {};
  const std::string usbReal = real;
  for (const std::string& name : HostDiskNames(host)) {
    if (realpath((host + "/sys/block/" + name + "/device").c_str(), real) == nullptr) continue;
    const std::string dev = real;
    // The added slash keeps the device at port "1-1" from claiming a disk below "1-10". The first
    // match in name order wins, and scsiFolder is written only then.
    if (dev.compare(0, usbReal.size() + 1, usbReal + "/") == 0) {
      scsiFolder = dev;
      return name;
    }
  }
  return {};
}

void AddUsbDevices(const std::string& host, std::vector<Device>& devices) {
  const std::string bus = host + "/sys/bus/usb/devices";
  const auto disks = HostDiskNames(host);
  for (const std::string& name : Entries(bus)) {
    if (name.find(':') != std::string::npos || name.compare(0, 3, "usb") == 0) continue;  // interfaces, hubs' roots
    const std::string folder = bus + "/" + name;
    const std::string vid = Upper(Attribute(folder, "idVendor"));
    const std::string pid = Upper(Attribute(folder, "idProduct"));
    if (vid.empty() || pid.empty()) continue;
    std::string serial = Attribute(folder, "serial");
    // A serial number holding "\" or "&" would break up the id, so it counts as missing. The
    // device at "1-2" then gets the instance "6&1-2&0", which changes when it is plugged in
    // elsewhere.
    const bool usableSerial = !serial.empty() && serial.find_first_of("\\&") == std::string::npos;
    // A device without a serial number gets an id of its place, as the system makes one.
    const std::string instance = usableSerial ? serial : "6&" + Upper(name) + "&0";
    bool storage = false;
    for (const std::string& sub : Entries(folder)) {
      // Drivers bind to a USB device's interfaces, the subfolders with a colon such as "1-2:1.0",
      // so storage is recognised by their uevent and not by the device's own.
      if (sub.find(':') == std::string::npos) continue;
      const std::string uevent = Attribute(folder + "/" + sub, "uevent");
      storage = storage || uevent.find("DRIVER=usb-storage") != std::string::npos ||
                uevent.find("DRIVER=uas") != std::string::npos;
    }
    Device d;
    d.id = Wide("USB\\VID_" + vid + "&PID_" + pid + "\\" + instance);
    d.classGuid = kUsb;
    d.className = L"USB";
    d.hardwareIds = {Wide("USB\\VID_" + vid + "&PID_" + pid + "&REV_" + Upper(Attribute(folder, "bcdDevice"))),
                     Wide("USB\\VID_" + vid + "&PID_" + pid)};
    const std::string product = Attribute(folder, "product");
    d.description = Wide(storage ? "USB Mass Storage Device" : (product.empty() ? "USB Device" : product));
    d.enumerator = L"USB";
    d.location = Wide("Port_#" + name);
    if (storage) d.service = L"USBSTOR";
    // Copied before the move below empties d; the disk entry needs it to point to its USB parent.
    const std::wstring parentId = d.id;
    devices.push_back(std::move(d));
    if (!storage) continue;
    std::string scsi;
    const std::string disk = DiskBelow(host, folder, scsi);
    // A storage device whose disk has not appeared is still listed, just without the child entry.
    if (disk.empty()) continue;
    Device child;
    const std::string vendor = IdPart(Attribute(scsi, "vendor"));
    const std::string model = IdPart(Attribute(scsi, "model"));
    const std::string rev = IdPart(Attribute(scsi, "rev"));
    child.id = Wide("USBSTOR\\DISK&VEN_" + vendor + "&PROD_" + model + "&REV_" + rev + "\\" + instance + "&0");
    child.classGuid = kDiskDrive;
    child.className = L"DiskDrive";
    child.hardwareIds = {Wide("USBSTOR\\Disk" + vendor + model + rev)};
    child.description = L"Disk drive";
    child.friendlyName = Wide(TrimBlanks(Attribute(scsi, "vendor") + " " + Attribute(scsi, "model")) + " USB Device");
    child.service = L"disk";
    child.enumerator = L"USBSTOR";
    child.parentId = parentId;
    // The position in HostDiskNames order is the number HostStorage gives the same disk.
    child.disk = static_cast<int>(std::find(disks.begin(), disks.end(), disk) - disks.begin());
    devices.push_back(std::move(child));
  }
}

// A missing member and one that is not a string both count as absent. v must be an object, which
// ParseDevices checks before calling.
std::optional<std::wstring> OptionalText(const Json::Value& v, const char* member) {
  if (!v.isMember(member) || !v[member].isString()) return std::nullopt;
  return Wide(v[member].asString());
}

bool ParseJson(const std::string& text, Json::Value& root) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  return reader->parse(text.data(), text.data() + text.size(), &root, &errors);
}

bool ParseDevices(const std::string& text, std::vector<Device>& devices) {
  Json::Value root;
  if (!ParseJson(text, root) || !root.isArray()) return false;
  for (const Json::Value& v : root) {
    Device d;
    // isObject has to come first, since jsoncpp rejects a lookup by name on other kinds of value.
    // One bad entry fails the whole list; entries already appended stay in the vector, and
    // ListDevices clears them.
    if (!v.isObject() || !v["id"].isString() || !v["class"].isString() ||
        !ParseGuid(v["class"].asString(), d.classGuid)) {
      return false;
    }
    d.id = Wide(v["id"].asString());
    d.className = OptionalText(v, "className").value_or(L"");
    d.service = OptionalText(v, "service");
    d.description = OptionalText(v, "description");
    d.friendlyName = OptionalText(v, "friendlyName");
    d.enumerator = OptionalText(v, "enumerator");
    d.location = OptionalText(v, "location");
    d.parentId = OptionalText(v, "parent").value_or(L"");
    if (v["hardwareIds"].isArray()) {
      for (const Json::Value& h : v["hardwareIds"]) d.hardwareIds.push_back(Wide(h.asString()));
    }
    if (v["disk"].isInt()) d.disk = v["disk"].asInt();
    devices.push_back(std::move(d));
  }
  return true;
}

bool ParseStorage(const std::string& text, Storage& storage) {
  Json::Value root;
  if (!ParseJson(text, root) || !root.isObject()) return false;
  // A missing "disks" or "volumes" member is a null value and loops zero times, so a fixture may
  // give only one of them.
  for (const Json::Value& v : root["disks"]) {
    if (!v["number"].isUInt()) return false;
    Disk d;
    d.number = v["number"].asUInt();
    d.size = v["size"].isUInt64() ? v["size"].asUInt64() : 0;
    d.noMedium = v["noMedium"].asBool();
    d.removable = v["removable"].asBool();
    storage.disks.push_back(d);
  }
  for (const Json::Value& v : root["volumes"]) {
    const std::string letter = v["letter"].asString();
    if (letter.size() != 1 || !std::isalpha(static_cast<unsigned char>(letter[0]))) return false;
    Volume vol;
    vol.letter = static_cast<wchar_t>(std::toupper(static_cast<unsigned char>(letter[0])));
    // Absent members take defaults: no disk is -1, media is 12, the drive type is 3, and a volume
    // is openable unless the fixture says otherwise. Letters are stored in upper case, so "c"
    // becomes "C".
    vol.disk = v["disk"].isInt() ? v["disk"].asInt() : -1;
    vol.fileSystem = Wide(v["fileSystem"].asString());
    vol.media = v["media"].isInt() ? v["media"].asInt() : 12;
    vol.driveType = v["driveType"].isUInt() ? v["driveType"].asUInt() : 3;
    vol.locked = v["locked"].asBool();
    vol.openable = !v.isMember("openable") || v["openable"].asBool();
    storage.volumes.push_back(vol);
  }
  // The fixture may list volumes in any order; they are handed out by letter, while disks keep the
  // order of the fixture.
  std::sort(storage.volumes.begin(), storage.volumes.end(),
            [](const Volume& a, const Volume& b) { return a.letter < b.letter; });
  return true;
}

struct Mount {
  std::string point;
  std::string type;
  unsigned major = 0;
  unsigned minor = 0;
};

// The mount holding a host path: the longest mount point that is a prefix of it.
std::optional<Mount> MountOf(const std::string& host, const std::string& path) {
  std::string table;
  if (!ReadSmallHostFile(host + "/proc/self/mountinfo", table)) return std::nullopt;
  std::optional<Mount> best;
  std::istringstream lines(table);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string id, parent, numbers, root, point;
    if (!(words >> id >> parent >> numbers >> root >> point)) continue;
    std::string word;
    // A mountinfo line has a varying number of optional fields before the lone "-", so the file
    // system type can only be found by skipping to that mark.
    while (words >> word && word != "-") {
    }
    std::string type;
    words >> type;
    // The slash added to the mount point keeps "/mnt" from holding "/mnt2/x". The root needs its
    // own case, because "/" plus a slash would match nothing.
    const bool holds = path == point || point == "/" || path.compare(0, point.size() + 1, point + "/") == 0;
    // Only a strictly longer earlier match is kept. At equal length the later line replaces it,
    // since a later mount on the same point hides the one below.
    if (!holds || (best && best->point.size() > point.size())) continue;
    Mount m;
    m.point = point;
    m.type = type;
    std::sscanf(numbers.c_str(), "%u:%u", &m.major, &m.minor);
    best = m;
  }
  return best;
}

// The whole disk's name of a block device number ("sda" for sda2), empty when it is none.
std::string DiskOfDevice(const std::string& host, unsigned major, unsigned minor) {
  char real[PATH_MAX];
  const std::string link = host + "/sys/dev/block/" + std::to_string(major) + ":" + std::to_string(minor);
  if (realpath(link.c_str(), real) == nullptr) return {};
  std::string path = real;
  // For 8:2 the link resolves to a path ending in "sda/sda2". A partition's folder has a
  // "partition" file and lies inside its disk's folder, so cutting the last part leaves "sda". A
  // whole disk keeps its path.
  if (Exists(path + "/partition")) path = path.substr(0, path.rfind('/'));
  return path.substr(path.rfind('/') + 1);
}

}  // namespace

bool ParseGuid(const std::string& text, GUID& guid) {
  unsigned d1 = 0, d2 = 0, d3 = 0, b[8] = {};
  int used = 0;
  // The 38 characters are 32 digits, 4 hyphens and 2 braces. sscanf returns 11 even when the
  // closing brace is missing, as neither a literal nor %n is counted; used stays 0 then and
  // exposes it. guid is written only on success.
  if (text.size() != 38 ||
      std::sscanf(text.c_str(), "{%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x}%n", &d1, &d2, &d3, &b[0], &b[1], &b[2], &b[3],
                  &b[4], &b[5], &b[6], &b[7], &used) != 11 ||
      used != 38) {
    return false;
  }
  guid.Data1 = d1;
  guid.Data2 = static_cast<WORD>(d2);
  guid.Data3 = static_cast<WORD>(d3);
  for (int i = 0; i < 8; ++i) guid.Data4[i] = static_cast<BYTE>(b[i]);
  return true;
}

std::optional<std::string> ReadFixture(const char* relative) {
  const auto root = SysrootDir();
  std::string bytes;
  // No system root and an unreadable file both give nullopt, which callers take as "no fixture"
  // and go on to the host.
  if (!root || !ReadSmallHostFile(*root + "/" + relative, bytes)) return std::nullopt;
  return bytes;
}

// An empty host means the running machine, as the paths then begin with "/sys". A USB disk follows
// directly after its parent device.
std::vector<Device> HostDevices(const std::string& host) {
  std::vector<Device> devices;
  AddPciDevices(host, devices);
  AddMonitors(host, devices);
  AddOpticalDrives(host, devices);
  AddUsbDevices(host, devices);
  return devices;
}

Storage HostStorage(const std::string& host, const std::string& sysroot) {
  Storage storage;
  const auto names = HostDiskNames(host);
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string folder = host + "/sys/block/" + names[i];
    Disk d;
    d.number = static_cast<uint32_t>(i);
    d.name = names[i];
    // sysfs counts in units of 512 bytes whatever the disk's own sector size: 2048 gives 1048576
    // bytes.
    d.size = std::strtoull(Attribute(folder, "size").c_str(), nullptr, 10) * 512;
    d.removable = Attribute(folder, "removable") == "1";
    // Size 0 means an empty drive only when the disk is removable; a fixed disk of size 0 is not
    // marked.
    d.noMedium = d.size == 0 && d.removable;
    storage.disks.push_back(d);
  }
  for (const std::string& entry : Entries(sysroot)) {
    if (entry.size() != 1 || !std::isalpha(static_cast<unsigned char>(entry[0]))) continue;
    struct stat st {};
    const std::string path = sysroot + "/" + entry;
    // stat follows links, so a one-letter link to a directory counts as a drive as well.
    if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    Volume v;
    v.letter = static_cast<wchar_t>(std::toupper(static_cast<unsigned char>(entry[0])));
    char real[PATH_MAX];
    // MountOf compares plain text, so links have to be resolved first; otherwise a drive linked to
    // another disk would be assigned to the mount holding the link.
    const auto mount = MountOf(host, realpath(path.c_str(), real) != nullptr ? real : path);
    if (mount) {
      v.fileSystem = Wide(mount->type);
      const std::string disk = DiskOfDevice(host, mount->major, mount->minor);
      const auto at = std::find(names.begin(), names.end(), disk);
      // File systems without a disk in the list, such as network mounts, keep the file system name
      // but leave the volume's disk, media and drive type at their defaults.
      if (!disk.empty() && at != names.end()) {
        v.disk = static_cast<int>(at - names.begin());
        // storage.disks was filled in the order of names, so the position found there is valid as
        // an index here.
        if (storage.disks[static_cast<size_t>(v.disk)].removable) {
          v.media = 11;
          v.driveType = 2;
        }
      }
    }
    storage.volumes.push_back(v);
  }
  return storage;
}

bool ListDevices(std::vector<Device>& devices) {
  devices.clear();
  if (const auto fixture = ReadFixture(kDevicesFixture)) {
    if (ParseDevices(*fixture, devices)) return true;
    // Entries parsed before the error are dropped, so a failed call hands back an empty list.
    devices.clear();
    SetLastError(ERROR_INVALID_DATA);
    return false;
  }
  devices = HostDevices("");
  return true;
}

bool ReadStorage(Storage& storage) {
  storage = Storage();
  if (const auto fixture = ReadFixture(kStorageFixture)) {
    if (ParseStorage(*fixture, storage)) return true;
    storage = Storage();
    SetLastError(ERROR_INVALID_DATA);
    return false;
  }
  const auto root = SysrootDir();
  // Without a system root the path is empty, no folder opens, and the result has disks but no
  // volumes.
  storage = HostStorage("", root ? *root : std::string());
  return true;
}

bool ReadMemory(uint64_t& totalPhys, uint64_t& availPhys) {
  if (const auto fixture = ReadFixture(kMemoryFixture)) {
    Json::Value root;
    // Both numbers are checked before either output is written, so a failed call leaves the
    // caller's values alone.
    if (!ParseJson(*fixture, root) || !root["totalPhys"].isUInt64() || !root["availPhys"].isUInt64()) {
      SetLastError(ERROR_INVALID_DATA);
      return false;
    }
    totalPhys = root["totalPhys"].asUInt64();
    availPhys = root["availPhys"].asUInt64();
    return true;
  }
  std::string info;
  if (!ReadSmallHostFile("/proc/meminfo", info)) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return false;
  }
  std::map<std::string, uint64_t> kb;
  std::istringstream lines(info);
  for (std::string line; std::getline(lines, line);) {
    char key[64];
    unsigned long long value = 0;
    // The width 63 leaves room for the terminator in key. "MemTotal: 16384 kB" stores 16384, which
    // the factor 1024 below turns into 16777216 bytes. Lines of another form are skipped.
    if (std::sscanf(line.c_str(), "%63[^:]: %llu", key, &value) == 2) kb[key] = value;
  }
  totalPhys = kb["MemTotal"] * 1024;
  // MemAvailable also counts memory the kernel can reclaim, but older kernels lack it, and MemFree
  // then stands in. count is asked first because operator[] would create the key with 0.
  availPhys = (kb.count("MemAvailable") != 0 ? kb["MemAvailable"] : kb["MemFree"]) * 1024;
  return true;
}

}  // namespace plat::devices
