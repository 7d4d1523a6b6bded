// The core's own status reports against the loopback peer: the product's installation status paced
// by its periodic-event record, the installation status file, the update agent's status and the
// miscellaneous information with the asset tag.
#include <cstring>
#include <optional>

#include "agent/core/clientblobs.h"
#include "agent/engine/tests/failing_server.h"
#include "agent/engine/tests/road_fixture.h"
#include "platform/base/module.h"
#include "support/agentutil/agentutil.h"

namespace roadtest {
namespace {

// Drives the core's status reports through road_ directly, with the loopback peer as the server
// and a LibraryStandIn as the product. A test walks a table: a row sets up the stored records,
// host files and scripted answers, makes one call, then checks the return value, what reached the
// peer and what was left stored. The peer's record grows over a test, so deliveries are measured
// as the difference between counts taken before and after the call. Rows that share the clock or a
// stored record depend on their order. The relay test puts its own server object in front of the
// fixture's one.
class Statuses : public RoadOnPeer {
 protected:
  // Replaces the whole file, so the result stays in force for later calls until it is written
  // again. The tests use 1 for an installer that succeeded and 0 otherwise.
  void WriteInstallResult(int result) {
    plat::testing::WriteHostFile(agent_.Host("buildfetch.ini"),
                                 "[INSTALL]\r\nRESULT=" + std::to_string(result) + "\r\n");
  }
  // The notifications of request `id` the server took.
  size_t NoticesTaken(unsigned id) const {
    size_t n = 0;
    // Looks at the first entry of resp alone; a matching entry further back would not be counted.
    for (const Json::Value& body : Taken("clientNotif")) n += body["resp"][0]["dataId"].asUInt() == id ? 1 : 0;
    return n;
  }
  // The client data of request `id` the server took.
  size_t ClientDataTaken(unsigned id) const {
    size_t n = 0;
    for (const Json::Value& body : Taken("setClientData")) n += body["resp"][0]["dataId"].asUInt() == id ? 1 : 0;
    return n;
  }
  // Resolves the export at run time. GetModuleHandleW does not load the module, so agentutil.dll
  // must already be in the process; the caller checks the pointer before using it.
  static auto AssetTag() {
    return reinterpret_cast<decltype(&GetOrSetAssetTagName)>(
        GetProcAddress(GetModuleHandleW(L"agentutil.dll"), "GetOrSetAssetTagName"));
  }
};

TEST_F(Statuses, TheInstallationStatusIsSentWhenDueOrWhenTheInstallerSucceeded) {
  // One machine's history, step by step.
  struct Step {
    const char* name;
    // Counted from the previous step, not from the start of the test.
    uint64_t minutesLater;
    int installResult;
    bool answered;  // the library answers request 114
    bool serverUp;
    // True does not mean delivered: a step that is not yet due also returns true and sends
    // nothing.
    bool result;
    bool sent;
  };
  // The steps build on each other. The first send is at minute 0, and minute 10 is too early. At
  // minute 20 the installer's success forces a send, which restarts the period. 1438 minutes later
  // nothing is due; one more minute makes 1439 since that send, and the status goes out again.
  // Reordering or inserting a step shifts the ones after it.
  const std::vector<Step> steps = {
      {"never sent before", 0, 0, true, true, true, true},
      {"ten minutes on", 10, 0, true, true, true, false},
      {"the installer succeeded", 10, 1, true, true, true, true},
      {"a minute short of the period", 1438, 0, true, true, true, false},
      {"the period is over", 1, 0, true, true, true, true},
      {"no answer from the product", 1439, 0, false, true, false, false},
      {"the server is down", 0, 1, true, false, false, false},
  };
  // One library serves all the steps, because the check at the end counts the calls it saw over
  // the whole history.
  LibraryStandIn library;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // The clock counts units of 100 ns, so a minute is 600000000 of them and ten minutes are
    // 6000000000. The cast keeps the product in signed 64-bit arithmetic.
    clock_->SetSystemTime100ns(clock_->SystemTime100ns() + static_cast<int64_t>(step.minutesLater) * 600000000);
    WriteInstallResult(step.installResult);
    // The library outlives the step, so an answer from the step before must be removed or the step
    // without an answer would still get one.
    library.answers.erase(CSP_CMD_ID_GET_CLIENT_AV_INSTALLATION_STATUS);
    if (step.answered) library.answers[CSP_CMD_ID_GET_CLIENT_AV_INSTALLATION_STATUS] = R"({"avsts":2,"avver":"10.6"})";
    // The outage is confined to notifications and is set anew for each step.
    DropAll(step.serverUp ? "" : "clientNotif");
    const size_t before = NoticesTaken(114);
    EXPECT_EQ(road_->SendAVInstallationStatusWith(114, comm_, &library), step.result);
    EXPECT_EQ(NoticesTaken(114) - before, step.sent ? 1u : 0u);
    // Once sent, the record says it is not due for another day.
    if (step.sent) {
      DWORD missing = 0;
      // The clock has not been moved since the send, so the event cannot be due yet.
      EXPECT_FALSE(road_->EventTimeElapsed(114, &missing));
      EXPECT_EQ(missing, 0u);
    }
  }
  // The notice carried the product's answer.
  const std::vector<Json::Value> notices = Taken("clientNotif");
  ASSERT_FALSE(notices.empty());
  EXPECT_EQ(notices[0]["resp"][0]["payload"]["avsts"].asInt(), 2);
  // The notice the server did not get waits as a pending notification.
  PENDING_TASK_LIST* pending = nullptr;
  ASSERT_TRUE(GetClientPendingTasks(&pending));
  ASSERT_NE(pending, nullptr);
  // Exactly one entry shows that neither the delivered notices nor the step without a product
  // answer queued anything; it comes from the last step, where the server was down.
  ASSERT_EQ(pending->size(), 1u);
  const PENDING_TASK* task = pending->front();
  EXPECT_EQ(task->ID, CS_CLIENT_TASKQ_SEND_PENDING_CLIENT_NOTIFICATION);
  DWORD kind = 0, request = 0;
  std::string payload;
  EXPECT_TRUE(road_->DeserializeNotification(task->Data, task->DataLength, &kind, &request, &payload));
  EXPECT_EQ(kind, 25u);
  EXPECT_EQ(request, 114u);
  EXPECT_NE(payload.find("\"avsts\":2"), std::string::npos) << payload;
  // task points into this list, so the checks on it have to come before the list is freed.
  FreeClientPendingTasks(&pending);
  // Each call told the product to update from the management server.
  size_t told = 0;
  for (const SeenByLibrary& s : library.Seen()) {
    if (s.id != 39) continue;
    ++told;
    Json::Value data;
    ASSERT_TRUE(mgmtpeer::ParseJsonText(s.data, data)) << s.data;
    const std::string address = "https://localhost:" + std::to_string(peer_.port()) + "/s1/";
    EXPECT_EQ(data["url1"].asString(), address);
    EXPECT_EQ(data["url2"].asString(), address);
  }
  // Seven steps give six calls. The step that was not due and the one with the server down are
  // among them, so this call does not depend on a notice being delivered.
  EXPECT_EQ(told, steps.size() - 1);  // not when the product gave no status
}

TEST_F(Statuses, TheInstallTaskSendsTheInstallNotificationOnceAfterAFinishedInstallation) {
  struct Step {
    const char* name;
    bool statusAnswered;  // the library answers request 114
    bool finished;        // INSTSTS.JSON records a finished installation
    uint32_t before;      // blob 74 before the task (missing when 99)
    // False when the product gives no status, and then the install notification is held back too,
    // even though the installation is finished.
    bool result;
    bool notified;  // the install notification (139) reached the server
    // The record changes from 0 or missing to 1 when the notification is sent, and a 1 found
    // beforehand suppresses it.
    uint32_t after;
  };
  const std::vector<Step> steps = {
      {"not finished yet", true, false, 0, true, false, 0},
      {"finished", true, true, 0, true, true, 1},
      {"sent once only", true, true, 1, true, false, 1},
      {"no record yet", true, true, 99, true, true, 1},
      {"no status from the product", false, true, 0, false, false, 0},
  };
  WriteInstallResult(1);  // every call sends the status
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // 99 marks a missing record, which must behave like a stored 0.
    if (step.before == 99) {
      DeleteClientBlobData(DB_ID_CLIENT_INSTALL_NOTIFICATION);
    } else {
      ASSERT_TRUE(SetClientBlobData(DB_ID_CLIENT_INSTALL_NOTIFICATION, &step.before, sizeof step.before));
    }
    plat::testing::WriteHostFile(agent_.Host("INSTSTS.JSON"),
                                 step.finished ? R"({"app":1,"ecd":1})" : R"({"app":1,"ecd":0})");
    LibraryStandIn library;
    if (step.statusAnswered) library.answers[CSP_CMD_ID_GET_CLIENT_AV_INSTALLATION_STATUS] = R"({"avsts":1})";
    // Answered in every step, so a missing notification cannot be put down to the library having
    // nothing to say.
    library.answers[CSP_CMD_ID_INSTALL_NOTIFICATION] = R"({"installed":1})";
    const size_t before = NoticesTaken(CSP_CMD_ID_INSTALL_NOTIFICATION);
    DWORD lastNotice = 0;
    EXPECT_EQ(road_->SendInstallationStatusTask(114, comm_, &lastNotice, &library), step.result);
    EXPECT_EQ(NoticesTaken(CSP_CMD_ID_INSTALL_NOTIFICATION) - before, step.notified ? 1u : 0u);
    // Starts at a value no row expects, so the comparison passes only if the read really filled it
    // in.
    uint32_t after = 99;
    GetClientBlobData(DB_ID_CLIENT_INSTALL_NOTIFICATION, &after, sizeof after);
    EXPECT_EQ(after, step.after);
  }
}

