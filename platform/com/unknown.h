// The base of every interface: QueryInterface, AddRef and Release, in that slot order, and the
// class factory through which CoCreateInstance makes objects.
//
// The rules every object keeps: QueryInterface for IID_IUnknown always gives the same pointer (an
// object's identity); asking for an interface the object has gives it with one more reference, and
// asking again through any of its interfaces gives it again; anything else is E_NOINTERFACE with
// the out pointer null. Objects are released when their count drops to zero.
#pragma once

#include "platform/com/guid.h"

extern "C" const IID IID_IUnknown;
extern "C" const IID IID_IClassFactory;

struct IUnknown {
  virtual HRESULT QueryInterface(REFIID iid, void** object) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  ~IUnknown() = default;  // objects go away through Release only
};
typedef IUnknown* LPUNKNOWN;

struct IClassFactory : IUnknown {
  // CLASS_E_NOAGGREGATION with an outer object: no class of this layer aggregates.
  virtual HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) = 0;
  virtual HRESULT LockServer(BOOL lock) = 0;

 protected:
  ~IClassFactory() = default;
};
