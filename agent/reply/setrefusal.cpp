/*
 * Parses a payload only to choose which reason to log, since each path returns FALSE.
 */
#include "agent/reply/setrefusal.h"

#include <cstring>

#include "agent/reply/replylog.h"
#include "comm/messages/include/jsontext.h"

BOOL RefuseSetCommand(const char* payload) {
  // Has to come first, because strlen needs a real string.
  if (payload == nullptr) {
    REPLY_LOG_ERROR("Invalid parameter");
    return FALSE;
  }
  Json::Value parsed;
  if (!ReadJsonText(payload, payload + std::strlen(payload), parsed)) {
    REPLY_LOG_ERROR("parse failed");
    return FALSE;
  }
  REPLY_LOG_ERROR("Unrecognized cmd");
  return FALSE;
}
