// libFuzzer target for the command parser: any text is opened and parsed, and the records it gives
// are written back as answers through the response writer (each record's data text as a payload),
// then everything is freed. Besides crashes, leaks and sanitizer reports, the properties:
//  - a message that parses gives one record per command, in order, each with the command's id and
//    a data text that reads back as the command's "data" (where its texts are UTF-8);
//  - an answer message that is written holds one answer per record, with the record's id.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "comm/messages/include/cspmsggen.h"
#include "comm/messages/include/cspmsgparser.h"
#include "comm/messages/include/jsontext.h"
#include "platform/base/textconv.h"
#include "platform/testing/fuzz/fuzzkit.h"

namespace {

// The commands of a message as the parser is to see them: "cmds", or "cmd" alone.
Json::Value Commands(const std::string& text) {
  Json::Value root;
  if (!ReadJsonText(text.c_str(), text.c_str() + std::strlen(text.c_str()), root) || !root.isObject()) return {};
  if (root.isMember("cmds")) return root["cmds"];
  Json::Value single(Json::arrayValue);
  single.append(root["cmd"]);
  return single;
}

// Whether every text of a value (names included) is UTF-8: the writers turn other bytes into
// replacement characters, so only such data reads back equal.
bool AllUtf8(const Json::Value& value) {
  std::wstring wide;
  if (value.isString()) return plat::Utf8ToWide(value.asString(), wide);
  if (value.isObject()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (!plat::Utf8ToWide(it.name(), wide) || !AllUtf8(*it)) return false;
    }
  }
  if (value.isArray()) {
    for (const Json::Value& element : value) {
      if (!AllUtf8(element)) return false;
    }
  }
  return true;
}

void CheckRecords(const std::string& text, const REQUEST_DETAILS* list) {
  const Json::Value commands = Commands(text);
  Json::ArrayIndex i = 0;
  for (const REQUEST_DETAILS* r = list; r != nullptr; r = r->pNext, ++i) {
    FUZZ_CHECK(i < commands.size(), "more records than commands");
    const Json::Value& command = commands[i];
    FUZZ_CHECK(r->dwCommandId == command["id"].asUInt(), "a record with another id than its command");
    Json::Value data;
    FUZZ_CHECK(r->pszData != nullptr && ReadJsonText(r->pszData, r->pszData + std::strlen(r->pszData), data),
               "a record's data text is no JSON");
    FUZZ_CHECK(data == command["data"] || !AllUtf8(command["data"]),
               "a record's data text does not read back as its command's data");
  }
  FUZZ_CHECK(i == commands.size(), "fewer records than commands");
}

void CheckAnswers(const char* json, const std::vector<RESPONSE_DETAILS>& answers) {
  Json::Value resp;
  FUZZ_CHECK(ReadJsonText(json, json + std::strlen(json), resp) && resp.isArray() && resp.size() == answers.size(),
             "the answer message does not hold one answer per record");
  for (Json::ArrayIndex i = 0; i < resp.size(); ++i) {
    FUZZ_CHECK(resp[i]["dataId"].asUInt() == answers[i].dwCommandId, "an answer with another id than its record");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);  // OpenMsg reads up to a NUL
  ICSPMsgParser* parser = nullptr;
  if (!CreateICSPMsgParserObj(&parser)) return 0;
  REQUEST_DETAILS* list = nullptr;
  if (parser->OpenMsg(text.c_str())) {
    if (parser->ParseRequestMsg(&list)) CheckRecords(text, list);
    std::vector<RESPONSE_DETAILS> answers;
    for (const REQUEST_DETAILS* r = list; r != nullptr; r = r->pNext) {
      answers.push_back({r->dwCommandId, r->dwContext, r->dwCommandType, r->pszData, nullptr});
    }
    for (size_t i = 0; i + 1 < answers.size(); ++i) answers[i].pNext = &answers[i + 1];
    RESPONSE_MSG message{0, answers.empty() ? nullptr : answers.data()};
    ICSPMsgGen* writer = nullptr;
    if (CreateICSPMsgGenObj(&writer)) {
      char* json = nullptr;
      if (writer->CreateResponseMsg(&message, &json)) {
        CheckAnswers(json, answers);
        writer->FreeResponseMsg(json);
      }
      DeleteICSPMsgGenObj(writer);
    }
  }
  parser->FreeRequestMsg(&list);
  parser->CloseMsg();
  DeleteICSPMsgParserObj(parser);
  return 0;
}
