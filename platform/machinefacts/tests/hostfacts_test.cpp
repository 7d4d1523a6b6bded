// The machine-facts rows from a host tree, the fixture that replaces a class, and the classes as a
// WQL query in ROOT\CIMV2 answers them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/com/com.h"
#include "platform/com/wbemcli.h"
#include "platform/machinefacts/hostfacts.h"
#include "platform/testing/testkit.h"

namespace {

using plat::testing::WriteHostFile;
using plat::wmi::Row;
using plat::wmi::Value;

// Tests pass Host() to the row functions, so a fact can come only from a file the test wrote, and
// leaving a file out plays a host that lacks that fact.
class HostFacts : public ::testing::Test {
 protected:
  // A host tree below the test's folder, laid out as / is.
  std::string Host() const { return root_.Host("host"); }
  void Put(const std::string& relative, const std::string& bytes) const { WriteHostFile(Host() + relative, bytes); }
  // Kernel attribute files end in a newline, so one is added here; the tests compare against text
  // without it, which requires the readers to strip it.
  void Dmi(const char* name, const std::string& text) const {
    Put(std::string("/sys/class/dmi/id/") + name, text + "\n");
  }

  // Looks a property up without dereferencing null: an absent one fails the test but lets it go
  // on. The result refers into the row, so it may be used on a temporary row only within the same
  // expression, as the SerialNumber check below does.
  static const Value& Get(const Row& row, const wchar_t* name) {
    const auto* p = row.Find(name);
    EXPECT_NE(p, nullptr) << "no property";
    // Static because a reference to it is returned and has to outlive the call.
    static const Value missing;
    return p != nullptr ? p->value : missing;
  }