TEST_F(Statuses, TheInstallationStatusFileRecordsAFinishedInstallation) {
  struct Case {
    const char* name;
    // No value and an empty string are different cases: the first leaves no file, the second
    // writes one of zero length.
    std::optional<std::string> content;  // none: no file
    bool finished;
  };
  std::string exact = R"({"app":1,"ecd":1})";
  // Trailing spaces are valid JSON whitespace, so the text still parses while filling all 1024
  // bytes with no terminator among them.
  exact.resize(1024, ' ');
  std::string tooLong = R"({"app":1,)";
  // The padding puts "ecd" at offset 1030, past the 1024 bytes that are read. What remains is an
  // unclosed object; a reader that took the whole file would find valid JSON and report a finished
  // installation.
  tooLong.resize(1030, ' ');
  tooLong += R"("ecd":1})";
  // The NUL case gives its length, one NUL plus 17 characters, because a string built from the
  // bare literal would end at the NUL and merely repeat the empty case.
  const std::vector<Case> cases = {
      {"app and ecd", R"({"app":1,"ecd":1,"ver":"10.6"})", true},
      {"ecd 0", R"({"app":1,"ecd":0})", false},
      {"no ecd", R"({"app":1})", false},
      {"no app", R"({"ecd":1})", false},
      {"empty", "", false},
      {"a NUL first", std::string("\0{\"app\":1,\"ecd\":1}", 18), false},
      {"not JSON", "app=1 ecd=1", false},
      {"1024 bytes without a NUL", exact, true},
      {"only the first 1024 bytes are read", tooLong, false},
      {"no file", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the case with no file would read the one left by the case before it.
    std::remove(agent_.Host("INSTSTS.JSON").c_str());
    if (c.content) plat::testing::WriteHostFile(agent_.Host("INSTSTS.JSON"), *c.content);
    EXPECT_EQ(road_->GetInstallationStatus(), c.finished);
  }
}

TEST_F(Statuses, TheUpdateAgentStatusIsSentAgainAfterAFailedSend) {
  struct Case {
    const char* name;
    bool answered;
    bool serverUp;
    // Tells whether the product gave a status, not whether the server took it: it stays true with
    // the server down.
    bool result;
    bool sent;
    // After a failed send blob 23 holds the value of blob 24 again; without a product answer it is
    // left as it was.
    bool digestReset;
  };
  const std::vector<Case> cases = {
      {"sent", true, true, true, true, false},
      {"the server is down", true, false, true, false, true},
      {"no status from the product", false, true, false, false, false},
  };
  const BYTE newest[16] = {1, 1, 1}, before[16] = {2, 2, 2};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both records are written again for each case, since a failed send overwrites blob 23.
    ASSERT_TRUE(SetClientBlobData(23, newest, sizeof newest));
    ASSERT_TRUE(SetClientBlobData(24, before, sizeof before));
    LibraryStandIn library;
    if (c.answered) library.answers[19] = R"({"uasts":1})";
    DropAll(c.serverUp ? "" : "setClientData");
    const size_t taken = ClientDataTaken(19);
    EXPECT_EQ(road_->GenerateUAStatusAndSendToCS(comm_, &library), c.result);
    EXPECT_EQ(ClientDataTaken(19) - taken, c.sent ? 1u : 0u);
    BYTE digest[16] = {};
    ASSERT_TRUE(GetClientBlobData(23, digest, sizeof digest));
    EXPECT_EQ(std::memcmp(digest, c.digestReset ? before : newest, sizeof digest), 0);
  }
}

