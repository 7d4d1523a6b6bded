// The core's roads that are decided inside the core: the policy check on the product's answer, the
// version an upgrade is for, and the tasks the install-status thread queues for each status event.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "agent/engine/engine.h"
#include "agent/engine/tests/failing_server.h"
#include "platform/kernel/sync.h"
#include "platform/kernel/threads.h"
#include "platform/testing/testkit.h"

namespace {

// A response generator that answers every get request with one fixed text (or fails), and records
// the set requests it is given.
class ScriptedGenerator : public IResponseGen {
 public:
  explicit ScriptedGenerator(std::string answer, bool fails = false) : answer_(std::move(answer)), fails_(fails) {}
  BOOL Init() override { return TRUE; }
  BOOL Deinit() override { return TRUE; }
  BOOL CreateResponse(REQUEST_MSG* request, RESPONSE_MSG* response) override {
    if (fails_) return FALSE;
    for (REQUEST_DETAILS* r = request->pRequestDetailsList; r != nullptr; r = r->pNext) {
      if (r->dwCommandType == CSP_CMD_TYPE_SET) {
        sets_.push_back({r->dwCommandId, r->pszData != nullptr ? r->pszData : ""});
        continue;
      }
      auto* node = static_cast<RESPONSE_DETAILS*>(std::calloc(1, sizeof(RESPONSE_DETAILS)));
      node->dwCommandId = r->dwCommandId;
      node->dwContext = r->dwContext;
      node->dwCommandType = r->dwCommandType;
      node->pszResponse = strdup(answer_.c_str());
      node->pNext = response->pResponseDetailsList;
      response->pResponseDetailsList = node;
    }
    return TRUE;
  }
  BOOL FreeResponse(RESPONSE_MSG* response) override {
    while (RESPONSE_DETAILS* node = response->pResponseDetailsList) {
      response->pResponseDetailsList = node->pNext;
      std::free(node->pszResponse);
      std::free(node);
    }
    return TRUE;
  }
  std::vector<std::pair<DWORD, std::string>> sets_;

 private:
  std::string answer_;
  bool fails_;
};

TEST(PolicyCheck, FeaturesWithAnEmptyValueAreChangedAndAnUnreadableAnswerCountsAsChanged) {
  struct Case {
    const char* name;
    std::string answer;  // the product's payload for request 14
    bool generatorFails;
    bool result;
    bool changed;
    std::string list;
  };
  const std::vector<Case> cases = {
      {"one changed", R"({"3":"","17":"on"})", false, true, true, "[3]\n"},
      {"two changed", R"({"17":"","3":"","5":"x"})", false, true, true, "[17,3]\n"},
      {"none changed", R"({"3":"a","17":"b"})", false, true, false, ""},
      {"an empty policy", R"({})", false, true, false, ""},
      {"no answer", "", true, false, true, ""},
  };
  for (const Case& c : cases) {
    ScriptedGenerator generator(c.answer, c.generatorFails);
    bool changed = !c.changed;
    std::string list = "stale";
    EXPECT_EQ(CheckIfPolicyModifedAtClient(&generator, &changed, &list), c.result) << c.name;
    EXPECT_EQ(changed, c.changed) << c.name;
    // Member order is the payload's sorted order, as the JSON reader keeps it.
    if (c.list == "[17,3]\n") {
      EXPECT_TRUE(list == "[17,3]\n" || list == "[3,17]\n") << c.name << ": " << list;
    } else {
      EXPECT_EQ(list, c.list) << c.name;
    }
  }
  // The reset hands the list to the product's request 26.
  ScriptedGenerator generator("{}");
  ASSERT_TRUE(ResetPolicyLocally(&generator, "[3]\n"));
  ASSERT_EQ(generator.sets_.size(), 1u);
  EXPECT_EQ(generator.sets_[0].first, 26u);
  EXPECT_EQ(generator.sets_[0].second, "[3]\n");
}

TEST(PolicyCheck, OnlyASingleNodeWithIdAndPayloadIsRead) {
  struct Case {
    const char* json;
    bool read;
  };
  const std::vector<Case> cases = {
      {R"([{"dataId":14,"payload":{}}])", true},
      {R"([{"dataId":14,"payload":{}},{"dataId":14,"payload":{}}])", false},
      {R"({"dataId":14,"payload":{}})", false},
      {R"([{"payload":{}}])", false},
      {R"([3])", false},
      {"[", false},
  };
  for (const Case& c : cases) {
    Json::Value node;
    EXPECT_EQ(ParseSingleRespNode(c.json, &node), c.read) << c.json;
  }
  const std::vector<std::pair<const char*, Json::Value>> payloads = {
      {R"([{"payload":{"a":1}}])",
       [] {
         Json::Value v;
         v["a"] = 1;
         return v;
       }()},
      {R"({"payload":{"a":1}})", Json::Value()},
      {R"([5])", Json::Value()},
      {"", Json::Value()},
  };
  for (const auto& [json, expected] : payloads) EXPECT_EQ(ResponsePayloadValue(json), expected) << json;
}

TEST(UpgradeVersion, TheUpgradeIsForTheRunningVersionByNumericComponents) {
  struct Case {
    const char* version;
    const char* running;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"3.1.0.120", "3.1", true}, {"3.1", "3.1", true},      {"3.10.0.5", "3.1", false},
      {"3.01.2", "3.1", true},    {"3.2.0.1", "3.1", false}, {"3", "3.1", false},
      {"", "3.1", false},         {"3.1.x", "3.1", false},   {"10.6.0.1", "10.6", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VersionMatchesRunning(c.version, c.running), c.matches) << c.version << " vs " << c.running;
  }
}