  // Host() is the folder "host" inside this root; the Cimv2 tests put their class fixtures in
  // "hardware" beside it.
  plat::testing::TempSysroot root_;
};

TEST_F(HostFacts, BiosSystemAndBoardFromDmi) {
  Dmi("bios_vendor", "Orlen Firmware");
  Dmi("bios_version", "1.42");
  Dmi("bios_date", "08/15/2019");
  Dmi("sys_vendor", "Kestrel Systems");
  Dmi("product_name", "KS-200");
  Dmi("board_vendor", "Kestrel Boards");
  Dmi("board_name", "KB-9");
  // No serials: they are readable by the root account only.
  auto bios = plat::facts::BiosRows(Host());
  ASSERT_EQ(bios.size(), 1u);
  EXPECT_EQ(Get(bios[0], L"SMBIOSPresent").number, 1);
  EXPECT_EQ(Get(bios[0], L"Manufacturer").text, L"Orlen Firmware");
  EXPECT_EQ(Get(bios[0], L"SMBIOSBIOSVersion").text, L"1.42");
  EXPECT_EQ(Get(bios[0], L"ReleaseDate").type, CIM_DATETIME);
  // The month/day/year text is reordered to year, month, day and filled up to a CIM date:
  // 08/15/2019 becomes 20190815, then midnight, zero microseconds and a zero UTC offset.
  EXPECT_EQ(Get(bios[0], L"ReleaseDate").text, L"20190815000000.000000+000");
  // A text array with a single element, the vendor and the version joined by " - ".
  EXPECT_EQ(Get(bios[0], L"BIOSVersion").texts, std::vector<std::wstring>{L"Orlen Firmware - 1.42"});
  EXPECT_TRUE(Get(bios[0], L"SerialNumber").null);
  // Written only after the null check, so the same tree shows both outcomes. The next call must
  // read the files again; rows kept from the first call would still say null.
  Dmi("product_serial", "SN-77");
  EXPECT_EQ(Get(plat::facts::BiosRows(Host())[0], L"SerialNumber").text, L"SN-77");

  auto system = plat::facts::ComputerSystemRows(Host());
  ASSERT_EQ(system.size(), 1u);
  EXPECT_EQ(Get(system[0], L"Manufacturer").text, L"Kestrel Systems");
  EXPECT_EQ(Get(system[0], L"Model").text, L"KS-200");
  auto board = plat::facts::BaseBoardRows(Host());
  ASSERT_EQ(board.size(), 1u);
  // The board's name belongs in Product; Model is present but stays null.
  EXPECT_TRUE(Get(board[0], L"Model").null);
  EXPECT_EQ(Get(board[0], L"Product").text, L"KB-9");
  EXPECT_EQ(Get(board[0], L"Manufacturer").text, L"Kestrel Boards");
  // product_serial exists by now, so this also shows that the system's serial is not passed off as
  // the board's.
  EXPECT_TRUE(Get(board[0], L"SerialNumber").null);
}

// Without DMI files the BIOS and system classes still give their row, with null texts, while the
// memory class gives no rows.
TEST_F(HostFacts, WithoutDmiNoSmbiosAndNullTexts) {
  auto bios = plat::facts::BiosRows(Host());
  ASSERT_EQ(bios.size(), 1u);
  EXPECT_EQ(Get(bios[0], L"SMBIOSPresent").type, CIM_BOOLEAN);
  EXPECT_EQ(Get(bios[0], L"SMBIOSPresent").number, 0);
  // Get fails on an absent property, so each of these has to be in the row with a null value, not
  // left out.
  for (const wchar_t* name : {L"Manufacturer", L"SMBIOSBIOSVersion", L"SerialNumber", L"ReleaseDate", L"BIOSVersion"})
    EXPECT_TRUE(Get(bios[0], name).null);
  EXPECT_TRUE(Get(plat::facts::ComputerSystemRows(Host())[0], L"Manufacturer").null);
  EXPECT_TRUE(plat::facts::PhysicalMemoryRows(Host()).empty());
}

// Four logical processors on two packages: cpu / 2 gives the physical ids 0, 0, 1, 1, so two rows
// are expected, each with one core and two logical processors.
TEST_F(HostFacts, ProcessorPerPackage) {
  std::ostringstream info;
  for (int cpu = 0; cpu < 4; ++cpu) {
    // Laid out as the kernel prints it, with tabs before the colon and an empty line closing each
    // processor's block.
    info << "processor\t: " << cpu << "\nvendor_id\t: GenuineMaker\nmodel\t\t: 85\nstepping\t: 7\n"
         << "model name\t: Maker Chip " << (cpu < 2 ? "A" : "B") << "\ncpu MHz\t\t: 2394.6\nphysical id\t: " << cpu / 2
         << "\ncpu cores\t: 1\n\n";
  }
  Put("/proc/cpuinfo", info.str());
  // The frequency file is in kHz and exists for cpu0 only. The first package therefore reports
  // 3600000 / 1000 = 3600 MHz, and the second falls back to its "cpu MHz" line, 2394.6 rounded to
  // 2395.
  Put("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq", "3600000\n");
  auto rows = plat::facts::ProcessorRows(Host());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(Get(rows[0], L"Name").text, L"Maker Chip A");
  EXPECT_EQ(Get(rows[1], L"Name").text, L"Maker Chip B");
  EXPECT_EQ(Get(rows[0], L"Manufacturer").text, L"GenuineMaker");
  EXPECT_EQ(Get(rows[0], L"MaxClockSpeed").type, CIM_UINT32);
  EXPECT_EQ(Get(rows[0], L"MaxClockSpeed").number, 3600);  // the frequency driver's maximum
  EXPECT_EQ(Get(rows[1], L"MaxClockSpeed").number, 2395);  // else the current speed
  EXPECT_EQ(Get(rows[1], L"NumberOfCores").number, 1);
  EXPECT_EQ(Get(rows[1], L"NumberOfLogicalProcessors").number, 2);
  EXPECT_EQ(Get(rows[0], L"Version").text, L"Model 85, Stepping 7");
}

// An SMBIOS memory device entry: size word, extended size, the locator as its first text.
std::string MemoryDevice(uint16_t size, uint32_t extendedMb, const std::string& locator) {
  // The fixed part is 0x22 = 34 zeroed bytes; a field not set below stays zero. The texts are
  // appended directly behind it.
  std::string raw(0x22, '\0');
  raw[0] = 17;
  // The entry states the length of its fixed part, which is how a reader finds where the texts
  // begin.
  raw[1] = 0x22;
  // Numbers are stored low byte first: 8192 is 0x2000, so 0x00 goes to offset 0x0C and 0x20 to
  // 0x0D.
  raw[0x0C] = static_cast<char>(size & 0xFF);
  raw[0x0D] = static_cast<char>(size >> 8);
  // Texts are referred to by position counted from 1; 0 says the entry has no such text.
  raw[0x10] = locator.empty() ? 0 : 1;
  // The 32-bit size in megabytes, again low byte first: 65536 becomes the bytes 0, 0, 1, 0.
  for (int i = 0; i < 4; ++i) raw[0x1C + i] = static_cast<char>((extendedMb >> (8 * i)) & 0xFF);
  if (!locator.empty()) raw += locator + '\0';
  // One more zero after the last text's own terminator ends the list of texts.
  raw += '\0';
  return raw;
}

TEST_F(HostFacts, MemoryModulesFromTheDeviceEntries) {
  struct Case {
    uint16_t size;
    uint32_t extended;
    const char* locator;
    bool listed;
    const wchar_t* capacity;  // null: null
  };
  // Capacity is expected in bytes. 8192 MB * 1048576 is 8589934592. A size word of 0x7FFF sends
  // the reader to the extended size, 65536 MB, which is 68719476736. The top bit 0x8000 switches
  // the unit to kilobytes, so 512 * 1024 is 524288.
  const Case cases[] = {
      {8192, 0, "DIMM 0", true, L"8589934592"},
      {0, 0, "DIMM 1", false, nullptr},      // an empty slot
      {0xFFFF, 0, "DIMM 2", true, nullptr},  // fitted, size unknown
      {0x7FFF, 65536, "DIMM 3", true, L"68719476736"},
      {0x8000 | 512, 0, "", true, L"524288"},  // in kilobytes
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    Put("/sys/firmware/dmi/entries/17-" + std::to_string(i) + "/raw",
        MemoryDevice(cases[i].size, cases[i].extended, cases[i].locator));
  }
  // An entry of another type in the same folder. It must not become a module, which the final row
  // count checks.
  Put("/sys/firmware/dmi/entries/16-0/raw", std::string(0x17, '\x10'));
  auto rows = plat::facts::PhysicalMemoryRows(Host());
  // Counts only the cases expected as rows, so it lags behind the case number after the empty
  // slot. The rows have to come in the order of the entry numbers.
  size_t at = 0;
  for (const Case& c : cases) {
    if (!c.listed) continue;
    // Fatal, since the next line would index past the end when a row is missing.
    ASSERT_LT(at, rows.size());
    const Row& row = rows[at++];
    EXPECT_EQ(Get(row, L"Capacity").null, c.capacity == nullptr) << c.locator;
    if (c.capacity != nullptr) {
      EXPECT_EQ(Get(row, L"Capacity").text, c.capacity) << c.locator;
    }
    // A locator index of 0 has to give a null property, not an empty text.
    EXPECT_EQ(Get(row, L"DeviceLocator").null, *c.locator == '\0') << c.locator;
  }
  // Catches surplus rows, such as one for the empty slot or for the type 16 entry.
  EXPECT_EQ(at, rows.size());
  EXPECT_EQ(Get(rows[0], L"DeviceLocator").text, L"DIMM 0");
}

TEST_F(HostFacts, VirtualMemoryIsMemoryAndSwap) {
  // The MemFree line lies between the two that count and must not enter the sum: 16318480 +
  // 2097148 = 18415628, left in kilobytes.
  Put("/proc/meminfo", "MemTotal:       16318480 kB\nMemFree:  100 kB\nSwapTotal:       2097148 kB\n");
  auto rows = plat::facts::OperatingSystemRows(Host());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(Get(rows[0], L"TotalVirtualMemorySize").type, CIM_UINT64);
  EXPECT_EQ(Get(rows[0], L"TotalVirtualMemorySize").text, L"18415628");
}

TEST_F(HostFacts, FixtureTypes) {
  std::vector<Row> rows;
  ASSERT_EQ(
      plat::facts::ParseFixture(R"([{"Name":"x","Count":3,"Delta":-2,"On":true,"None":null,"List":["a","b"]}, {}])",
                                L"Test_Class", rows),
      WBEM_S_NO_ERROR);
  // The empty object still counts as an instance, giving a row without properties.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].className, L"Test_Class");
  EXPECT_EQ(Get(rows[0], L"Name").text, L"x");
  EXPECT_EQ(Get(rows[0], L"Count").type, CIM_UINT32);
  EXPECT_EQ(Get(rows[0], L"Delta").type, CIM_SINT32);
  EXPECT_EQ(Get(rows[0], L"Delta").number, -2);
  EXPECT_EQ(Get(rows[0], L"On").type, CIM_BOOLEAN);
  EXPECT_TRUE(Get(rows[0], L"None").null);
  EXPECT_EQ(Get(rows[0], L"List").texts.size(), 2u);
  // In turn: no outer array, an element that is no object, a fraction, an array of numbers, a
  // cut-off text and a nested object. Only the return code is checked, not what is left in rows.
  for (const char* bad : {"{}", "[1]", R"([{"a":1.5}])", R"([{"a":[1]}])", "[", R"([{"a":{"b":1}}])"})
    EXPECT_EQ(plat::facts::ParseFixture(bad, L"Test_Class", rows), WBEM_E_FAILED) << bad;
}

// The classes as a query in ROOT\CIMV2 gives them.
class Cimv2 : public HostFacts {
 protected:
  void SetUp() override {
    // COM has to be initialised on this thread before the locator can be created.
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    IWbemLocator* locator = nullptr;
    ASSERT_TRUE(SUCCEEDED(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                                           reinterpret_cast<void**>(&locator))));
    BSTR resource = SysAllocString(L"ROOT\\CIMV2");
    // The result is kept and asserted only after the string and the locator are released, because
    // a failing ASSERT leaves SetUp at once and would leak both.
    const HRESULT hr = locator->ConnectServer(resource, nullptr, nullptr, nullptr, 0, nullptr, nullptr, &services_);
    SysFreeString(resource);
    locator->Release();
    ASSERT_EQ(hr, WBEM_S_NO_ERROR);
  }
  void TearDown() override {
    // TearDown runs even when SetUp stopped early, so the pointer may still be null. The release
    // has to come before COM is shut down.
    if (services_ != nullptr) services_->Release();
    CoUninitialize();
  }
  // The rows of "SELECT * FROM <class>" as property -> text (numbers in decimal), one map a row.
  HRESULT Select(const wchar_t* className, std::vector<std::map<std::wstring, std::wstring>>& rows,
                 LONG flags = WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY) {
    BSTR language = SysAllocString(L"WQL");
    BSTR query = SysAllocString((std::wstring(L"SELECT * FROM ") + className).c_str());
    IEnumWbemClassObject* results = nullptr;
    // Depending on the flags, a failing query may show up here or only at the first Next; hr
    // carries either one to the return value. Rows are appended, so callers clear the vector
    // between queries.
    HRESULT hr = services_->ExecQuery(language, query, flags, nullptr, &results);
    SysFreeString(language);
    SysFreeString(query);
    while (SUCCEEDED(hr)) {
      IWbemClassObject* object = nullptr;
      ULONG returned = 0;
      hr = results->Next(static_cast<LONG>(WBEM_INFINITE), 1, &object, &returned);
      // The end of the results is a success code with nothing returned, so the count ends the
      // loop, and the last line turns that code into WBEM_S_NO_ERROR.
      if (FAILED(hr) || returned == 0) break;
      std::map<std::wstring, std::wstring> row;
      // Only these four properties are copied. One that the class lacks, or whose value is null,
      // leaves no entry in the map.
      for (const wchar_t* name : {L"Name", L"NumberOfLogicalProcessors", L"TotalVirtualMemorySize", L"Caption"}) {
        VARIANT v;
        VariantInit(&v);
        if (SUCCEEDED(object->Get(name, 0, &v, nullptr, nullptr))) {
          // 64-bit numbers such as TotalVirtualMemorySize arrive as texts, while 32-bit counts
          // arrive as VT_I4.
          if (v.vt == VT_BSTR) row[name] = v.bstrVal;
          if (v.vt == VT_I4) row[name] = std::to_wstring(v.lVal);
        }
        // Frees the text the variant owns; the map already holds its own copy.
        VariantClear(&v);
      }
      object->Release();
      rows.push_back(std::move(row));
    }
    if (results != nullptr) results->Release();
    return FAILED(hr) ? hr : WBEM_S_NO_ERROR;
  }