TEST_F(Statuses, TheAssetTagFlagIsClearedOnlyOnceTheServerHasTheInformation) {
  struct Case {
    const char* name;
    bool answered;
    bool serverUp;
    bool sent;
    int flagAfter;
  };
  const std::vector<Case> cases = {
      {"no information from the library", false, true, false, 1},
      {"the server is down", true, false, false, 1},
      {"sent", true, true, true, 0},
  };
  auto assetTag = AssetTag();
  ASSERT_NE(assetTag, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    wchar_t tag[17] = L"TAG-7";
    int status = 1;
    // Writes the flag as 1 before each case, so a 0 afterwards can only come from the call under
    // test.
    ASSERT_TRUE(assetTag(tag, 17, &status, ASSET_TAG_WRITE));
    LibraryStandIn library;
    if (c.answered) library.answers[CSP_CMD_ID_GET_CLIENT_ASSET_TAG] = R"({"assettag":"TAG-7"})";
    DropAll(c.serverUp ? "" : "setClientData");
    const size_t taken = ClientDataTaken(126);
    CCSRespParser* response = nullptr;
    // Returns true in all three cases, so the flag and the peer's count are what tell them apart.
    EXPECT_TRUE(road_->SendCAMiscInfo(comm_, &library, &response));
    EXPECT_EQ(response, nullptr);
    EXPECT_EQ(ClientDataTaken(126) - taken, c.sent ? 1u : 0u);
    // Overwrites the 1 used for the write, so that a read which did not set the flag could not
    // pass for an uncleared one.
    status = -1;
    ASSERT_TRUE(assetTag(tag, 17, &status, ASSET_TAG_READ));
    EXPECT_EQ(status, c.flagAfter);
  }
}

}  // namespace
}  // namespace roadtest

