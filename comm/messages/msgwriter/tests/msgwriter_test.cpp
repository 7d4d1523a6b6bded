// The response writer: answer records to the exact bytes of the response array, or a refusal.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "comm/messages/include/cspmsggen.h"

namespace {

// One record of a batch before it becomes a list node; the text must outlive the Write call, since
// the node only points at it.
struct Answer {
  DWORD id;
  const char* text;  // null: no text
};

class WriterTest : public ::testing::Test {
 protected:
  // The object is created once per test and shared by its Write calls, which works because the
  // generator keeps no state between them.
  WriterTest() { EXPECT_TRUE(CreateICSPMsgGenObj(&gen_)); }
  ~WriterTest() override { EXPECT_TRUE(DeleteICSPMsgGenObj(gen_)); }

  // The text written for a batch of answers, or nothing when the call failed. A failed call must
  // leave the caller's pointer as it was.
  std::optional<std::string> Write(const std::vector<Answer>& answers) {
    // Sized in full before any node is linked: growing the vector later would move the nodes and
    // leave the pNext pointers dangling.
    std::vector<RESPONSE_DETAILS> nodes(answers.size());
    for (size_t i = 0; i < answers.size(); ++i) {
      nodes[i] = {answers[i].id, 1, 1, const_cast<char*>(answers[i].text),
                  i + 1 < answers.size() ? &nodes[i + 1] : nullptr};
    }
    RESPONSE_MSG message{0, nodes.empty() ? nullptr : nodes.data()};
    // Only the address of this byte matters. It is a value the writer could not produce itself, so
    // an unchanged pointer proves that a failed call did not touch it.
    char sentinel = 0;
    char* out = &sentinel;
    if (!gen_->CreateResponseMsg(&message, &out)) {
      EXPECT_EQ(&sentinel, out);
      return std::nullopt;
    }
    // Copied before the block is freed in the next step.
    std::string text = out;
    gen_->FreeResponseMsg(out);
    return text;
  }

  ICSPMsgGen* gen_ = nullptr;
};

TEST_F(WriterTest, AnswersToResponseText) {
  struct Case {
    const char* name;
    std::vector<Answer> answers;
    std::optional<std::string> text;
  };
  // In the "null text" case the first record is good and the second is not; the whole call still
  // fails, so no partial array gets out.
  const std::vector<Case> cases = {
      {"two answers in order",
       {{101, "{\"version\":\"1.2\"}"}, {105, "{}"}},
       "[\n   {\n      \"dataId\" : 101,\n      \"payload\" : {\n         \"version\" : \"1.2\"\n      }\n   },\n"
       "   {\n      \"dataId\" : 105,\n      \"payload\" : {}\n   }\n]\n"},
      {"payload members in key order",
       {{9, "{\"z\":1,\"a\":[1,2],\"m\":{\"y\":null,\"b\":true}}"}},
       "[\n   {\n      \"dataId\" : 9,\n      \"payload\" : {\n         \"a\" : [ 1, 2 ],\n"
       "         \"m\" : {\n            \"b\" : true,\n            \"y\" : null\n         },\n"
       "         \"z\" : 1\n      }\n   }\n]\n"},
      {"largest id stays unsigned",
       {{4294967295u, "{}"}},
       "[\n   {\n      \"dataId\" : 4294967295,\n      \"payload\" : {}\n   }\n]\n"},
      {"no answers", {}, "[]\n"},
      {"null text", {{101, "{}"}, {102, nullptr}}, std::nullopt},
      {"array text", {{101, "[1]"}}, std::nullopt},
      {"string text", {{101, "\"a\""}}, std::nullopt},
      {"number text", {{101, "5"}}, std::nullopt},
      {"null json", {{101, "null"}}, std::nullopt},
      {"empty text", {{101, ""}}, std::nullopt},
      {"not json", {{101, "{\"a\":"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.text, Write(c.answers)) << c.name;
  }
}

TEST_F(WriterTest, DeepAndLargePayloads) {
  // 5000 nested arrays must end in a plain refusal, whether the JSON code returns false or throws.
  const std::string deep = "{\"a\":" + std::string(5000, '[') + std::string(5000, ']') + "}";
  EXPECT_EQ(std::nullopt, Write({{1, deep.c_str()}}));

  const std::string big = "{\"blob\":\"" + std::string(4u << 20, 'x') + "\"}";
  const std::optional<std::string> text = Write({{1, big.c_str()}});
  ASSERT_TRUE(text.has_value());
  // Subtracting the same document with an empty blob leaves the blob's own size: 4194304 bytes,
  // none lost, added or escaped.
  EXPECT_EQ(
      4u << 20,
      text->size() -
          std::string(
              "[\n   {\n      \"dataId\" : 1,\n      \"payload\" : {\n         \"blob\" : \"\"\n      }\n   }\n]\n")
              .size());
}

// Each null is tried with the other argument valid, so one check cannot hide the other. Freeing
// null is allowed, as with free.
TEST_F(WriterTest, NullArguments) {
  RESPONSE_MSG message{0, nullptr};
  char* out = nullptr;
  EXPECT_FALSE(gen_->CreateResponseMsg(nullptr, &out));
  EXPECT_FALSE(gen_->CreateResponseMsg(&message, nullptr));
  gen_->FreeResponseMsg(nullptr);
  EXPECT_FALSE(CreateICSPMsgGenObj(nullptr));
  EXPECT_FALSE(DeleteICSPMsgGenObj(nullptr));
}

}  // namespace
