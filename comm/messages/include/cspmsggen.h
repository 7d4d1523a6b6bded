// msgwriter.dll: the response message generator that turns a batch of RESPONSE_DETAILS records
// into the response JSON the core sends to the server: a styled array with one element
// {"dataId": id, "payload": object} per record, in list order.
#pragma once

#include "comm/messages/include/cspmsgrecords.h"

class ICSPMsgGen {
 public:
  virtual ~ICSPMsgGen() = default;
  // Writes the text of the whole batch into *out (freed by FreeResponseMsg). False, with *out left
  // as it was, for a null argument or when any record has no text or a text that is not a JSON
  // object: there is never a partial answer. The records are neither changed nor freed.
  virtual bool CreateResponseMsg(const RESPONSE_MSG* message, char** out) = 0;
  // Frees a text made by CreateResponseMsg; null is ignored.
  virtual void FreeResponseMsg(char* text) = 0;
};

#define MSGWRITER_API extern "C" __attribute__((visibility("default")))

// True and a new generator in *out; false (with *out null) when it cannot be made or out is null.
MSGWRITER_API bool CreateICSPMsgGenObj(ICSPMsgGen** out);
// Destroys a generator; false for null.
MSGWRITER_API bool DeleteICSPMsgGenObj(ICSPMsgGen* generator);