namespace roadtest {
namespace {

// A relay-capable server object: the relay configuration answer is scripted, the rest is the
// fixture's object.
class RelayObject : public FailingServer {
 public:
  // Keeps plain pointers and owns neither object; both must outlive this one.
  RelayObject(IClientComm* real, const RoadHooks* road) : real_(real), road_(road) {}
  bool configAnswered = true;
  std::optional<bool> actionStatus;  // none: no answer object
  std::string commands;              // a command payload for the answer

  // The return value and the answer object are scripted separately, so a call can succeed with an
  // answer that reports failure. out is assigned in either case.
  bool GetRPConfig(CCSRespParser** out) override {
    *out = actionStatus ? road_->MakeResponse(*actionStatus, commands.empty() ? nullptr : commands.c_str()) : nullptr;
    return configAnswered;
  }
  // Answers come from road_->MakeResponse, so they go back through the same hooks.
  void FreeRespObject(CCSRespParser* response) override {
    if (response != nullptr) road_->FreeResponse(response);
  }
  bool InitCSClient(const CS_CONNECTION_OBJECT* init) override { return real_->InitCSClient(init); }
  bool Initialize() override { return real_->Initialize(); }
  bool DeInitializeServerlink() override { return real_->DeInitializeServerlink(); }
  bool SendHeartbeat(COMMANDS_RESPONSE* out, int errors[5]) override { return real_->SendHeartbeat(out, errors); }
  bool Register(std::string& resp, CCSRespParser** out) override { return real_->Register(resp, out); }
  bool UnRegister(int errors[5]) override { return real_->UnRegister(errors); }
  bool GetClientConfig(CONFIG_RESPONSE* out, int errors[5]) override { return real_->GetClientConfig(out, errors); }
  // Accepts the acknowledgement without passing it to the peer, and clears out so the caller gets
  // no response object.
  bool SendCommandAck(const CMD_ACK_DETAILS*, CCSRespParser** out) override {
    *out = nullptr;
    return true;
  }
  bool SetConfigParams(const CS_CONNECTION_INFO*) override { return true; }
  bool SetCallbackForProxy(PFN_GET_RP_ALTERNATE_PROXY) override { return true; }
  bool UnRegisterFromRP() override { return true; }

