// The installed products as buildfetch sees them: product folder, version and names, App Paths
// entries and services, the company and product names, the copy type; the lock wrappers.
#include "deploy/buildfetch/productinfo.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "deploy/buildfetch/helpers.h"
#include "deploy/buildfetch/tests/fixture.h"
#include "deploy/buildfetch/tests/msiconf_util.h"
#include "platform/registry/registry.h"
#include "platform/service/winsvc.h"
#include "standins/testing/install.h"

namespace buildfetch {
namespace {

using plat::testing::WriteHostFile;

// Checks the lookups that turn an installed product into folders, names and versions, and two
// small helpers. The fixture registers a product folder under App Paths; the tests add a version
// file, modules, registry values or services and compare the answers with tables. The lookups
// build on each other: the folder leads to MSICONF.DAT, its version gives the program and service
// names, and those names lead to App Paths entries and services. Rows of a table share one
// machine, so leftovers are cleared where they would change an answer, and services that stay
// behind make the row order matter.
constexpr const WCHAR* kAppPaths = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\";
constexpr const WCHAR* kAppPaths32 = L"SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\App Paths\\";

// Creates the key if it is missing and opens it otherwise, so a repeated call overwrites the
// value. A failed ASSERT returns from this helper only; the caller runs on unless it checks for
// fatal failures itself.
void SetText(const std::wstring& key, const WCHAR* name, const std::wstring& value) {
  HKEY handle = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &handle, nullptr),
            ERROR_SUCCESS);
  // The size is in bytes and counts the terminator, as REG_SZ data should.
  ASSERT_EQ(RegSetValueExW(handle, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                           static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR))),
            ERROR_SUCCESS);
  RegCloseKey(handle);
}

// A product folder registered for Scanner.exe, holding MSICONF.DAT of version 10.1.
class ProductInfoTest : public testing::MachineTest {
 protected:
  ProductInfoTest() {
    std::filesystem::create_directories(ProductHost());
    // The registered path ends in a backslash, and ProductFolderBehindTheGuard expects it back in
    // exactly that form.
    SetText(std::wstring(kAppPaths) + L"Scanner.exe", L"Path", product);
  }
  std::string ProductHost(const std::string& relative = "") const {
    return root.Host("c/Program Files/Norvale/Kestrix/" + relative);
  }
  void WriteMsiConf(uint8_t major, uint8_t minor) {
    WriteHostFile(ProductHost("MSICONF.DAT"), testing::MsiConfImage(major, minor));
  }
  // Creating a name that already exists fails the second ASSERT, so a test may call this once per
  // service name or must first look for the service.
  void CreateService(const WCHAR* name) {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager, nullptr);
    SC_HANDLE service =
        CreateServiceW(manager, name, name, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                       SERVICE_ERROR_NORMAL, L"C:\\Agent\\agentsvc.exe", nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(service, nullptr) << GetLastError();
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
  }
  // prodquery.dll with its settings, and the product's resource module (the agentres stand-in under
  // the module's name) with texts 101 and 102.
  void InstallProductModules(const std::string& query, const std::string& texts) {
    standins::testing::InstallModule(ProductHost(), "prodquery.dll");
    WriteHostFile(ProductHost("prodquery.ini"), "[ProductQuery]\r\n" + query);
    if (!texts.empty()) {
      // copy_file throws when the target exists, so a test that installs texts twice has to empty
      // the product folder in between.
      std::filesystem::copy_file(standins::testing::AgentBinDir() + "/agentres.dll", ProductHost("SCANRES.DLL"));
      WriteHostFile(ProductHost("agentres.ini"), "[Strings]\r\n" + texts);
    }
  }

  const std::wstring product = L"C:\\Program Files\\Norvale\\Kestrix\\";
};

TEST_F(ProductInfoTest, ProductFolderBehindTheGuard) {
  WCHAR folder[MAX_PATH] = {L'x'};
  EXPECT_FALSE(CFGetNorvalePathW(nullptr, MAX_PATH));
  EXPECT_FALSE(CFGetNorvalePathW(folder, 0));
  // The marker character survives both refused calls: a null buffer or a zero size is turned down
  // before anything is written.
  EXPECT_EQ(folder[0], L'x');
  ASSERT_TRUE(CFGetNorvalePathW(folder, MAX_PATH));
  EXPECT_STREQ(folder, product.c_str());
}

