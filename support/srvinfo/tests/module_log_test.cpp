// The library as installed: a copy in the agent's folder logs into the event-log folder beside it,
// and logs nothing when that folder is missing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/base/module.h"
#include "platform/base/textconv.h"
#include "support/srvinfo/srvinfo.h"
#include "support/srvinfo/tests/srvinfo_fixture.h"

namespace {

using plat::testing::ReadHostFile;
using plat::testing::WriteHostFile;
using srvinfo_test::MakeRecordFile;
using srvinfo_test::PlainRecord;
using srvinfo_test::SrvInfoTest;
namespace fs = std::filesystem;

class SrvInfoModuleTest : public SrvInfoTest {
 protected:
  void SetUp() override {
    SrvInfoTest::SetUp();
    const char* bin = std::getenv("AGENT_BIN_DIR");
    ASSERT_NE(bin, nullptr);
    fs::create_directories(Host("Program Files/Agent"));
    fs::copy_file(std::string(bin) + "/srvinfo.dll", Host("Program Files/Agent/srvinfo.dll"));
    module_ = LoadLibraryW(L"C:\\Program Files\\Agent\\srvinfo.dll");
    ASSERT_NE(module_, nullptr);
    getOldClientInfo_ = reinterpret_cast<decltype(&GetOldClientInfo)>(GetProcAddress(module_, "GetOldClientInfo"));
    ASSERT_NE(getOldClientInfo_, nullptr);
    // A version 4.6 console whose client table is missing: the reader logs the failed open.
    InstallConsole();
    AddAppPath(L"hubsvc406.exe", L"C:\\Old\\hubsvc406.exe");
    WriteHostFile(ConsoleRecordHost(), MakeRecordFile(PlainRecord(0, 4, 6, L"hubsvc406.exe", "", 0)));
  }
  void TearDown() override {
    if (module_ != nullptr) FreeLibrary(module_);
  }

  HMODULE module_ = nullptr;
  decltype(&GetOldClientInfo) getOldClientInfo_ = nullptr;
};

TEST_F(SrvInfoModuleTest, LogLandsInTheEventLogFolderBesideTheLibrary) {
  fs::create_directories(Host("Program Files/Agent/eventlog"));
  int count = -1;
  int error = -1;
  EXPECT_FALSE(getOldClientInfo_(&count, &error));
  std::wstring text;
  ASSERT_TRUE(plat::Utf16leToWide(ReadHostFile(Host("Program Files/Agent/eventlog/srvinfo.log")), text));
  EXPECT_NE(text.find(L"srvinfo.dll [ERROR] open failed for C:\\Old\\catable.dat("), std::wstring::npos)
      << plat::WideToUtf8Lossy(text);
  EXPECT_NE(text.find(L" [INFO] Entry [clienttable.cpp GetClientTableRecordCount:"), std::wstring::npos);
}

TEST_F(SrvInfoModuleTest, WithoutTheFolderNothingIsLoggedAnywhere) {
  int count = -1;
  int error = -1;
  EXPECT_FALSE(getOldClientInfo_(&count, &error));
  EXPECT_FALSE(fs::exists(Host("Program Files/Agent/eventlog")));
  EXPECT_FALSE(fs::exists(Host("logs")));
}

}  // namespace

namespace {

TEST_F(SrvInfoTest, DefaultRecordFileGoesBesideTheCallingProgram) {
  fs::create_directories(Host("Setup"));
  fs::copy_file(MAKEDAT_PROGRAM, Host("Setup/makedat"));
  WriteHostFile(Host("Setup/srvinfo.dat"), "an older file, replaced whole");
  // The program runs in this test's system root (AGENT_SYSROOT is inherited).
  const std::string command = std::string("'").append(Host("Setup/makedat")).append("'");
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_EQ(ReadHostFile(Host("Setup/srvinfo.dat")),
            MakeRecordFile(PlainRecord(1, 7, 60, L"hubsvc760.exe", "0123456789ABCDEF", 12)));
}

}  // namespace
