// What of a request or an answer may reach the log. The tenant id, the client GUID (in every form
// the envelopes carry it), the product key, the device id, the relay key and anything named like a
// password or secret never do.
#pragma once

#include <json/json.h>

#include <string>

namespace serverlink {

// True for a member name that holds a secret (case-insensitive): a secret's exact name, also as the
// piece before or after a zero inside the name, or a name containing a secret part ("password").
bool IsSecretName(const std::string& name);

// Removes every secret member, at any depth; a string that holds JSON text is redacted inside.
void RedactSecrets(Json::Value& value);

// The text of a server answer fit for the log: its redacted compact JSON, or only its size when it
// is not JSON (such text could hold anything).
std::string AnswerForLog(const char* text, size_t size);

// An identifier shown by its last four characters only.
std::string MaskId(const std::string& id);

}  // namespace serverlink