// The program's folder (the test programs' folder) holds no MSICONF.DAT, so the product folder's
// version names the programs and services.
TEST_F(ProductInfoTest, NamesFromTheInstalledVersion) {
  WCHAR text[64] = {};
  EXPECT_FALSE(GetProductExeName(text, 64, kProductClientAgent));  // no MSICONF.DAT anywhere
  WriteMsiConf(10, 1);
  struct Case {
    int kind;
    const WCHAR* exe;
    const WCHAR* service;
  };
  // Version 10.1 is written as 1001 in program names, the minor number filling two digits, but as
  // 10.1 in service names. Kind 3 is neither product and must be refused by both functions.
  const Case cases[] = {{kProductClientAgent, L"AGENTSVC1001.EXE", L"CLIENT AGENT 10.1"},
                        {kProductAgentServer, L"HUBSVC1001.EXE", L"AGENT SERVER 10.1"},
                        {3, nullptr, nullptr}};
  for (const Case& c : cases) {
    EXPECT_EQ(GetProductExeName(text, 64, c.kind), c.exe != nullptr) << c.kind;
    if (c.exe != nullptr) {
      EXPECT_STREQ(text, c.exe);
    }
    EXPECT_EQ(GetProductServiceName(text, 64, c.kind), c.service != nullptr) << c.kind;
    if (c.service != nullptr) {
      EXPECT_STREQ(text, c.service);
    }
  }
  // AGENTSVC1001.EXE has 16 characters, so with its terminator it needs 17.
  EXPECT_FALSE(GetProductExeName(text, 16, kProductClientAgent));  // does not fit
  EXPECT_FALSE(GetProductServiceName(nullptr, 64, kProductClientAgent));
  int16_t major = 0, minor = 0;
  ASSERT_TRUE(GetMsiConfVersion(&major, &minor));
  EXPECT_EQ(major, 10);
  EXPECT_EQ(minor, 1);
}

TEST_F(ProductInfoTest, AppPathsAndServices) {
  WriteMsiConf(10, 1);
  struct Case {
    const WCHAR* appPathKey;  // null: none
    const WCHAR* service;     // null: none
    int kind;
    bool present;
    bool installed;
  };
  // The order matters, because services outlive their row. Row 1 expects no installed service and
  // must run before row 2 creates CLIENT AGENT 10.1. Row 3 then shows that a service without its
  // App Paths entry does not count as installed.
  const Case cases[] = {
      {nullptr, nullptr, kProductClientAgent, false, false},
      {kAppPaths, nullptr, kProductClientAgent, true, false},
      {kAppPaths, L"CLIENT AGENT 10.1", kProductClientAgent, true, true},
      {nullptr, L"CLIENT AGENT 10.1", kProductClientAgent, false, false},
      // The console's agent server is looked for in the 32-bit view only.
      {kAppPaths, L"AGENT SERVER 10.1", kProductAgentServer, false, false},
      {kAppPaths32, L"AGENT SERVER 10.1", kProductAgentServer, true, true},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    // Removes the entries an earlier row may have written, in each view the table uses; otherwise
    // row 3 would still find the client agent's entry from row 2.
    SHDeleteKeyW(HKEY_LOCAL_MACHINE, (std::wstring(kAppPaths) + L"AGENTSVC1001.EXE").c_str());
    SHDeleteKeyW(HKEY_LOCAL_MACHINE, (std::wstring(kAppPaths) + L"HUBSVC1001.EXE").c_str());
    SHDeleteKeyW(HKEY_LOCAL_MACHINE, (std::wstring(kAppPaths32) + L"HUBSVC1001.EXE").c_str());
    const std::wstring program = c.kind == kProductClientAgent ? L"AGENTSVC1001.EXE" : L"HUBSVC1001.EXE";
    if (c.appPathKey != nullptr) SetText(c.appPathKey + program, L"Path", L"C:\\Program Files\\Vuzori\\Agent");
    if (c.service != nullptr) {
      SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
      // An earlier row may have created this service already, and creating it again would fail.
      SC_HANDLE existing = OpenServiceW(manager, c.service, SERVICE_QUERY_STATUS);
      if (existing == nullptr) {
        ASSERT_NO_FATAL_FAILURE(CreateService(c.service));
      }
      CloseServiceHandle(existing);
      CloseServiceHandle(manager);
    }
    EXPECT_EQ(IsProductAppPathPresent(c.kind), c.present) << i;
    EXPECT_EQ(IsProductServiceInstalled(c.kind), c.installed) << i;
  }

  // The last row's cleanup deleted the client agent's entry, so it is written again here.
  SetText(std::wstring(kAppPaths) + L"AGENTSVC1001.EXE", L"Path", L"C:\\Program Files\\Vuzori\\Agent");
  WCHAR folder[MAX_PATH] = {};
  ASSERT_TRUE(GetProductAppPath(folder, MAX_PATH, kProductClientAgent));
  EXPECT_STREQ(folder, L"C:\\Program Files\\Vuzori\\Agent");
  // 30 characters and a terminator need 31.
  EXPECT_FALSE(GetProductAppPath(folder, 30, kProductClientAgent));
  EXPECT_TRUE(GetProductAppPath(folder, 31, kProductClientAgent));
  // The last row's 32-bit entry for HUBSVC1001.EXE is still there, yet no folder is returned for
  // the agent server: a true IsProductAppPathPresent does not promise a folder from this call.
  EXPECT_FALSE(GetProductAppPath(folder, MAX_PATH, kProductAgentServer));
}

