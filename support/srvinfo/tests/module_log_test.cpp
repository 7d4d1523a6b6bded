// The library as installed: a copy in the agent's folder logs into the event-log folder beside it,
// and logs nothing when that folder is missing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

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

// Each test loads its own copy of the library from the simulated machine, so the module's own path
// decides where the log goes. The tests call through pointers looked up in that copy and not
// through functions linked into the test program.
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
    // The header's declaration supplies the pointer type through decltype, so a changed signature
    // is followed here without editing the cast.
    getOldClientInfo_ = reinterpret_cast<decltype(&GetOldClientInfo)>(GetProcAddress(module_, "GetOldClientInfo"));
    ASSERT_NE(getOldClientInfo_, nullptr);
    // A version 4.6 console whose client table is missing: the reader logs the failed open.
    InstallConsole();
    AddAppPath(L"hubsvc406.exe", L"C:\\Old\\hubsvc406.exe");
    WriteHostFile(ConsoleRecordHost(), MakeRecordFile(PlainRecord(0, 4, 6, L"hubsvc406.exe", "", 0)));
  }
  void TearDown() override {
    // gtest runs TearDown even when an assertion stopped SetUp early, so the handle can still be
    // null here.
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
  // The searched text stops at the opening parenthesis, so the number printed after it is left
  // open.
  EXPECT_NE(text.find(L"srvinfo.dll [ERROR] open failed for C:\\Old\\catable.dat("), std::wstring::npos)
      << plat::WideToUtf8Lossy(text);
  EXPECT_NE(text.find(L" [INFO] Entry [clienttable.cpp GetClientTableRecordCount:"), std::wstring::npos);
}

// The old console's readers log their steps in fixed texts: each line's level tag, message and
// function, in order (the line numbers left out).
TEST_F(SrvInfoModuleTest, ClientTableReadersLogTheirSteps) {
  auto getAvInfo = reinterpret_cast<decltype(&GetOldClientAVInfo)>(GetProcAddress(module_, "GetOldClientAVInfo"));
  ASSERT_NE(getAvInfo, nullptr);
  fs::create_directories(Host("Program Files/Agent/eventlog"));
  // A table of records whose client-type flags are given; 4 marks the console machine's own.
  const auto table = [](const char* magic, std::initializer_list<char> flags) {
    std::string bytes(magic, 4);
    // The size goes in the low byte of a little-endian 32-bit count: two flags give 02 00 00 00.
    // With the four magic bytes this makes a header of 8 bytes.
    bytes += std::string(1, static_cast<char>(flags.size())) + std::string(3, '\0');
    // Each record is 3760 bytes with its flag at offset 1060: 1060 zeros, the flag, then 2699
    // zeros.
    for (char f : flags) bytes += std::string(1060, '\0') + f + std::string(3760 - 1061, '\0');
    return bytes;
  };
  struct Case {
    std::string table;
    bool avInfo;  // GetOldClientAVInfo, else GetOldClientInfo
    std::vector<std::wstring> lines;
  };
  // These two lines come before the magic is judged, so the good and the bad tables share them.
  const std::wstring header[] = {L"[INFO] Entry GetClientTableHeader", L"[INFO] After Read GetClientTableHeader"};
  // Flags {1, 5} need two record reads, because only 5 contains the mark 4; {1} is read once and
  // ends without a match. Counting {1, 1} logs no record read at all, since the count comes from
  // the header. ACCX stops at the magic, and the caller then logs its own error.
  const Case cases[] = {
      {table("ACCT", {1, 5}),
       true,
       {L"[INFO] Entry GetAdminScannerEditionInfo", L"[INFO] After open GetAdminScannerEditionInfo", header[0],
        header[1], L"[INFO] Exit GetClientTableHeader", L"[INFO] After Read  GetAdminScannerEditionInfo",
        L"[INFO] After Read  GetAdminScannerEditionInfo", L"[INFO] Required Record Found GetAdminScannerEditionInfo"}},
      {table("ACCT", {1}),
       true,
       {L"[INFO] Entry GetAdminScannerEditionInfo", L"[INFO] After open GetAdminScannerEditionInfo", header[0],
        header[1], L"[INFO] Exit GetClientTableHeader", L"[INFO] After Read  GetAdminScannerEditionInfo",
        L"[INFO] Exit GetAdminScannerEditionInfo"}},
      {table("ACCT", {1, 1}),
       false,
       {L"[INFO] Entry GetClientTableRecordCount", L"[INFO] File Opened Successfully GetClientTableRecordCount",
        header[0], header[1], L"[INFO] Exit GetClientTableHeader", L"[INFO] Exit GetClientTableRecordCount"}},
      {table("ACCX", {1}),
       false,
       {L"[INFO] Entry GetClientTableRecordCount", L"[INFO] File Opened Successfully GetClientTableRecordCount",
        header[0], header[1], L"[ERROR] memcmp failed(#) GetClientTableHeader",
        L"[ERROR] GetClientTableHeader Failed GetClientTableRecordCount"}},
  };
  // "<stamp> srvinfo.dll <tag> <message> [<file> <function>:<line>]"
  const std::wregex line(L"[^\\r]* srvinfo\\.dll +(\\[[A-Z]+\\]) (.*) \\[clienttable\\.cpp (\\w+):\\d+\\]\r\n");
  // A number in parentheses is reduced to (#), so "memcmp failed(3)" and "memcmp failed(-1)" would
  // differ only where the minus sign keeps the pattern from matching.
  const std::wregex number(L"\\(\\d+\\)");
  for (const Case& c : cases) {
    WriteHostFile(Host("Old/catable.dat"), c.table);
    // Starting without a log keeps the lines of one case out of the next. Removing a file that
    // does not exist is no error, which covers the first pass.
    fs::remove(Host("Program Files/Agent/eventlog/srvinfo.log"));
    int error = -1;
    OLD_CLIENT_AV_INFO info;
    int count = -1;
    if (c.avInfo) {
      // The result is not checked here; the case is judged by its log alone.
      getAvInfo(&info, &error);
    } else {
      getOldClientInfo_(&count, &error);
    }
    std::wstring text;
    ASSERT_TRUE(plat::Utf16leToWide(ReadHostFile(Host("Program Files/Agent/eventlog/srvinfo.log")), text));
    std::vector<std::wstring> got;
    // The default-constructed iterator marks the end. Text that does not fit the pattern is
    // skipped, so only lines from clienttable.cpp are compared.
    for (std::wsregex_iterator m(text.begin(), text.end(), line), end; m != end; ++m) {
      got.push_back((*m)[1].str() + L" " + std::regex_replace((*m)[2].str(), number, L"(#)") + L" " + (*m)[3].str());
    }
    EXPECT_EQ(got, c.lines) << plat::WideToUtf8Lossy(text);
  }
}

