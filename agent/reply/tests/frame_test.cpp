// The generator's frame with contexts of the test's own: initialisation, dispatch by context and
// command type, batch failure, and release of exactly what a batch allocated.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "agent/reply/respgenframe.h"
#include "agent/reply/tests/heap_in_use.h"
#include "agent/reply/tests/replylog_capture.h"

namespace {

// The head of a response list by value: the packed record's pointer field is not aligned for the
// references the test macros would bind to it.
RESPONSE_DETAILS* Head(const RESPONSE_MSG& response) { return response.pResponseDetailsList; }

// A context that answers as the test tells it, and notes every Init and Deinit in a journal.
class FakeContext final : public CCSPResponseDetails {
 public:
  // The journal is shared by reference between the four contexts, so one list shows the order of
  // starts and stops across them. It must outlive them.
  FakeContext(const char* name, std::vector<std::string>& journal) : name_(name), journal_(journal) {}

  // The entry is written even when initOk makes the start fail, so the journal records attempts,
  // not successes.
  BOOL Init() override {
    journal_.push_back(std::string("init ") + name_);
    return initOk;
  }
  BOOL Deinit() override {
    journal_.push_back(std::string("deinit ") + name_);
    return TRUE;
  }
  BOOL SetCommand(DWORD id, const char*) override { return failing.count(id) == 0; }
  // Without hasCallbacks the call goes to the base class, whose answer the batch tests expect to
  // be a refusal; that is how 135 fails for the client although it is not in failing.
  BOOL SetCallback(DWORD id) override {
    return hasCallbacks ? failing.count(id) == 0 : CCSPResponseDetails::SetCallback(id);
  }
  // A failing get still allocates its text first: the frame must release it all the same.
  BOOL GetResponse(DWORD id, char** response) override {
    // The text comes from strdup, so it is heap memory that passes to the frame. For a textless id
    // *response is left untouched: the answer has no text only if the frame passed in a null
    // pointer.
    if (textless.count(id) == 0)
      *response = strdup(("{\"from\":\"" + std::string(name_) + "\",\"id\":" + std::to_string(id) + "}").c_str());
    return failing.count(id) == 0;
  }

  bool initOk = true;
  bool hasCallbacks = false;
  // Consulted by gets, sets and callbacks alike, so one id such as 666 can be made to fail as a
  // get and as a set.
  std::set<DWORD> failing;
  std::set<DWORD> textless;

 private:
  const char* name_;
  std::vector<std::string>& journal_;
};

class TestGen final : public CResponseGenFrame {
 public:
  // The order here is product, client, pre-install, system, which is not the order of the context
  // numbers in a request (1 client, 2 product, 3 system, 4 pre-install). Swapped arguments would
  // still compile, as all four have the same type.
  TestGen(CCSPResponseDetails& av, CCSPResponseDetails& client, CCSPResponseDetails& preinst, CCSPResponseDetails& sys)
      : CResponseGenFrame(av, client, preinst, sys) {}
};

struct Req {
  DWORD id;
  DWORD context;
  DWORD type;
};

// Holds a copy of the text, so answers can still be compared after the response they came from has
// been released.
struct Answer {
  DWORD id;
  DWORD context;
  DWORD type;
  std::string text;  // "" for no text
  bool operator==(const Answer&) const = default;
};

// Lets the test macros print readable fields when two answer lists differ.
std::ostream& operator<<(std::ostream& os, const Answer& a) {
  return os << "{" << a.id << "," << a.context << "," << a.type << "," << a.text << "}";
}

class FrameTest : public ::testing::Test {
 protected:
  FrameTest() {
    av_.hasCallbacks = true;
    av_.failing = {66};
    av_.textless = {77};
    client_.failing = {666};
    sys_.textless = {1};
    preinst_.textless = {1};
  }

