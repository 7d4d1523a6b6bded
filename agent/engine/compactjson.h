// The compact JSON text the engine hands to the server objects and keeps in its records: no white
// space and, unlike the message writers' compact form, no final line feed.
#pragma once

#include <json/json.h>

#include <string>

inline std::string CompactJsonText(const Json::Value& value) {
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  return Json::writeString(writer, value);
}
