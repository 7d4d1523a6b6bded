// The core's request batches: building them, running them through a response generator and
// writing the answers, and the command texts for the protection product.
#include "agent/core/requestgen.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "agent/reply/respgen.h"
#include "comm/messages/include/jsontext.h"

namespace {

// A flattened copy of one list node, so that a whole batch can be compared with a list written in
// braces. The defaulted comparison compares data as a pointer, not as text: an expected entry must
// name the very buffer that was queued, and an equal text elsewhere does not match.
struct Req {
  DWORD id;
  DWORD context;
  DWORD type;
  const char* data;
  bool operator==(const Req&) const = default;
};

// Follows pNext from the head, so the vector has the order of the list. The batch must not be
// null, and the texts stay borrowed from it.
std::vector<Req> Requests(const REQUEST_MSG* batch) {
  std::vector<Req> out;
  for (const REQUEST_DETAILS* r = batch->pRequestDetailsList; r != nullptr; r = r->pNext) {
    out.push_back({r->dwCommandId, r->dwContext, r->dwCommandType, r->pszData});
  }
  return out;
}

TEST(RequestGenTest, BatchIsTheObjectAndKeepsOrder) {
  CRequestGen request;
  REQUEST_MSG* batch = nullptr;
  // With nothing queued, fetching and clearing both report failure.
  EXPECT_FALSE(request.GetRequest(&batch));
  EXPECT_FALSE(request.GetRequest(nullptr));
  EXPECT_FALSE(request.ClearRequest());

  char info[] = "{\"DBPath\":\"C:\\\\r.db\",\"RecordCount\":50}";
  ASSERT_TRUE(CreateReqGetClientReport(&request, info));
  ASSERT_TRUE(request.AddRequestDetails(9, CSP_CONTEXT_AV, CSP_CMD_TYPE_GET, nullptr));
  ASSERT_TRUE(request.GetRequest(&batch));
  // The batch is the generator object seen through its REQUEST_MSG base, not a copy, so the
  // pointer is good only while request lives.
  EXPECT_EQ(static_cast<REQUEST_MSG*>(&request), batch);
  // The one CreateReqGetClientReport call accounts for the first two entries: 106 of type 2 with
  // the caller's text, then 103 of type 1 without a text. Matching info by address shows that the
  // text is not copied, so it must outlive the batch.
  EXPECT_EQ(std::vector<Req>({{106, 1, 2, info}, {103, 1, 1, nullptr}, {9, 2, 1, nullptr}}), Requests(batch));

  // Clearing has to leave the texts alone: info is a local array that the batch merely points to.
  EXPECT_TRUE(request.ClearRequest());
  EXPECT_FALSE(request.GetRequest(&batch));
  EXPECT_FALSE(request.ClearRequest());
  // A cleared batch can be filled again; the destructor frees what is left.
  ASSERT_TRUE(request.AddRequestDetails(101, 1, 1, nullptr));
  ASSERT_TRUE(request.GetRequest(&batch));
  EXPECT_EQ(std::vector<Req>({{101, 1, 1, nullptr}}), Requests(batch));
  EXPECT_FALSE(CreateReqGetClientReport(nullptr, info));
}

// A response generator that hands out the answers it was given (texts copied with malloc, null
// meaning no text) and counts what the caller releases.
class ScriptedGen final : public IResponseGen {
 public:
  ScriptedGen(bool succeed, std::vector<const char*> texts) : succeed_(succeed), texts_(std::move(texts)) {}

  BOOL Init() override { return TRUE; }
  BOOL Deinit() override { return TRUE; }
  // Records the requests before deciding the outcome, so that a failing run can be checked too. A
  // failing run returns before anything is allocated or counted.
  BOOL CreateResponse(REQUEST_MSG* request, RESPONSE_MSG* response) override {
    seen = Requests(request);
    if (!succeed_) return FALSE;
    // Stays null until the first node becomes the head. With no texts the response's list pointer
    // is never written, so the caller has to pass it in as null.
    RESPONSE_DETAILS* tail = nullptr;
    for (const char* text : texts_) {
      // The zeroed memory leaves pNext null, which ends the list at whichever node comes last.
      auto* node = static_cast<RESPONSE_DETAILS*>(std::calloc(1, sizeof(RESPONSE_DETAILS)));
      node->dwCommandId = 101;
      node->pszResponse = text != nullptr ? strdup(text) : nullptr;
      if (tail == nullptr)
        response->pResponseDetailsList = node;
      else
        tail->pNext = node;
      tail = node;
    }
    // Counts responses, not nodes: a response with an empty list must be released as well.
    ++outstanding;
    return TRUE;
  }
  BOOL FreeResponse(RESPONSE_MSG* response) override {
    for (RESPONSE_DETAILS* node = response->pResponseDetailsList; node != nullptr;) {
      // Read before the node is freed, because the link lives inside it.
      RESPONSE_DETAILS* next = node->pNext;
      std::free(node->pszResponse);
      std::free(node);
      node = next;
    }
    response->pResponseDetailsList = nullptr;
    --outstanding;
    return TRUE;
  }

  std::vector<Req> seen;
  // Responses created minus responses released: 1 at the end is a leak, -1 a double release.
  int outstanding = 0;

