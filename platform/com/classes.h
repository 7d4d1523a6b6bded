// Object creation by class: a process-wide registry of class factories. Each module that offers
// classes registers them when it is loaded (a static plat::com::ClassRegistration, see object.h)
// and withdraws them when it is unloaded, so loading a module by name makes its classes available.
// Registration is thread-safe; CoCreateInstance calls the factory outside the registry's lock.
#pragma once

#include "platform/com/unknown.h"

#define CLSCTX_INPROC_SERVER 0x1u
#define CLSCTX_INPROC_HANDLER 0x2u
#define CLSCTX_LOCAL_SERVER 0x4u
#define CLSCTX_REMOTE_SERVER 0x10u
#define CLSCTX_INPROC (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER)
#define CLSCTX_SERVER (CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)
#define CLSCTX_ALL 0x17u

extern "C" {

// Makes an object of a registered class and asks it for `iid`. E_POINTER without `object`, else
// *object is null on failure: CO_E_NOTINITIALIZED on a thread outside any apartment;
// CLASS_E_NOAGGREGATION with an outer object; REGDB_E_CLASSNOTREG for a class nobody registered or
// a context without CLSCTX_INPROC_SERVER (every class here is an in-process server); E_NOINTERFACE
// when the object lacks the interface; else what the class factory answers.
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid, LPVOID* object);

// Adds a class; the registry keeps a reference to the factory until the class is unregistered.
// CO_E_OBJISREG when the class is registered already (the first registration stays); E_INVALIDARG
// for a null factory.
HRESULT RegisterClassObject(REFCLSID clsid, IClassFactory* factory);
// Withdraws a class and releases the registry's reference; CO_E_OBJNOTREG when it is not registered.
HRESULT UnregisterClassObject(REFCLSID clsid);

}  // extern "C"