// SetUp leaves the eventlog folder out, so the failed open has nowhere to be logged. The call must
// still fail normally, without making that folder or falling back to C:\logs.
TEST_F(SrvInfoModuleTest, WithoutTheFolderNothingIsLoggedAnywhere) {
  int count = -1;
  int error = -1;
  EXPECT_FALSE(getOldClientInfo_(&count, &error));
  EXPECT_FALSE(fs::exists(Host("Program Files/Agent/eventlog")));
  EXPECT_FALSE(fs::exists(Host("logs")));
}

}  // namespace

namespace {

// A separate process is needed because the file's place depends on the running program's folder.
// The plain fixture is enough, as no library copy is loaded here.
TEST_F(SrvInfoTest, DefaultRecordFileGoesBesideTheCallingProgram) {
  fs::create_directories(Host("Setup"));
  fs::copy_file(MAKEDAT_PROGRAM, Host("Setup/makedat"));
  WriteHostFile(Host("Setup/srvinfo.dat"), "an older file, replaced whole");
  // The program runs in this test's system root (AGENT_SYSROOT is inherited).
  const std::string command = std::string("'").append(Host("Setup/makedat")).append("'");
  // The quotes keep the path one shell argument. Status 0 also proves that the program found its
  // own record unchanged.
  ASSERT_EQ(std::system(command.c_str()), 0);
  // Comparing the whole content, 8 header bytes and 541 record bytes, shows that nothing of the
  // older file is left.
  EXPECT_EQ(ReadHostFile(Host("Setup/srvinfo.dat")),
            MakeRecordFile(PlainRecord(1, 7, 60, L"hubsvc760.exe", "0123456789ABCDEF", 12)));
}

}  // namespace