  IWbemServices* services_ = nullptr;
};

// Gives what follows the first colon on the first line starting with key, without leading blanks:
// "model name\t: X" gives "X". The result is empty when the file or the line is missing.
std::string HostLine(const char* file, const std::string& key) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0 && line.find(':') != std::string::npos) {
      std::string value = line.substr(line.find(':') + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
      return value;
    }
  }
  return {};
}

TEST_F(Cimv2, LiveProcessorAndMemoryAsTheHostSaysThem) {
  std::vector<std::map<std::wstring, std::wstring>> rows;
  ASSERT_EQ(Select(L"Win32_Processor", rows), WBEM_S_NO_ERROR);
  ASSERT_FALSE(rows.empty());
  const std::string name = HostLine("/proc/cpuinfo", "model name");
  // Not every architecture's cpuinfo has a "model name" line; the name is compared only where
  // there is one.
  if (!name.empty()) {
    EXPECT_EQ(rows[0][L"Name"], std::wstring(name.begin(), name.end()));
  }
  // Each row counts its own package only, so the sum over all rows has to equal the host's online
  // processors.
  unsigned logical = 0;
  for (const auto& row : rows) logical += std::stoul(row.at(L"NumberOfLogicalProcessors"));
  EXPECT_EQ(logical, static_cast<unsigned>(sysconf(_SC_NPROCESSORS_ONLN)));

  rows.clear();
  ASSERT_EQ(Select(L"Win32_OperatingSystem", rows), WBEM_S_NO_ERROR);
  ASSERT_EQ(rows.size(), 1u);
  // stoull stops at the blank before "kB", so the unit needs no stripping; it throws if the line
  // is missing.
  const auto kb = [](const char* key) { return std::stoull(HostLine("/proc/meminfo", key)); };
  EXPECT_EQ(rows[0][L"TotalVirtualMemorySize"], std::to_wstring(kb("MemTotal") + kb("SwapTotal")));
}

