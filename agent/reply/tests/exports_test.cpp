// agentreply.dll as the core sees it: its exports and the contexts it holds today.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/reply/tests/replylog_capture.h"
#include "comm/messages/include/responsegen.h"

namespace {

// Sends single-request batches through the exported generator and checks whether the batch
// succeeds, how many answers it leaves and what reaches the log. The fixture creates and
// initialises a generator for its test and takes it down in reverse order afterwards; Run builds
// the batch, notes the outcome and releases the response. The other test works without the fixture
// and calls creation, deletion, start-up and clean-up directly, null arguments included. This
// callback accepts events and ignores them.
BOOL Notify(DWORD, ULONG_PTR, ULONG_PTR) { return TRUE; }

class ExportsTest : public ::testing::Test {
 protected:
  // The ASSERT macros return from the function they stand in, which a constructor may not do with
  // a value, hence EXPECT here.
  ExportsTest() {
    EXPECT_TRUE(CreateCAResponseGenObjNew(&gen_, Notify));
    EXPECT_TRUE(gen_->Init());
  }
  ~ExportsTest() override {
    EXPECT_TRUE(gen_->Deinit());
    EXPECT_TRUE(DeleteCAResponseGenObj(gen_));
  }

  // One request through the generator: whether the batch succeeded and, if so, whether its one
  // answer had a text.
  struct Outcome {
    bool ok;
    size_t answers;
    bool withText;
  };
  Outcome Run(DWORD id, DWORD context, DWORD type, const char* payload) {
    REQUEST_DETAILS request{id, context, type, const_cast<char*>(payload), nullptr};
    REQUEST_MSG batch{&request};
    RESPONSE_MSG response{0, nullptr};
    Outcome outcome{gen_->CreateResponse(&batch, &response) == TRUE, 0, false};
    for (const RESPONSE_DETAILS* n = response.pResponseDetailsList; n != nullptr; n = n->pNext) {
      ++outcome.answers;
      // Assigned, not combined: one request leaves at most one answer. It must be read before
      // FreeResponse below releases the list.
      outcome.withText = n->pszResponse != nullptr;
    }
    EXPECT_TRUE(gen_->FreeResponse(&response));
    return outcome;
  }

  IResponseGen* gen_ = nullptr;
};

// Until their handlers exist, commands fail as commands without a handler do: never as a success.
TEST_F(ExportsTest, ContextsAnswerWhatTheyHave) {
  ReplyLogCapture log;
  struct Case {
    const char* name;
    DWORD id, context, type;
    const char* payload;
    bool ok;
    size_t answers;
    const char* message;
  };
  // Context 1 is the client, 2 the product, 3 the system and 4 the pre-install; type 1 gets, 2
  // sets and 3 calls back. A get can succeed without text and still count: {1, 3, 1} gives one
  // answer whose text is null.
  const std::vector<Case> cases = {
      {"system get", 1, 3, 1, nullptr, true, 1, nullptr},
      {"pre-install get", 1, 4, 1, nullptr, true, 1, nullptr},
      {"system set", 1, 3, 2, "{\"a\":1}", false, 0, "Unrecognized cmd"},
      {"pre-install set, not json", 1, 4, 2, "{", false, 0, "parse failed"},
      {"system set, no payload", 1, 3, 2, nullptr, false, 0, "Invalid parameter"},
      {"client get without handler", 101, 1, 1, nullptr, false, 0, "GetResponse failed"},
      {"client set without handler", 108, 1, 2, "{}", false, 0, "Unrecognized cmd"},
      {"client callback", 135, 1, 3, nullptr, false, 0, "SetCallback failed"},
      {"product get", 9, 2, 1, nullptr, false, 0, "AV intlib is not initialized"},
      {"product callback", 135, 2, 3, nullptr, false, 0, "AV intlib is not initialized"},
      {"unknown context", 1, 7, 1, nullptr, false, 0, "Invalid context"},
  };
  log.Since();
  for (const Case& c : cases) {
    const Outcome outcome = Run(c.id, c.context, c.type, c.payload);
    EXPECT_EQ(c.ok, outcome.ok) << c.name;
    EXPECT_EQ(c.answers, outcome.answers) << c.name;
    EXPECT_FALSE(outcome.withText) << c.name;
    const std::string lines = log.Since();
    if (c.message != nullptr) {
      EXPECT_TRUE(HasMessage(lines, c.message)) << c.name << "\n" << lines;
    }
  }
}

TEST(ExportsNullTest, CreationDeletionAndHooks) {
  EXPECT_FALSE(CreateCAResponseGenObjNew(nullptr, Notify));
  EXPECT_FALSE(DeleteCAResponseGenObj(nullptr));

  // 1 is no usable object address, so the calls through gen below work only once creation has
  // overwritten it.
  IResponseGen* gen = reinterpret_cast<IResponseGen*>(1);
  EXPECT_FALSE(CreateCAResponseGenObj(1, 2, 3, L"w", "n", Notify, 4, nullptr));
  ASSERT_TRUE(CreateCAResponseGenObj(1, 2, 3, L"w", "n", Notify, 4, &gen));
  ASSERT_NE(nullptr, gen);
  EXPECT_TRUE(gen->Init());
  EXPECT_TRUE(gen->Deinit());
  EXPECT_TRUE(DeleteCAResponseGenObj(gen));

  // The relay starts for a callback only; clean-up stops it, and a second clean-up finds nothing.
  EXPECT_FALSE(HandleClientAgentCoreStartup(nullptr));
  EXPECT_TRUE(HandleClientAgentCoreStartup(Notify));
  EXPECT_TRUE(HandleClientAgentCoreCleanup());
  EXPECT_TRUE(HandleClientAgentCoreCleanup());
}

}  // namespace
