// msgchannel.dll: whole messages over a byte stream. A message is its bytes followed by one
// terminator byte chosen when the channel is made. The connection belongs to the caller, who
// hands it in on every call, so one channel works over plain TCP and TLS alike.
#pragma once

#include "comm/messages/tlssock/tlssock.h"
#include "platform/wintypes.h"

// The error number of a message longer than the caller's buffer.
#define MSGCHANNEL_ERROR_OVERFLOW 0xFFFFu

class IMsgchannel {
 public:
  virtual ~IMsgchannel() {}
  // Sends the data and then the terminator; *count (when given) receives the bytes put on the
  // wire, the terminator included.
  virtual bool SendMessage(ITlssocket* socket, const void* data, unsigned length, int timeout, int* count,
                           DWORD* err) = 0;
  // Receives one message into the buffer; *length is the buffer's size on entry and the message's
  // length, terminator included, on return. A message that does not fit fails with
  // MSGCHANNEL_ERROR_OVERFLOW.
  virtual bool ReceiveMessage(ITlssocket* socket, int timeout, char* buffer, int* length, DWORD* err) = 0;
};

// On this platform there are no ordinals: importers bind the exports by name.
#define MSGCHANNEL_API extern "C" __attribute__((visibility("default")))

// The terminator is the low byte of `terminator`.
MSGCHANNEL_API bool CreateIMsgchannelObj(int terminator, IMsgchannel** out);
MSGCHANNEL_API bool DeleteIMsgchannelObj(IMsgchannel* object);
