// The exports of msgreader.dll. Nothing thrown inside crosses them.
#include <new>

#include "comm/messages/msgreader/cspmsgparser.h"

MSGREADER_API bool CreateICSPMsgParserObj(ICSPMsgParser** out) {
  if (out == nullptr) return false;
  *out = new (std::nothrow) CCSPMsgParser();
  return *out != nullptr;
}

MSGREADER_API bool DeleteICSPMsgParserObj(ICSPMsgParser* parser) {
  if (parser == nullptr) return false;
  delete parser;
  return true;
}