TEST_F(ProductInfoTest, CompanyAndProductNames) {
  struct Case {
    const char* query;  // prodquery.ini's [ProductQuery]
    const char* texts;  // the resource module's texts; "" for no module
    bool result;
    const WCHAR* company;
    const WCHAR* product;
  };
  // The first row gives the two sources different names, which proves that the answer of
  // prodquery.dll wins over the texts. The third shows that one missing text fails the whole call,
  // not just the missing name.
  const Case cases[] = {
      {"Company=Norvale\r\nProduct=Kestrix Total\r\n", "101=Other\r\n102=Names\r\n", true, L"Norvale",
       L"Kestrix Total"},
      // prodquery.dll answers 0: the resource module's texts.
      {"", "101=Norvale Technologies\r\n102=Kestrix\r\n", true, L"Norvale Technologies", L"Kestrix"},
      {"", "101=Norvale Technologies\r\n", false, nullptr, nullptr},
      {"", "", false, nullptr, nullptr},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    // Without emptying the folder, a row with no texts would still find the SCANRES.DLL of the row
    // before.
    std::filesystem::remove_all(ProductHost());
    std::filesystem::create_directories(ProductHost());
    InstallProductModules(c.query, c.texts);
    WCHAR company[200] = {};
    WCHAR productName[200] = {};
    EXPECT_EQ(ReadProductInfoEx(company, 200, productName, 200), c.result) << i;
    if (c.result) {
      EXPECT_STREQ(company, c.company) << i;
      EXPECT_STREQ(productName, c.product) << i;
    }
  }
  std::filesystem::remove_all(ProductHost());
  WCHAR company[200] = {};
  WCHAR productName[200] = {};
  EXPECT_FALSE(ReadProductInfoEx(company, 200, productName, 200));  // no prodquery.dll
}