  // Runs a batch; the answers handed out, or nothing when the batch failed. The batch is run a
  // second time without looking at the answers: then the heap must be back where it was once they
  // are released, whatever the outcome.
  bool Run(const std::vector<Req>& requests, std::vector<Answer>& answers) {
    // Sized in full before linking, because the nodes point at one another and a growing vector
    // would move them.
    std::vector<REQUEST_DETAILS> nodes(requests.size());
    for (size_t i = 0; i < requests.size(); ++i) {
      nodes[i] = {requests[i].id, requests[i].context, requests[i].type, const_cast<char*>("{}"),
                  i + 1 < requests.size() ? &nodes[i + 1] : nullptr};
    }
    REQUEST_MSG batch{nodes.empty() ? nullptr : nodes.data()};
    // The 7 makes the later check for 0 meaningful: it shows that a successful CreateResponse
    // writes the field.
    RESPONSE_MSG response{7, nullptr};
    const BOOL ok = gen_.CreateResponse(&batch, &response);
    answers.clear();
    for (const RESPONSE_DETAILS* n = response.pResponseDetailsList; n != nullptr; n = n->pNext) {
      answers.push_back({n->dwCommandId, n->dwContext, n->dwCommandType, n->pszResponse ? n->pszResponse : ""});
    }
    if (ok) {
      EXPECT_EQ(0u, response.dwReserved);
    } else {
      EXPECT_EQ(nullptr, Head(response)) << "a failed batch hands out nothing";
    }
    EXPECT_TRUE(gen_.FreeResponse(&response));
    EXPECT_EQ(nullptr, Head(response));
    EXPECT_TRUE(gen_.FreeResponse(&response)) << "a second release is harmless";

    // Between the two heap readings only the frame is called. Results are kept in plain variables
    // and checked after the second reading, so that allocations by the test macros cannot disturb
    // the count; the && releases the response before its head is looked at.
    const size_t before = HeapInUse();
    const BOOL again = gen_.CreateResponse(&batch, &response);
    const bool emptied = gen_.FreeResponse(&response) && response.pResponseDetailsList == nullptr;
    const size_t after = HeapInUse();
    EXPECT_EQ(ok, again);
    EXPECT_TRUE(emptied);
    EXPECT_EQ(before, after) << "the batch's allocations are all released";
    return ok;
  }

