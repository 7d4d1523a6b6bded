// The layer's helpers for writing COM classes: reference counting and QueryInterface over a list of
// interfaces, a class factory, and the static registration that makes a module's classes
// available while it is loaded.
//
//   COM_INTERFACE_ID(IWidget, IID_IWidget)             // once per interface, at global scope
//   class Widget final : public plat::com::Object<IWidget> { ... };
//   plat::com::ClassFactory<Widget> widgetFactory;
//   const plat::com::ClassRegistration widgetClass(CLSID_Widget, &widgetFactory);
#pragma once

#include <atomic>
#include <new>
#include <type_traits>

#include "platform/com/classes.h"
#include "platform/com/dispatch.h"

namespace plat::com {

// The identifier of an interface, named once with COM_INTERFACE_ID. The identifier itself is data
// defined once in a library (see guid.h); a constexpr one suits only a header that a single source
// file of a module includes.
template <class Interface>
const IID& IidOf();

#define COM_INTERFACE_ID(Interface, iid)            \
  template <>                                       \
  inline const IID& plat::com::IidOf<Interface>() { \
    return iid;                                     \
  }

}  // namespace plat::com

COM_INTERFACE_ID(IUnknown, IID_IUnknown)
COM_INTERFACE_ID(IClassFactory, IID_IClassFactory)
COM_INTERFACE_ID(IDispatch, IID_IDispatch)

namespace plat::com {

// An object with the listed interfaces. QueryInterface answers IID_IUnknown (through the first
// interface, the object's identity), each listed interface, and IID_IDispatch when a listed
// interface derives from it. A new object holds one reference, its creator's.
template <class First, class... Rest>
class Object : public First, public Rest... {
 public:
  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = Find(iid);
    if (*object == nullptr) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return refs_.fetch_add(1) + 1; }
  ULONG Release() override {
    const ULONG left = refs_.fetch_sub(1) - 1;
    if (left == 0) delete this;
    return left;
  }

 protected:
  Object() = default;
  virtual ~Object() = default;

 private:
  void* Find(REFIID iid) {
    if (iid == IID_IUnknown) return static_cast<IUnknown*>(static_cast<First*>(this));
    void* found = Match<First>(iid);
    ((found = found != nullptr ? found : Match<Rest>(iid)), ...);
    return found;
  }

  template <class Interface>
  void* Match(REFIID iid) {
    if (iid == IidOf<Interface>()) return static_cast<Interface*>(this);
    if constexpr (std::is_base_of_v<IDispatch, Interface>) {
      if (iid == IID_IDispatch) return static_cast<IDispatch*>(static_cast<Interface*>(this));
    }
    return nullptr;
  }

  std::atomic<ULONG> refs_{1};
};

// Makes an object of `Impl` and asks it for `iid`; the object goes away again when it lacks it.
template <class Impl, class... Args>
HRESULT CreateObject(REFIID iid, void** object, Args&&... args) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  Impl* made = new (std::nothrow) Impl(std::forward<Args>(args)...);
  if (made == nullptr) return E_OUTOFMEMORY;
  const HRESULT hr = made->QueryInterface(iid, object);
  made->Release();
  return hr;
}

// A class factory that lives as long as its module (a static object), so counting references to
// it changes nothing.
class StaticClassFactory : public IClassFactory {
 public:
  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = iid == IID_IUnknown || iid == IID_IClassFactory ? static_cast<IClassFactory*>(this) : nullptr;
    return *object != nullptr ? S_OK : E_NOINTERFACE;
  }
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT LockServer(BOOL) override { return S_OK; }
};

// The factory of a class whose objects are made by `Impl`'s default constructor.
template <class Impl>
class ClassFactory final : public StaticClassFactory {
 public:
  HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    return CreateObject<Impl>(iid, object);
  }
};

// Registers a class for the lifetime of the object: a module holds one per class as a static, so
// its classes come with its loading and go with its unloading.
class ClassRegistration {
 public:
  ClassRegistration(REFCLSID clsid, IClassFactory* factory)
      : clsid_(clsid), registered_(SUCCEEDED(RegisterClassObject(clsid, factory))) {}
  ~ClassRegistration() {
    if (registered_) UnregisterClassObject(clsid_);
  }
  ClassRegistration(const ClassRegistration&) = delete;
  ClassRegistration& operator=(const ClassRegistration&) = delete;
  bool registered() const { return registered_; }

 private:
  CLSID clsid_;
  bool registered_;
};

}  // namespace plat::com
