// A simulated machine for the srvinfo tests, with helpers for App Paths entries in either registry
// view and for the console record file.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/testing/testkit.h"
#include "tools/sysroot/profiles.h"

namespace srvinfo_test {

enum class View { Default, Bits32, Bits64 };

class SrvInfoTest : public ::testing::Test {
 protected:
  explicit SrvInfoTest(const char* profile = sysroot::kDefaultProfile) : profile_(profile) {}
  void SetUp() override;

  // Registers `subKey` under App Paths with the value "Path" (none when `path` is null).
  void AddAppPath(const std::wstring& subKey, const wchar_t* path, View view = View::Default);
  void RemoveAppPath(const std::wstring& subKey, View view = View::Default);
  // The console (the App Paths entry "hubsvc1000.exe") installed in C:\Console.
  void InstallConsole();

  std::string Host(const std::string& relative) const { return root_.Host("c/" + relative); }
  std::string ConsoleRecordHost() const { return Host("Console/srvinfo.dat"); }

  plat::testing::TempSysroot root_;
  const char* profile_;
};

// Profile of a 32-bit machine, for the tests of a system with one registry view.
inline constexpr const char* kProfile32 = "win10-home-x86";

// A "srvinfo.dat" as the system writes it, from the record's plain bytes (541) and extra bytes.
std::string MakeRecordFile(const std::string& plainRecord, const std::string& tail = "");
// The plain record bytes: flag, version, UTF-16LE name, multi-server data, migration period.
std::string PlainRecord(uint8_t flag, uint8_t major, uint8_t minor, const std::wstring& name, const std::string& msData,
                        uint16_t period);

}  // namespace srvinfo_test
