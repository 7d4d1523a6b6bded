// Upgrades and the build fetcher's status events against the loopback peer: an upgrade completed
// when the upgraded core starts (identity, build addresses, upgrade type) and acknowledged with the
// installation result; service-pack results acknowledged when the build fetcher raises its event.
#include <chrono>
#include <cstring>
#include <thread>

#include "agent/core/clientblobs.h"
#include "agent/core/utilimports.h"
#include "agent/engine/tests/core_fixture.h"
#include "platform/kernel/sync.h"
#include "platform/testing/testkit.h"
#include "support/agentutil/agentutil.h"
#include "support/agentutil/clientdb/dbids.h"

namespace coretest {
namespace {

constexpr int kRealTimeoutMs = 60000;
constexpr size_t kBlock = 8192;
constexpr size_t kSlot = 1024;

std::string SlotOf(const std::vector<char>& block, size_t slot) {
  return std::string(block.data() + slot * kSlot, strnlen(block.data() + slot * kSlot, kSlot));
}

// Waits (real time) until the core has deleted a record.
bool BlobGoes(DWORD id) {
  UPGRD_CMD_INFO record{};
  for (int i = 0; i < 6000; ++i) {
    if (!GetClientBlobData(id, &record, sizeof record)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::vector<char> Blob(DWORD id) {
  std::vector<char> block(kBlock, 0);
  if (!GetClientBlobData(id, block.data(), kBlock)) block.clear();
  return block;
}

void CopyWide(WCHAR (&field)[260], const wchar_t* text) { wcsncpy(field, text, 259); }

class UpgradeOnPeer : public CoreOnPeer {
 protected:
  void SetUp() override {
    CoreOnPeer::SetUp();
    // A short heartbeat interval: an acknowledgement whose first send failed (a loaded machine) is sent
    // again at the next pass, within the test's wait.
    WriteTenant(2);
    MarkRegistered();
    // The core's pauses (the response library's, the acknowledgement's second read) run on the clock.
    StartPump(20);
  }
  // The upgrade data and the command record as the upgrade command left them.
  void StoreUpgradeCommand(int type, const std::string& newVersion, const std::string& guid) {
    coreimports::AgentModule util(coreimports::AgentModule::kAgentUtil);
    auto info = std::make_unique<CLIENT_AGENT_GLOBAL_INFO>();
    std::memset(info.get(), 0, sizeof *info);
    info->nType = type;
    std::strcpy(info->szNewVersion, newVersion.c_str());
    std::strcpy(info->szOldVersion, "10.5");
    std::strcpy(info->szClientGUID, "11111111-2222-3333-4444-555555555555");
    CopyWide(info->szAVFromCDN, L"https://cdn.example/av");
    CopyWide(info->szAVFromUA, L"https://ua.example/av");
    CopyWide(info->szAVFromSer, L"https://server.example/av");
    CopyWide(info->szUAFromCDN, L"https://cdn.example/ua");
    CopyWide(info->szUAFromUA, L"https://ua.example/ua");
    CopyWide(info->szUAFromSer, L"https://server.example/ua");
    ASSERT_TRUE(
        AGENT_IMPORT(util, SetClientAgentGlobalInfoToINI)(nullptr, L"DATA_FOR_UPGRADE", 0xFFFFFFFF, info.get()));
    UPGRD_CMD_INFO record{};
    record.UPActLog = 1;
    std::strcpy(record.UPCMDGUID, guid.c_str());
    ASSERT_TRUE(AGENT_IMPORT(util, SetUpgrdCmdInfoToINI)(nullptr, &record));
  }
  // Blob 69 as the update agent's earlier addresses left it: slots 0 to 7 named "old-<n>".
  void StoreOldAlternateBlock() {
    std::vector<char> block(kBlock, 0);
    for (size_t n = 0; n < 8; ++n) std::snprintf(block.data() + n * kSlot, kSlot, "old-%zu", n);
    ASSERT_TRUE(SetClientBlobData(DB_ID_CLIENT_UA_BUILD_URLS, block.data(), kBlock));
  }
  bool WaitForAcks(size_t n) { return WaitFor(IsAck, n, kRealTimeoutMs); }
};

TEST_F(UpgradeOnPeer, AnUpgradeIsCompletedAtStartAndAcknowledgedAsMajorOrMinor) {
  struct Case {
    const char* name;
    int type;
    unsigned ackId;
  };
  const std::vector<Case> cases = {{"major", 2, 117}, {"minor", 1, 120}};
  size_t acks = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string guid = std::string("UP-GUID-") + c.name;
    StoreUpgradeCommand(c.type, "10.6.0.120", guid);
    StoreOldAlternateBlock();
    ASSERT_TRUE(StartCore());
    ASSERT_TRUE(WaitForAcks(++acks));
    ASSERT_TRUE(CleanUpCore());

    const Ack ack = Acks().back();
    EXPECT_EQ(ack.id, c.ackId);
    EXPECT_EQ(ack.guid, guid);
    EXPECT_EQ(ack.status, 1u) << "the completed upgrade wrote InstallResult 0";
    EXPECT_TRUE(Blob(DB_ID_CLIENT_UP_CMD_INFO).empty()) << "the record goes once the server took the result";

    char stored[100] = {};
    coreimports::AgentModule util(coreimports::AgentModule::kAgentUtil);
    ASSERT_TRUE(AGENT_IMPORT(util, GetClientGUID)(stored, sizeof stored));
    EXPECT_STREQ(stored, "11111111-2222-3333-4444-555555555555") << "the GUID is carried over";
    BYTE type = 0;
    ASSERT_TRUE(AGENT_IMPORT(util, GetClientUpgradeType)(&type));
    EXPECT_EQ(type, c.type);

    const std::vector<char> alternate = Blob(DB_ID_CLIENT_UA_BUILD_URLS);
    ASSERT_FALSE(alternate.empty());
    const std::vector<char> fresh = Blob(c.type == 1 ? DB_ID_CLIENT_MINOR_BUILD_URLS : DB_ID_CLIENT_BUILD_URLS);
    ASSERT_FALSE(fresh.empty());
    const std::vector<std::string> expected = {
        "https://ua.example/av", "https://cdn.example/av", "https://server.example/av", "", "",
        "https://ua.example/ua", "https://cdn.example/ua", "https://server.example/ua"};
    for (size_t n = 0; n < 8; ++n) {
      EXPECT_EQ(SlotOf(fresh, n), expected[n]) << "slot " << n;
      // A minor upgrade keeps the update agent's slots 0 to 4; a major one replaces the whole block.
      const std::string kept = c.type == 1 && n < 5 ? "old-" + std::to_string(n) : expected[n];
      EXPECT_EQ(SlotOf(alternate, n), kept) << "blob 69 slot " << n;
    }

    // The upgrade data is emptied: the next start finds nothing for its version.
    auto info = std::make_unique<CLIENT_AGENT_GLOBAL_INFO>();
    std::memset(info.get(), 0, sizeof *info);
    AGENT_IMPORT(util, GetClientAgentGlobalInfoFromINI)(nullptr, L"DATA_FOR_UPGRADE", 0xFFFFFFFF, info.get());
    EXPECT_STREQ(info->szNewVersion, "");
    EXPECT_EQ(info->szAVFromCDN[0], L'\0');
  }
}

TEST_F(UpgradeOnPeer, AnUpgradeForAnotherVersionIsLeftAlone) {
  // The running version is 10.6: 10.60 shares its text but not its number.
  for (const char* version : {"10.60.0.5", "10.5.0.1", "1.6"}) {
    SCOPED_TRACE(version);
    StoreUpgradeCommand(2, version, "UP-OTHER");
    StoreOldAlternateBlock();
    ASSERT_TRUE(StartCore());
    ASSERT_TRUE(CleanUpCore());
    EXPECT_EQ(SlotOf(Blob(DB_ID_CLIENT_UA_BUILD_URLS), 0), "old-0") << "no address moved";
    EXPECT_TRUE(Blob(DB_ID_CLIENT_UP_CMD_INFO).empty());
    coreimports::AgentModule util(coreimports::AgentModule::kAgentUtil);
    auto info = std::make_unique<CLIENT_AGENT_GLOBAL_INFO>();
    std::memset(info.get(), 0, sizeof *info);
    AGENT_IMPORT(util, GetClientAgentGlobalInfoFromINI)(nullptr, L"DATA_FOR_UPGRADE", 0xFFFFFFFF, info.get());
    EXPECT_STREQ(info->szNewVersion, version) << "the stored data is not changed";
  }
  EXPECT_TRUE(Acks().empty());
}

TEST_F(UpgradeOnPeer, TheBuildFetchersServicePackResultIsAcknowledgedAndOnlyZeroIsSuccess) {
  struct Case {
    const char* result;
    unsigned status;
  };
  const std::vector<Case> cases = {{"0", 1}, {"00", 2}, {"1603", 2}, {"0x0", 2}};
  ASSERT_TRUE(StartCore());
  size_t acks = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    const std::string guid = std::string("SP-GUID-") + c.result;
    UPGRD_CMD_INFO record{};
    record.UPActLog = 1;
    std::strcpy(record.UPCMDGUID, guid.c_str());
    ASSERT_TRUE(SetClientBlobData(DB_ID_CLIENT_SP_CMD_INFO, &record, sizeof record));
    plat::testing::WriteHostFile(agent_.Host("SPResult.ini"),
                                 std::string("[UPGRD_RESULT_INFO]\r\nInstallResult=") + c.result + "\r\n");
    // As the build fetcher does: it opens the agent's event (made by the core's thread once it runs)
    // and sets it.
    HANDLE event = nullptr;
    for (int i = 0; i < 6000 && event == nullptr; ++i) {
      event = OpenEventA(EVENT_MODIFY_STATE, FALSE, "Global\\VZ_Sp_Upgrd_Status");
      if (event == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_NE(event, nullptr);
    ASSERT_TRUE(SetEvent(event));
    CloseHandle(event);
    ASSERT_TRUE(WaitForAcks(++acks));
    const Ack ack = Acks().back();
    EXPECT_EQ(ack.id, 116u);
    EXPECT_EQ(ack.guid, guid);
    EXPECT_EQ(ack.status, c.status);
    // The record goes once the server took the acknowledgement (before the next command's arrives).
    EXPECT_TRUE(BlobGoes(DB_ID_CLIENT_SP_CMD_INFO));
  }
  // The payload carries the result text as the server reads it.
  std::vector<SeenRequest> seen = Seen();
  const SeenRequest* last = nullptr;
  for (const SeenRequest& r : seen) {
    if (IsAck(r)) last = &r;
  }
  ASSERT_NE(last, nullptr);
  const Json::Value& payload = last->body["resp"][0]["payload"];
  EXPECT_EQ(payload["ackPayload"]["ecd"].asString(), "0x0") << payload.toStyledString();
  EXPECT_EQ(payload["ackPayload"]["app"].asInt(), 1);
  ASSERT_TRUE(CleanUpCore());
  // The events live only while the agent runs: the build fetcher then cannot open them.
  EXPECT_EQ(OpenEventA(EVENT_MODIFY_STATE, FALSE, "Global\\VZ_Sp_Upgrd_Status"), nullptr);
}

}  // namespace
}  // namespace coretest