  // Members are destroyed in reverse order, so the generator goes before the contexts it refers
  // to, and they go before the journal.
  std::vector<std::string> journal_;
  FakeContext av_{"av", journal_};
  FakeContext client_{"client", journal_};
  FakeContext preinst_{"preinst", journal_};
  FakeContext sys_{"sys", journal_};
  TestGen gen_{av_, client_, preinst_, sys_};
};

// Must match the text built in FakeContext::GetResponse byte for byte.
std::string Text(const char* from, DWORD id) {
  return "{\"from\":\"" + std::string(from) + "\",\"id\":" + std::to_string(id) + "}";
}

TEST_F(FrameTest, BatchesByContextAndType) {
  ReplyLogCapture log;
  ASSERT_TRUE(gen_.Init());
  log.Since();
  struct Case {
    const char* name;
    std::vector<Req> requests;
    bool ok;
    std::vector<Answer> answers;
    const char* message;  // logged when the batch fails
  };
  // The first case sends seven requests and expects six answers: the set 105 leaves none, while
  // callback 135 leaves one without text. In "second of three fails" the text of 101 already
  // exists when 666 fails, and 666 allocates one too; Run checks that both are released. The same
  // holds for 101 in "context 5", where the bad context comes second.
  const std::vector<Case> cases = {
      {"gets answer in order, sets leave nothing",
       {{101, 1, 1}, {105, 1, 2}, {9, 2, 1}, {135, 2, 3}, {1, 3, 1}, {1, 4, 1}, {5, 4, 1}},
       true,
       {{101, 1, 1, Text("client", 101)},
        {9, 2, 1, Text("av", 9)},
        {135, 2, 3, ""},
        {1, 3, 1, ""},
        {1, 4, 1, ""},
        {5, 4, 1, Text("preinst", 5)}},
       nullptr},
      {"only sets", {{105, 1, 2}, {16, 2, 2}, {3, 3, 2}, {4, 4, 2}}, true, {}, nullptr},
      {"second of three fails", {{101, 1, 1}, {666, 1, 1}, {102, 1, 1}}, false, {}, "GetResponse failed"},
      {"failing set", {{101, 1, 1}, {666, 1, 2}}, false, {}, "SetCommand failed"},
      {"callback outside the product's context", {{135, 1, 3}}, false, {}, "SetCallback failed"},
      {"callback of the system context", {{135, 3, 3}}, false, {}, "SetCallback failed"},
      {"callback of the pre-install context", {{135, 4, 3}}, false, {}, "SetCallback failed"},
      {"refused callback", {{66, 2, 3}}, false, {}, "CreateResponseDetails failed(m_cspResponseDetailsForAv)"},
      {"context 0", {{101, 0, 1}}, false, {}, "Invalid context"},
      {"context 5", {{101, 1, 1}, {101, 5, 1}}, false, {}, "Invalid context"},
      {"type 0", {{101, 1, 0}}, false, {}, "Invalid cmd type"},
      {"type 4", {{101, 3, 4}}, false, {}, "Invalid cmd type"},
      {"empty list", {}, false, {}, "NULL Parameter received"},
      {"textless product answer", {{77, 2, 1}}, true, {{77, 2, 1, ""}}, nullptr},
  };
  for (const Case& c : cases) {
    std::vector<Answer> answers;
    EXPECT_EQ(c.ok, Run(c.requests, answers)) << c.name;
    EXPECT_EQ(c.answers, answers) << c.name;
    const std::string lines = log.Since();
    if (c.message != nullptr) {
      EXPECT_TRUE(HasMessage(lines, c.message)) << c.name << "\n" << lines;
    }
  }
}

TEST_F(FrameTest, ContextsThatFailToStart) {
  av_.initOk = false;
  client_.initOk = false;
  sys_.initOk = false;
  preinst_.initOk = false;
  ReplyLogCapture log;
  ASSERT_TRUE(gen_.Init()) << "a failing context never fails the generator";
  const std::string initLines = log.Since();
  for (const char* m : {"m_cspResponseDetailsForAV.Init Failed", "m_cspResponseDetailsForClient.Init Failed",
                        "m_cspResponseDetailsForPreinst.Init Failed", "m_cspResponseDetailsForSystem.Init Failed"}) {
    EXPECT_TRUE(HasMessage(initLines, m)) << m;
  }
  std::vector<Answer> answers;
  // The product's request comes second, yet the client's answer is lost with it, since a batch
  // succeeds or fails as a whole.
  EXPECT_FALSE(Run({{101, 1, 1}, {9, 2, 1}}, answers));
  EXPECT_TRUE(HasMessage(log.Since(), "AV intlib is not initialized"));
  // Only the product context is barred after a failed start; client, system and pre-install still
  // answer.
  EXPECT_TRUE(Run({{101, 1, 1}, {1, 3, 1}, {5, 4, 1}}, answers));
  EXPECT_EQ(3u, answers.size());

  // Only contexts that started are stopped.
  journal_.clear();
  EXPECT_TRUE(gen_.Deinit());
  EXPECT_TRUE(journal_.empty());
}

TEST_F(FrameTest, LifecycleOrder) {
  REQUEST_DETAILS request{101, 1, 1, nullptr, nullptr};
  REQUEST_MSG batch{&request};
  RESPONSE_MSG response{0, nullptr};
  EXPECT_FALSE(gen_.CreateResponse(&batch, &response)) << "nothing runs before Init";
  EXPECT_FALSE(gen_.FreeResponse(&response));
  EXPECT_FALSE(gen_.Deinit());

  ASSERT_TRUE(gen_.Init());
  EXPECT_FALSE(gen_.Init());
  EXPECT_TRUE(gen_.Deinit());
  // Stops run in the reverse order of starts. The list also proves that the refused second Init
  // started no context again and that the refused Deinit before it stopped none.
  EXPECT_EQ(std::vector<std::string>({"init av", "init client", "init preinst", "init sys", "deinit sys",
                                      "deinit preinst", "deinit client", "deinit av"}),
            journal_);

  // After Deinit the answers of a batch can no longer be released: FreeResponse refuses and
  // touches nothing; once initialised again it releases them.
  ASSERT_TRUE(gen_.Init());
  ASSERT_TRUE(gen_.CreateResponse(&batch, &response));
  ASSERT_TRUE(gen_.Deinit());
  EXPECT_FALSE(gen_.FreeResponse(&response));
  ASSERT_NE(nullptr, Head(response));
  EXPECT_EQ(Text("client", 101), std::string(Head(response)->pszResponse));
  ASSERT_TRUE(gen_.Init());
  EXPECT_TRUE(gen_.FreeResponse(&response));
  EXPECT_EQ(nullptr, Head(response));

  // The generator is initialised at this point, so these refusals come from the null arguments and
  // not from the lifecycle check above.
  EXPECT_FALSE(gen_.CreateResponse(nullptr, &response));
  EXPECT_FALSE(gen_.CreateResponse(&batch, nullptr));
  EXPECT_FALSE(gen_.FreeResponse(nullptr));
  EXPECT_FALSE(gen_.CreateResponseDetails(nullptr, nullptr));
  EXPECT_FALSE(gen_.FreeResponseDetails(nullptr));
  // Context 9 belongs to no context, and the record lives on the stack, so it has to be refused
  // before anything tries to release it.
  RESPONSE_DETAILS stray{1, 9, 1, nullptr, nullptr};
  EXPECT_FALSE(gen_.FreeResponseDetails(&stray));
}

}  // namespace