// The install-status thread in a machine of its own, queuing into a queue of the test's.
class StatusEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    SetTaskQueueForTests(&queue_);
    cleanup_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(cleanup_, nullptr);
    thread_ = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, &CaAvInstallStatusThread, cleanup_, 0, nullptr));
    ASSERT_NE(thread_, nullptr);
    // The thread has made its events once the last one can be opened.
    for (int i = 0; i < 5000; ++i) {
      HANDLE last = OpenEventA(SYNCHRONIZE, FALSE, kGlobalStatusEventNames[5]);
      if (last != nullptr) {
        CloseHandle(last);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    FAIL() << "the status events were not made";
  }
  void TearDown() override {
    if (thread_ != nullptr) StopThread();
    SetTaskQueueForTests(nullptr);
    CloseHandle(cleanup_);
  }
  DWORD StopThread() {
    SetEvent(cleanup_);
    EXPECT_EQ(WaitForSingleObject(thread_, 60000), WAIT_OBJECT_0);
    DWORD code = 99;
    GetExitCodeThread(thread_, &code);
    CloseHandle(thread_);
    thread_ = nullptr;
    return code;
  }
  // Sets a status event by name, as another program does.
  static void Raise(const char* name, int times = 1) {
    HANDLE event = OpenEventA(EVENT_MODIFY_STATE, FALSE, name);
    ASSERT_NE(event, nullptr) << name;
    for (int i = 0; i < times; ++i) SetEvent(event);
    CloseHandle(event);
  }
  // The tasks queued once the thread has handled its signals (a settled queue).
  std::vector<CS_TASK> Tasks(size_t expected) {
    for (int i = 0; i < 5000 && queue_.Size() < expected; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::vector<CS_TASK> tasks;
    CS_TASK task{};
    while (queue_.Remove(&task)) tasks.push_back(task);
    return tasks;
  }

  plat::testing::TempSysroot root_;
  CsTaskQueue queue_{16};
  HANDLE cleanup_ = nullptr;
  HANDLE thread_ = nullptr;
};

TEST_F(StatusEvents, EachEventQueuesItsTaskAndTwoQuickSignalsGiveOne) {
  struct Case {
    const char* name;
    int event;
    int times;
    std::vector<std::pair<uint8_t, uint64_t>> tasks;
  };
  const std::vector<Case> cases = {
      // This process has no agent root folder (its agentutil is the build's): nothing else happens.
      {"installation status without a root folder", 0, 1, {}},
      {"service pack", 2, 1, {{116, 0}}},
      {"upgrade, twice", 3, 2, {{120, 0}}},
      {"download failed", 4, 1, {{13, 134}}},
      {"download information", 5, 3, {{10, 130}}},
      {"download status without settings", 1, 1, {}},
  };
  for (const Case& c : cases) {
    Raise(kGlobalStatusEventNames[c.event], c.times);
    const std::vector<CS_TASK> tasks = Tasks(c.tasks.size());
    ASSERT_EQ(tasks.size(), c.tasks.size()) << c.name;
    for (size_t i = 0; i < tasks.size(); ++i) {
      const uint8_t id = tasks[i].id;  // copied out of the packed record
      const uint64_t value = tasks[i].value;
      EXPECT_EQ(id, c.tasks[i].first) << c.name;
      EXPECT_EQ(value, c.tasks[i].second) << c.name;
    }
  }
  EXPECT_EQ(StopThread(), 0u);
  for (const char* name : kGlobalStatusEventNames) {
    EXPECT_EQ(OpenEventA(SYNCHRONIZE, FALSE, name), nullptr) << name << " closed with the thread";
  }
}

}  // namespace

