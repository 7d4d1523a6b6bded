/*
 * Answers queries for a fixed set of WMI classes with rows built from the Linux host's sysfs and
 * procfs, or from a JSON fixture under the system root. ClassRows is the way in: it finds the
 * class in kClasses, lets an existing fixture take precedence, and otherwise calls the class's
 * live function. The live functions share small readers for DMI texts, "key: value" blocks and raw
 * SMBIOS entries. Each puts its host argument before the paths it reads, so another directory tree
 * can stand in for the real one. A fact the host does not give mostly becomes a typed null, so the
 * row keeps its properties.
 */
#include "platform/machinefacts/hostfacts.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <sstream>

#include <json/json.h>

#include "platform/base/hostread.h"
#include "platform/base/paths.h"
#include "platform/base/textconv.h"

namespace plat::facts {
namespace {

using wmi::Row;
using wmi::Value;

constexpr const char* kDmi = "/sys/class/dmi/id/";

// A DMI text, or nothing when the file is missing or unreadable (serials are for the root account).
bool DmiText(const std::string& host, const char* name, std::wstring& text) {
  std::string bytes;
  if (!ReadSmallHostFile(host + kDmi + name, bytes)) return false;
  text = Utf8ToWideLossy(TrimBlanks(bytes));
  return true;
}

// A file that can be read but holds only blanks gives an empty text, not a null.
Value DmiValue(const std::string& host, const char* name) {
  std::wstring text;
  return DmiText(host, name, text) ? Value::Text(text) : Value::Null(CIM_STRING);
}

// Tells a host without DMI data from one where single files cannot be read; BiosRows reports the
// first as SMBIOSPresent false.
bool HasDmi(const std::string& host) {
  struct stat st {};
  return stat((host + kDmi).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// "08/15/2019" -> "20190815000000.000000+000"; empty when it is no such date.
std::wstring DmiDate(const std::wstring& date) {
  if (date.size() != 10 || date[2] != L'/' || date[5] != L'/') return {};
  // Year, month, day: for "08/15/2019" the pieces are "2019", "08" and "15".
  const std::wstring digits = date.substr(6, 4) + date.substr(0, 2) + date.substr(3, 2);
  if (!std::all_of(digits.begin(), digits.end(), [](wchar_t c) { return c >= L'0' && c <= L'9'; })) return {};
  return digits + L"000000.000000+000";
}

// Splits each line at its first colon, so a value may hold further colons. Lines without a colon
// are skipped, and for a repeated key the first value stays, because emplace does not overwrite.
std::map<std::string, std::string> KeyValues(const std::string& block) {
  std::map<std::string, std::string> values;
  std::istringstream lines(block);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    values.emplace(TrimBlanks(line.substr(0, colon)), TrimBlanks(line.substr(colon + 1)));
  }
  return values;
}

// Reads the leading digits and ignores what follows them; a missing key or a text that does not
// start with a number gives the fallback.
uint32_t Number(const std::map<std::string, std::string>& values, const char* key, uint32_t fallback) {
  auto it = values.find(key);
  if (it == values.end()) return fallback;
  try {
    return static_cast<uint32_t>(std::stoul(it->second));
  } catch (...) {
    return fallback;
  }
}

Value TextOf(const std::map<std::string, std::string>& values, const char* key) {
  auto it = values.find(key);
  return it == values.end() ? Value::Null(CIM_STRING) : Value::Text(Utf8ToWideLossy(it->second));
}

// The highest speed the frequency driver allows, in MHz; 0 when it says nothing.
uint32_t MaxFrequency(const std::string& host, const std::string& cpu) {
  std::string bytes;
  if (!ReadSmallHostFile(host + "/sys/devices/system/cpu/cpu" + cpu + "/cpufreq/cpuinfo_max_freq", bytes)) return 0;
  try {
    // The file is in kHz: 3600000 becomes 3600 MHz.
    return static_cast<uint32_t>(std::stoul(TrimBlanks(bytes)) / 1000);
  } catch (...) {
    return 0;
  }
}

// One physical processor, gathered from the blocks of all its logical processors. Facts about the
// model are taken from the first block only.
struct Package {
  std::map<std::string, std::string> first;  // the first logical processor's block
  std::string firstCpu;
  uint32_t logical = 0;
};

// Lists the raw files of all entries of one SMBIOS type. The folders are named type-instance, such
// as "17-0"; the dash in the prefix keeps type 17 from matching "170-0".
std::vector<std::string> DmiEntries(const std::string& host, const char* type) {
  std::vector<std::pair<int, std::string>> found;
  const std::string folder = host + "/sys/firmware/dmi/entries";
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return {};
  const std::string prefix = std::string(type) + "-";
  while (dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    if (name.rfind(prefix, 0) != 0) continue;
    try {
      // A name whose rest is not a number makes stoi throw, and the entry is passed over.
      found.emplace_back(std::stoi(name.substr(prefix.size())), folder + "/" + name + "/raw");
    } catch (...) {
    }
  }
  closedir(dir);
  // readdir gives no fixed order. Sorting by the parsed number puts instance 2 before instance 10,
  // which sorting by name would not.
  std::sort(found.begin(), found.end());
  std::vector<std::string> paths;
  for (auto& f : found) paths.push_back(std::move(f.second));
  return paths;
}

// The n-th (1-based) text after the formatted part of an SMBIOS structure.
std::string DmiString(const std::string& raw, size_t formatted, uint8_t index) {
  // Index 0 is how a structure says that it has no such text.
  if (index == 0) return {};
  size_t at = formatted;
  for (uint8_t i = 1; at < raw.size(); ++i) {
    const size_t end = raw.find('\0', at);
    // An empty text ends the list, so an index past the last one gives an empty result. With the
    // texts "A" and "DIMM1", index 2 steps over "A" and its zero byte and returns "DIMM1"; index 3
    // stops here.
    if (end == std::string::npos || end == at) return {};
    if (i == index) return raw.substr(at, end - at);
    at = end + 1;
  }
  return {};
}

Row MakeRow(const wchar_t* className, std::vector<wmi::Property> properties) {
  return Row{className, std::move(properties)};
}

}  // namespace

std::vector<Row> BiosRows(const std::string& host) {
  if (!HasDmi(host)) {
    return {MakeRow(L"Win32_BIOS", {{L"BIOSVersion", Value::Null(CIM_STRING | CIM_FLAG_ARRAY)},
                                    {L"Manufacturer", Value::Null(CIM_STRING)},
                                    {L"ReleaseDate", Value::Null(CIM_DATETIME)},
                                    {L"SerialNumber", Value::Null(CIM_STRING)},
                                    {L"SMBIOSBIOSVersion", Value::Null(CIM_STRING)},
                                    {L"SMBIOSMajorVersion", Value::Null(CIM_UINT16)},
                                    {L"SMBIOSMinorVersion", Value::Null(CIM_UINT16)},
                                    {L"SMBIOSPresent", Value::Bool(false)}})};
  }
  std::wstring vendor;
  std::wstring version;
  std::wstring date;
  const bool hasVendor = DmiText(host, "bios_vendor", vendor);
  const bool hasVersion = DmiText(host, "bios_version", version);
  DmiText(host, "bios_date", date);
  const std::wstring released = DmiDate(date);
  std::vector<std::wstring> versions;
  // One readable part is enough: the other stays empty around the " - ". With neither, the list
  // stays empty and the property becomes a null array.
  if (hasVendor || hasVersion) versions.push_back(vendor + L" - " + version);
  return {
      MakeRow(L"Win32_BIOS",
              {{L"BIOSVersion", versions.empty() ? Value::Null(CIM_STRING | CIM_FLAG_ARRAY) : Value::Texts(versions)},
               {L"Manufacturer", hasVendor ? Value::Text(vendor) : Value::Null(CIM_STRING)},
               {L"ReleaseDate", released.empty() ? Value::Null(CIM_DATETIME) : Value::DateTime(released)},
               {L"SerialNumber", DmiValue(host, "product_serial")},
               {L"SMBIOSBIOSVersion", hasVersion ? Value::Text(version) : Value::Null(CIM_STRING)},
               {L"SMBIOSMajorVersion", Value::Null(CIM_UINT16)},
               {L"SMBIOSMinorVersion", Value::Null(CIM_UINT16)},
               {L"SMBIOSPresent", Value::Bool(true)}})};
}

std::vector<Row> ComputerSystemRows(const std::string& host) {
  return {MakeRow(L"Win32_ComputerSystem",
                  {{L"Manufacturer", DmiValue(host, "sys_vendor")}, {L"Model", DmiValue(host, "product_name")}})};
}

std::vector<Row> BaseBoardRows(const std::string& host) {
  return {MakeRow(L"Win32_BaseBoard", {{L"Caption", Value::Text(L"Base Board")},
                                       {L"Manufacturer", DmiValue(host, "board_vendor")},
                                       {L"Model", Value::Null(CIM_STRING)},
                                       {L"Product", DmiValue(host, "board_name")},
                                       {L"SerialNumber", DmiValue(host, "board_serial")}})};
}

// Gives one row per physical processor, not per logical one. Blocks of /proc/cpuinfo are parted by
// blank lines and grouped by "physical id"; without that key all of them count as package 0.
std::vector<Row> ProcessorRows(const std::string& host) {
  std::string bytes;
  if (!ReadSmallHostFile(host + "/proc/cpuinfo", bytes)) return {};
  std::map<uint32_t, Package> packages;
  size_t at = 0;
  while (at < bytes.size()) {
    size_t end = bytes.find("\n\n", at);
    if (end == std::string::npos) end = bytes.size();
    auto values = KeyValues(bytes.substr(at, end - at));
    // After the last block this lies past the end of the text, which ends the loop.
    at = end + 2;
    // Blocks that describe no logical processor are left out, so they do not add to the count.
    if (values.find("processor") == values.end()) continue;
    Package& p = packages[Number(values, "physical id", 0)];
    if (p.logical++ == 0) {
      // Read before the next line moves the map away.
      p.firstCpu = values["processor"];
      p.first = std::move(values);
    }
  }
  std::vector<Row> rows;
  // The map runs in ascending order of physical id, but DeviceID counts rows: packages 0 and 2
  // become CPU0 and CPU1.
  for (const auto& [id, p] : packages) {
    uint32_t speed = MaxFrequency(host, p.firstCpu);
    // Without a frequency driver the "cpu MHz" line is used instead, rounded to a whole number. It
    // is the speed at the moment of reading, so it may differ from one query to the next.
    if (speed == 0) {
      auto mhz = p.first.find("cpu MHz");
      if (mhz != p.first.end()) speed = static_cast<uint32_t>(std::lround(std::atof(mhz->second.c_str())));
    }
    std::wstring version = L"Model " + std::to_wstring(Number(p.first, "model", 0)) + L", Stepping " +
                           std::to_wstring(Number(p.first, "stepping", 0));
    rows.push_back(
        MakeRow(L"Win32_Processor", {{L"DeviceID", Value::Text(L"CPU" + std::to_wstring(rows.size()))},
                                     {L"Manufacturer", TextOf(p.first, "vendor_id")},
                                     {L"MaxClockSpeed", speed != 0 ? Value::UInt32(speed) : Value::Null(CIM_UINT32)},
                                     {L"Name", TextOf(p.first, "model name")},
                                     {L"NumberOfCores", Value::UInt32(Number(p.first, "cpu cores", p.logical))},
                                     {L"NumberOfLogicalProcessors", Value::UInt32(p.logical)},
                                     {L"Version", Value::Text(version)}}));
  }
  return rows;
}

// Gives one row per filled memory slot, read from SMBIOS type 17 structures. Entries that are
// unreadable, too short or of another type are passed over without failing the query.
std::vector<Row> PhysicalMemoryRows(const std::string& host) {
  std::vector<Row> rows;
  for (const std::string& path : DmiEntries(host, "17")) {
    std::string raw;
    // The highest byte that is read for every entry is 0x10, the locator's text index, so at least
    // 0x11 bytes are needed.
    if (!ReadSmallHostFile(path, raw) || raw.size() < 0x11 || static_cast<uint8_t>(raw[0]) != 17) continue;
    const size_t formatted = static_cast<uint8_t>(raw[1]);
    // The structure's own length must cover the same fields and lie within the bytes read. This
    // keeps the later offsets in range, including those up to 0x1F once formatted is at least
    // 0x20.
    if (formatted < 0x11 || formatted > raw.size()) continue;
    const auto byte = [&](size_t i) { return static_cast<uint64_t>(static_cast<uint8_t>(raw[i])); };
    // A little-endian 16-bit word: bytes 0x00 0x40 give 0x4000, or 16384.
    const uint64_t size = byte(0x0C) | byte(0x0D) << 8;
    if (size == 0) continue;  // an empty slot
    Value capacity = Value::Null(CIM_UINT64);
    // 0x7FFF means that the size does not fit the word and stands in the 32-bit field at 0x1C, in
    // megabytes, with the top bit reserved. Bytes 00 80 00 00 there give 32768 MB, and the shift
    // by 20 makes that 32 GiB in bytes.
    if (size == 0x7FFF && formatted >= 0x20) {
      const uint64_t mb = (byte(0x1C) | byte(0x1D) << 8 | byte(0x1E) << 16 | byte(0x1F) << 24) & 0x7FFFFFFF;
      capacity = Value::UInt64(mb << 20);
    } else if (size != 0xFFFF && size != 0x7FFF) {
      // The top bit chooses the unit. 0x4000 is 16384 MB, shifted by 20 to 16 GiB; 0x8200 is 0x200
      // = 512 KB, shifted by 10 to 524288 bytes. 0xFFFF, an unknown size, does not get here and
      // leaves the capacity null.
      capacity = Value::UInt64((size & 0x8000) ? (size & 0x7FFF) << 10 : size << 20);
    }
    const std::string locator = DmiString(raw, formatted, static_cast<uint8_t>(raw[0x10]));
    rows.push_back(MakeRow(
        L"Win32_PhysicalMemory",
        {{L"Capacity", capacity},
         {L"DeviceLocator", locator.empty() ? Value::Null(CIM_STRING) : Value::Text(Utf8ToWideLossy(locator))}}));
  }
  return rows;
}

std::vector<Row> OperatingSystemRows(const std::string& host) {
  std::string bytes;
  if (!ReadSmallHostFile(host + "/proc/meminfo", bytes)) return {};
  const auto values = KeyValues(bytes);
  const auto kb = [&](const char* key) -> uint64_t {
    auto it = values.find(key);
    // strtoull stops at the blank before "kB", so the results are in kilobytes. A missing key
    // counts as 0, which leaves the virtual total equal to MemTotal when there is no SwapTotal
    // line.
    return it == values.end() ? 0 : std::strtoull(it->second.c_str(), nullptr, 10);
  };
  return {
      MakeRow(L"Win32_OperatingSystem", {{L"TotalVirtualMemorySize", Value::UInt64(kb("MemTotal") + kb("SwapTotal"))},
                                         {L"TotalVisibleMemorySize", Value::UInt64(kb("MemTotal"))}})};
}

// Expects a JSON array of objects, one per row, and picks each value's CIM type from its JSON
// type. A single bad value fails the whole parse.
HRESULT ParseFixture(std::string_view json, const std::wstring& className, std::vector<Row>& rows) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  if (!reader->parse(json.data(), json.data() + json.size(), &root, &errors) || !root.isArray()) return WBEM_E_FAILED;
  std::vector<Row> parsed;
  for (const Json::Value& object : root) {
    if (!object.isObject()) return WBEM_E_FAILED;
    Row row{className, {}};
    for (const std::string& name : object.getMemberNames()) {
      const Json::Value& v = object[name];
      Value value;
      if (v.isNull()) {
        value = Value::Null(CIM_STRING);
      } else if (v.isBool()) {
        value = Value::Bool(v.asBool());
      } else if (v.isString()) {
        // Dates and 64-bit numbers have no JSON type of their own here, so a fixture can give them
        // only as strings, and they arrive as texts.
        value = Value::Text(Utf8ToWideLossy(v.asString()));
      } else if (v.isInt() && v.asInt() < 0) {
        // Only negative numbers become Int32; 0 and above go on to UInt32. So -1 is signed and 5
        // is unsigned, while 5000000000 fits neither and fails the parse.
        value = Value::Int32(v.asInt());
      } else if (v.isUInt()) {
        value = Value::UInt32(v.asUInt());
      } else if (v.isArray()) {
        std::vector<std::wstring> texts;
        for (const Json::Value& t : v) {
          if (!t.isString()) return WBEM_E_FAILED;
          texts.push_back(Utf8ToWideLossy(t.asString()));
        }
        value = Value::Texts(std::move(texts));
      } else {
        return WBEM_E_FAILED;
      }
      row.properties.push_back(wmi::Property{Utf8ToWideLossy(name), std::move(value)});
    }
    parsed.push_back(std::move(row));
  }
  // The caller's rows are replaced only once everything has parsed; on failure they stay as they
  // were.
  rows = std::move(parsed);
  return WBEM_S_NO_ERROR;
}

namespace {

// withoutFixture is the answer when there is neither a fixture nor a live function. It lets one
// class exist with no rows added and another be reported as unknown.
struct ServedClass {
  const wchar_t* name;
  std::vector<Row> (*live)(const std::string&);  // null: fixture only
  HRESULT withoutFixture;
};

const ServedClass kClasses[] = {
    {L"Win32_BIOS", BiosRows, WBEM_S_NO_ERROR},
    {L"Win32_ComputerSystem", ComputerSystemRows, WBEM_S_NO_ERROR},
    {L"Win32_BaseBoard", BaseBoardRows, WBEM_S_NO_ERROR},
    {L"Win32_Processor", ProcessorRows, WBEM_S_NO_ERROR},
    {L"Win32_PhysicalMemory", PhysicalMemoryRows, WBEM_S_NO_ERROR},
    {L"Win32_OperatingSystem", OperatingSystemRows, WBEM_S_NO_ERROR},
    {L"SoftwareLicensingProduct", nullptr, WBEM_S_NO_ERROR},
    {L"OfficeSoftwareProtectionProduct", nullptr, WBEM_E_INVALID_CLASS},
};

bool SameName(std::wstring_view a, std::wstring_view b) {
  // The sizes are compared first because std::equal is given no end for b and would read past a
  // shorter name. Case is ignored, as WMI class names are not case-sensitive.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](wchar_t x, wchar_t y) {
           return std::towupper(static_cast<wint_t>(x)) == std::towupper(static_cast<wint_t>(y));
         });
}

}  // namespace

HRESULT ClassRows(std::wstring_view className, std::vector<Row>& rows) {
  const ServedClass* served = nullptr;
  for (const ServedClass& c : kClasses)
    if (SameName(c.name, className)) served = &c;
  if (served == nullptr) return WBEM_E_INVALID_CLASS;
  if (const auto root = SysrootDir()) {
    // Built from the table's spelling, not the caller's, so a query for "win32_bios" still finds
    // Win32_BIOS.json on a case-sensitive file system.
    const std::string path = *root + "/hardware/" + WideToUtf8Lossy(served->name) + ".json";
    struct stat st {};
    if (stat(path.c_str(), &st) == 0) {
      std::string bytes;
      // A fixture that exists but cannot be read is an error; falling back to live data would hide
      // it.
      if (!ReadSmallHostFile(path, bytes)) return WBEM_E_FAILED;
      return ParseFixture(bytes, served->name, rows);
    }
  }
  if (served->live == nullptr) return served->withoutFixture;
  rows = served->live("");
  return WBEM_S_NO_ERROR;
}

}  // namespace plat::facts
