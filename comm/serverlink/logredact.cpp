#include "comm/serverlink/logredact.h"

#include <strings.h>

#include <algorithm>
#include <cctype>

#include "comm/messages/include/jsontext.h"

namespace serverlink {
namespace {

// Exact names of the envelopes' and tenant data's secrets.
const char* const kSecretNames[] = {
    "tenantId", "clientGuid", "clientGUID", "eguids", "prodKey", "pk", "udiId",
};
// Parts of names that mark a secret wherever they appear (lower case). The proxy user goes by
// "proxyUserName" in the tenant data and by shorter names elsewhere.
const char* const kSecretParts[] = {"password", "passwd", "pwd", "secret", "token", "credential", "proxyuser"};

constexpr int kMaxDepth = 64;

void Redact(Json::Value& value, int depth) {
  if (depth > kMaxDepth) {
    value = Json::Value("(nested too deep)");
    return;
  }
  if (value.isObject()) {
    for (const std::string& name : value.getMemberNames()) {
      if (IsSecretName(name)) {
        // By the whole name: the plain text form would stop at a zero inside it and miss it.
        value.removeMember(name.data(), name.data() + name.size(), nullptr);
      } else {
        Redact(value[name], depth + 1);
      }
    }
  } else if (value.isArray()) {
    for (Json::Value& element : value) Redact(element, depth + 1);
  } else if (value.isString()) {
    // Command data and the older road's command information carry JSON inside a string.
    const std::string text = value.asString();
    const auto first = text.find_first_not_of(" \t\r\n");
    Json::Value inner;
    // The reader skips comments ahead of the value, so a text starting with one is read as well.
    const bool json = first != std::string::npos && (text[first] == '{' || text[first] == '[' || text[first] == '/');
    if (json && ReadJsonText(text, inner) && (inner.isObject() || inner.isArray())) {
      Redact(inner, depth + 1);
      value = Json::Value(FastJsonText(inner));
    }
  }
}

}  // namespace

bool IsSecretName(const std::string& name) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (std::any_of(std::begin(kSecretParts), std::end(kSecretParts),
                  [&lower](const char* part) { return lower.find(part) != std::string::npos; })) {
    return true;
  }
  // A name with a zero inside is also judged by each piece between zeros: a reader that stops at
  // the zero takes "pk\0..." for "pk".
  for (size_t begin = 0; begin <= lower.size();) {
    const size_t end = std::min(lower.find('\0', begin), lower.size());
    const std::string piece = lower.substr(begin, end - begin);
    if (std::any_of(std::begin(kSecretNames), std::end(kSecretNames),
                    [&piece](const char* secret) { return strcasecmp(piece.c_str(), secret) == 0; })) {
      return true;
    }
    begin = end + 1;
  }
  return false;
}

void RedactSecrets(Json::Value& value) { Redact(value, 0); }

std::string AnswerForLog(const char* text, size_t size) {
  Json::Value answer;
  if (text == nullptr || !ReadJsonText(text, text + size, answer)) {
    return "(answer of " + std::to_string(size) + " bytes, not JSON)";
  }
  RedactSecrets(answer);
  std::string out = FastJsonText(answer);
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string MaskId(const std::string& id) {
  if (id.size() <= 4) return std::string(id.size(), '*');
  return "****" + id.substr(id.size() - 4);
}

}  // namespace serverlink
