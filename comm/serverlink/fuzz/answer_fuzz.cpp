// libFuzzer target for the server's answers: the text the log gets of an answer, and the answer
// parser of the current actions. Properties:
//  - the logged text is the size note alone for text that is not JSON, and otherwise the compact
//    JSON of the answer in which no secret member name is left at any depth, including inside
//    strings that themselves hold JSON text;
//  - redacting the logged text again changes nothing in it (the log shows what redaction gives);
//  - the parser gives commands only for the data ids that carry them, each command's data being
//    compact JSON text of its own.
#include <string>

#include "comm/messages/include/jsontext.h"
#include "comm/serverlink/logredact.h"
#include "comm/serverlink/serverlink.h"
#include "platform/testing/fuzz/fuzzkit.h"

namespace {

constexpr int kMaxDepth = 200;

// Every member name, at any depth, and inside any string that reads as a JSON object or array.
void CheckNoSecret(const Json::Value& value, int depth, const std::string& where) {
  if (depth > kMaxDepth) return;
  if (value.isObject()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      const std::string name = it.name();
      FUZZ_CHECK(!serverlink::IsSecretName(name), "secret member \"" + name + "\" in the log at " + where);
      CheckNoSecret(*it, depth + 1, where + "/" + name);
    }
  } else if (value.isArray()) {
    for (const Json::Value& element : value) CheckNoSecret(element, depth + 1, where + "[]");
  } else if (value.isString()) {
    Json::Value inner;
    if (ReadJsonText(value.asString(), inner) && (inner.isObject() || inner.isArray())) {
      CheckNoSecret(inner, depth + 1, where + "(text)");
    }
  }
}

// The value with every string that holds a JSON object or array replaced by what it holds: two texts
// of one nested value compare equal whatever order their writer put the members in.
Json::Value Expanded(const Json::Value& value, int depth) {
  if (depth > 64) return value;
  if (value.isObject()) {
    Json::Value out(Json::objectValue);
    for (const std::string& name : value.getMemberNames()) out[name] = Expanded(value[name], depth + 1);
    return out;
  }
  if (value.isArray()) {
    Json::Value out(Json::arrayValue);
    for (const Json::Value& element : value) out.append(Expanded(element, depth + 1));
    return out;
  }
  Json::Value inner;
  if (value.isString() && ReadJsonText(value.asString(), inner) && (inner.isObject() || inner.isArray())) {
    return Expanded(inner, depth + 1);
  }
  return value;
}

void CheckLogText(const char* text, size_t size) {
  const std::string logged = serverlink::AnswerForLog(text, size);
  Json::Value redacted;
  if (!ReadJsonText(text, text + size, redacted)) {
    FUZZ_CHECK(logged == "(answer of " + std::to_string(size) + " bytes, not JSON)", "not JSON, yet logged: " + logged);
    return;
  }
  serverlink::RedactSecrets(redacted);
  CheckNoSecret(redacted, 0, "");
  std::string written = FastJsonText(redacted);
  if (!written.empty() && written.back() == '\n') written.pop_back();
  FUZZ_CHECK(logged == written, "the log does not show the redacted answer: " + logged);
  // The text read back holds no secret either. The writer turns bytes that are not UTF-8 into other
  // characters (and may then make a string that was no JSON read as JSON): such answers are only
  // checked as redacted, above.
  Json::Value shown;
  FUZZ_CHECK(ReadJsonText(logged, shown), "the logged answer does not read as JSON: " + logged);
  if (shown == redacted) {
    Json::Value again = shown;
    serverlink::RedactSecrets(again);
    // A nested text whose bytes were not UTF-8 is written anew with its members in another order;
    // what it holds must not change.
    FUZZ_CHECK(Expanded(again, 0) == Expanded(shown, 0), "redacting the logged text changes it again: " + logged);
  }
}

// Whether a text is well-formed UTF-8. The JSON reader takes other bytes as they come and the writer
// turns them into other characters, which can also change the order of the members it sorts.
bool IsUtf8(const std::string& text) {
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    size_t extra = 0;
    unsigned minimum = 0;
    unsigned code = lead;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      extra = 1, minimum = 0x80, code = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      extra = 2, minimum = 0x800, code = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      extra = 3, minimum = 0x10000, code = lead & 0x07;
    } else {
      return false;
    }
    if (i + extra >= text.size()) return false;
    for (size_t k = 1; k <= extra; ++k) {
      const unsigned char next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

void CheckParser(const std::string& text, int dataId) {
  CCSRespParser parser;
  if (!parser.ParseResponse(text.c_str(), dataId)) return;
  FUZZ_CHECK(parser.dataId == dataId, "the parser forgot the data id");
  if (parser.commands == nullptr) return;
  FUZZ_CHECK(dataId == 2 || dataId == 10 || dataId == 201, "commands from an answer that carries none");
  const bool wellFormed = IsUtf8(text);
  for (const CCACmd& command : *parser.commands) {
    Json::Value data;
    FUZZ_CHECK(ReadJsonText(command.cmdData, data), "a command's data does not read as JSON: " + command.cmdData);
    FUZZ_CHECK(!wellFormed || FastJsonText(data) == command.cmdData,
               "a command's data is not its own compact JSON text: " + command.cmdData);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzkit::Sysroot();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the action whose answer this is; the rest is the answer.
  static const int kDataIds[] = {2, 10, 201, 1, 3, 200, 0, -1};
  const int dataId = kDataIds[data[0] % std::size(kDataIds)];
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  CheckLogText(text.data(), text.size());
  CheckParser(text, dataId);
  return 0;
}
