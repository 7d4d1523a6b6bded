#include "comm/messages/msgreader/cspmsgparser.h"

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

#include "comm/messages/include/jsontext.h"

namespace {

bool IsNonEmptyArray(const Json::Value& value) { return value.isArray() && !value.empty(); }
bool IsNonEmptyObject(const Json::Value& value) { return value.isObject() && !value.empty(); }

// A member that must be there and not null. jsoncpp's own conversions then decide: numbers in range
// (a fraction cut to its whole part) and booleans pass, anything else throws.
const Json::Value& RequiredMember(const Json::Value& element, const char* name) {
  const Json::Value* member = element.find(name, name + std::strlen(name));
  if (member == nullptr || member->isNull()) throw std::invalid_argument(name);
  return *member;
}

void FreeRecord(REQUEST_DETAILS* record) {
  std::free(record->pszData);
  std::free(record);
}

}  // namespace

bool CCSPMsgParser::OpenMsg(const char* text) {
  if (text == nullptr) return false;
  try {
    // A message that is refused leaves nothing open, so that a following ParseRequestMsg cannot
    // read commands out of a text that was not a command message (a bare array, a cut text).
    m_root = Json::Value();
    Json::Value parsed;
    if (!ReadJsonText(text, text + std::strlen(text), parsed) || !parsed.isObject()) return false;
    // The kept array is moved out of the parsed text: a large batch is not copied.
    if (parsed.isMember("cmds")) {
      Json::Value& cmds = parsed["cmds"];
      if (!IsNonEmptyArray(cmds)) return false;
      m_root.swap(cmds);
      return true;
    }
    if (parsed.isMember("cmd")) {
      Json::Value& cmd = parsed["cmd"];
      if (!IsNonEmptyObject(cmd)) return false;
      Json::Value single(Json::arrayValue);
      single.append(std::move(cmd));
      m_root.swap(single);
      return true;
    }
    return false;
  } catch (...) {
    m_root = Json::Value();
    return false;
  }
}

bool CCSPMsgParser::ParseRequestMsg(REQUEST_DETAILS** list) {
  if (list == nullptr || !IsNonEmptyArray(m_root)) return false;
  *list = nullptr;
  REQUEST_DETAILS* tail = nullptr;
  for (const Json::Value& element : m_root) {
    auto* record = static_cast<REQUEST_DETAILS*>(std::calloc(1, sizeof(REQUEST_DETAILS)));
    if (record == nullptr) return false;
    if (!ReadRequestDetails(element, record)) {
      FreeRecord(record);
      return false;
    }
    if (tail == nullptr) {
      *list = record;
    } else {
      tail->pNext = record;
    }
    tail = record;
  }
  return true;
}

bool CCSPMsgParser::ReadRequestDetails(const Json::Value& element, REQUEST_DETAILS* record) const {
  if (!IsNonEmptyObject(element) || m_root.empty()) return false;
  try {
    const DWORD id = RequiredMember(element, "id").asUInt();
    const DWORD context = static_cast<DWORD>(RequiredMember(element, "context").asInt());
    const DWORD type = static_cast<DWORD>(RequiredMember(element, "type").asInt());
    const std::string data = StyledJsonText(RequiredMember(element, "data"));
    auto* copy = static_cast<char*>(std::calloc(data.size() + 1, 1));
    if (copy == nullptr) return false;
    std::memcpy(copy, data.c_str(), data.size() + 1);
    record->dwCommandId = id;
    record->dwContext = context;
    record->dwCommandType = type;
    record->pszData = copy;
    return true;
  } catch (...) {
    return false;
  }
}

bool CCSPMsgParser::FreeRequestMsg(REQUEST_DETAILS** list) {
  if (list == nullptr) return true;
  REQUEST_DETAILS* record = *list;
  while (record != nullptr) {
    REQUEST_DETAILS* next = record->pNext;
    FreeRecord(record);
    record = next;
  }
  *list = nullptr;
  return true;
}

bool CCSPMsgParser::CloseMsg() {
  if (m_root.isArray() || m_root.isObject()) {
    m_root.clear();
  } else {
    m_root = Json::Value();
  }
  return true;
}
