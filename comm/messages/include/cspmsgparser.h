// msgreader.dll: the command parser that turns the server's command JSON into REQUEST_DETAILS
// records. Its only user is the core: create, OpenMsg, ParseRequestMsg, FreeRequestMsg, CloseMsg,
// delete. One parser serves one message at a time and must not be shared between threads.
#pragma once

#include "comm/messages/include/cspmsgrecords.h"

class ICSPMsgParser {
 public:
  virtual ~ICSPMsgParser() = default;
  // Parses a message whose "cmds" is a non-empty array, or whose "cmd" is a non-empty object (taken
  // as a one-element array), and keeps that array. False for anything else.
  virtual bool OpenMsg(const char* text) = 0;
  // One record per element of the kept array, in order. False (with *list untouched) when nothing
  // is kept; false at the first element that cannot be read, with the records made before it left
  // in *list for the caller to free.
  virtual bool ParseRequestMsg(REQUEST_DETAILS** list) = 0;
  // Frees a list made by ParseRequestMsg and sets the head to null. Always true.
  virtual bool FreeRequestMsg(REQUEST_DETAILS** list) = 0;
  // Forgets the kept message. Always true.
  virtual bool CloseMsg() = 0;
};

#define MSGREADER_API extern "C" __attribute__((visibility("default")))

// True and a new parser in *out; false (with *out null) when it cannot be made or out is null.
MSGREADER_API bool CreateICSPMsgParserObj(ICSPMsgParser** out);
// Destroys a parser; false for null.
MSGREADER_API bool DeleteICSPMsgParserObj(ICSPMsgParser* parser);
