#include "platform/com/classes.h"

#include <cstring>
#include <map>
#include <mutex>

#include "platform/com/apartment.h"

namespace {

struct GuidLess {
  bool operator()(const GUID& a, const GUID& b) const { return std::memcmp(&a, &b, sizeof(GUID)) < 0; }
};

// The process's registered classes. It is never destroyed: a module that is unloaded while the
// process exits still withdraws its classes from it.
class Registry {
 public:
  static Registry& Get() {
    static Registry* registry = new Registry;
    return *registry;
  }

  HRESULT Add(REFCLSID clsid, IClassFactory* factory) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!factories_.emplace(clsid, factory).second) return CO_E_OBJISREG;
    factory->AddRef();
    return S_OK;
  }

  HRESULT Remove(REFCLSID clsid) {
    IClassFactory* factory = nullptr;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      const auto found = factories_.find(clsid);
      if (found == factories_.end()) return CO_E_OBJNOTREG;
      factory = found->second;
      factories_.erase(found);
    }
    factory->Release();
    return S_OK;
  }

  // The factory with a reference for the caller, or null.
  IClassFactory* Find(REFCLSID clsid) {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto found = factories_.find(clsid);
    if (found == factories_.end()) return nullptr;
    found->second->AddRef();
    return found->second;
  }

 private:
  std::mutex mutex_;
  std::map<GUID, IClassFactory*, GuidLess> factories_;
};

}  // namespace

extern "C" HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid, LPVOID* object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (!plat::com::InApartment()) return CO_E_NOTINITIALIZED;
  if (outer != nullptr) return CLASS_E_NOAGGREGATION;
  if ((context & CLSCTX_INPROC_SERVER) == 0) return REGDB_E_CLASSNOTREG;
  IClassFactory* factory = Registry::Get().Find(clsid);
  if (factory == nullptr) return REGDB_E_CLASSNOTREG;
  // Outside the registry's lock: a factory may create objects that register or create others.
  const HRESULT hr = factory->CreateInstance(nullptr, iid, object);
  factory->Release();
  if (FAILED(hr)) *object = nullptr;
  return hr;
}

extern "C" HRESULT RegisterClassObject(REFCLSID clsid, IClassFactory* factory) {
  if (factory == nullptr) return E_INVALIDARG;
  return Registry::Get().Add(clsid, factory);
}

extern "C" HRESULT UnregisterClassObject(REFCLSID clsid) { return Registry::Get().Remove(clsid); }
