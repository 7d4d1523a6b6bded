/*
 * Turns a linked list of response records into one styled JSON array, all or nothing. The first
 * record that fails ends the call, and the caller's pointer is written only after the last step
 * that can fail. The text sits in a malloc block, which has to come back through FreeResponseMsg.
 */
#include "comm/messages/msgwriter/cspmsggen.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "comm/messages/include/jsontext.h"

bool CCSPMsgGen::FillResponseItem(const RESPONSE_DETAILS* record, Json::Value& item) {
  const char* text = record->pszResponse;
  if (text == nullptr) return false;
  Json::Value payload;
  if (!ReadJsonText(text, text + std::strlen(text), payload) || !payload.isObject()) return false;
  // UInt keeps the id unsigned, so 4294967295 is not written as -1.
  item["dataId"] = Json::Value(static_cast<Json::UInt>(record->dwCommandId));
  item["payload"] = std::move(payload);
  return true;
}

bool CCSPMsgGen::CreateResponseMsg(const RESPONSE_MSG* message, char** out) {
  if (out == nullptr || message == nullptr) return false;
  try {
    // The "resp" array; only the array itself is written, not an object around it.
    Json::Value resp(Json::arrayValue);
    for (const RESPONSE_DETAILS* record = message->pResponseDetailsList; record != nullptr; record = record->pNext) {
      Json::Value item(Json::objectValue);
      if (!FillResponseItem(record, item)) return false;
      resp.append(std::move(item));
    }
    // An empty list gives "[]\n", so empty text means failure.
    const std::string text = StyledJsonText(resp);
    if (text.empty()) return false;
    auto* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy == nullptr) return false;
    std::memcpy(copy, text.c_str(), text.size() + 1);
    *out = copy;
    return true;
  } catch (...) {
    return false;
  }
}

void CCSPMsgGen::FreeResponseMsg(char* text) { std::free(text); }
