// The JSON texts the agent exchanges are byte for byte those of jsoncpp's classic Reader and
// writers: the styled form (members in key order, three-blank indentation, a final line feed) and
// the compact form (no white space, a final line feed). jsoncpp keeps those classes for
// compatibility only, so this is the one place that uses them.
#pragma once

#include <json/json.h>

#include <string>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

// The styled text of a value (what Json::StyledWriter writes).
inline std::string StyledJsonText(const Json::Value& value) {
  Json::StyledWriter writer;
  return writer.write(value);
}

// The compact text of a value (what Json::FastWriter writes).
inline std::string FastJsonText(const Json::Value& value) {
  Json::FastWriter writer;
  return writer.write(value);
}

// Parses a text with the classic reader, comments collected (they come back out of the writers).
// The reader throws on nesting deeper than it allows: that, like any other failure, is false.
// `value` is replaced only on success.
inline bool ReadJsonText(const char* begin, const char* end, Json::Value& value) {
  try {
    Json::Reader reader;
    Json::Value parsed;
    if (!reader.parse(begin, end, parsed, true)) return false;
    value.swap(parsed);
    return true;
  } catch (...) {
    return false;
  }
}

inline bool ReadJsonText(const std::string& text, Json::Value& value) {
  return ReadJsonText(text.data(), text.data() + text.size(), value);
}

#pragma GCC diagnostic pop