 private:
  IClientComm* real_;
  const RoadHooks* road_;
};

// The result follows from the relay call succeeding and a configuration being stored in blob 57.
// An answer with a failure status still gives true when one is stored, while a stored one does not
// help if the relay call itself fails.
TEST_F(Statuses, TheRelayConfigurationIsReadAfterItsCommandsRan) {
  Json::Value cmd(Json::objectValue);
  cmd["cmdLogActn"] = 1;
  cmd["cmdGuid"] = "5c0e3f4a-0000-4000-8000-000000000132";
  cmd["cmdPayload"]["cmd"]["id"] = 132;
  cmd["cmdPayload"]["cmd"]["context"] = 1;
  cmd["cmdPayload"]["cmd"]["type"] = 2;
  cmd["cmdPayload"]["cmd"]["data"]["rphb"] = 7;
  Json::Value cmds(Json::arrayValue);
  cmds.append(cmd);
  Json::StreamWriterBuilder writer;
  const std::string withCommand = Json::writeString(writer, mgmtpeer::CommandPayload(cmds));

  struct Case {
    const char* name;
    bool configAnswered;
    std::optional<bool> actionStatus;
    bool withCommand;
    bool stored;  // blob 57 holds a configuration
    bool result;
    bool commandRan;
  };
  const std::vector<Case> cases = {
      {"no answer from the relay", false, std::nullopt, false, true, false, false},
      {"the configuration command", true, true, true, true, true, true},
      {"a failure without commands", true, false, false, true, true, false},
      {"nothing stored", true, true, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SERVERLINK_CONFIG_DATA stored{5, 60, 3};
    if (c.stored) {
      ASSERT_TRUE(SetClientBlobData(DB_ID_CA_RP_CONFIG_DATA, &stored, sizeof stored));
    } else {
      DeleteClientBlobData(DB_ID_CA_RP_CONFIG_DATA);
    }
    RelayObject relay(comm_, road_);
    relay.configAnswered = c.configAnswered;
    relay.actionStatus = c.actionStatus;
    relay.commands = c.withCommand ? withCommand : std::string();
    LibraryStandIn library;
    // Zeroed, so it matches the stored 5, 60, 3 only if the call filled it in.
    SERVERLINK_CONFIG_DATA out{};
    EXPECT_EQ(road_->FetchRPConfig(&relay, &library, &out), c.result);
    if (c.result) {
      EXPECT_EQ(std::memcmp(&out, &stored, sizeof out), 0);
    }
    bool ran = false;
    // The id alone is not enough: finding rphb in the data shows that the command's payload
    // reached the library with it.
    for (const SeenByLibrary& s : library.Seen())
      ran = ran || (s.id == 132 && s.data.find("\"rphb\"") != std::string::npos);
    EXPECT_EQ(ran, c.commandRan);
  }
}

}  // namespace
}  // namespace roadtest
