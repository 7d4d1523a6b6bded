// One command batch's road through the agent: the server's 1,000-command text parsed into records,
// dispatched through the response generator's frame to contexts that answer at once, and the
// answers written as the response JSON. Budget: 10 ms per batch.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "agent/reply/respgenframe.h"
#include "comm/messages/include/cspmsggen.h"
#include "comm/messages/include/cspmsgparser.h"

namespace {

// Answers every get command with a small document and accepts every set command.
class NoOpContext final : public CCSPResponseDetails {
 public:
  BOOL Init() override { return TRUE; }
  BOOL Deinit() override { return TRUE; }
  BOOL SetCommand(DWORD, const char*) override { return TRUE; }
  BOOL SetCallback(DWORD) override { return TRUE; }
  BOOL GetResponse(DWORD, char** response) override {
    // sizeof counts the terminating NUL, so the copy is a complete C string in a fresh block for
    // each call.
    static const char kAnswer[] = "{\"status\":0,\"text\":\"done\"}";
    *response = static_cast<char*>(std::malloc(sizeof(kAnswer)));
    if (*response == nullptr) return FALSE;
    std::memcpy(*response, kAnswer, sizeof(kAnswer));
    return TRUE;
  }
};

class NoOpGen final : public CResponseGenFrame {
 public:
  // The base is constructed before contexts_, so its constructor may only keep the references and
  // must not call through them.
  NoOpGen() : CResponseGenFrame(contexts_[0], contexts_[1], contexts_[2], contexts_[3]) {}

 private:
  NoOpContext contexts_[4];
};

// Ids run from 101 to 139 and contexts from 1 to 4: i = 40 gives id 102 in context 1. As 39 and 4
// have no common factor, a pair repeats only after 156 commands.
std::string Batch(int count) {
  std::string text = "{\"cmds\":[";
  for (int i = 0; i < count; ++i) {
    if (i != 0) text += ",";
    text += "{\"id\":" + std::to_string(101 + i % 39) + ",\"context\":" + std::to_string(1 + i % 4) +
            ",\"type\":1,\"data\":{\"hb\":60,\"url\":\"https://server.example/agent/" + std::to_string(i) +
            "\",\"flags\":[1,2,3]}}";
  }
  return text + "]}";
}

void BM_CommandRoad(benchmark::State& state) {
  const std::string text = Batch(static_cast<int>(state.range(0)));
  NoOpGen gen;
  // An error set before the loop keeps its body from running.
  if (!gen.Init()) state.SkipWithError("Init failed");
  size_t written = 0;
  for (auto _ : state) {
    ICSPMsgParser* parser = nullptr;
    ICSPMsgGen* writer = nullptr;
    REQUEST_DETAILS* list = nullptr;
    if (!CreateICSPMsgParserObj(&parser) || !parser->OpenMsg(text.c_str()) || !parser->ParseRequestMsg(&list)) {
      state.SkipWithError("parse failed");
      // SkipWithError does not leave the loop by itself, so the break is needed.
      break;
    }
    REQUEST_MSG batch{list};
    RESPONSE_MSG response{0, nullptr};
    char* json = nullptr;
    if (!gen.CreateResponse(&batch, &response) || !CreateICSPMsgGenObj(&writer) ||
        !writer->CreateResponseMsg(&response, &json)) {
      state.SkipWithError("response failed");
      break;
    }
    // Measured before the writer frees the text.
    written = std::strlen(json);
    // Each text or list goes back to the object that made it before that object is deleted.
    writer->FreeResponseMsg(json);
    DeleteICSPMsgGenObj(writer);
    gen.FreeResponse(&response);
    parser->FreeRequestMsg(&list);
    parser->CloseMsg();
    DeleteICSPMsgParserObj(parser);
  }
  // Holds the size from the last completed batch.
  state.counters["response_bytes"] = static_cast<double>(written);
  gen.Deinit();
}
BENCHMARK(BM_CommandRoad)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