namespace {

// A server object that answers client data and notifications with scripted texts and records what
// it was given; every other operation fails.
class ScriptedServer : public FailingServer {
 public:
  bool DeInitializeServerlink() override { return true; }
  bool SendCommandAck(const CMD_ACK_DETAILS* ack, CCSRespParser** out) override {
    acks.push_back({ack->dataId, ack->cmdGuid, ack->cmdStus, ack->ackPayload != nullptr ? ack->ackPayload : ""});
    *out = Answer(R"({"actionStatus":true})", 0);
    return true;
  }
  bool SetClientData(const CS_CLIENT_DATA* data, unsigned commandId, CCSRespParser** out, bool) override {
    sent.push_back({data->dataId, commandId, data->data != nullptr ? data->data : ""});
    if (answer.empty()) return false;
    *out = Answer(answer, static_cast<int>(data->dataId));
    return true;
  }
  bool SendNotification(unsigned type, unsigned dataId, std::string& payload, CCSRespParser** out) override {
    notices.push_back({type, dataId, payload});
    if (!noticesReach) return false;
    *out = Answer(R"({"actionStatus":true})", 0);
    return true;
  }
  void FreeRespObject(CCSRespParser* response) override { delete response; }

  struct Sent {
    uint32_t kind;
    unsigned id;
    std::string text;
  };
  struct SentAck {
    uint32_t id;
    std::string guid;
    uint32_t status;
    std::string payload;
  };
  std::string answer;  // empty: client data is not delivered
  bool noticesReach = true;
  std::vector<Sent> sent;
  std::vector<SentAck> acks;
  std::vector<Sent> notices;

 private:
  static CCSRespParser* Answer(const std::string& text, int dataId) {
    auto* response = new CCSRespParser();
    EXPECT_TRUE(response->ParseResponse(text.c_str(), dataId)) << text;
    return response;
  }
};

// The policy answer carrying `cmds` as the server sends it.
std::string PolicyAnswer(const std::string& cmds) {
  return R"({"actionStatus":true,"payload":{"md5":"0","cmds":)" + cmds + "}}";
}

std::string CommandText(const std::string& guid, unsigned id) {
  return R"({"cmdLogActn":1,"cmdGuid":")" + guid + R"(","cmdPayload":{"cmd":{"id":)" + std::to_string(id) +
         R"(,"context":1,"type":1,"data":{}}}})";
}

TEST(PolicyFetch, TheFirstCommandOfTheAnswerRunsAndIsAcknowledgedWhenItHasAGuid) {
  struct Case {
    const char* name;
    std::string answer;
    bool result;
    std::vector<std::pair<uint32_t, std::string>> acks;  // {dataId, cmdGuid}
  };
  const std::vector<Case> cases = {
      {"not delivered", "", false, {}},
      {"an empty command list: in step", PolicyAnswer("[]"), true, {}},
      {"an answer without a command list", R"({"actionStatus":true})", false, {}},
      // No handler for 250 in the agent's context: it fails, and is acknowledged as failed.
      {"a command that fails", PolicyAnswer("[" + CommandText("P-1", 250) + "]"), false, {{250, "P-1"}}},
      {"only the first command",
       PolicyAnswer("[" + CommandText("P-2", 250) + "," + CommandText("P-3", 250) + "]"),
       false,
       {{250, "P-2"}}},
      {"a command without a GUID is not acknowledged", PolicyAnswer("[" + CommandText("", 250) + "]"), false, {}},
  };
  for (const Case& c : cases) {
    ScriptedServer server;
    server.answer = c.answer;
    EXPECT_EQ(FetchAndApplyPolicy(&server), c.result) << c.name;
    ASSERT_EQ(server.sent.size(), 1u) << c.name;
    EXPECT_EQ(server.sent[0].kind, 10u) << c.name << ": the policy state goes as a client action";
    EXPECT_EQ(server.sent[0].id, 14u) << c.name;
    ASSERT_EQ(server.acks.size(), c.acks.size()) << c.name;
    for (size_t i = 0; i < c.acks.size(); ++i) {
      EXPECT_EQ(server.acks[i].id, c.acks[i].first) << c.name;
      EXPECT_EQ(server.acks[i].guid, c.acks[i].second) << c.name;
      EXPECT_EQ(server.acks[i].status, 2u) << c.name;
    }
  }
}

TEST(ServerNotices, ANoticeWithoutPayloadIsNeitherSentNorStored) {
  // A library that answers 138 with an empty payload, or not at all: nothing goes out.
  ScriptedServer server;
  for (ScriptedGenerator generator : {ScriptedGenerator("{}"), ScriptedGenerator("{}", true)}) {
    EXPECT_FALSE(SendNotificationToServerWith(CSP_CMD_ID_UNINSTALL_NOTIFICATION, CSP_CONTEXT_CLIENT, CSP_CMD_TYPE_GET,
                                              28, &server, &generator));
  }
  EXPECT_TRUE(server.notices.empty());
  // A notice that reaches the server is handed over with its kind, id and text.
  EXPECT_TRUE(SendOrStoreNotification(&server, 25, 114, R"({"app":1})"));
  ASSERT_EQ(server.notices.size(), 1u);
  EXPECT_EQ(server.notices[0].kind, 25u);
  EXPECT_EQ(server.notices[0].id, 114u);
  EXPECT_EQ(server.notices[0].text, R"({"app":1})");
  EXPECT_FALSE(NotifyDataChangeToAV(37, nullptr)) << "the roaming status needs its value";
}

}  // namespace
