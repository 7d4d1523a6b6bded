// The export that puts the relay wrapper around a client object.
#include <new>

#include "comm/serverlink/relay.h"
#include "comm/serverlink/sllog.h"

// Wraps `source` in a CServerlink that owns it from then on and deletes it with itself; after
// FALSE no wrapper exists and `source` still belongs to the caller.
SERVERLINK_API BOOL CreateServerlinkObject(IClientComm* source, IClientComm** out, void*, int useRelay) {
  SL_INFO("Start");
  if (source == nullptr || out == nullptr) {
    SL_ERROR("Invalid src object.");
    return FALSE;
  }
  try {
    *out = new (std::nothrow) CServerlink(source, useRelay != 0);
  } catch (...) {
    *out = nullptr;
  }
  if (*out == nullptr) {
    SL_ERROR("Failed to create rp object.");
    return FALSE;
  }
  SL_INFO("Exit");
  return TRUE;
}
