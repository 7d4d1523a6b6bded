/*
 * Turns the change sets it is given into JSON and appends them to a file beside the module.
 * AddAssetDataDeltaReport checks the handle from InitKVXReports, asks Setting whether to refuse,
 * has ChangeSet build one JSON object and passes the text to AppendLine. The list readers return
 * false when a list does not match the expected record layout, and that false travels up through
 * ChangeSet, so a change set is written whole or not at all. Apart from the handle, which
 * DeInitKVXReports releases, nothing is kept between calls.
 */
#include "standins/reportsink/reportsink.h"

#include <json/json.h>

#include <cstdio>
#include <string>

#include "platform/base/files.h"
#include "standins/common/module_file.h"

namespace {

// What a handle stands for: nothing beyond proof that it came from InitKVXReports.
struct Report {
  // AddAssetDataDeltaReport compares this with the value in a fresh Report, so the initialiser is
  // the one place that defines it.
  unsigned magic = 0x52504B56;
};

// True only when the settings file is found, the key is read and its value matches exactly. A
// missing file or key therefore counts as "not set" and the entries work normally. The function's
// own address tells the helper which module's folder is meant.
bool Setting(const wchar_t* key, const wchar_t* expected) {
  std::wstring ini;
  std::wstring value;
  return standins::FileBesideModule(reinterpret_cast<const void*>(&Setting), reportsink::kSettingsFile, ini) &&
         standins::ReadModuleSetting(ini, reportsink::kSection, key, value) && value == expected;
}

// The length decides where the text ends, not a terminator. A null pointer becomes "", so in the
// output it looks the same as an empty text.
Json::Value Text(const DELTA_TEXT& t) {
  return t.text == nullptr ? Json::Value("") : Json::Value(std::string(t.text, t.length));
}
// The casts pick JsonCpp's 64-bit constructors, so that sizes above 4294967295 and negative times
// keep their value.
Json::Value U64(uint64_t v) { return Json::Value(static_cast<Json::UInt64>(v)); }
Json::Value I64(int64_t v) { return Json::Value(static_cast<Json::Int64>(v)); }

// A list's entries through a reader of one entry; false when its record size is not the layout's.
template <typename Record, typename Read>
bool List(const DELTA_LIST& list, Json::Value& out, Read read) {
  // Set before the checks, so that a list with no entries comes out as [] and not as null.
  out = Json::Value(Json::arrayValue);
  // The loop steps by sizeof(Record), so a caller built with another layout would have its entries
  // read at wrong offsets: with 48-byte records read as 40, entry 1 would start 8 bytes early. The
  // size must match even when the count is 0; a null entries pointer is accepted only with that
  // count.
  if (list.recordSize != sizeof(Record) || (list.count != 0 && list.entries == nullptr)) return false;
  const auto* entries = static_cast<const Record*>(list.entries);
  for (uint64_t i = 0; i < list.count; ++i) {
    // A new value for each entry, so no field carries over from the one before.
    Json::Value entry;
    if (!read(entries[i], entry)) return false;
    out.append(entry);
  }
  return true;
}

// Keeps "no list" apart from "empty list": a null pointer gives null and succeeds, a list with
// count 0 gives []. Record has to be named by the caller, since DELTA_LIST does not carry its
// entry type.
template <typename Record, typename Read>
bool OptionalList(const DELTA_LIST* list, Json::Value& out, Read read) {
  if (list == nullptr) {
    out = Json::Value(Json::nullValue);
    return true;
  }
  return List<Record>(*list, out, read);
}

// For lists embedded in a record, which have no null form: even an empty one must carry the size
// of DELTA_TEXT as its record size, or the whole report is refused.
bool Texts(const DELTA_LIST& list, Json::Value& out) {
  return List<DELTA_TEXT>(list, out, [](const DELTA_TEXT& t, Json::Value& v) {
    v = Text(t);
    return true;
  });
}

// Two lowercase digits per byte, with a leading zero where needed: the bytes 10 and 255 give
// "0aff". The buffer holds the two digits and the terminator.
std::string Hex(const uint8_t* bytes, size_t count) {
  std::string out;
  char two[3];
  for (size_t i = 0; i < count; ++i) {
    std::snprintf(two, sizeof(two), "%02x", bytes[i]);
    out += two;
  }
  return out;
}

// Holds no lists and therefore cannot fail, unlike the readers below. Each detail key is first set
// to null and filled only if its pointer is there, so a reader of the output finds the same six
// keys whenever the system information is present.
Json::Value SysInfo(const CLIENT_SYS_INFO* info) {
  if (info == nullptr) return Json::Value(Json::nullValue);
  Json::Value v(Json::objectValue);
  v["OS_DETAILS"] = Json::Value(Json::nullValue);
  if (const OS_DETAILS* d = info->os) {
    // Still null at this point; assigning the first member through the reference turns it into an
    // object. The other details work the same way.
    Json::Value& o = v["OS_DETAILS"];
    o["OSName"] = Text(d->OSName);
    o["OSVersion"] = Text(d->OSVersion);
    o["OSServicePack"] = d->OSServicePack;
    o["OSSystemType"] = Text(d->OSSystemType);
    o["OSManufacturer"] = Text(d->OSManufacturer);
    o["PlatformID"] = d->PlatformID;
    o["OSID"] = d->OSID;
    o["OSPartialKey"] = Text(d->OSPartialKey);
    o["Mark"] = d->mark;
  }
  v["BIOS_DETAILS"] = Json::Value(Json::nullValue);
  if (const BIOS_DETAILS* d = info->bios) {
    Json::Value& o = v["BIOS_DETAILS"];
    o["Mark"] = d->mark;
    o["BIOSDate"] = Text(d->BIOSDate);
    o["BIOSVersion"] = Text(d->BIOSVersion);
    o["BIOSManufacturer"] = Text(d->BIOSManufacturer);
    o["BIOSSerialNo"] = Text(d->BIOSSerialNo);
  }
  v["PROCESSOR_DETAILS"] = Json::Value(Json::nullValue);
  if (const PROCESSOR_DETAILS* d = info->processor) {
    Json::Value& o = v["PROCESSOR_DETAILS"];
    o["ProcessorCoreCount"] = d->ProcessorCoreCount;
    o["ProcessorLogicalCoreCount"] = d->ProcessorLogicalCoreCount;
    o["ProcessorName"] = Text(d->ProcessorName);
    o["ProcessorFrequency"] = Text(d->ProcessorFrequency);
    o["ProcessorManufacturer"] = Text(d->ProcessorManufacturer);
    o["ProcessorVersion"] = Text(d->ProcessorVersion);
    o["Mark"] = d->mark;
  }
  v["MBOARD_DETAILS"] = Json::Value(Json::nullValue);
  if (const MBOARD_DETAILS* d = info->mboard) {
    Json::Value& o = v["MBOARD_DETAILS"];
    o["ChangeKind"] = d->changeKind;
    o["Mark"] = d->mark;
    o["MBoardManufacturer"] = Text(d->MBoardManufacturer);
    o["MBoardModel"] = Text(d->MBoardModel);
    o["MBoardName"] = Text(d->MBoardName);
    o["MBoardSerial"] = Text(d->MBoardSerial);
  }
  v["RAM_DETAILS"] = Json::Value(Json::nullValue);
  if (const RAM_DETAILS* d = info->ram) {
    Json::Value& o = v["RAM_DETAILS"];
    o["Mark"] = d->mark;
    o["PhysicalMemorySize"] = U64(d->PhysicalMemorySize);
    o["VirtualMemorySize"] = U64(d->VirtualMemorySize);
  }
  v["SYS_MISC_INFO"] = Json::Value(Json::nullValue);
  if (const SYS_MISC_INFO* d = info->misc) {
    Json::Value& o = v["SYS_MISC_INFO"];
    o["SystemModel"] = Text(d->SystemModel);
    o["SystemManufacturer"] = Text(d->SystemManufacturer);
    o["ComputerName"] = Text(d->ComputerName);
    o["DomainName"] = Text(d->DomainName);
  }
  return v;
}

bool Users(const DELTA_LIST* list, Json::Value& out) {
  return OptionalList<USER_RECORD>(list, out, [](const USER_RECORD& r, Json::Value& v) {
    v["UserName"] = Text(r.UserName);
    v["AccountType"] = r.AccountType;
    v["LastLogonTime"] = I64(r.LastLogonTime);
    v["AccountStatus"] = r.AccountStatus;
    // Raw bytes may not be valid text, so they go out as hex.
    v["Reserved"] = Hex(r.reserved, sizeof(r.reserved));
    v["ChangeKind"] = r.changeKind;
    v["Mark"] = r.mark;
    return true;
  });
}

// Does its own null check instead of using OptionalList, because the list sits inside a structure
// with a mark and totals. Volumes are a list within each disk record: if the second of two disks
// has volumes of a wrong record size, the inner List returns false, the outer one stops there and
// the whole change set is refused.
bool Disks(const DISK_LIST* disks, Json::Value& out) {
  if (disks == nullptr) {
    out = Json::Value(Json::nullValue);
    return true;
  }
  out["Mark"] = disks->mark;
  out["PreviousTotal"] = I64(disks->previousTotal);
  out["CurrentTotal"] = I64(disks->currentTotal);
  return List<DISK_RECORD>(disks->disks, out["Disks"], [](const DISK_RECORD& r, Json::Value& v) {
    v["DiskNumber"] = r.DiskNumber;
    v["ChangeKind"] = r.changeKind;
    return List<VOLUME_RECORD>(r.Volumes, v["Volumes"], [](const VOLUME_RECORD& vol, Json::Value& o) {
      o["IsVolEncrypted"] = vol.IsVolEncrypted;
      o["VolumeName"] = Text(vol.VolumeName);
      o["FileSystem"] = Text(vol.FileSystem);
      o["MediaType"] = vol.MediaType;
      o["TotalSize"] = U64(vol.TotalSize);
      o["FreeSpace"] = U64(vol.FreeSpace);
      return true;
    });
  });
}

bool Adapters(const DELTA_LIST* list, Json::Value& out) {
  return OptionalList<ADAPTER_RECORD>(list, out, [](const ADAPTER_RECORD& r, Json::Value& v) {
    v["ChangeKind"] = r.changeKind;
    v["Mark"] = r.mark;
    v["Name"] = Text(r.Name);
    v["Type"] = r.Type;
    return true;
  });
}

bool Printers(const DELTA_LIST* list, Json::Value& out) {
  return OptionalList<PRINTER_RECORD>(list, out, [](const PRINTER_RECORD& r, Json::Value& v) {
    v["Name"] = Text(r.Name);
    v["Location"] = Text(r.Location);
    v["ChangeKind"] = r.changeKind;
    v["Mark"] = r.mark;
    return true;
  });
}

bool UsbDevices(const DELTA_LIST* list, Json::Value& out) {
  return OptionalList<USB_RECORD>(list, out, [](const USB_RECORD& r, Json::Value& v) {
    v["DriveLetter"] = Text(r.DriveLetter);
    v["SerialNumber"] = Text(r.SerialNumber);
    v["ProductName"] = Text(r.ProductName);
    v["VendorName"] = Text(r.VendorName);
    v["VendorId"] = r.VendorId;
    v["ProductID"] = r.ProductID;
    v["StorageCapacity"] = I64(r.StorageCapacity);
    v["ChangeKind"] = r.changeKind;
    v["Mark"] = r.mark;
    return true;
  });
}

// An adapter carries eight text lists, read in a chain that stops at the first one with a wrong
// layout. The plain fields are set before it, as they cannot fail.
bool NetAdapters(const DELTA_LIST* list, Json::Value& out) {
  return OptionalList<NET_ADAPTER_RECORD>(list, out, [](const NET_ADAPTER_RECORD& r, Json::Value& v) {
    v["Name"] = Text(r.Name);
    v["Description"] = Text(r.Description);
    v["MacAddress"] = Text(r.MacAddress);
    v["IsTunnelAdapter"] = r.IsTunnelAdapter;
    v["DHCPEnabled"] = r.DHCPEnabled;
    v["AutoConfigure"] = r.AutoConfigure;
    v["NetBiosOverTcpip"] = r.NetBiosOverTcpip;
    v["ChangeKind"] = r.changeKind;
    v["Mark"] = r.mark;
    return Texts(r.IPv4Address, v["IPv4Address"]) && Texts(r.IPv6Address, v["IPv6Address"]) &&
           Texts(r.SubnetMask, v["SubnetMask"]) && Texts(r.IPv4GateWay, v["IPv4GateWay"]) &&
           Texts(r.IPv6GateWay, v["IPv6GateWay"]) && Texts(r.IPv4DnsServer, v["IPv4DnsServer"]) &&
           Texts(r.IPv6DnsServer, v["IPv6DnsServer"]) && Texts(r.WinsServer, v["WinsServer"]);
  });
}

bool Programs(const DELTA_LIST* list, Json::Value& out) {
  return OptionalList<PROGRAM_RECORD>(list, out, [](const PROGRAM_RECORD& r, Json::Value& v) {
    v["Name"] = Text(r.Name);
    v["Publisher"] = Text(r.Publisher);
    v["PartialKey"] = Text(r.PartialKey);
    v["LicenseStatus"] = r.LicenseStatus;
    v["InstalledDate"] = I64(r.InstalledDate);
    v["ProgramSize"] = U64(r.ProgramSize);
    v["Version1"] = r.Version1;
    v["Version2"] = r.Version2;
    v["Version3"] = r.Version3;
    v["Version4"] = r.Version4;
    v["ChangeKind"] = r.changeKind;
    v["Mark"] = r.mark;
    return true;
  });
}

// Plain fields and system information come first, then the lists in a chain that ends at the first
// failure. After a false result the object is only partly filled and must be dropped, as the
// caller does. JsonCpp keeps members sorted by name, so the order of these lines does not show in
// the output.
bool ChangeSet(const ASSET_DATA_DELTA& d, Json::Value& v) {
  v["Unused"] = Text(d.unused);
  v["EnumerationTime"] = I64(d.enumerationTime);
  v["UserName"] = Text(d.userName);
  v["ComputerName"] = Text(d.computerName);
  v["SystemStartTime"] = I64(d.systemStartTime);
  v["SystemLastShutDownTime"] = I64(d.systemLastShutDownTime);
  v["CLIENT_SYS_INFO"] = SysInfo(d.sysInfo);
  return Users(d.users, v["USER_INFO_LIST"]) && Disks(d.disks, v["DISK_LIST"]) &&
         Adapters(d.adapters, v["ADAPTERS_INFO_LIST"]) && Printers(d.printers, v["PRINTER_LIST"]) &&
         UsbDevices(d.usbDevices, v["USB_DEVS_LIST"]) && NetAdapters(d.netAdapters, v["NET_ADAPTER_LIST"]) &&
         Programs(d.programs, v["PROGRAMS_LIST"]);
}

bool AppendLine(const std::string& line) {
  std::wstring path;
  if (!standins::FileBesideModule(reinterpret_cast<const void*>(&AppendLine), reportsink::kOutputFile, path)) {
    return false;
  }
  // Append access puts the data at the end of the file, and OPEN_ALWAYS creates it for the first
  // report. With share mode 0 no one else can open the file during the write; an open that
  // collides with another fails, and the report is answered with 0.
  HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA, 0, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const BOOL ok = WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  CloseHandle(file);
  // A short write counts as a failure too.
  return ok && written == line.size();
}

}  // namespace

// Exceptions must not cross the C interface, so a failed allocation also ends as null.
REPORTSINK_API void* InitKVXReports() {
  try {
    if (Setting(L"Init", L"null")) return nullptr;
    return new Report();
  } catch (...) {
    return nullptr;
  }
}

REPORTSINK_API BYTE AddAssetDataDeltaReport(void* report, ASSET_DATA_DELTA* delta) {
  try {
    // The null test has to come before the magic is read. The handle must still be live, since the
    // comparison reads its memory.
    if (report == nullptr || static_cast<Report*>(report)->magic != Report().magic || delta == nullptr) return 0;
    if (Setting(L"Add", L"fail")) return 0;
    Json::Value value(Json::objectValue);
    if (!ChangeSet(*delta, value)) return 0;
    Json::StreamWriterBuilder builder;
    // Empty indentation makes JsonCpp write everything on one line, and line breaks inside texts
    // are escaped. The "\n" added below is thus the only one, and ends the record.
    builder["indentation"] = "";
    return AppendLine(Json::writeString(builder, value) + "\n") ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

// Null is accepted, as delete ignores it. A handle may be given only once and not used afterwards.
REPORTSINK_API void DeInitKVXReports(void* report) { delete static_cast<Report*>(report); }
