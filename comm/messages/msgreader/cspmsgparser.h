// The parser object behind ICSPMsgParser.
#pragma once

#include <json/json.h>

#include "comm/messages/include/cspmsgparser.h"

class CCSPMsgParser final : public ICSPMsgParser {
 public:
  bool OpenMsg(const char* text) override;
  bool ParseRequestMsg(REQUEST_DETAILS** list) override;
  bool FreeRequestMsg(REQUEST_DETAILS** list) override;
  bool CloseMsg() override;

 private:
  // Fills one zeroed record from one element of the command array.
  bool ReadRequestDetails(const Json::Value& element, REQUEST_DETAILS* record) const;

  // The command array of the open message; null when no message is open.
  Json::Value m_root;
};
