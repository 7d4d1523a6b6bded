// The exports of msgwriter.dll. Nothing thrown inside crosses them.
#include <new>

#include "comm/messages/msgwriter/cspmsggen.h"

MSGWRITER_API bool CreateICSPMsgGenObj(ICSPMsgGen** out) {
  if (out == nullptr) return false;
  *out = new (std::nothrow) CCSPMsgGen();
  return *out != nullptr;
}

MSGWRITER_API bool DeleteICSPMsgGenObj(ICSPMsgGen* generator) {
  if (generator == nullptr) return false;
  delete generator;
  return true;
}
