// The library's exports: the channel objects.
#include <new>

#include "comm/messages/msgchannel/msgchannel_impl.h"
#include "comm/messages/msgchannel/msglog.h"

// *out is written only on success, so callers should set it to null beforehand.
MSGCHANNEL_API bool CreateIMsgchannelObj(int terminator, IMsgchannel** out) {
  MSGLOG_DEBUG("Called...");
  if (out == nullptr) {
    MSGLOG_ERROR("Invalid param.");
    return false;
  }
  // Only the low byte counts: 0x10A gives the terminator 0x0A. With nothrow, a failed allocation
  // yields null, reported as false.
  CMsgchannel* channel = new (std::nothrow) CMsgchannel(static_cast<BYTE>(terminator & 0xFF));
  if (channel == nullptr) {
    MSGLOG_ERROR("Low Memory.");
    return false;
  }
  *out = channel;
  MSGLOG_DEBUG("Success...");
  return true;
}

MSGCHANNEL_API bool DeleteIMsgchannelObj(IMsgchannel* object) {
  if (object == nullptr) return false;
  delete object;
  return true;
}
