// libFuzzer target for the command parser: any text is opened and parsed, and the records it gives
// are written back as answers through the response writer (each record's data text as a payload),
// then everything is freed. A crash, a leak or a sanitizer report is a finding.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "comm/messages/include/cspmsggen.h"
#include "comm/messages/include/cspmsgparser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);  // OpenMsg reads up to a NUL
  ICSPMsgParser* parser = nullptr;
  if (!CreateICSPMsgParserObj(&parser)) return 0;
  REQUEST_DETAILS* list = nullptr;
  if (parser->OpenMsg(text.c_str())) {
    parser->ParseRequestMsg(&list);
    std::vector<RESPONSE_DETAILS> answers;
    for (const REQUEST_DETAILS* r = list; r != nullptr; r = r->pNext) {
      answers.push_back({r->dwCommandId, r->dwContext, r->dwCommandType, r->pszData, nullptr});
    }
    for (size_t i = 0; i + 1 < answers.size(); ++i) answers[i].pNext = &answers[i + 1];
    RESPONSE_MSG message{0, answers.empty() ? nullptr : answers.data()};
    ICSPMsgGen* writer = nullptr;
    if (CreateICSPMsgGenObj(&writer)) {
      char* json = nullptr;
      if (writer->CreateResponseMsg(&message, &json)) writer->FreeResponseMsg(json);
      DeleteICSPMsgGenObj(writer);
    }
  }
  parser->FreeRequestMsg(&list);
  parser->CloseMsg();
  DeleteICSPMsgParserObj(parser);
  return 0;
}