TEST_F(Cimv2, FixturesAndTheLicensingClasses) {
  std::vector<std::map<std::wstring, std::wstring>> rows;
  // Without fixtures: the Windows licensing class is empty, the Office one does not exist.
  EXPECT_EQ(Select(L"SoftwareLicensingProduct", rows, WBEM_FLAG_FORWARD_ONLY), WBEM_S_NO_ERROR);
  EXPECT_TRUE(rows.empty());
  EXPECT_EQ(Select(L"OfficeSoftwareProtectionProduct", rows, WBEM_FLAG_FORWARD_ONLY), WBEM_E_INVALID_CLASS);
  EXPECT_EQ(Select(L"Win32_NoSuchClass", rows), WBEM_E_INVALID_CLASS);

  // The connection is already open and the class was refused a moment ago, so the fixture has to
  // be looked for at each query.
  WriteHostFile(root_.Host("hardware/OfficeSoftwareProtectionProduct.json"), R"([{"Name":"Office 15, Pro"}])");
  WriteHostFile(root_.Host("hardware/Win32_Processor.json"), R"([{"Name":"One"},{"Name":"Two"}])");
  // A fixture that cannot be parsed has to fail the query, not fall back to the live board facts.
  WriteHostFile(root_.Host("hardware/Win32_BaseBoard.json"), "not json");
  ASSERT_EQ(Select(L"OfficeSoftwareProtectionProduct", rows, WBEM_FLAG_FORWARD_ONLY), WBEM_S_NO_ERROR);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][L"Name"], L"Office 15, Pro");
  rows.clear();
  // The class name is written in lower case on purpose: it still has to find the fixture
  // Win32_Processor.json.
  ASSERT_EQ(Select(L"win32_processor", rows), WBEM_S_NO_ERROR);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1][L"Name"], L"Two");
  EXPECT_EQ(Select(L"Win32_BaseBoard", rows), WBEM_E_FAILED);
}

}  // namespace
