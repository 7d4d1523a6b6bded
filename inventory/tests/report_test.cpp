// Handing the change set to the report module, and the product folder it is found in.
#include <gtest/gtest.h>

#include <cstdio>
#include <cwctype>
#include <functional>
#include <string>

#include "inventory/delta.h"
#include "inventory/report.h"
#include "inventory/tests/inventory_fixture.h"
#include "platform/base/module.h"
#include "standins/testing/install.h"

namespace inventory_test {
namespace {

using namespace inventory;

// GetModuleHandleW compares names without regard to case, so the capitals still match a loaded
// reportsink.dll.
constexpr const wchar_t* kModule = L"C:\\Program Files\\Norvale\\Scanner\\REPORTSINK.DLL";

// Gives the running program's folder with its closing backslash, the form in which the product
// path is stored: "C:\a\b.exe" becomes "C:\a\".
std::wstring ProcessFolder() {
  WCHAR path[kPathChars] = {};
  GetModuleFileNameW(nullptr, path, kPathChars);
  std::wstring folder = path;
  return folder.substr(0, folder.rfind(L'\\') + 1);
}

class Report : public Machine {
 protected:
  void SetUp() override {
    Machine::SetUp();
    InstallProduct();
    // The set has to be initialised before the user name and the printer go in; TearDown releases
    // it again.
    InitDeltaSet(delta_);
    ASSERT_TRUE(SetDeltaText(delta_.userName, "ines"));
    delta_.enumerationTime = 1702800000000;
    inventory::PrinterEntry printer{"Office Laser", "hall"};
    ASSERT_TRUE(InsertRecordsInDeltaSet(&printer, TABLE_ID_PRINTERS, DELTA_ADDED, 0, &delta_));
  }
  void TearDown() override { DestroyDeltaSet(delta_); }
  // Replaces the settings file beside the module. Its [ReportSink] entries make the module's init
  // or add call fail on request, and an empty text brings back normal behaviour.
  void Settings(const std::string& ini) {
    plat::testing::WriteHostFile(root_.Host(std::string(kProductHost) + "/reportsink.ini"), ini);
  }

  ASSET_DATA_DELTA delta_;
};

TEST_F(Report, EveryFailureLogsItsLineAndLeavesTheModuleUnloaded) {
  // The folder has 3 + 250 + 1 = 254 characters and fits the path buffer by itself, but the 14 of
  // reportsink.dll bring it to 268, past 260. So the failure comes from appending the name, not
  // from reading the value.
  const std::wstring tooLong = L"C:\\" + std::wstring(250, L'p') + L"\\";
  struct Case {
    const char* name;
    // Runs after the product has been put back in order, and breaks one thing for its row.
    std::function<void()> arrange;
    const char* line;
  };
  const Case cases[] = {
      {"no App Paths value", [] { SetProductPath(nullptr); }, "CFGetNorvalePathW() FAILED."},
      {"no room for the module's name", [&] { SetProductPath(tooLong.c_str()); },
       "StringCchCatW(reportsink.dll) FAILED. (ErrorCode : 0x8007007A)"},
      {"module missing", [this] { std::remove(root_.Host(std::string(kProductHost) + "/reportsink.dll").c_str()); },
       "LoadLibraryW(reportsink.dll) FAILED. (ErrorCode : 126)"},
      {"an entry missing",
       [this] {
         const std::string folder = root_.Host(std::string(kProductHost));
         std::remove((folder + "/reportsink.dll").c_str());
         // Another module under the report module's name: it has none of its entries.
         standins::testing::InstallModule(folder + "/other", "prodquery.dll");
         // The file loads as a module, so this row gets past LoadLibraryW and fails at looking up
         // the entries.
         std::rename((folder + "/other/prodquery.dll").c_str(), (folder + "/reportsink.dll").c_str());
       },
       "GetProcAddress FAILED."},
      {"a null handle", [this] { Settings("[ReportSink]\nInit=null\n"); }, "pfnInitKVXReports() FAILED."},
      {"a failing add", [this] { Settings("[ReportSink]\nAdd=fail\n"); }, "pfnAddAssetDataDeltaReport() FAILED."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous row may have left another module under this name or failing settings. Both are
    // reset before arrange, or one row's fault would show up in the next.
    std::remove(root_.Host(std::string(kProductHost) + "/reportsink.dll").c_str());
    InstallProduct();
    Settings("");
    c.arrange();
    EXPECT_FALSE(AddAssetReport(&delta_));
    EXPECT_NE(Log().find(c.line), std::string::npos) << Log();
    // The last three rows fail after the module was loaded, so this checks that the error paths
    // free it too.
    EXPECT_EQ(GetModuleHandleW(kModule), nullptr);
    // No row may leave a report behind, not even one that got as far as the add call.
    EXPECT_TRUE(ReportLines().empty());
  }
}

TEST_F(Report, EachReportLoadsTheModuleFilesOneLineAndUnloadsIt) {
  ASSERT_TRUE(AddAssetReport(&delta_));
  EXPECT_EQ(GetModuleHandleW(kModule), nullptr);
  ASSERT_TRUE(AddAssetReport(&delta_));
  const auto lines = ReportLines();
  ASSERT_EQ(lines.size(), 2u);
  // Equal lines show that reporting does not alter the change set, so the same set can be sent
  // again.
  EXPECT_EQ(lines[0], lines[1]);
  EXPECT_NE(
      lines[0].find("\"PRINTER_LIST\":[{\"ChangeKind\":1,\"Location\":\"hall\",\"Mark\":0,\"Name\":\"Office Laser\"}]"),
      std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find("\"UserName\":\"ines\""), std::string::npos);
}

TEST_F(Report, ProductFolderKeepsTheProcessFoldersSpelling) {
  const std::wstring folder = ProcessFolder();
  std::wstring upper = folder;
  for (wchar_t& ch : upper) ch = static_cast<wchar_t>(std::towupper(ch));
  std::wstring lower = folder;
  for (wchar_t& ch : lower) ch = static_cast<wchar_t>(std::towlower(ch));
  // If the folder had no lower-case letter, the first row would prove nothing.
  ASSERT_NE(upper, folder);
  struct Case {
    std::wstring stored;
    std::wstring expected;
  };
  // A stored path that equals the process folder apart from case comes back in the process
  // folder's spelling. A path to another folder comes back as stored, whatever its case.
  const Case cases[] = {
      {upper, folder},
      {lower, folder},
      {folder, folder},
      {L"C:\\Program Files\\Norvale\\Scanner\\", L"C:\\Program Files\\Norvale\\Scanner\\"},
      {L"c:\\program files\\norvale\\", L"c:\\program files\\norvale\\"},
  };
  for (const Case& c : cases) {
    SetProductPath(c.stored.c_str());
    WCHAR path[kPathChars];
    // The buffer starts out uninitialised, so its content may be read only after a true result.
    ASSERT_TRUE(CFGetNorvalePathW(path));
    EXPECT_EQ(std::wstring(path), c.expected);
  }
  // A value that does not fit the 260-character buffer cannot be read.
  SetProductPath((L"C:\\" + std::wstring(300, L'x')).c_str());
  WCHAR path[kPathChars];
  EXPECT_FALSE(CFGetNorvalePathW(path));
}

}  // namespace
}  // namespace inventory_test
