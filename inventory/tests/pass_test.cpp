// The inventory pass end to end on the fixture machine: what reaches the report module, what the
// database keeps, and the failures that end a pass.
#include <gtest/gtest.h>

#include <dirent.h>
#include <stdio.h>
#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <json/json.h>

#include "inventory/delta.h"
#include "inventory/pass.h"
#include "inventory/tests/fixture_machine.h"
#include "inventory/tests/inventory_fixture.h"
#include "platform/com/com.h"
#include "tools/sysroot/machine.h"

namespace inventory_test {
namespace {

constexpr const wchar_t* kUninstall = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
constexpr const char* kDatabaseHost = "c/Program Files/Norvale/Scanner/REPORT/hwinventory.db";

// A gtest ASSERT cannot be used in a function that returns a value, so bad JSON marks the test as
// failed and the caller carries on with whatever was parsed.
Json::Value Parse(const std::string& line) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value v;
  std::string errors;
  EXPECT_TRUE(reader->parse(line.data(), line.data() + line.size(), &v, &errors)) << errors;
  return v;
}

// The facts that differ from host to host and run to run: times and the process's user.
void Mask(Json::Value& v, bool top = false) {
  // The three times are masked at any depth, but UserName only in the outermost object, since the
  // recursion leaves top at false. User names further down are fixture data and stay in the
  // comparison. getMemberNames returns a copy, so members can be replaced during the loop.
  if (v.isObject()) {
    for (const std::string& name : v.getMemberNames()) {
      static const char* const kMasked[] = {"EnumerationTime", "SystemStartTime", "SystemLastShutDownTime"};
      bool masked = top && name == "UserName";
      for (const char* m : kMasked) masked = masked || name == m;
      if (masked) {
        v[name] = "*";
      } else {
        Mask(v[name]);
      }
    }
  } else if (v.isArray()) {
    for (auto& item : v) Mask(item);
  }
}

// Writing the value out again with a fixed indentation makes the comparison independent of how the
// module spaced its line. The closing newline matches the end of the expected file.
std::string Canonical(const std::string& line) {
  Json::Value v = Parse(line);
  Mask(v, true);
  Json::StreamWriterBuilder writer;
  writer["indentation"] = " ";
  return Json::writeString(writer, v) + "\n";
}

struct FileState {
  std::string bytes;
  timespec modified{};
};

// Keeps the time beside the bytes because a rewrite with equal content would show only in the
// time. A missing file gives empty bytes and a zero time.
FileState StateOf(const std::string& path) {
  FileState s;
  std::ifstream in(path, std::ios::binary);
  s.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  struct stat st {};
  stat(path.c_str(), &st);
  s.modified = st.st_mtim;
  return s;
}

// readdir promises no order, so the names are sorted to make two listings comparable. "." and ".."
// are included, and for /proc/self/fd so is the descriptor opendir itself holds; both sides of a
// comparison contain them.
std::vector<std::string> Entries(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* d = opendir(folder.c_str())) {
    while (dirent* e = readdir(d)) names.emplace_back(e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

class Pass : public Machine {
 protected:
  void SetUp() override {
    Machine::SetUp();
    WriteFixtureMachine(root_);
    InstallProduct();
    // The switches outlive a pass within the process, so a test that turned one on would otherwise
    // change the marks of the next.
    inventory::testing::ResetMarkSwitches();
    // Both the native and the 32-bit program lists are emptied, so the two Lab programs are the
    // whole list and the profile's own entries cannot reach the expected report.
    DeleteTree(L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall");
    DeleteTree(L"SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall");
    AddProgram(L"Lab Editor", L"2.4.1", L"Lab Works");
    AddProgram(L"Lab Viewer", L"1.0", L"Lab Works");
    AddFixtureAccounts();
  }
  void AddProgram(const std::wstring& name, const std::wstring& version, const std::wstring& publisher) {
    SetText(kUninstall + name, L"DisplayName", name);
    SetText(kUninstall + name, L"DisplayVersion", version);
    SetText(kUninstall + name, L"Publisher", publisher);
    SetText(kUninstall + name, L"UninstallString", L"C:\\uninstall.exe");
  }
  void Settings(const std::string& ini) {
    plat::testing::WriteHostFile(root_.Host(std::string(kProductHost) + "/reportsink.ini"), ini);
  }
  FixedVolumes volumes_;
  std::string Product(const std::string& name) const { return root_.Host(std::string(kProductHost) + "/" + name); }
};

TEST_F(Pass, FirstPassMatchesTheFixtureAndASecondWritesNothing) {
  ASSERT_TRUE(inventory::RunInventoryPass(0)) << Log();
  auto lines = ReportLines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string expected = plat::testing::ReadHostFile(std::string(INVENTORY_TEST_DATA) + "/first_pass.json");
  EXPECT_EQ(Canonical(lines[0]), expected) << Canonical(lines[0]);

  // Nothing changed: no row written, the database file as it was, the report module never loaded.
  const FileState before = StateOf(root_.Host(kDatabaseHost));
  // With the module gone, a hand-over would fail as in the test for failed ones, so a successful
  // second pass shows that none was tried.
  ASSERT_EQ(std::remove(Product("reportsink.dll").c_str()), 0);
  ASSERT_TRUE(inventory::RunInventoryPass(0)) << Log();
  const FileState after = StateOf(root_.Host(kDatabaseHost));
  EXPECT_EQ(after.bytes, before.bytes);
  EXPECT_EQ(after.modified.tv_sec, before.modified.tv_sec);
  EXPECT_EQ(after.modified.tv_nsec, before.modified.tv_nsec);
  EXPECT_EQ(ReportLines().size(), 1u);
}

// Each case runs a first pass with its flags, adds a program and runs a second pass with flags 0.
// The mark therefore depends on what the earlier pass asked for, not on the flags of the pass that
// finds the program.
TEST_F(Pass, AnAddedProgramIsOneAddedRecordMarkedOnceAPassAskedForProgramMarks) {
  struct Case {
    uint8_t firstFlags;
    int mark;
  };
  // Only 0x4 leads to a mark; 0x2 shows that another flag does not.
  const std::vector<Case> cases = {{0x4, 1}, {0x0, 0}, {0x2, 0}};
  for (const Case& c : cases) {
    inventory::testing::ResetMarkSwitches();
    // Without the database the next pass counts as a first one again. Lab Tool from the previous
    // case has to go as well, or that first pass would already record it.
    std::remove(root_.Host(kDatabaseHost).c_str());
    DeleteTree(std::wstring(kUninstall) + L"Lab Tool");
    ASSERT_TRUE(inventory::RunInventoryPass(c.firstFlags)) << Log();
    AddProgram(L"Lab Tool", L"3.1", L"Lab Works");
    ASSERT_TRUE(inventory::RunInventoryPass(0)) << Log();
    // The report file keeps growing through the cases, so the newest report is the last line.
    const Json::Value last = Parse(ReportLines().back());
    const Json::Value& programs = last["PROGRAMS_LIST"];
    // Three programs are installed by now, but the report holds just the change. Lists without a
    // change are missing from it, which reads as null.
    ASSERT_EQ(programs.size(), 1u) << int(c.firstFlags);
    EXPECT_EQ(programs[0]["Name"].asString(), "Lab Tool");
    EXPECT_EQ(programs[0]["ChangeKind"].asInt(), 1);
    EXPECT_EQ(programs[0]["Mark"].asInt(), c.mark) << int(c.firstFlags);
    EXPECT_TRUE(last["USER_INFO_LIST"].isNull() && last["DISK_LIST"].isNull() && last["USB_DEVS_LIST"].isNull())
        << "nothing else changed";
  }
}

// A hand-over that fails leaves the database as it was: the next pass reports the same changes.
TEST_F(Pass, AFailedHandOverKeepsItsChangesForTheNextPass) {
  struct Case {
    const char* name;
    std::function<void()> breakIt;
    const char* logged;
  };
  const std::string module = Product("reportsink.dll");
  // 126 is the Windows code for a module that could not be found. The second case leaves the
  // module in place and makes its Add call fail instead.
  const std::vector<Case> cases = {
      {"module missing", [&] { std::remove(module.c_str()); },
       "LoadLibraryW(reportsink.dll) FAILED. (ErrorCode : 126)"},
      {"module refuses", [&] { Settings("[ReportSink]\nAdd=fail\n"); }, "pfnAddAssetDataDeltaReport() FAILED."},
  };
  for (const Case& c : cases) {
    // Each case starts with neither database nor reports, so its change set is the complete first
    // one.
    std::remove(root_.Host(kDatabaseHost).c_str());
    std::remove(Product("reportsink.jsonl").c_str());
    c.breakIt();
    EXPECT_FALSE(inventory::RunInventoryPass(0)) << c.name;
    EXPECT_NE(Log().find(c.logged), std::string::npos) << c.name;
    EXPECT_NE(Log().find("AddAssetReport failed. Error : 0"), std::string::npos) << c.name;
    EXPECT_TRUE(ReportLines().empty()) << c.name;

    // Undoes either breakage: the module is installed afresh and the settings are emptied. The
    // database is deliberately left as the failed pass left it, because a full report now shows
    // that nothing had been stored as already reported.
    std::remove(module.c_str());
    InstallProduct();
    Settings("");
    ASSERT_TRUE(inventory::RunInventoryPass(0)) << c.name;
    const auto lines = ReportLines();
    ASSERT_EQ(lines.size(), 1u) << c.name;
    const std::string expected = plat::testing::ReadHostFile(std::string(INVENTORY_TEST_DATA) + "/first_pass.json");
    EXPECT_EQ(Canonical(lines[0]), expected) << c.name << ": the whole first change set, again";
  }
}

TEST_F(Pass, FailuresThatEndAPassBeforeTheDatabase) {
  // WMI cannot be had on a thread that entered a single-threaded apartment.
  std::thread([this] {
    // An apartment belongs to a thread, so this runs on one of its own and leaves the test's main
    // thread as it was. Joining it before the checks means the log is complete when they read it.
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    EXPECT_FALSE(inventory::RunInventoryPass(0));
    CoUninitialize();
  }).join();
  EXPECT_NE(Log().find("CWmiData::getInstance failed."), std::string::npos);
  EXPECT_TRUE(ReportLines().empty());
  EXPECT_EQ(access(root_.Host(kDatabaseHost).c_str(), F_OK), -1) << "the database is not touched";

  // The licence step fails on a Windows 10 machine; Windows XP skips it.
  plat::testing::WriteHostFile(root_.Host("hardware/SoftwareLicensingProduct.json"), "{not json");
  struct Case {
    const char* profile;
    bool passes;
  };
  // The same unreadable licence file serves both profiles, so the different outcome comes from the
  // Windows version alone.
  for (const Case& c : {Case{"win10-pro-x64", false}, Case{"winxp-pro-x86", true}}) {
    std::string problem;
    ASSERT_TRUE(sysroot::BuildMachineHere(c.profile, &problem)) << problem;
    std::remove(Product("reportsink.dll").c_str());
    // The App Paths value belongs to the machine just built, so the product has to be installed
    // again for each profile.
    InstallProduct();
    EXPECT_EQ(inventory::RunInventoryPass(0), c.passes) << c.profile;
  }
  EXPECT_NE(Log().find("GetMSLicenseInfo failed."), std::string::npos);
}

// Passes of one process wait for each other: two at once give one report and one pass with nothing.
TEST_F(Pass, PassesOfOneProcessTakeTurns) {
  // All four passes must succeed, yet the first to get its turn takes the whole change set and the
  // other three find nothing to report.
  std::atomic<int> succeeded{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&succeeded] {
      if (inventory::RunInventoryPass(0)) ++succeeded;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(succeeded.load(), 4);
  EXPECT_EQ(ReportLines().size(), 1u);
  // Each pass ends before the next begins: its entry and exit lines alternate.
  std::istringstream log(Log());
  // Collects one letter per entry or exit line of InitAssetEnumeration(), in log order. Four
  // passes in turn give EXEXEXEX, while two that overlapped would put two E's side by side.
  std::string order;
  for (std::string line; std::getline(log, line);) {
    if (line.find("InitAssetEnumeration()") == std::string::npos) continue;
    if (line.find("] Entry. [") != std::string::npos) order += 'E';
    if (line.find("] Exit. [") != std::string::npos) order += 'X';
  }
  EXPECT_EQ(order, "EXEXEXEX");
}

// Many passes leave the process's descriptors and the machine's files as they were.
TEST_F(Pass, ManyPassesLeaveFilesAndHandlesAsTheyWere) {
  // The first pass creates the database and the report file, so the counts are taken after it.
  // What the hundred further passes add would then be a leak.
  ASSERT_TRUE(inventory::RunInventoryPass(0));
  const size_t descriptors = Entries("/proc/self/fd").size();
  const auto productFiles = Entries(root_.Host(kProductHost));
  const auto reportFiles = Entries(root_.Host(std::string(kProductHost) + "/REPORT"));
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(inventory::RunInventoryPass(0)) << i;
  EXPECT_EQ(Entries("/proc/self/fd").size(), descriptors);
  EXPECT_EQ(Entries(root_.Host(kProductHost)), productFiles);
  EXPECT_EQ(Entries(root_.Host(std::string(kProductHost) + "/REPORT")), reportFiles);
  const auto lines = ReportLines();
  // The message shows the second report if there is one, which tells what a supposedly unchanged
  // machine reported. The size is tested first because lines[1] may not exist.
  EXPECT_EQ(lines.size(), 1u) << (lines.size() > 1 ? lines[1] : "");
}

}  // namespace
}  // namespace inventory_test
