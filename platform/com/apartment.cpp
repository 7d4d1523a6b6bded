/*
 * Keeps a count of COM initialisations for each thread; a nonzero count is what admits a thread to
 * the one-time, process-wide security setting.
 */
#include "platform/com/apartment.h"

#include <atomic>

namespace {

// The calling thread's apartment: how many successful initialisations are still to be balanced,
// and the model of the first one.
struct Apartment {
  unsigned depth = 0;
  DWORD model = COINIT_MULTITHREADED;
};
thread_local Apartment apartment;

std::atomic<bool> securitySet{false};

}  // namespace

namespace plat::com {
bool InApartment() { return apartment.depth > 0; }
}  // namespace plat::com

extern "C" HRESULT CoInitializeEx(LPVOID, DWORD coInit) {
  // Only bit 0x2 is kept, so flags 0x6 give model 0x2 and agree with an earlier 0x2.
  const DWORD model = coInit & COINIT_APARTMENTTHREADED;
  if (apartment.depth == 0) {
    apartment.model = model;
    apartment.depth = 1;
    return S_OK;
  }
  if (apartment.model != model) return RPC_E_CHANGED_MODE;
  ++apartment.depth;
  return S_FALSE;
}

extern "C" HRESULT CoInitialize(LPVOID reserved) { return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED); }

extern "C" void CoUninitialize() {
  // Without the test, an extra call would wrap the unsigned count from 0 to its maximum and
  // InApartment would report true.
  if (apartment.depth > 0) --apartment.depth;
}

extern "C" HRESULT CoInitializeSecurity(void*, LONG, SOLE_AUTHENTICATION_SERVICE*, void*, DWORD, DWORD, void*, DWORD,
                                        void*) {
  if (!plat::com::InApartment()) return CO_E_NOTINITIALIZED;
  // The exchange tests and sets in one step, so of two racing threads just one gets S_OK.
  return securitySet.exchange(true) ? RPC_E_TOO_LATE : S_OK;
}

extern "C" HRESULT CoSetProxyBlanket(IUnknown* proxy, DWORD, DWORD, OLECHAR*, DWORD, DWORD, RPC_AUTH_IDENTITY_HANDLE,
                                     DWORD) {
  return proxy != nullptr ? S_OK : E_INVALIDARG;
}