 private:
  bool succeed_;
  std::vector<const char*> texts_;
};

TEST(GetResponseJsonTest, StepsAndTheirErrors) {
  struct Case {
    const char* name;
    bool withRequest;
    bool generatorSucceeds;
    std::vector<const char*> texts;
    bool makeJson;
    std::optional<std::string> json;  // nothing: the call fails
    DWORD error;
  };
  // The error tells which step stopped: 1 for a batch without requests, 2 for a generator that
  // fails, 4 for an answer whose text is missing or empty when JSON is wanted. In the "text" row
  // the payload is parsed and written again, which is why "a" comes out before "b".
  const std::vector<Case> cases = {
      {"no request", false, true, {"{}"}, true, std::nullopt, 1},
      {"generator fails", true, false, {}, true, std::nullopt, 2},
      {"no text wanted", true, true, {"{}"}, false, "", 0},
      {"text",
       true,
       true,
       {"{\"b\":2,\"a\":1}"},
       true,
       "[\n   {\n      \"dataId\" : 101,\n      \"payload\" : {\n         \"a\" : 1,\n         \"b\" : 2\n      }\n   "
       "}\n]\n",
       0},
      {"no answers", true, true, {}, true, "[]\n", 0},
      {"empty answer text", true, true, {""}, true, std::nullopt, 4},
      {"answer without text", true, true, {nullptr}, true, std::nullopt, 4},
  };
  for (const Case& c : cases) {
    CRequestGen request;
    if (c.withRequest) {
      ASSERT_TRUE(request.AddRequestDetails(101, 1, 1, nullptr));
    }
    ScriptedGen gen(c.generatorSucceeds, c.texts);
    // Starts filled, because the call must replace the output on every path: a failing row expects
    // an empty string, not the old text.
    std::string json = "left over";
    DWORD error = 0;
    const bool ok = GetResponseJson(&gen, &request, json, error, c.makeJson);
    EXPECT_EQ(c.json.has_value(), ok) << c.name;
    EXPECT_EQ(c.json.value_or(""), json) << c.name;
    EXPECT_EQ(c.error, error) << c.name;
    // In the rows that end with 4 the generator has already handed out a response, so the failure
    // path must release it too.
    EXPECT_EQ(0, gen.outstanding) << c.name << ": every response handed out is released";
    if (c.withRequest) {
      EXPECT_EQ(std::vector<Req>({{101, 1, 1, nullptr}}), gen.seen) << c.name;
    }
  }
  std::string json;
  DWORD error = 0;
  // Null pointers give the same error as a batch without requests.
  EXPECT_FALSE(GetResponseJson(nullptr, nullptr, json, error, true));
  EXPECT_EQ(1u, error);
}

// The core's own batch through the real generator: a set command nobody handles fails the batch; a
// get command of the system context answers without a text, which gives no response JSON.
TEST(GetResponseJsonTest, ThroughTheResponseGenerator) {
  CCAResponseGen gen(nullptr);
  ASSERT_TRUE(gen.Init());
  std::string json;
  DWORD error = 0;
  {
    CRequestGen request;
    char info[] = "{\"DBPath\":\"x\",\"RecordCount\":1}";
    ASSERT_TRUE(CreateReqGetClientReport(&request, info));
    EXPECT_FALSE(GetResponseJson(&gen, &request, json, error, true));
    EXPECT_EQ(2u, error);
  }
  {
    CRequestGen request;
    ASSERT_TRUE(request.AddRequestDetails(1, CSP_CONTEXT_SYSTEM, CSP_CMD_TYPE_GET, nullptr));
    // The same batch runs twice, so a run does not use up its requests. The answer without a text
    // is no error until JSON is wanted.
    EXPECT_TRUE(GetResponseJson(&gen, &request, json, error, false));
    EXPECT_FALSE(GetResponseJson(&gen, &request, json, error, true));
    EXPECT_EQ(4u, error);
  }
  EXPECT_TRUE(gen.Deinit());
}

TEST(RequestGenTest, ProductCommandTexts) {
  std::string out;
  ASSERT_TRUE(GenerateUaBuildCmdPayload(out, 20, "http://host/b.exe"));
  EXPECT_EQ(
      "{\n   \"cmd\" : {\n      \"context\" : 2,\n      \"data\" : {\n         \"uabld\" : \"http://host/b.exe\"\n"
      "      },\n      \"id\" : 20,\n      \"type\" : 2\n   }\n}\n",
      out);
  // The largest DWORD must print unsigned, not as -1. The single URL fills both url1 and url2, and
  // its quote is escaped.
  ASSERT_TRUE(GenerateDefaultUaUrlCmdPayload(out, 4294967295u, "u\"1"));
  EXPECT_EQ(
      "{\n   \"cmd\" : {\n      \"context\" : 2,\n      \"data\" : {\n         \"url1\" : \"u\\\"1\",\n"
      "         \"url2\" : \"u\\\"1\"\n      },\n      \"id\" : 4294967295,\n      \"type\" : 2\n   }\n}\n",
      out);
}

TEST(RequestGenTest, MemberSetters) {
  Json::Value object(Json::objectValue);
  SetJsonStringMember(object, "s", "text");
  // A null text adds no member at all, not a JSON null, and a null name is ignored by each setter.
  SetJsonStringMember(object, "none", nullptr);
  SetJsonStringMember(object, nullptr, "x");
  SetJsonUIntMember(object, "u", 4294967295u);
  SetJsonUIntMember(object, nullptr, 1);
  SetJsonByteMember(object, "b", 255);
  SetJsonByteMember(object, nullptr, 1);
  SetJsonWordMember(object, "w", 65535);
  SetJsonWordMember(object, nullptr, 1);
  EXPECT_EQ("{\"b\":255,\"s\":\"text\",\"u\":4294967295,\"w\":65535}\n", FastJsonText(object));
  EXPECT_TRUE(object["b"].isInt() && object["w"].isInt());
}

}  // namespace
