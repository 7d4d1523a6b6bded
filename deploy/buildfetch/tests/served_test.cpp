// buildfetch.exe against nginx in a machine with an installed agent: the product build is the
// maker-signed setup stand-in, fetched, checked and run, and its result read from what it wrote; the
// agent upgrade's installer fetched into an agent folder named by its version. The agent's service
// program and the restart prompt are the stand-in program, which records how it was started.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "agent/core/tenantinfo.h"
#include "deploy/buildfetch/tests/fetch_fixture.h"
#include "deploy/buildfetch/tests/fixture.h"
#include "platform/crypto/wintrust.h"
#include "platform/kernel/sync.h"
#include "platform/process/process.h"
#include "platform/profile/profile.h"
#include "platform/registry/registry.h"
#include "standins/testing/install.h"

namespace buildfetch {
namespace {

namespace fs = std::filesystem;
using plat::testing::ReadHostFile;
using plat::testing::WriteHostFile;
using testing::BuildList;
using testing::Wide;

constexpr const wchar_t* kProductKey = L"SOFTWARE\\Norvale Technologies\\Kestrix";

// The agent folder with buildfetch.exe, the stand-in as the agent's service program and the restart
// prompt, the build's signing root trusted (the setup stand-in carries the build's signature), every
// level of the program's log, and the agent core's status events.
class ServedMachine : public testing::FetchServer {
 protected:
  void SetUp() override {
    testing::FetchServer::SetUp();
    if (HasFatalFailure()) return;
    standins::testing::InstallModule(agent_.hostFolder, "buildfetch.exe");
    for (const char* name : {"agentsvc.exe", "restartprompt.exe"}) {
      fs::copy_file(PROGSTANDIN, Host(name), fs::copy_options::overwrite_existing);
    }
    fs::create_directories(root_.Host("standins"));
    const std::string signingRoot = ReadHostFile(SIGNING_ROOT);
    ASSERT_FALSE(signingRoot.empty());
    ASSERT_TRUE(CertAddEncodedCertificateToSystemStoreW(L"ROOT", reinterpret_cast<const BYTE*>(signingRoot.data()),
                                                        static_cast<DWORD>(signingRoot.size())));
    WriteHostFile(agent_.Settings(),
                  "[ADMIN_CONSOLE_CLIENT_AGENT_LOG_SECTION]\r\nlogtracelevel_error=1\r\n"
                  "logtracelevel_info=1\r\nlogtracelevel_warn=1\r\n");
    // The user at the console, whom the restart prompt is shown to.
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\SimulatedMachine\\Console", 0, nullptr, 0, KEY_WRITE,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const std::wstring user = L"alice";
    RegSetValueExW(key, L"UserName", 0, REG_SZ, reinterpret_cast<const BYTE*>(user.c_str()),
                   static_cast<DWORD>((user.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
    for (const wchar_t* name :
         {L"Global\\VZAV_Installation_Status", L"Global\\VZ_Sp_Upgrd_Status", L"Global\\VZ_Up_Upgrd_Status"}) {
      events_.push_back(CreateEventW(nullptr, TRUE, FALSE, name));
      ASSERT_NE(events_.back(), nullptr);
    }
  }
  void TearDown() override {
    for (HANDLE h : events_) CloseHandle(h);
    testing::FetchServer::TearDown();
  }

  // Starts buildfetch.exe from the agent folder and waits for its exit code.
  DWORD Run(const std::wstring& arguments) { return testing::RunBuildfetch(folder(), arguments); }
  void Tell(const std::string& fileName, const std::string& lines) const {
    WriteHostFile(root_.Host("standins/" + fileName + ".txt"), lines);
  }
  // The recorded starts of one program, each as its fields: "<user>:<elevated>" and the arguments.
  std::vector<std::vector<std::string>> StartsOf(const std::string& name) const {
    std::vector<std::vector<std::string>> starts;
    const std::string path = root_.Host("standins/starts.txt");
    if (!fs::exists(path)) return starts;
    std::istringstream in(ReadHostFile(path));
    for (std::string line; std::getline(in, line);) {
      std::vector<std::string> fields;
      std::istringstream parts(line);
      for (std::string field; std::getline(parts, field, '\t');) fields.push_back(field);
      if (!fields.empty() && fields[0] == name) starts.emplace_back(fields.begin() + 1, fields.end());
    }
    return starts;
  }
  int IniNumber(const wchar_t* file, const wchar_t* section, const wchar_t* key) const {
    return static_cast<int>(GetPrivateProfileIntW(section, key, -1, (folder() + file).c_str()));
  }
  std::wstring IniText(const std::wstring& path, const wchar_t* section, const wchar_t* key) const {
    WCHAR text[MAX_PATH] = {};
    GetPrivateProfileStringW(section, key, L"<none>", text, MAX_PATH, path.c_str());
    return text;
  }
  bool EventSet(size_t index) const { return WaitForSingleObject(events_[index], 0) == WAIT_OBJECT_0; }
  // The whole log of the program, for a failure's message.
  std::string WholeLog() const {
    std::string all;
    for (const auto& line : LogLines("")) all += line + "\n";
    return all;
  }

  std::vector<HANDLE> events_;
};

// A text value of the product's registry key; "<none>" when it is missing.
std::wstring ProductValue(const wchar_t* name) {
  WCHAR text[64] = {};
  DWORD bytes = sizeof(text) - sizeof(WCHAR);
  DWORD type = 0;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProductKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return L"<none>";
  const LSTATUS read = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(text), &bytes);
  RegCloseKey(key);
  return read == ERROR_SUCCESS && type == REG_SZ ? std::wstring(text) : L"<none>";
}

// ---- the product build's results ----

struct ResultCase {
  const char* name;
  std::string told;    // what the setup is told
  DWORD exitCode;      // buildfetch's
  int error;           // [ERROR] RESULT
  int install;         // [INSTALL] RESULT
  bool managed;        // CType "4" and AdminConsoleVersion kept, the agent restarted, the product laid out
  const char* prompt;  // the restart prompt's argument; null: none shown
};

void PrintTo(const ResultCase& c, std::ostream* out) { *out << c.name; }

class ServedBuild : public ServedMachine, public ::testing::WithParamInterface<ResultCase> {
 protected:
  void SetUp() override {
    ServedMachine::SetUp();
    if (HasFatalFailure()) return;
    setup_ = ReadHostFile(SETUP_PROGRAM);
    ASSERT_FALSE(setup_.empty());
    nginx_.PutFile("files/ovradef.ini", BuildList("VZAV64", "setup.exe", setup_));
    nginx_.PutFile("files/setup.exe", setup_);
    // What the setup lays out when told to: the product's files from a kit folder.
    fs::create_directories(root_.Host("c/ProductKit"));
    WriteHostFile(root_.Host("c/ProductKit/scanchk.dat"), "product information");
    WriteHostFile(root_.Host("c/ProductKit/MSICONF.DAT"), std::string("\x01\x02\x00\x07", 4));
  }
  std::string setup_;
};

TEST_P(ServedBuild, TheSetupsResultGivesTheNumbersTheActionsAndTheStatus) {
  const ResultCase& c = GetParam();
  Tell("setup.exe", c.told);

  EXPECT_EQ(Run(Url("/files/") + L" " + Url("/files/")), c.exitCode) << WholeLog();

  // The build came from nginx and ran once, told where to install the product.
  EXPECT_EQ(Requests("/files/setup.exe").size(), 1u);
  const auto setups = StartsOf("setup.exe");
  ASSERT_EQ(setups.size(), 1u) << WholeLog();
  // The product folder beside the agent folder with its backslash, then three more and a quote:
  // the setup sees the folder ending in two backslashes.
  EXPECT_EQ(setups[0].back(), "C:\\Program Files\\Vuzori\\Kestrix\\\\");
  EXPECT_EQ(IniNumber(L"buildfetch.ini", L"ERROR", L"RESULT"), c.error);
  EXPECT_EQ(IniNumber(L"buildfetch.ini", L"INSTALL", L"RESULT"), c.install);
  EXPECT_TRUE(EventSet(0)) << "the installation status event";
  if (c.managed) {
    EXPECT_EQ(ProductValue(L"CType"), L"4");
    EXPECT_EQ(ProductValue(L"AdminConsoleVersion"), L"10.6");
    const auto restarts = StartsOf("agentsvc.exe");
    ASSERT_EQ(restarts.size(), 1u);
    EXPECT_EQ(restarts[0].back(), "-restart");
    // The setup laid the product out in the folder it was handed, whose App Paths entry names it.
    WCHAR path[MAX_PATH] = {};
    DWORD bytes = sizeof(path);
    EXPECT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\Scanner.exe",
                           L"Path", RRF_RT_REG_SZ, nullptr, path, &bytes),
              ERROR_SUCCESS);
    EXPECT_EQ(std::wstring(path), L"C:\\Program Files\\Vuzori\\Kestrix\\");
    for (const char* file : {"scanchk.dat", "MSICONF.DAT"}) {
      EXPECT_TRUE(ReadHostFile(root_.Host(std::string("c/Program Files/Vuzori/Kestrix/") + file)) ==
                  ReadHostFile(root_.Host(std::string("c/ProductKit/") + file)))
          << file;
    }
  } else {
    // A failed installation takes the agent version back off the product and leaves the agent alone.
    EXPECT_EQ(ProductValue(L"CType"), L"<none>");
    EXPECT_EQ(ProductValue(L"AdminConsoleVersion"), L"<none>");
    EXPECT_TRUE(StartsOf("agentsvc.exe").empty());
  }
  const auto prompts = StartsOf("restartprompt.exe");
  EXPECT_EQ(fs::exists(Host("InstRes.LST")), c.prompt != nullptr);
  if (c.prompt == nullptr) {
    EXPECT_TRUE(prompts.empty());
  } else {
    ASSERT_EQ(prompts.size(), 1u) << WholeLog();
    EXPECT_EQ(prompts[0].front(), "alice:0");
    EXPECT_EQ(prompts[0].back(), c.prompt);
  }
}

INSTANTIATE_TEST_SUITE_P(Results, ServedBuild,
                         ::testing::ValuesIn(std::vector<ResultCase>{
                             {"installed", "ecd=1\nlayout=C:\\ProductKit\nappexe=Scanner.exe\n", 1, 568, 1, true,
                              nullptr},
                             {"restart needed", "ecd=110\n", 0, 567, 110, false, "BUILDFETCH=MSG_MANUAL_REBOOT_NATIVE"},
                             {"other result", "ecd=4242\n", 0, 563, 4242, false, nullptr},
                             {"failed before it could report", "ecd=1\nexit=130\n", 0, 557, 0, false, nullptr},
                             {"result not an object", "inststs=[1]\n", 0, 555, 0, false, nullptr},
                         }),
                         [](const ::testing::TestParamInfo<ResultCase>& info) {
                           std::string name;
                           for (const char* p = info.param.name; *p != '\0'; ++p) {
                             if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
                           }
                           return name;
                         });

// ---- the agent upgrade in the agent's version folder ----

class ServedUpgrade : public ServedMachine {
 protected:
  std::wstring AgentFolder() const override { return L"C:\\Program Files\\Kestrix\\Vuzori Dirad 1.2\\"; }
  agentkit::VerCnfContent AgentVersion() const override {
    agentkit::VerCnfContent version;
    version.major = 1;
    version.minor = 2;
    return version;
  }
  void SetUp() override {
    ServedMachine::SetUp();
    if (HasFatalFailure()) return;
    // The installed agent's tenant file and installer settings, which the upgrade carries over.
    const char* tenant = R"({"tenantId":"TENANT-0001","validityPeriod":86400000,"password":"pkg-secret",)"
                         R"("groupId":"group-7","groupName":"Sales","clientDefaultHeartBeatInterval":15,)"
                         R"("buildURL":"https://build.example.test/agent","isProxySet":false,"locale":"de-DE",)"
                         R"("clientInstallationPath":"C:\\Program Files\\Kestrix","ptpSts":0})";
    char text[kTenantFileBufferSize] = {};
    ASSERT_TRUE(EncryptEncodeTenantInfo(tenant, text, sizeof text));
    WriteHostFile(agent_.Tenant(), text);
    WriteHostFile(Host("clagnt.ini"), "[SETTING]\r\nSTR_CLIENTVZ_INSTALLATION_PATH=%PROGRAMFILES%\\Kestrix\r\n");
  }
};

// The installer is fetched and passes its checks but cannot be started (it is no program of this
// machine): 573, and the agent's service, stopped for the upgrade, is started again.
TEST_F(ServedUpgrade, AnInstallerThatCannotStartGives573AndTheServiceStartsAgain) {
  const std::string installer = testing::MakeBuild(64 * 1024, &maker_, 5);
  nginx_.PutFile("files/ovradef.ini", BuildList("CLAGNT64", "agent.exe", installer));
  nginx_.PutFile("files/agent.exe", installer);

  EXPECT_EQ(Run(Url("/files/") + L" " + Url("/files/") + L" -caupg"), 0u) << WholeLog();

  EXPECT_EQ(IniText(folder() + L"UPResult.ini", L"UPGRD_RESULT_INFO", L"InstallResult"), L"573") << WholeLog();
  EXPECT_TRUE(EventSet(2)) << "the upgrade status event";
  EXPECT_TRUE(ReadHostFile(Host("temp/agent.exe")) == installer);
  // The new agent's settings name the folder above the version folder.
  EXPECT_EQ(IniText(folder() + L"temp\\clagnt.ini", L"SETTING", L"STR_CLIENTVZ_INSTALLATION_PATH"),
            L"C:\\Program Files\\");
  const auto service = StartsOf("agentsvc.exe");
  ASSERT_EQ(service.size(), 2u) << WholeLog();
  EXPECT_EQ(service[0].back(), "-stop");
  EXPECT_EQ(service[1].back(), "-start");
}

}  // namespace
}  // namespace buildfetch
