// The relay of the protection product's emergencies: the product calls CAEmergencyCallback on its own
// thread, which only queues the id; one worker takes the ids, records attacks in the client database
// and tells the core. One relay per process, started and stopped by the core.
#pragma once

#include "comm/messages/include/cspmsgrecords.h"

class CCAEmergencyCallbackHandler {
 public:
  // The entry the product calls (module id, emergency id). FALSE for an id the relay does not carry,
  // when no relay runs, or when the queue refuses it.
  static BOOL CAEmergencyCallback(DWORD moduleId, DWORD emergencyId);

  // Start creates the queue, keeps the callback and starts the worker; a running relay is left as it
  // is. Stop closes the queue, drops what still waits, waits for the worker and forgets all three, so a
  // later start relays again.
  static BOOL StartCAEmergencyProcessorThread(PFN_NOTIFY_CLIENT_CORE notify);
  static BOOL StopCAEmergencyProcessorThread();
  static bool IsRunning();
};
