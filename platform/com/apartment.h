// Apartments: each thread joins one before it uses COM (CoInitializeEx) and leaves it with as many
// CoUninitialize calls as it had successful initialisations. Objects are in-process and free to be
// called from any thread: nothing is marshalled between apartments, so the model only decides
// which later initialisations of the same thread agree with the first.
#pragma once

#include "platform/com/unknown.h"

#define COINIT_MULTITHREADED 0x0u
#define COINIT_APARTMENTTHREADED 0x2u
#define COINIT_DISABLE_OLE1DDE 0x4u
#define COINIT_SPEED_OVER_MEMORY 0x8u

// Authentication settings of CoInitializeSecurity and CoSetProxyBlanket.
#define RPC_C_AUTHN_NONE 0u
#define RPC_C_AUTHN_WINNT 10u
#define RPC_C_AUTHN_DEFAULT 0xFFFFFFFFu
#define RPC_C_AUTHZ_NONE 0u
#define RPC_C_AUTHZ_DEFAULT 0xFFFFFFFFu
#define RPC_C_AUTHN_LEVEL_DEFAULT 0u
#define RPC_C_AUTHN_LEVEL_NONE 1u
#define RPC_C_AUTHN_LEVEL_CONNECT 2u
#define RPC_C_AUTHN_LEVEL_CALL 3u
#define RPC_C_AUTHN_LEVEL_PKT 4u
#define RPC_C_AUTHN_LEVEL_PKT_INTEGRITY 5u
#define RPC_C_AUTHN_LEVEL_PKT_PRIVACY 6u
#define RPC_C_IMP_LEVEL_DEFAULT 0u
#define RPC_C_IMP_LEVEL_ANONYMOUS 1u
#define RPC_C_IMP_LEVEL_IDENTIFY 2u
#define RPC_C_IMP_LEVEL_IMPERSONATE 3u
#define RPC_C_IMP_LEVEL_DELEGATE 4u
#define EOAC_NONE 0u
#define COLE_DEFAULT_PRINCIPAL (reinterpret_cast<OLECHAR*>(-1))
#define COLE_DEFAULT_AUTHINFO (reinterpret_cast<void*>(-1))

struct SOLE_AUTHENTICATION_SERVICE;
typedef void* RPC_AUTH_IDENTITY_HANDLE;

extern "C" {

// The first successful call of a thread gives S_OK, a further call of the same model S_FALSE (each
// success is balanced by one CoUninitialize), a call of the other model RPC_E_CHANGED_MODE
// (nothing to balance). The other flags are accepted and change nothing.
HRESULT CoInitializeEx(LPVOID reserved, DWORD coInit);
// CoInitializeEx with the apartment-threaded model.
HRESULT CoInitialize(LPVOID reserved);
// Balances one successful initialisation; a thread outside any apartment is left alone.
void CoUninitialize();

// The process's COM security is set once: the first call made from a thread in an apartment gives
// S_OK and every later one RPC_E_TOO_LATE. Without an apartment: CO_E_NOTINITIALIZED. Nothing
// crosses a process boundary here, so the settings have nothing to govern.
HRESULT CoInitializeSecurity(void* securityDescriptor, LONG authServices, SOLE_AUTHENTICATION_SERVICE* services,
                             void* reserved1, DWORD authnLevel, DWORD impLevel, void* authList, DWORD capabilities,
                             void* reserved3);
// Sets the security of calls made through `proxy`. Every object is in-process, so there is no
// proxy to configure: S_OK for any interface pointer, E_INVALIDARG for null.
HRESULT CoSetProxyBlanket(IUnknown* proxy, DWORD authnService, DWORD authzService, OLECHAR* serverPrincipal,
                          DWORD authnLevel, DWORD impLevel, RPC_AUTH_IDENTITY_HANDLE authInfo, DWORD capabilities);

}  // extern "C"

namespace plat::com {
// Whether the calling thread is in an apartment (for the layer's class registry).
bool InApartment();
}  // namespace plat::com
