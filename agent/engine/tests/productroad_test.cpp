// The product's roads of the heartbeat loop against the loopback peer: the build download addresses
// chosen from the stored block, the peer status and the tenant, the build the installer left, the
// tasks of each status-change type, the reduced heartbeat while no address is known, and the
// installation status sent once after the restart that ends a minor upgrade.
#include <cstring>

#include "agent/core/clientblobs.h"
#include "agent/core/tenantinfo.h"
#include <unistd.h>

#include "agent/engine/tests/road_fixture.h"
#include "comm/messages/include/jsontext.h"
#include "platform/base/files.h"
#include "platform/base/textconv.h"
#include "platform/profile/profile.h"
#include "platform/registry/registry.h"
#include "support/agentutil/agentutil.h"

namespace roadtest {
namespace {

// Each test writes the state the road reads (client blobs, the ini files under config, the tenant
// file, the registration status), calls methods of road_ directly and checks what they returned,
// stored, queued or sent. No heartbeat loop runs here, so a test plays the loop's part itself
// where the order of steps matters.
class ProductRoad : public RoadOnPeer {
 protected:
  std::wstring Config(const wchar_t* name) const { return agent_.folder + L"config\\" + name; }

  // Blob 40 with the given slots (index, address); the others empty.
  static void StoreBlock(const std::vector<std::pair<int, std::string>>& slots) {
    // The block is eight slots of 1024 bytes; slot 3, for instance, starts at byte 3072. The zero
    // fill ends each address and leaves unused slots as empty strings, so an address must be
    // shorter than 1024 bytes.
    std::vector<char> block(8192, '\0');
    for (const auto& [slot, address] : slots) std::memcpy(block.data() + slot * 1024, address.data(), address.size());
    ASSERT_TRUE(SetClientBlobData(DB_ID_CLIENT_BUILD_URLS, block.data(), static_cast<DWORD>(block.size())));
  }
  void SetPeerStatus(int on) const {
    WritePrivateProfileStringW(L"ADMIN_CONSOLE_CLIENT_AGENT_SECTION", L"ptpstatus", on ? L"1" : L"0",
                               Config(L"ovraconf.ini").c_str());
  }
  // The tenant file again, on premises or in the cloud, with a content-network address.
  void WriteTenant(bool onPrem) {
    Json::Value tenant = mgmtpeer::TenantDocument(peer_.config(), peer_.port(), "TENANT-0001", 60);
    tenant["onPrem"] = onPrem;
    tenant["cdnURL"] = "https://cdn.example.test/builds";
    char text[kTenantFileBufferSize];
    ASSERT_TRUE(EncryptEncodeTenantInfo(FastJsonText(tenant).c_str(), text, sizeof text));
    plat::testing::WriteHostFile(agent_.Tenant(), text);
  }
  // A blob that cannot be read gives 0xFFFFFFFF, which keeps a missing value apart from a stored
  // 0. The tests use that number to say that nothing was written.
  static DWORD Dword(DWORD id) {
    DWORD value = 0;
    return GetClientBlobData(id, &value, sizeof value) ? value : 0xFFFFFFFFu;
  }
};

TEST_F(ProductRoad, TheDownloadAddressesFollowThePeerStatusTheSlotsAndTheTenant) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, std::string>> slots;
    bool peerStatus;
    bool onPremWithRelay;  // on premises and registered with the relay
    std::string url1, url2;
    DWORD retries;  // the download retry count afterwards
  };
  const std::string ua = "https://ua.local:4443", cdn = "https://cdn.server/av", ser = "https://server/av",
                    p1 = "https://peer1/b", p2 = "https://peer2/b";
  // With peer update on, slots 3 and 4 are taken and the retry count becomes 1. With it off, the
  // first address is the update agent's (slot 0), else the server's (slot 2), else the content
  // network's (slot 1), and the second is the content network's. An update agent without slot 1
  // yields two empty addresses. The relay row expects the tenant's cdnURL in place of the stored
  // content-network address.
  const std::vector<Case> cases = {
      {"nothing stored", {}, false, false, "", "", 0},
      {"the content network alone serves both", {{1, cdn}}, false, false, cdn, cdn, 0},
      {"an update agent first, its build path as given",
       {{0, ua}, {1, cdn}, {2, ser}},
       false,
       false,
       ua + "/update/build/",
       cdn,
       0},
      {"the server when no update agent", {{1, cdn}, {2, ser}}, false, false, ser, cdn, 0},
      {"peers when peer update is on", {{0, ua}, {1, cdn}, {3, p1}, {4, p2}}, true, false, p1, p2, 1},
      {"peer slots are ignored with peer update off", {{0, ua}, {3, p1}}, false, false, p1.substr(0, 0), "", 0},
      {"on premises with the relay: the tenant's content network",
       {{1, cdn}, {2, ser}},
       false,
       true,
       ser,
       "https://cdn.example.test/builds",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The peer row stores a retry count of 1; without this the rows after it would still read it.
    DeleteClientBlobData(DB_ID_CLIENT_AV_DOWNLOAD_RETRY);
    StoreBlock(c.slots);
    SetPeerStatus(c.peerStatus);
    WriteTenant(c.onPremWithRelay);
    const int32_t relay = c.onPremWithRelay ? 3 : 0;
    ASSERT_TRUE(SetClientRegStatus(&relay, true));
    char url1[2084] = {}, url2[2084] = {};
    // True comes back in every row, also when both addresses stay empty, so the result alone does
    // not tell whether an address is known.
    EXPECT_TRUE(road_->GetUrlsforAVDownload(url1, sizeof url1, url2, sizeof url2));
    EXPECT_EQ(url1, c.url1);
    EXPECT_EQ(url2, c.url2);
    EXPECT_EQ(Dword(DB_ID_CLIENT_AV_DOWNLOAD_RETRY), c.retries == 0 ? 0xFFFFFFFFu : c.retries);
  }
}

TEST_F(ProductRoad, AnAddressLongerThanTheCallersBufferIsCutAndTerminated) {
  StoreBlock({{1, std::string(1000, 'a')}});
  SetPeerStatus(false);
  char url1[64], url2[64];
  // The x fill makes a missing terminator show: the text would then run past the 63 copied
  // characters. The first byte is zeroed afterwards, so the call starts with empty strings.
  std::memset(url1, 'x', sizeof url1);
  std::memset(url2, 'x', sizeof url2);
  url1[0] = url2[0] = '\0';
  EXPECT_TRUE(road_->GetUrlsforAVDownload(url1, sizeof url1, url2, sizeof url2));
  EXPECT_EQ(std::string(url1), std::string(63, 'a'));
  EXPECT_EQ(std::string(url2), std::string(63, 'a'));
}

TEST_F(ProductRoad, ABuildLeftByTheInstallerCountsOnlyWhenItsDownloadValueIsZero) {
  struct Case {
    const char* name;
    std::optional<std::string> file;
    int expected;
  };
  // Only the exact text 0 counts: 00 does not, although it is zero as a number, and a missing key
  // is taken as 1. The checksum keys change nothing in the result.
  const std::vector<Case> cases = {
      {"no file", std::nullopt, 0},
      {"download 0 without the other keys", "[buildfetch_info]\r\ndownload=0\r\n", 1},
      {"download 0 with checksums", "[buildfetch_info]\r\ndownload=0\r\nclean.exe=12\r\nbuild.exe=34\r\n", 1},
      {"download 1", "[buildfetch_info]\r\ndownload=1\r\n", 0},
      {"download missing (default 1)", "[buildfetch_info]\r\nclean.exe=12\r\n", 0},
      {"download 00", "[buildfetch_info]\r\ndownload=00\r\n", 0},
  };
  for (const Case& c : cases) {
    std::remove(agent_.Host("config/buildinf.ini").c_str());
    if (c.file) plat::testing::WriteHostFile(agent_.Host("config/buildinf.ini"), *c.file);
    EXPECT_EQ(road_->IsBuildAvailable(), c.expected) << c.name;
  }
  std::remove(agent_.Host("config/buildinf.ini").c_str());
}

TEST_F(ProductRoad, EachStatusChangeTypeQueuesItsTasksAsTheReportMaskAllows) {
  using Tasks = std::vector<std::pair<int, uint64_t>>;
  struct Case {
    DWORD type;
    std::optional<DWORD> mask;  // none: blob 9 missing (every kind enabled)
    bool result;
    Tasks tasks;
  };
  // Task 1 is what the mask holds back for types such as 16: with no mask stored it is queued with
  // the type as its value, with mask 0 only task 3 remains. Type 18 gets its task 1 with value 0
  // even under mask 0. Type 28 gets nothing under 0xFFFF, so none of the low sixteen bits lets it
  // through. A type held back by the mask still returns true; false is for types the method does
  // not take, here 99 and 3.
  const std::vector<Case> cases = {
      {16, std::nullopt, true, {{3, 0}, {1, 16}}},
      {16, 0x0, true, {{3, 0}}},
      {17, 0x20, true, {{3, 0}, {1, 17}}},
      {1, 0x1, true, {{1, 1}}},
      {11, 0x2, true, {}},
      {14, 0x100, true, {{1, 14}}},
      {15, 0x7F, true, {}},
      {5, 0x0, true, {{3, 0}}},
      {18, 0x0, true, {{1, 0}}},
      {19, 0x0, true, {{4, 19}}},
      {21, 0x1000, true, {{1, 21}}},
      {22, 0x0, true, {{2, 22}}},
      {27, 0x10000, true, {{1, 27}}},
      {28, 0xFFFF, true, {}},
      {99, std::nullopt, false, {}},
      {3, std::nullopt, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    if (c.mask) {
      BYTE blob[63] = {};
      std::memcpy(blob, &*c.mask, sizeof *c.mask);
      ASSERT_TRUE(ClientReportMaskBlob::Set(blob));
    } else {
      DeleteClientBlobData(DB_ID_CLIENT_REPORT_MASK);
    }
    CsTaskQueue queue(10);
    EXPECT_EQ(road_->ClientAgentServerConnector(c.type, &queue), c.result);
    Tasks seen;
    CS_TASK task{};
    while (queue.Remove(&task)) {
      // emplace_back takes its arguments by reference, and a reference must not bind to a
      // misaligned packed member, hence the copy.
      const uint64_t value = task.value;  // the record is packed
      seen.emplace_back(task.id, value);
    }
    EXPECT_EQ(seen, c.tasks);
  }
  EXPECT_FALSE(road_->ClientAgentServerConnector(16, nullptr));
  // The same status change twice gives its tasks once; a full queue is reported.
  DeleteClientBlobData(DB_ID_CLIENT_REPORT_MASK);
  // With room for two, type 5 twice takes one place, since an equal task already waiting is not
  // added again and still counts as success. Type 19 takes the second place, and type 22 then
  // finds none and gets false.
  CsTaskQueue queue(2);
  EXPECT_TRUE(road_->ClientAgentServerConnector(5, &queue));
  EXPECT_TRUE(road_->ClientAgentServerConnector(5, &queue));
  EXPECT_EQ(queue.Size(), 1u);
  EXPECT_TRUE(road_->ClientAgentServerConnector(19, &queue));
  EXPECT_FALSE(road_->ClientAgentServerConnector(22, &queue));
}

// The reduced heartbeat: the product missing and no address known, addresses are asked for at the
// heartbeat (task 13) and the reduced interval is in force from counter 1 until the maximum or an
// address.
class ReducedRoad : public ProductRoad {
 protected:
  // Sets a reduced interval of 2, a maximum count of 3 and a normal interval of 60, with every
  // address slot empty. The small maximum lets a test reach the end of the reduced interval and go
  // past it in a few passes.
  void SetUp() override {
    ProductRoad::SetUp();
    if (HasFatalFailure()) return;
    const std::wstring adv = Config(L"ovraadv.ini");
    WritePrivateProfileStringW(L"WEB_SERVER_CONFIG_SECTION", L"getURLReducedClientHBValue", L"2", adv.c_str());
    WritePrivateProfileStringW(L"WEB_SERVER_CONFIG_SECTION", L"getURLReducedClientHBMaxCount", L"3", adv.c_str());
    SetPeerStatus(false);
    WriteTenant(false);
    StoreBlock({});
    const DWORD normal = 60;
    ASSERT_TRUE(SetClientBlobData(DB_ID_CLIENT_HEARTBEAT_INTERVAL, &normal, sizeof normal));
    countdowns_.interval[Countdowns::kHeartbeat] = normal;
    countdowns_.value[Countdowns::kHeartbeat] = 17;
    road_->SetTaskQueueForTests(&queue_);
  }
  void TearDown() override {
    // The queue is a member of the fixture, so the road must let go of it before the fixture is
    // destroyed. After a failed SetUp there may be no road.
    if (road_ != nullptr) road_->SetTaskQueueForTests(nullptr);
    ProductRoad::TearDown();
  }
  // One heartbeat pass of the loop: the ask when it is due, then the installation step's update.
  void Pass(bool addressKnown) {
    // The ask comes before the update, and the update is what sets active. So the first pass with
    // no address asks nothing and only switches the reduced heartbeat on; the earliest ask is in
    // the second pass.
    if (reduced_.active && reduced_.addressWait <= 0) road_->AskForBuildAddresses(reduced_);
    road_->ApplyReducedHeartbeat(reduced_, addressKnown, countdowns_);
  }
  std::vector<CS_TASK> Tasks() {
    std::vector<CS_TASK> out;
    CS_TASK task{};
    while (queue_.Remove(&task)) out.push_back(task);
    return out;
  }
  static BYTE Flag() {
    BYTE flag = 0xFF;
    GetClientBlobData(DB_ID_CLIENT_URL_HB_FLAG, &flag, sizeof flag);
    return flag;
  }

  CsTaskQueue queue_{10};
  ReducedHeartbeat reduced_;
  Countdowns countdowns_;
};

TEST_F(ReducedRoad, TheReducedIntervalHoldsFromCounterOneToTheMaximumAndTheNormalOneComesBack) {
  struct Step {
    const char* name;
    DWORD counter;      // blob 66 afterwards
    DWORD interval;     // the heartbeat interval in force (and in blob 28)
    DWORD atMax;        // blob 65
    bool asked;         // task 13 with action 134 queued in this pass
    bool keepInterval;  // a heartbeat-changed notice leaves the interval alone
  };
  // The counter goes missing, 1, 1, 2, 3, 1: it moves only in a pass that asks. At the maximum of
  // 3 the normal 60 returns and blob 65 becomes 1; the next ask starts again at 1 instead of 4 and
  // puts 2 back in force. A client that gets no address thus alternates between the two intervals
  // instead of staying on the short one.
  const std::vector<Step> steps = {
      {"first pass: nothing asked yet, the flag set", 0xFFFFFFFFu, 60, 0, false, true},
      {"asked: counter 1, the reduced interval in force", 1, 2, 0, true, true},
      {"the wait not yet over: still reduced, the normal one kept", 1, 2, 0, false, true},
      {"asked again: counter 2", 2, 2, 0, true, true},
      {"asked again: the maximum brings the normal interval back", 3, 60, 1, true, false},
      {"asked again: the counter wraps to 1 and the reduced one returns", 1, 2, 0, true, true},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    SCOPED_TRACE(step.name);
    // Every pass but the third finds the address wait over.
    if (i != 2) reduced_.addressWait = 0;
    Pass(false);
    EXPECT_EQ(Dword(DB_ID_CLIENT_URL_HB_COUNTER), step.counter);
    EXPECT_EQ(countdowns_.interval[Countdowns::kHeartbeat], step.interval);
    EXPECT_EQ(Dword(DB_ID_CLIENT_HEARTBEAT_INTERVAL), step.interval);
    EXPECT_EQ(Dword(DB_ID_CLIENT_AV_DOWNLOAD_SRC), step.atMax);
    EXPECT_EQ(reduced_.keepInterval, step.keepInterval);
    EXPECT_TRUE(reduced_.active);
    EXPECT_EQ(Flag(), 1);
    const std::vector<CS_TASK> tasks = Tasks();
    if (step.asked) {
      ASSERT_EQ(tasks.size(), 1u);
      const uint8_t id = tasks[0].id;
      const uint64_t value = tasks[0].value;  // the record is packed
      EXPECT_EQ(id, CS_CLIENT_TASKQ_GET_URLS_FOR_AV_DOWNLOAD);
      EXPECT_EQ(value, 134u);
      // Each ask starts a new wait between 10 and 15; the third pass is the one that leaves it
      // running, which is why it asks nothing.
      EXPECT_GE(reduced_.addressWait, 10);
      EXPECT_LE(reduced_.addressWait, 15);
    } else {
      EXPECT_TRUE(tasks.empty());
    }
    // The normal interval is what was saved, however long the reduced one stays.
    if (step.interval == 2) {
      // Were the interval in force saved again on a later pass, the 2 would replace the 60 and the
      // normal interval would be lost.
      EXPECT_EQ(Dword(DB_ID_CLIENT_URL_HB_VALUE), 60u);
    }
  }
}

TEST_F(ReducedRoad, AnAddressArrivingWhileReducedBringsTheNormalIntervalBack) {
  reduced_.addressWait = 0;
  Pass(false);
  reduced_.addressWait = 0;
  Pass(false);
  ASSERT_EQ(countdowns_.interval[Countdowns::kHeartbeat], 2u);
  ASSERT_EQ(Dword(DB_ID_CLIENT_URL_HB_COUNTER), 1u);
  // The server answered task 13: an address is known now.
  Pass(true);
  EXPECT_EQ(countdowns_.interval[Countdowns::kHeartbeat], 60u);
  EXPECT_EQ(Dword(DB_ID_CLIENT_HEARTBEAT_INTERVAL), 60u);
  EXPECT_FALSE(reduced_.active);
  EXPECT_FALSE(reduced_.keepInterval);
  EXPECT_EQ(Flag(), 0);
  EXPECT_EQ(Dword(DB_ID_CLIENT_AV_DOWNLOAD_SRC), 0u);
}

TEST_F(ReducedRoad, AServerIntervalChangeWhileReducedTakesEffectWhenTheReducedOneEnds) {
  DWORD readAtStart = 60;
  for (int i = 0; i < 2; ++i) {
    reduced_.addressWait = 0;
    Pass(false);
  }
  ASSERT_EQ(countdowns_.interval[Countdowns::kHeartbeat], 2u);
  // The server sets 30 minutes (the response library stores it) and the notice reaches the loop.
  const DWORD fromServer = 30;
  ASSERT_TRUE(SetClientBlobData(DB_ID_CLIENT_HEARTBEAT_INTERVAL, &fromServer, sizeof fromServer));
  // The notice arrives while keepInterval is set, so the 30 goes to the saved value and the 2
  // stays in force.
  EXPECT_TRUE(road_->TakeNewHeartbeatInterval(reduced_, readAtStart, countdowns_));
  EXPECT_EQ(countdowns_.interval[Countdowns::kHeartbeat], 2u) << "the reduced interval stays in force";
  EXPECT_EQ(Dword(DB_ID_CLIENT_URL_HB_VALUE), 30u);
  // Up to the maximum: the server's interval comes back, not the one in force before.
  for (int i = 0; i < 2; ++i) {
    reduced_.addressWait = 0;
    Pass(false);
  }
  // The counter stood at 1, and two more asks bring it to 3. The interval now restored is the
  // saved 30, not the 60 in force at the start.
  EXPECT_EQ(Dword(DB_ID_CLIENT_URL_HB_COUNTER), 3u);
  EXPECT_EQ(countdowns_.interval[Countdowns::kHeartbeat], 30u);
  // Outside the reduced heartbeat a change takes effect at once.
  const DWORD later = 45;
  ASSERT_TRUE(SetClientBlobData(DB_ID_CLIENT_HEARTBEAT_INTERVAL, &later, sizeof later));
  // At the maximum keepInterval is false although active is still set, and so the 45 goes straight
  // into the countdowns.
  EXPECT_TRUE(road_->TakeNewHeartbeatInterval(reduced_, readAtStart, countdowns_));
  EXPECT_EQ(countdowns_.interval[Countdowns::kHeartbeat], 45u);
}

TEST_F(ReducedRoad, NothingIsAskedWhileBothAddressesAreKnown) {
  StoreBlock({{1, "https://cdn.server/av"}, {2, "https://server/av"}});
  reduced_.active = true;
  // Called directly, without the wait check in Pass, so that the stored addresses themselves have
  // to stop the ask. The counter must stay unwritten too.
  road_->AskForBuildAddresses(reduced_);
  EXPECT_TRUE(Tasks().empty());
  EXPECT_EQ(Dword(DB_ID_CLIENT_URL_HB_COUNTER), 0xFFFFFFFFu);
}

TEST_F(ProductRoad, AnOldUpdateAgentGetsItsBuildAndTheUpdateAgentStatusIsSent) {
  std::vector<char> block(8192, '\0');
  const std::string fromCdn = "https://cdn.server/ua", fromServer = "https://server/ua";
  // This block has the same slot size as the product's, but the update agent's addresses sit in
  // slot 6 for the content network (byte 6144) and slot 7 for the server (byte 7168).
  std::memcpy(block.data() + 6 * 1024, fromCdn.data(), fromCdn.size());
  std::memcpy(block.data() + 7 * 1024, fromServer.data(), fromServer.size());
  ASSERT_TRUE(SetClientBlobData(DB_ID_CLIENT_UA_BUILD_URLS, block.data(), static_cast<DWORD>(block.size())));
  const std::wstring adv = Config(L"ovraadv.ini");
  struct Case {
    const char* name;
    const wchar_t* role;
    bool handled;  // the build handed over: the role flag cleared, the status sent
  };
  const std::vector<Case> cases = {
      {"no update agent: nothing", L"0", false},
      {"the role flag set: the build and the status", L"1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WritePrivateProfileStringW(L"AV_CONFIG_FLAGS", L"isuaroleassign", c.role, adv.c_str());
    LibraryStandIn library;
    library.answers[19] = R"({"uasts":1})";
    const size_t before = Taken("setClientData").size();
    road_->UpdateAgentCheck(comm_, &library, false);
    size_t statuses = 0;
    const std::vector<Json::Value> taken = Taken("setClientData");
    for (size_t i = before; i < taken.size(); ++i) statuses += taken[i]["resp"][0]["dataId"].asUInt() == 19 ? 1 : 0;
    EXPECT_EQ(statuses, c.handled ? 1u : 0u);
    // The default of 7 would show a deleted key; the flag must be there and be 0, in the second
    // row because the call cleared it.
    EXPECT_EQ(GetPrivateProfileIntW(L"AV_CONFIG_FLAGS", L"isuaroleassign", 7, adv.c_str()), 0u);
    // Without the relay the update agent's build comes from the content network.
    std::vector<std::string> handed;
    for (const SeenByLibrary& seen : library.Seen()) {
      // Request 20 with context 2 and type 2 is how the build address reaches the library; its
      // data is JSON text with the address under uabld.
      if (seen.id == 20 && seen.context == 2 && seen.type == 2) handed.push_back(seen.data);
    }
    if (c.handled) {
      ASSERT_EQ(handed.size(), 1u);
      Json::Value data;
      ASSERT_TRUE(Json::Reader().parse(handed[0], data)) << handed[0];
      EXPECT_EQ(data["uabld"].asString(), fromCdn);
    } else {
      EXPECT_TRUE(handed.empty());
    }
  }
}

// After the restart that ends a minor upgrade the product's reboot.ini asks for the installation
// status once.
class MinorReboot : public ProductRoad {
 protected:
  // Gives the road what it needs to find the product: prepsetup.dll in the agent folder, the App
  // Paths entry with the product's folder, and that folder on the host.
  void SetUp() override {
    ProductRoad::SetUp();
    if (HasFatalFailure()) return;
    char self[4096] = {};
    // readlink writes no terminator, so the returned length marks the end of the path. Cutting it
    // at the last slash leaves the folder of the test program, from which the dll is found through
    // ../agent.
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(length, 0);
    std::string folder(self, static_cast<size_t>(length));
    folder.resize(folder.rfind('/'));
    std::string bin = folder + "/../agent/prepsetup.dll";
    plat::testing::WriteHostFile(agent_.Host("prepsetup.dll"), plat::testing::ReadHostFile(bin));
    HKEY key = nullptr;
    ASSERT_EQ(
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\Scanner.exe", 0,
                        nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
        ERROR_SUCCESS);
    const std::wstring path = L"C:\\Program Files\\Kestrix";
    RegSetValueExW(key, L"Path", 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                   static_cast<DWORD>((path.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
    product_ = root_.Host("c/Program Files/Kestrix/");
    plat::testing::WriteHostFile(product_ + "keep.txt", "");
  }
  void SetUpgradeType(const wchar_t* type) const {
    WritePrivateProfileStringW(L"ADMIN_CONSOLE_CLIENT_AGENT_ADV_SECTION", L"upgradetype", type,
                               Config(L"ovraadv.ini").c_str());
  }
  size_t StatusNotices() const {
    size_t n = 0;
    for (const Json::Value& body : Taken("clientNotif")) n += body["resp"][0]["dataId"].asUInt() == 114 ? 1 : 0;
    return n;
  }
  static bool Exists(const std::string& host) { return access(host.c_str(), F_OK) == 0; }
  std::string product_;
};

TEST_F(MinorReboot, TheInstallationStatusIsSentOnceAndBothFilesGo) {
  struct Case {
    const char* name;
    const wchar_t* upgradeType;
    bool rebootFile;
    bool sent;
  };
  // Deleting reboot.ini is what makes the status go out once: the second row shows that without it
  // a minor upgrade sends nothing.
  const std::vector<Case> cases = {
      {"a major upgrade: nothing", L"2", true, false},
      {"a minor upgrade without reboot.ini: nothing, the status file left alone", L"1", false, false},
      {"a minor upgrade after its restart: sent, both files deleted", L"1", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUpgradeType(c.upgradeType);
    std::remove((product_ + "reboot.ini").c_str());
    if (c.rebootFile) plat::testing::WriteHostFile(product_ + "reboot.ini", "[x]\r\n");
    plat::testing::WriteHostFile(agent_.Host("INSTSTS.JSON"), "{\"app\":0}\n");
    const size_t before = StatusNotices();
    EXPECT_TRUE(road_->CheckAndSendAfterMinorRebootNotification(comm_));
    EXPECT_EQ(StatusNotices() - before, c.sent ? 1u : 0u);
    // reboot.ini may remain only where it was written and nothing was sent, which is the major
    // upgrade.
    EXPECT_EQ(Exists(product_ + "reboot.ini"), c.rebootFile && !c.sent);
    EXPECT_EQ(Exists(agent_.Host("INSTSTS.JSON")), !c.sent);
  }
}

}  // namespace
}  // namespace roadtest
