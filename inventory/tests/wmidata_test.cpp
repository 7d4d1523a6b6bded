// The WMI reader against ROOT\CIMV2 fixtures: the shared instance, the BIOS, processor, memory and
// board rules, the licensing records, and a thread already in a single-threaded apartment.
#include <gtest/gtest.h>

#include <string>
#include <functional>
#include <thread>

#include "inventory/tests/inventory_fixture.h"
#include "inventory/wmidata.h"

namespace inventory_test {
namespace {

using namespace inventory;

// Runs the CWmiData reader against JSON files that stand for WMI classes, and checks the records,
// error codes and reference count it leaves. A test writes the files it needs, then usually reads
// through WithReader, which takes the shared instance, hands it to a lambda and releases it. The
// instance is process-wide, so a reference taken and not given back would disturb the counts that
// other tests expect.
class Wmi : public Machine {
 protected:
  void Fixture(const char* className, const std::string& json) {
    plat::testing::WriteHostFile(root_.Host(std::string("hardware/") + className + ".json"), json);
  }
  // Runs one reader operation on a fresh instance, released afterwards.
  template <class F>
  static void WithReader(F f) {
    CWmiData* wmi = CWmiData::getInstance();
    ASSERT_TRUE(wmi->IsReady());
    // A failed ASSERT inside f returns from f alone, so the release below still runs and the count
    // is back to zero for the next test.
    f(wmi);
    CWmiData::releaseInstance();
  }
};

// Both users get the same pointer and the count follows them: 2 after the two calls, then 1 and 0
// as the references are given back.
TEST_F(Wmi, OneSharedInstanceCountedByItsUsers) {
  CWmiData* first = CWmiData::getInstance();
  CWmiData* second = CWmiData::getInstance();
  EXPECT_EQ(first, second);
  EXPECT_EQ(inventory::testing::WmiReferenceCount(), 2);
  CWmiData::releaseInstance();
  EXPECT_EQ(inventory::testing::WmiReferenceCount(), 1);
  CWmiData::releaseInstance();
  EXPECT_EQ(inventory::testing::WmiReferenceCount(), 0);
  const std::string log = Log();
  const size_t one = log.find("Ref Count : 1");
  const size_t zero = log.find("Ref Count : 0");
  ASSERT_NE(one, std::string::npos);
  ASSERT_NE(zero, std::string::npos);
  EXPECT_LT(one, zero);
  // The search starts at the zero count, so a deletion logged earlier would not satisfy it.
  EXPECT_NE(log.find("Instance Deleted", zero), std::string::npos);
}

TEST_F(Wmi, BiosCases) {
  struct Case {
    const char* name;
    const char* json;
    bool ok;
    uint32_t error;
    const char* manufacturer;
    const char* date;
    const char* version;
    const char* serial;
  };
  // With SMBIOS, the release date 20190815000000.000000+000 is expected as 2019/08/15, while 2019
  // alone gives an empty date. Without it, the facts come from BIOSVersion, which must hold three
  // texts: the first is the manufacturer, the second is cut into the date and the version after
  // "Ver: ". The refused serial falls back to the same texts although SMBIOS is present, and the
  // call returns true while leaving 5002 in error.
  const Case cases[] = {
      {"SMBIOS", R"([{"SMBIOSPresent":true,"Manufacturer":"Orlen","SMBIOSBIOSVersion":"1.42",
          "ReleaseDate":"20190815000000.000000+000","SerialNumber":"SN-1","BIOSVersion":["a","b","c"]}])",
       true, 0, "Orlen", "2019/08/15", "1.42", "SN-1"},
      {"three texts without SMBIOS",
       R"([{"SMBIOSPresent":false,"BIOSVersion":["ORLEN - 1072009","BIOS Date: 08/25/09 10:49:28 Ver: 08.00.15","x"]}])",
       true, 0, "ORLEN - 1072009", "08/25/09 10:49:28", "08.00.15", ""},
      {"two texts: no comma", R"([{"SMBIOSPresent":false,"BIOSVersion":["ORLEN","BIOS Date: 08/25/09 Ver: 1"]}])", true,
       0, "", "", "", ""},
      {"a refused serial", R"([{"SerialNumber":"xINVALIDx","SMBIOSPresent":true,"Manufacturer":"Orlen",
          "BIOSVersion":["ORLEN","BIOS Date: 01/02/03 04:05:06 Ver: 9.9","x"]}])",
       true, 5002, "ORLEN", "01/02/03 04:05:06", "9.9", ""},
      {"a short release date", R"([{"SMBIOSPresent":true,"Manufacturer":"Orlen","ReleaseDate":"2019"}])", true, 0,
       "Orlen", "", "", ""},
      {"no SMBIOS facts at all", R"([{"SMBIOSPresent":false,"Manufacturer":null,"BIOSVersion":null}])", true, 0, "", "",
       "", ""},
  };
  for (const Case& c : cases) {
    Fixture("Win32_BIOS", c.json);
    WithReader([&](CWmiData* wmi) {
      HardwareRecord bios;
      // Starts at 99, a value that no case expects, so an error of 0 proves that the reader wrote
      // it.
      uint32_t error = 99;
      EXPECT_EQ(wmi->GetWmiBiosInfo(&bios, &error), c.ok) << c.name;
      EXPECT_EQ(error, c.error) << c.name;
      EXPECT_EQ(bios.strManufacturer, c.manufacturer) << c.name;
      EXPECT_EQ(bios.strDate, c.date) << c.name;
      EXPECT_EQ(bios.strVersion, c.version) << c.name;
      EXPECT_EQ(bios.strSerialNumber, c.serial) << c.name;
    });
  }
}

