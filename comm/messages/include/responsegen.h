// agentreply.dll: the response generator through which the core executes a batch of commands,
// and the library's start-up hooks.
//
// Calling order on one generator: Init once; any number of CreateResponse/FreeResponse pairs
// (FreeResponse always before Deinit); Deinit; DeleteCAResponseGenObj. The destructor does not
// call Deinit. A generator is used by one thread at a time.
#pragma once

#include "comm/messages/include/cspmsgrecords.h"

class IResponseGen {
 public:
  virtual ~IResponseGen() = default;
  // Initialises the four contexts; a context that fails only becomes unusable. FALSE when the
  // generator is initialised already.
  virtual BOOL Init() = 0;
  virtual BOOL Deinit() = 0;
  // Executes every request in list order and hangs one answer per get or callback request on
  // `response` (set requests leave none). One failing request fails the whole batch: nothing is
  // handed out then. The caller passes `response` with 0 and an empty list.
  virtual BOOL CreateResponse(REQUEST_MSG* request, RESPONSE_MSG* response) = 0;
  // Releases the answers hung on `response` by CreateResponse and empties it.
  virtual BOOL FreeResponse(RESPONSE_MSG* response) = 0;
};

#define AGENTREPLY_API extern "C" __attribute__((visibility("default")))

// A new generator that raises its notify events through `notify`. FALSE for a null out pointer or
// when the generator cannot be allocated (*out stays null).
AGENTREPLY_API BOOL CreateCAResponseGenObjNew(IResponseGen** out, PFN_NOTIFY_CLIENT_CORE notify);
// The older creation form; the values before the callback are not used by any context.
AGENTREPLY_API BOOL CreateCAResponseGenObj(DWORD value1, DWORD value2, DWORD value3, const WCHAR* wideText,
                                           const char* narrowText, PFN_NOTIFY_CLIENT_CORE notify, ULONG_PTR value4,
                                           IResponseGen** out);
// Destroys a generator; FALSE for null.
AGENTREPLY_API BOOL DeleteCAResponseGenObj(IResponseGen* generator);
// Starts and stops the relay of the protection product's emergencies to the core.
AGENTREPLY_API BOOL HandleClientAgentCoreStartup(PFN_NOTIFY_CLIENT_CORE notify);
AGENTREPLY_API BOOL HandleClientAgentCoreCleanup();