// The copy type from the product's key, and what it says about the machine.
TEST_F(ProductInfoTest, CopyTypeAndConsoleClient) {
  WriteMsiConf(10, 1);
  // These are the two names in the SOFTWARE\Norvale\Kestrix key that the loop writes. No texts are
  // given, so the names can come from the query module only.
  InstallProductModules("Company=Norvale\r\nProduct=Kestrix\r\n", "");
  struct Case {
    const WCHAR* copyType;  // null: no value
    bool agentService;      // the client agent's App Paths entry and service
    bool read;
    int16_t value;
    bool client;
  };
  // An unreadable type counts as a client, and so do 3 and 4; 2 and 1234 do not, unless the client
  // agent is installed. The size limit counts the terminator: 1234 takes 5 characters of two
  // bytes, exactly ten, while 12345 takes twelve. The agent row has to stay last, since its
  // service and App Paths entry are not removed and would turn later rows into clients.
  const Case cases[] = {
      {nullptr, false, false, 0, true},    {L"3", false, true, 3, true},
      {L"4", false, true, 4, true},        {L"2", false, true, 2, false},
      {L"1234", false, true, 1234, false}, {L"12345", false, false, 0, true},  // more than ten bytes: unreadable
      {L"2", true, true, 2, true},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    // Deleting the whole key lets the first row, and any row without a value, start with no CType.
    SHDeleteKeyW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Norvale\\Kestrix");
    if (c.copyType != nullptr) SetText(L"SOFTWARE\\Norvale\\Kestrix", L"CType", c.copyType);
    if (c.agentService) {
      SetText(std::wstring(kAppPaths) + L"AGENTSVC1001.EXE", L"Path", L"C:\\Program Files\\Vuzori\\Agent");
      ASSERT_NO_FATAL_FAILURE(CreateService(L"CLIENT AGENT 10.1"));
    }
    int16_t copyType = -1;
    EXPECT_EQ(GetCType(&copyType), c.read) << i;
    if (c.read) {
      EXPECT_EQ(copyType, c.value) << i;
    }
    EXPECT_EQ(IsClientOfConsole(), c.client) << i;
  }
  EXPECT_FALSE(GetCType(nullptr));
}

TEST(AnsiToWideTest, ConvertsOrReportsTheSystemError) {
  struct Case {
    const char* text;
    DWORD chars;
    const WCHAR* wide;  // null: fails
    DWORD error;
  };
  // The size counts characters with the terminator, so Kestrix fits in 8 and fails in 7. The
  // accented text is five bytes of UTF-8 but four characters, and fits in 5. An empty text still
  // needs room for its terminator.
  const Case cases[] = {
      {"Kestrix", 8, L"Kestrix", 0},
      {"Kestrix", 7, nullptr, ERROR_INSUFFICIENT_BUFFER},
      {"Caf\xC3\xA9", 5, L"Caf\u00E9", 0},
      {"", 1, L"", 0},
  };
  for (const Case& c : cases) {
    WCHAR out[16] = {};
    // Starting from 99 shows that success writes a 0 instead of leaving the variable alone.
    DWORD error = 99;
    EXPECT_EQ(AnsiToWide(c.text, out, c.chars, &error), c.wide != nullptr) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
    if (c.wide != nullptr) {
      EXPECT_STREQ(out, c.wide);
    }
  }
  DWORD error = 0;
  WCHAR out[4];
  EXPECT_FALSE(AnsiToWide(nullptr, out, 4, &error));
  // The error pointer is required, even for a text that would convert.
  EXPECT_FALSE(AnsiToWide("a", out, 4, nullptr));
}

// The wrappers exclude: increments made under the lock by several threads are never lost.
TEST(LockWrappersTest, EnterAndLeaveExclude) {
  CRITICAL_SECTION lock;
  InitializeLock(&lock);
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        ASSERT_TRUE(EnterLock(&lock));
        const long seen = counter;
        // Yielding between the read and the write invites another thread in; if the lock did not
        // exclude, two threads would store the same value and the total would fall short of 80000.
        std::this_thread::yield();
        counter = seen + 1;
        ASSERT_TRUE(LeaveLock(&lock));
      }
    });
  }
  // The threads use the lock and counter by reference, so they must have ended before the lock is
  // deleted and the counter read.
  for (std::thread& t : threads) t.join();
  DeleteLock(&lock);
  EXPECT_EQ(counter, 4 * 20000);
  EXPECT_FALSE(EnterLock(nullptr));
  EXPECT_FALSE(LeaveLock(nullptr));
}

}  // namespace
}  // namespace buildfetch