TEST_F(Wmi, ProcessorBoardSystemAndMemory) {
  // Two sockets share one record and the second row wins. Its 128 cores still fit an unsigned
  // 8-bit count, which a signed one could not hold.
  Fixture("Win32_Processor", R"([
      {"Manufacturer":"First","Name":"Chip A","MaxClockSpeed":2400,"NumberOfCores":4,"NumberOfLogicalProcessors":8,
       "Version":"v1"},
      {"Manufacturer":"Second","Name":"Chip B","MaxClockSpeed":3100,"NumberOfCores":128,
       "NumberOfLogicalProcessors":256,"Version":null}])");
  Fixture("Win32_BaseBoard", R"([{"Caption":"Base Board","SerialNumber":"BB-1","Manufacturer":"Maker",
                                  "Model":null,"Product":"Board 9"}])");
  Fixture("Win32_ComputerSystem", R"([{"Manufacturer":"Kestrel","Model":"KS-200"}])");
  // Capacity arrives as text. A slot whose capacity is zero, absent or not a number stays in the
  // list with size 0, so four rows give four slots.
  Fixture("Win32_PhysicalMemory", R"([{"Capacity":"8589934592","DeviceLocator":"DIMM 0"},
      {"Capacity":"0","DeviceLocator":"DIMM 1"},{"DeviceLocator":"DIMM 2"},{"Capacity":"x","DeviceLocator":"DIMM 3"}])");
  Fixture("Win32_OperatingSystem", R"([{"TotalVirtualMemorySize":"18415628"}])");
  WithReader([](CWmiData* wmi) {
    HardwareRecord hw;
    uint32_t error = 99;
    ASSERT_TRUE(wmi->GetWmiProcessorInfo(&hw, &error));
    EXPECT_EQ(error, 0u);
    EXPECT_EQ(hw.ProcessorName, "Chip B");
    EXPECT_EQ(hw.ProcessorManufacturer, "Second");
    EXPECT_EQ(hw.ProcessorFrequency, "3100");
    EXPECT_EQ(hw.ProcessorCoreCount, 128);
    EXPECT_EQ(hw.ProcessorLogicalCoreCount, 0);  // 256 in 8 bits
    EXPECT_EQ(hw.ProcessorVersion, "v1");        // a null keeps what the first socket gave
    ASSERT_TRUE(wmi->GetWmiBaseBoardHwInfo(&hw, &error));
    EXPECT_EQ(hw.strMBoardModel, "Board 9");
    EXPECT_EQ(hw.strMBoardName, "Base Board");
    EXPECT_EQ(hw.strMBoardSerial, "BB-1");
    ASSERT_TRUE(wmi->GetWmiSystemHwInfo(&hw, &error));
    EXPECT_EQ(hw.strSystemModel, "KS-200");
    ASSERT_TRUE(wmi->GetWmiMemorySlots(&hw, &error));
    EXPECT_EQ(error, 0u);
    ASSERT_EQ(hw.vtMemorySlots.size(), 4u);
    EXPECT_EQ(hw.vtMemorySlots[0].size, 8589934592u);
    for (size_t i = 1; i < 4; ++i) EXPECT_EQ(hw.vtMemorySlots[i].size, 0u) << i;
    EXPECT_EQ(hw.vtMemorySlots[3].name, "DIMM 3");
    uint64_t virtualMemory = 0;
    ASSERT_TRUE(wmi->GetWmiVirtualMemory(&virtualMemory, &error));
    // The class counts in kilobytes and the reader returns bytes: 18415628 times 1024 is
    // 18857603072, which needs 64 bits.
    EXPECT_EQ(virtualMemory, 18415628ull * 1024);
  });
}

