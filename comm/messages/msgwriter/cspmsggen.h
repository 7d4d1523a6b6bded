// The generator object behind ICSPMsgGen. It keeps no state.
#pragma once

#include <json/json.h>

#include "comm/messages/include/cspmsggen.h"

class CCSPMsgGen final : public ICSPMsgGen {
 public:
  bool CreateResponseMsg(const RESPONSE_MSG* message, char** out) override;
  void FreeResponseMsg(char* text) override;

 private:
  // One element {"dataId", "payload"} from one record; false when the record has no text or its
  // text is not a JSON object.
  static bool FillResponseItem(const RESPONSE_DETAILS* record, Json::Value& item);
};
