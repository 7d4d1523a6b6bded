// The protection-product context against the stand-in product: SCANLINK.DLL and tallykit.dll in a
// product folder that prepsetup finds through the product's App Paths entry, the agent installed beside
// it. What the module was asked is read from its journal.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "agent/core/clientblobs.h"
#include "agent/reply/resav.h"
#include "agent/reply/respgen.h"
#include "agent/reply/scanlinkcache.h"
#include "agent/reply/tests/core_recorder.h"
#include "agent/reply/webserver.h"
#include "agent/reply/tests/replylog_capture.h"
#include "comm/messages/include/responsegen.h"
#include "platform/base/module.h"
#include "platform/kernel/sync.h"
#include "platform/net/winsock.h"
#include "platform/profile/profile.h"
#include "platform/registry/registry.h"
#include "platform/testing/testkit.h"
#include "standins/testing/install.h"
#include "tools/agentkit/install.h"

namespace {

namespace fs = std::filesystem;
using plat::testing::ReadHostFile;
using plat::testing::WriteHostFile;

// The same folder as the host path that SetUp builds from "c/Program Files/Norvale/Scanner"; the
// two must change together.
constexpr wchar_t kProductFolder[] = L"C:\\Program Files\\Norvale\\Scanner";
constexpr char kVersion106[] = "{\"MajorVersion\":10,\"MinorVersion\":6,\"Build\":\"10.6.0.3\"}";

// Case-sensitive, and the tests lean on that: counting "Initialize 0" does not pick up
// "Uninitialize 0", nor does "InstallWebServer " pick up "UninstallWebServer ".
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class ProductContext : public ::testing::Test {
 protected:
  // The agent comes first because log_root_host cuts the system root out of its folder, and
  // product_ must be set before Configure and Respond write below it.
  void SetUp() override {
    agent_ = agentkit::InstallAgent({.modules = {"agentutil.dll", "editioninfo.dll", "tracelog.dll", "prepsetup.dll"},
                                     .settings = std::string("[ADMIN_CONSOLE_CLIENT_AGENT_SECTION]\r\n")});
    product_ = log_root_host("c/Program Files/Norvale/Scanner");
    standins::testing::InstallModule(product_, "SCANLINK.DLL");
    standins::testing::InstallModule(product_, "tallykit.dll");
    Configure("");
    Respond(15, kVersion106);
    HKEY key = nullptr;
    ASSERT_EQ(
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\Scanner.exe", 0,
                        nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
        ERROR_SUCCESS);
    const std::wstring folder = kProductFolder;
    // The registry takes the size in bytes and with the terminating null, hence the one added
    // before multiplying.
    RegSetValueExW(key, L"Path", 0, REG_SZ, reinterpret_cast<const BYTE*>(folder.c_str()),
                   static_cast<DWORD>((folder.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
    agentutil_ = LoadLibraryW((agent_.folder + L"agentutil.dll").c_str());
    ASSERT_NE(agentutil_, nullptr);
    // The recorder is shared by the whole process, so events left by an earlier test are dropped
    // here.
    CoreRecorder::Get().Reset();
  }
  // The order matters: generators go first, then the core's state, then the module binding they
  // shared, and agentutil.dll last. A generator that a test has already ended gets a second Deinit
  // here, whose result is not checked. The core cleanup has to succeed even where the test never
  // called the startup.
  void TearDown() override {
    // As the core ends a generator: each releases its report module.
    for (auto& gen : gens_) gen->Deinit();
    gens_.clear();
    EXPECT_TRUE(HandleClientAgentCoreCleanup());
    scanlinkcache::ResetForTests();
    if (agentutil_ != nullptr) FreeLibrary(agentutil_);
  }

  // Maps a path such as "c/scanlink.log" to its host file by cutting the agent's folder just
  // before "/c/Program Files". If the agent were installed elsewhere the cut would find nothing,
  // and files would land below the agent's own folder.
  std::string log_root_host(const std::string& relative) {
    const std::string sysroot = agent_.hostFolder.substr(0, agent_.hostFolder.find("/c/Program Files/Vuzori"));
    return sysroot + "/" + relative;
  }
  // The stand-in's settings: a journal always, plus the given lines.
  void Configure(const std::string& lines) {
    WriteHostFile(product_ + "/scanlink.ini", "[ScanLink]\r\nJournal=C:\\scanlink.log\r\n" + lines);
  }
  // Id 15 becomes response15.txt, the version answer that decides whether the module is bound.
  void Respond(DWORD id, const std::string& text) {
    WriteHostFile(product_ + "/response" + std::to_string(id) + ".txt", text);
  }
  // A journal not yet written reads as empty, so a count of zero calls can be checked before the
  // module has logged anything.
  std::string Journal() {
    const std::string path = log_root_host("c/scanlink.log");
    return fs::exists(path) ? ReadHostFile(path) : std::string();
  }

  // A generator as the core makes one, started.
  CCAResponseGen& NewGenerator() {
    gens_.push_back(std::make_unique<CCAResponseGen>(CoreRecorder::Notify));
    EXPECT_TRUE(gens_.back()->Init());
    return *gens_.back();
  }

  struct Outcome {
    bool ok;
    std::string text;
  };
  // Sends a batch of one request. In these tests context 2 is the product, and type 1 is a get, 2
  // a set and 3 a callback. The text is copied before FreeResponse gives the node back, and that
  // release must succeed after a refused request too.
  static Outcome Run(IResponseGen& gen, DWORD id, DWORD context, DWORD type, const char* payload = nullptr) {
    REQUEST_DETAILS request{id, context, type, const_cast<char*>(payload), nullptr};
    REQUEST_MSG batch{&request};
    RESPONSE_MSG response{0, nullptr};
    Outcome outcome{gen.CreateResponse(&batch, &response) == TRUE, {}};
    const RESPONSE_DETAILS* node = response.pResponseDetailsList;
    if (node != nullptr && node->pszResponse != nullptr) outcome.text = node->pszResponse;
    EXPECT_TRUE(gen.FreeResponse(&response));
    return outcome;
  }
  // GetModuleHandleW takes no reference, so asking does not itself keep the module loaded.
  bool TallyKitLoaded() const {
    return GetModuleHandleW((std::wstring(kProductFolder) + L"\\tallykit.dll").c_str()) != nullptr;
  }

  ReplyLogCapture log_;  // first: the agent and the product go into its system root
  agentkit::InstalledAgent agent_;
  std::string product_;
  HMODULE agentutil_ = nullptr;
  std::vector<std::unique_ptr<CCAResponseGen>> gens_;
};

TEST_F(ProductContext, BindsOnlyAMatchingProductWithAllItsEntriesAndTheOtherContextsAnswerAnyway) {
  struct Case {
    const char* name;
    const char* version;  // response15.txt, null: none
    bool tallykit;
    bool partialModule;  // the module without entry 7
    const char* settings;
    bool bound;
  };
  // The version check compares low bytes: 266 is 0x10A, whose low byte 0x0A is 10, so 266.6 binds
  // like 10.6. A major version given as the string "10" is refused, not converted.
  const std::vector<Case> cases = {
      {"10.6 on agent 10.6", kVersion106, true, false, "", true},
      {"10.5 does not match", "{\"MajorVersion\":10,\"MinorVersion\":5}", true, false, "", false},
      {"266.6 matches only in its low byte", "{\"MajorVersion\":266,\"MinorVersion\":6}", true, false, "", true},
      {"a version that is no number", "{\"MajorVersion\":\"10\",\"MinorVersion\":6}", true, false, "", false},
      {"no version answer", nullptr, true, false, "", false},
      {"no tallykit", kVersion106, false, false, "", false},
      {"a missing entry", kVersion106, true, true, "", false},
      {"initialise answers FALSE", kVersion106, true, false, "FailEntries=4\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the binding of the case before; the first case binds, and its module would otherwise
    // go on serving the later ones.
    scanlinkcache::ResetForTests();
    fs::remove(product_ + "/response15.txt");
    if (c.version != nullptr) Respond(15, c.version);
    fs::remove(product_ + "/tallykit.dll");
    if (c.tallykit) standins::testing::InstallModule(product_, "tallykit.dll");
    // Removed first because fs::copy_file fails when its target already exists.
    fs::remove(product_ + "/SCANLINK.DLL");
    if (c.partialModule) {
      fs::copy_file(SCANLINK_PARTIAL, product_ + "/SCANLINK.DLL");
    } else {
      standins::testing::InstallModule(product_, "SCANLINK.DLL");
    }
    Configure(c.settings);
    // Since hands out what was logged after its previous call, so this one discards the earlier
    // cases. In a refused case the check below consumes the one refusal line, which lets the later
    // count for context 1 expect zero.
    log_.Since();
    CCAResponseGen& gen = NewGenerator();
    const Outcome product = Run(gen, 10, 2, 1);
    EXPECT_EQ(product.ok, c.bound);
    if (c.bound) {
      EXPECT_EQ(product.text, "C:\\Program Files\\Norvale\\Scanner\\client_reports.db");
    } else {
      EXPECT_EQ(Count(log_.Since(), "AV intlib is not initialized"), 1u);
      EXPECT_FALSE(TallyKitLoaded()) << "released again";
    }
    EXPECT_TRUE(Run(gen, 1, 3, 1).ok);
    EXPECT_TRUE(Run(gen, 1, 4, 1).ok);
    // The outcome is left unchecked; what counts is that this request adds no refusal line to the
    // log.
    Run(gen, 101, 1, 1);
    EXPECT_EQ(Count(log_.Since(), "AV intlib is not initialized"), 0u) << "context 1 is not refused";
    EXPECT_TRUE(gen.Deinit());
    gens_.clear();
  }
}

TEST_F(ProductContext, TwoGeneratorsShareOneLoadAndAFailedInitialisationIsRetried) {
  // Entry 4 is the module's initialise call. It must fail before the generator is made, because
  // Init is where the binding is tried.
  Configure("FailEntries=4\r\n");
  CCAResponseGen& refused = NewGenerator();
  EXPECT_FALSE(Run(refused, 10, 2, 1).ok);
  // The refused generator does not try again on its request; the next generator's Init does, and
  // the one after it finds the binding ready. That makes two initialise calls but a load count of
  // 1.
  Configure("");
  CCAResponseGen& first = NewGenerator();
  CCAResponseGen& second = NewGenerator();
  EXPECT_TRUE(Run(first, 10, 2, 1).ok);
  EXPECT_TRUE(Run(second, 10, 2, 1).ok);
  EXPECT_EQ(scanlinkcache::LoadCount(), 1u);
  EXPECT_EQ(Count(Journal(), "Initialize 0"), 2u) << "the refused one and the one load";
  EXPECT_EQ(Count(Journal(), "Uninitialize"), 0u);
  // Stands in for the library's unload. The single uninitialise belongs to the successful load;
  // the refused attempt got none, as the zero count above shows.
  scanlinkcache::ResetForTests();
  EXPECT_EQ(Count(Journal(), "Uninitialize 0"), 1u);
}

TEST_F(ProductContext, UnchangedStatusesAreNotSentAgainAndEveryTextIsFreed) {
  CCAResponseGen& gen = NewGenerator();
  Respond(9, "{\"status\":\"protected\"}");
  struct Step {
    const char* name;
    DWORD id;
    bool resetDigest;  // ResetNewOldMd5ById(21) first
    bool ok;
  };
  // Status 9 is compared with stored digest 21, so its second sending is held back until the
  // digest is reset. Id 10 has no digest and is answered every time.
  const std::vector<Step> steps = {
      {"9, new", 9, false, true},    {"9, the same text", 9, false, false}, {"10 has no digest", 10, false, true},
      {"10 again", 10, false, true}, {"9 after the reset", 9, true, true},  {"9 the same again", 9, false, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.resetDigest) {
      EXPECT_TRUE(ResetNewOldMd5ById(21));
    }
    const Outcome outcome = Run(gen, step.id, 2, 1);
    EXPECT_EQ(outcome.ok, step.ok);
    if (step.ok) {
      EXPECT_EQ(outcome.text, step.id == 10 ? std::string("C:\\Program Files\\Norvale\\Scanner\\client_reports.db")
                                            : ReadHostFile(product_ + "/response9.txt"));
    }
  }
  const std::string journal = Journal();
  // Every text the module handed out (the version answer and the six above) went back to it.
  EXPECT_EQ(Count(journal, "GetResponse "), 7u);
  // Two of the seven texts were held back as unchanged, so the module is asked, and its text
  // freed, even when nothing is sent on.
  EXPECT_EQ(Count(journal, "FreeText "), 7u);
}

TEST_F(ProductContext, CallbacksAndSetCommandsReachTheModule) {
  CCAResponseGen& gen = NewGenerator();
  EXPECT_TRUE(Run(gen, 140, 2, 3).ok) << "another callback id does nothing";
  // Makes the module refuse the registration; the refusal has to come back as a failed request.
  Configure("FailEntries=6\r\n");
  EXPECT_FALSE(Run(gen, 135, 2, 3).ok);
  Configure("");
  EXPECT_TRUE(Run(gen, 22, 2, 2, "{\"a\":1}").ok);
  EXPECT_TRUE(Run(gen, 18, 2, 2, "{\"user\":\"someone\"}").ok);
  Configure("FailSet=22\r\n");
  EXPECT_FALSE(Run(gen, 22, 2, 2, "{\"a\":1}").ok);
  const std::string journal = Journal();
  EXPECT_NE(journal.find("SetCommand 22 {\"a\":1}\n"), std::string::npos) << journal;
  EXPECT_NE(journal.find("SetCommand 18 [withheld]\n"), std::string::npos) << journal;
  EXPECT_EQ(journal.find("someone"), std::string::npos) << "identity data stays out of the journal";

  // Set 11 replaces the report database with an empty one.
  const std::string database = product_ + "/client_reports.db";
  // Comes before the measuring because fs::file_size throws when the file is missing.
  ASSERT_TRUE(Run(gen, 10, 2, 1).ok);
  const auto before = fs::file_size(database);
  EXPECT_TRUE(Run(gen, 11, 2, 2, "{}").ok);
  EXPECT_TRUE(fs::exists(database));
  EXPECT_EQ(fs::file_size(database), before);
}

// The product reports emergencies from its own thread once the core registered the callback (135),
// also when another process asks it to; after 136 nothing more arrives.
TEST_F(ProductContext, EmergenciesFromTheProductsThreadReachTheCoreUntilUnregistered) {
  ASSERT_TRUE(HandleClientAgentCoreStartup(CoreRecorder::Notify));
  CCAResponseGen& gen = NewGenerator();
  ASSERT_TRUE(Run(gen, 135, 2, 3).ok);
  // An auto-reset event, initially unset: each SetEvent wakes the waiting product thread once and
  // needs no reset here.
  const HANDLE request = CreateEventW(nullptr, FALSE, FALSE, L"Global\\ScanLinkEmergency");
  ASSERT_NE(request, nullptr);
  // The spool is written before the event is set, so the woken thread finds it complete. A line
  // holds the module id and then the emergency id: "7 12" is logged as emergency 12 of module 7.
  // These two lines together lead to a single event 30.
  WriteHostFile(product_ + "/emergency.spool", "7 13\n7 12\n");
  ASSERT_TRUE(SetEvent(request));
  EXPECT_EQ(CoreRecorder::Get().WaitFor(1), std::vector<DWORD>{30});
  EXPECT_EQ(Count(log_.Text(), "Received Emg ID : 12, AV Module ID : 7"), 1u);
  // Another process asks for the report.
  const std::string sender =
      std::string(EMERGENCY_SENDER) + " \"C:\\Program Files\\Norvale\\Scanner\\emergency.spool\" 7 14";
  ASSERT_EQ(std::system(sender.c_str()), 0);
  EXPECT_EQ(CoreRecorder::Get().WaitFor(2), (std::vector<DWORD>{30, 30}));

  ASSERT_TRUE(Run(gen, 136, 2, 3).ok);
  WriteHostFile(product_ + "/emergency.spool", "7 10\n");
  ASSERT_TRUE(SetEvent(request));
  // An event that must not come cannot be waited for, so the thread gets a fixed time in which it
  // could have acted. The spool still lying there then shows that it was not read at all.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(CoreRecorder::Get().Events(), (std::vector<DWORD>{30, 30}));
  EXPECT_TRUE(fs::exists(product_ + "/emergency.spool")) << "nobody takes the spool";
  CloseHandle(request);
}

TEST_F(ProductContext, DeinitReleasesTheReportModuleAndRemovesTheVirusLog) {
  CCAResponseGen& gen = NewGenerator();
  // No request has run yet, so Init alone loads the report module.
  ASSERT_TRUE(TallyKitLoaded());
  WriteHostFile(agent_.Host("temp/cavirlog.dat"), "log");
  EXPECT_TRUE(gen.Deinit());
  EXPECT_FALSE(TallyKitLoaded());
  EXPECT_FALSE(fs::exists(agent_.Host("temp/cavirlog.dat")));
  // The same generator can be started again after Deinit. The load count below stays 1 because
  // this second Init reuses the module binding that the first one made.
  EXPECT_TRUE(gen.Init());
  EXPECT_TRUE(gen.Deinit()) << "no log file is no failure";
  EXPECT_EQ(scanlinkcache::LoadCount(), 1u) << "the module binding stays";
}

// With peer updates on, set 21 starts the peer web server and get 19 stops it first; its status is
// held back like 9's when unchanged. With them off neither touches the server.
TEST_F(ProductContext, PeerUpdatesStartTheWebServerAfterSet21AndStopItBeforeGet19) {
  standins::testing::InstallModule(agent_.hostFolder, "peerhost.dll");
  WriteHostFile(agent_.Host("peerhost.ini"), "[PeerHost]\r\nFolder=C:\\Builds\r\nJournal=C:\\peerhost.log\r\n");
  WriteHostFile(agent_.AdvancedSettings(), "[WEB_SERVER_CONFIG_SECTION]\r\nwebsrvstartport=28600\r\n");
  fs::create_directories(log_root_host("c/Builds"));
  Respond(19, "{\"peer\":1}");
  const auto peerJournal = [&] {
    const std::string path = log_root_host("c/peerhost.log");
    return fs::exists(path) ? ReadHostFile(path) : std::string();
  };
  CCAResponseGen& gen = NewGenerator();
  struct Step {
    const char* name;
    const char* ptpstatus;
    DWORD id;
    DWORD type;
    bool ok;
    size_t installs, uninstalls;  // peerhost's calls so far
  };
  // The counts add up over the steps. Get 19 is answered in the second step, which stores its
  // digest; in the fourth the same text is held back, yet the server has been stopped all the
  // same.
  const std::vector<Step> steps = {
      {"off: set 21", "0", 21, 2, true, 0, 0},
      {"off: get 19", "0", 19, 1, true, 0, 0},
      {"on: set 21 starts it", "1", 21, 2, true, 1, 0},
      {"on: get 19 stops it, its status unchanged", "1", 19, 1, false, 1, 1},
      {"on: set 21 again", "1", 21, 2, true, 2, 1},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // Rewritten under a running generator, so ptpstatus has to be read anew at each request.
    WriteHostFile(agent_.Settings(),
                  std::string("[ADMIN_CONSOLE_CLIENT_AGENT_SECTION]\r\nptpstatus=") + step.ptpstatus + "\r\n");
    EXPECT_EQ(Run(gen, step.id, 2, step.type, "{}").ok, step.ok);
    EXPECT_EQ(Count(peerJournal(), "InstallWebServer "), step.installs);
    EXPECT_EQ(Count(peerJournal(), "UninstallWebServer "), step.uninstalls);
  }
  // The last step leaves the web server running, so it is taken down here.
  EXPECT_TRUE(agentreply::UnloadWebServer());
}

// The library's own copy of the cache, as the core loads it: its unload uninitialises the module.
TEST_F(ProductContext, TheLibrarysUnloadUninitialisesTheModule) {
  standins::testing::InstallModule(agent_.hostFolder, "agentreply.dll");
  HMODULE reply = LoadLibraryW((agent_.folder + L"agentreply.dll").c_str());
  ASSERT_NE(reply, nullptr);
  auto create =
      reinterpret_cast<decltype(&CreateCAResponseGenObjNew)>(GetProcAddress(reply, "CreateCAResponseGenObjNew"));
  auto remove = reinterpret_cast<decltype(&DeleteCAResponseGenObj)>(GetProcAddress(reply, "DeleteCAResponseGenObj"));
  ASSERT_TRUE(create != nullptr && remove != nullptr);
  IResponseGen* gen = nullptr;
  ASSERT_TRUE(create(&gen, CoreRecorder::Notify));
  ASSERT_TRUE(gen->Init());
  EXPECT_TRUE(Run(*gen, 10, 2, 1).ok);
  // This generator is not in gens_, so the test ends and deletes it itself, before FreeLibrary
  // takes its code away.
  EXPECT_TRUE(gen->Deinit());
  EXPECT_TRUE(remove(gen));
  EXPECT_EQ(Count(Journal(), "Uninitialize"), 0u) << "the binding outlives its generators";
  ASSERT_TRUE(FreeLibrary(reply));
  EXPECT_EQ(Count(Journal(), "Uninitialize 0"), 1u);
}

// The port-list helper beside the context: network byte order, bounded by the caller's room.
TEST(PortList, SplitsIntoNetworkOrderWithinTheRoomGiven) {
  struct Case {
    const char* text;
    size_t room;
    bool ok;
    std::vector<uint16_t> ports;  // in host order
  };
  const std::vector<Case> cases = {
      {"8080", 4, true, {8080}},
      {"8080,40000,1", 4, true, {8080, 40000, 1}},
      {"1,2,3,4", 4, true, {1, 2, 3, 4}},
      {"1,2,3,4,5", 4, false, {1, 2, 3, 4}},
      {"", 4, false, {}},
      {nullptr, 4, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text == nullptr ? "(null)" : c.text);
    uint16_t ports[4] = {};
    // A value no case expects, which shows that the count is written even for a null or empty
    // text.
    size_t count = 99;
    // Too many ports fail the call but keep what fitted: "1,2,3,4,5" with room for 4 answers
    // FALSE, count 4 and the ports 1 to 4.
    EXPECT_EQ(agentreply::ParsePortList(c.text, ports, c.room, &count) == TRUE, c.ok);
    // Stops the test on a mismatch, since the loop below indexes the expected ports by count.
    ASSERT_EQ(count, c.ports.size());
    for (size_t i = 0; i < count; ++i) EXPECT_EQ(ntohs(ports[i]), c.ports[i]) << i;
  }
}

}  // namespace