TEST_F(Wmi, OfficeLicencesFromBothClasses) {
  // Without fixtures: no Office, no records, success.
  WithReader([](CWmiData* wmi) {
    // The stale entry shows that the call empties the caller's list even when it finds nothing to
    // put there.
    std::vector<OfficeProgram> office{{"stale", 1, 1}};
    uint32_t error = 99;
    ASSERT_TRUE(wmi->GetWmiMSPartialKeyInfo(&office, &error));
    EXPECT_TRUE(office.empty());
    EXPECT_EQ(error, 0x1010u);  // the low bits of the missing Office class's result
  });
  // For version 16 the row with status 0 comes first and the one with status 1 second, and BBBBB
  // is expected, so the order of rows does not decide. The Windows row and the row with a null key
  // must not reach a program.
  Fixture("SoftwareLicensingProduct", R"([
      {"Name":"Windows(R), Professional edition","PartialProductKey":"WWWWW","LicenseStatus":1},
      {"Name":"Office 16, Office16ProPlusVL_KMS_Client edition","PartialProductKey":"AAAAA","LicenseStatus":0},
      {"Name":"Office 16, Office16ProPlusVL_MAK edition","PartialProductKey":"BBBBB","LicenseStatus":1},
      {"Name":"Office 15, no key","PartialProductKey":null,"LicenseStatus":1}])");
  // This class supplies CCCCC for version 15, which had no key in the first class. Its version 16
  // row must not replace the BBBBB found there.
  Fixture("OfficeSoftwareProtectionProduct", R"([
      {"Name":"Office 15, OfficeProPlus-MAK edition","PartialProductKey":"CCCCC","LicenseStatus":1},
      {"Name":"Office 16, second query","PartialProductKey":"DDDDD","LicenseStatus":1}])");
  ProgramList programs(2);
  programs[0].Name = "Microsoft Office Professional Plus 2016";
  programs[0].Version1 = 16;
  programs[1].Name = "Microsoft Office Professional Plus 2013";
  programs[1].Version1 = 15;
  uint32_t error = 99;
  ASSERT_TRUE(GetMSLicenseInfo(&programs, &error));
  EXPECT_EQ(programs[0].PartialKey, "BBBBB");
  EXPECT_EQ(programs[0].LicenseStatus, 1);
  EXPECT_EQ(programs[1].PartialKey, "CCCCC");
  EXPECT_EQ(inventory::testing::WmiReferenceCount(), 0);
}

TEST_F(Wmi, ASingleThreadedApartmentLeavesTheReaderNotReady) {
  // A COM apartment belongs to its thread, so the test uses a thread of its own and leaves the
  // runner's as it was. CoInitializeEx refuses a second, different mode on the same thread, which
  // is what keeps the reader from becoming ready.
  std::thread([] {
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    CWmiData* wmi = CWmiData::getInstance();
    EXPECT_FALSE(wmi->IsReady());
    HardwareRecord hw;
    uint64_t size = 0;
    std::vector<OfficeProgram> office;
    struct Case {
      const char* name;
      std::function<bool(uint32_t*)> call;
      uint32_t error;
    };
    const Case cases[] = {
        {"bios", [&](uint32_t* e) { return wmi->GetWmiBiosInfo(&hw, e); }, 5001},
        {"processor", [&](uint32_t* e) { return wmi->GetWmiProcessorInfo(&hw, e); }, 5001},
        {"memory slots", [&](uint32_t* e) { return wmi->GetWmiMemorySlots(&hw, e); }, 5001},
        {"virtual memory", [&](uint32_t* e) { return wmi->GetWmiVirtualMemory(&size, e); }, 5002},
        {"system", [&](uint32_t* e) { return wmi->GetWmiSystemHwInfo(&hw, e); }, 5001},
        {"board", [&](uint32_t* e) { return wmi->GetWmiBaseBoardHwInfo(&hw, e); }, 5002},
        {"licences", [&](uint32_t* e) { return wmi->GetWmiMSPartialKeyInfo(&office, e); }, 5001},
    };
    for (const Case& c : cases) {
      uint32_t error = 0;
      EXPECT_FALSE(c.call(&error)) << c.name;
      EXPECT_EQ(error, c.error) << c.name;
    }
    // getInstance was called, so a release is due even for a reader that is not ready. It comes
    // before CoUninitialize closes the apartment.
    CWmiData::releaseInstance();
    CoUninitialize();
  }).join();
  EXPECT_NE(Log().find("CoInitializeEx failed"), std::string::npos);
}

}  // namespace
}  // namespace inventory_test
